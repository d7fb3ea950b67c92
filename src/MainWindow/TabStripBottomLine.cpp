/*
 * Keeps the last segments and extension it was given and paints them as one-pixel-high rectangles,
 * the white extension after the segments so that it wins where they overlap.
 */
#include "TabStripBottomLine.h"

#include "Kit/SystemColors.h"

#include <QPainter>

TabStripBottomLine::TabStripBottomLine(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TabStripBottomLine::setLine(const QList<QPair<qreal, qreal>>& segments,
                                 std::optional<QPair<qreal, qreal>> extension)
{
    // Setting the same line again costs no repaint.
    if (segments == m_segments && extension == m_extension)
        return;
    m_segments = segments;
    m_extension = extension;
    update();
}

void TabStripBottomLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    for (const auto& [x, width] : m_segments)
        painter.fillRect(QRectF(x, 0, width, 1), SystemColors::separator());
    if (m_extension)
        painter.fillRect(QRectF(m_extension->first, 0, m_extension->second, 1), Qt::white);
}
