#pragma once

#include <QList>
#include <QPointF>

#include <optional>

// The press / move / release decisions of a tab button, without widgets.
// Indices are tab indices (a button's position in the strip, "+" last).
// Every call answers what the widget has to do; the tracker touches nothing.
class TabDragTracker {
public:
    static constexpr qreal dragThreshold = 5;

    enum class Phase { idle, pressed, dragging };

    struct HighlightChange {
        int index = -1;
        bool on = false;
        bool operator==(const HighlightChange&) const = default;
    };

    struct Output {
        bool dragStarted = false;               // show the drag image, go translucent
        bool dragEnded = false;                 // remove the drag image, restore the button
        QList<HighlightChange> highlights;      // in the order to apply them
        std::optional<int> select;              // a click: select this tab
        std::optional<int> moveFrom, moveTo;    // a drop: move the tab
        bool restyle = false;                   // restyle the strip shortly after
    };

    // A left press at pos over the button of tab ownIndex. Positions may be in
    // any frame that does not move during the press (window or screen).
    void press(QPointF pos, int ownIndex);
    // A move with the button held; hitIndex is the tab button under the pointer
    // (none when the pointer is over no button, or when it is not known).
    Output move(QPointF pos, std::optional<int> hitIndex, int buttonCount);
    Output release();
    // The press ended without a release (the window went away): put everything back.
    Output cancel();

    Phase phase() const { return m_phase; }
    bool isDragging() const { return m_phase == Phase::dragging; }
    int ownIndex() const { return m_ownIndex; }
    // The tab a release would drop onto; ownIndex() while nothing else was chosen.
    std::optional<int> dropTarget() const { return m_target; }

private:
    bool hasForeignTarget() const { return m_target && *m_target != m_ownIndex; }
    void reset();

    Phase m_phase = Phase::idle;
    QPointF m_pressPos;
    int m_ownIndex = -1;
    std::optional<int> m_target;
};
