#pragma once

#include <QPointF>
#include <Qt>

// What a key press on the ghost's palette does: Escape closes the ghost,
// Space switches full opacity, the arrows move an unlocked ghost (10 points
// with Shift, else 0.5 with Alt, else 1); every other key, and the arrows of
// a locked ghost, go on to the focused control.
struct GhostKeyAction {
    enum Kind { passOn, close, blink, move };

    static constexpr qreal step = 1;
    static constexpr qreal fineStep = 0.5;
    static constexpr qreal coarseStep = 10;

    Kind kind = passOn;
    // For a move, in global top-left based coordinates.
    QPointF delta;

    static GhostKeyAction forKey(int key, Qt::KeyboardModifiers modifiers, bool locked);
};
