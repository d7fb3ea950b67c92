/*
 * Draws a tinted symbol over an optional rounded background, which is the whole look of the
 * button. The setters return early when nothing changes; otherwise they store the new look and ask
 * for a repaint, and paintEvent draws from what is stored.
 */
#include "StripButton.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QPainter>
#include <QPainterPath>

StripButton::StripButton(const QString& symbol, const QString& accessibleName, const QSize& size, qreal pointSize,
                         int weight, QWidget* parent)
    : QAbstractButton(parent), m_size(size), m_pointSize(pointSize), m_weight(weight)
{
    setFixedSize(size);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(accessibleName);
    setSymbol(symbol, SystemColors::secondaryLabel());
}

// setTint comes here too with the current symbol, so a new tint alone also makes a new icon.
void StripButton::setSymbol(const QString& symbol, const QColor& tint)
{
    if (symbol == m_symbol && tint == m_tint)
        return;
    m_symbol = symbol;
    m_tint = tint;
    setIcon(IconProvider::icon(symbol, tint, m_pointSize, m_weight));
    update();
}

void StripButton::setBackground(const QColor& color, qreal cornerRadius)
{
    if (color == m_background && cornerRadius == m_cornerRadius)
        return;
    m_background = color;
    m_cornerRadius = cornerRadius;
    update();
}

void StripButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The default background is transparent and is skipped.
    if (m_background.alpha() > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
        painter.fillPath(path, m_background);
    }
    icon().paint(&painter, rect(), Qt::AlignCenter);
}
