/*
 * Maps a key press to an action for the caller to carry out; an empty result means passOn.
 */
#include "GhostKeyAction.h"

GhostKeyAction GhostKeyAction::forKey(int key, Qt::KeyboardModifiers modifiers, bool locked)
{
    if (key == Qt::Key_Escape)
        return {close, {}};
    if (key == Qt::Key_Space)
        return {blink, {}};
    // Comes after Escape and Space, which therefore work on a locked ghost too.
    if (locked)
        return {};
    // Shift is tested first, so Shift with Alt moves 10.
    const qreal distance = modifiers.testFlag(Qt::ShiftModifier) ? coarseStep
                           : modifiers.testFlag(Qt::AltModifier) ? fineStep
                                                                 : step;
    switch (key) {
    case Qt::Key_Left:
        return {move, {-distance, 0}};
    case Qt::Key_Right:
        return {move, {distance, 0}};
    case Qt::Key_Up:
        return {move, {0, -distance}};
    case Qt::Key_Down:
        return {move, {0, distance}};
    default:
        return {};
    }
}
