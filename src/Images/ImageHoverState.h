#pragma once

// The pointer's state over one grid tile or list row, without any widget:
// which badges and buttons show. A tile shows its heart badge always for a
// favourite and for the others while hovered, its more badge while hovered,
// highlighted while the pointer is over it. A list row shows its more
// button while hovered or selected; selection wins over leaving.
class ImageHoverState {
public:
    enum class State { idle, hovered, hoveredOverMore };

    void enterTile();
    void exitTile();
    void enterMore();
    void exitMore();
    // The owner re-fills the tile or row for an item: back to idle.
    void reset() { m_state = State::idle; }

    State state() const { return m_state; }
    bool isHovered() const { return m_state != State::idle; }

    bool heartVisible(bool isFavorite) const { return isFavorite || isHovered(); }
    bool moreVisible(bool isSelected = false) const { return isSelected || isHovered(); }
    bool moreHighlighted() const { return m_state == State::hoveredOverMore; }

private:
    State m_state = State::idle;
};
