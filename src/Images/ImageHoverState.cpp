#include "Images/ImageHoverState.h"

void ImageHoverState::enterTile()
{
    if (m_state == State::idle)
        m_state = State::hovered;
}

void ImageHoverState::exitTile()
{
    m_state = State::idle;
}

void ImageHoverState::enterMore()
{
    // The badge lies inside the tile: entering it means the tile is hovered too.
    m_state = State::hoveredOverMore;
}

void ImageHoverState::exitMore()
{
    if (m_state == State::hoveredOverMore)
        m_state = State::hovered;
}
