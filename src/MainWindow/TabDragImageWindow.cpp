/*
 * Draws the tab's picture once into a pixmap in the constructor; each paint afterwards only copies
 * it at reduced opacity. The two opacities multiply, so the white background ends up at 0.8 * 0.7
 * = 0.56.
 */
#include "TabDragImageWindow.h"

#include <QPainter>
#include <QPainterPath>

TabDragImageWindow::TabDragImageWindow(const QString& title, const QFont& font, const QColor& textColor, const QSize& size,
                                       QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(size);

    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels and then given the ratio, so the painter below can work in logical
    // units: 120 x 30 at ratio 2 is 240 x 60 pixels.
    m_image = QPixmap(size * ratio);
    m_image.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, and the corners outside the rounded clip are not
    // painted later.
    m_image.fill(Qt::transparent);

    QPainter painter(&m_image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), cornerRadius, cornerRadius);
    painter.setClipPath(rounded);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), QColor::fromRgbF(1, 1, 1, 0.8));
    painter.setFont(font);
    painter.setPen(textColor);
    painter.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, title);
}

void TabDragImageWindow::centreOn(const QPoint& globalPos)
{
    move(globalPos - QPoint(width() / 2, height() / 2));
}

void TabDragImageWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(imageOpacity);
    painter.drawPixmap(0, 0, m_image);
}
