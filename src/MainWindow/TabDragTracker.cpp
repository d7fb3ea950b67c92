#include "TabDragTracker.h"

#include <QLineF>

void TabDragTracker::press(QPointF pos, int ownIndex)
{
    m_phase = Phase::pressed;
    m_pressPos = pos;
    m_ownIndex = ownIndex;
    m_target = ownIndex;
}

TabDragTracker::Output TabDragTracker::move(QPointF pos, std::optional<int> hitIndex, int buttonCount)
{
    Output out;
    if (m_phase == Phase::pressed) {
        // Exactly the threshold is still a click. The move that crosses it only
        // starts the drag; targets are looked at from the next move on.
        if (QLineF(m_pressPos, pos).length() > dragThreshold) {
            m_phase = Phase::dragging;
            out.dragStarted = true;
        }
        return out;
    }
    if (m_phase != Phase::dragging)
        return out;

    if (!hitIndex) {
        // Leaving every button forgets a chosen tab; the own place stays as it is.
        if (hasForeignTarget()) {
            out.highlights.append({*m_target, false});
            m_target.reset();
        }
        return out;
    }
    if (*hitIndex == m_ownIndex || hitIndex == m_target)
        return out;

    const bool hadForeignTarget = hasForeignTarget();
    if (hadForeignTarget)
        out.highlights.append({*m_target, false});
    if (*hitIndex < buttonCount - 1) {
        out.highlights.append({*hitIndex, true});
        m_target = hitIndex;
    } else if (hadForeignTarget) {
        // "+" is never a target. Coming onto it straight from a chosen tab drops
        // that tab, as leaving for empty strip space does: a release over "+"
        // should not move the tab somewhere the pointer no longer shows.
        m_target.reset();
    }
    return out;
}

TabDragTracker::Output TabDragTracker::release()
{
    Output out;
    if (m_phase == Phase::pressed) {
        out.select = m_ownIndex;
    } else if (m_phase == Phase::dragging) {
        out.dragEnded = true;
        if (hasForeignTarget()) {
            out.highlights.append({*m_target, false});
            out.moveFrom = m_ownIndex;
            out.moveTo = *m_target;
        }
        out.restyle = true;
    }
    reset();
    return out;
}

TabDragTracker::Output TabDragTracker::cancel()
{
    Output out;
    if (m_phase == Phase::dragging) {
        out.dragEnded = true;
        // No restyle follows a cancel, so the highlight is cleared here or it stays.
        if (hasForeignTarget())
            out.highlights.append({*m_target, false});
    }
    reset();
    return out;
}

void TabDragTracker::reset()
{
    m_phase = Phase::idle;
    m_target.reset();
    m_ownIndex = -1;
}
