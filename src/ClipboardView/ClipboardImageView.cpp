/*
 * Shows one picture fitted into the widget, painting from a scaled copy that a new picture or a
 * resize drops and the next paint makes again.
 */
#include "ClipboardView/ClipboardImageView.h"

#include <QPainter>

ClipboardImageView::ClipboardImageView(QWidget* parent) : QWidget(parent) {}

void ClipboardImageView::setImage(const QImage& image)
{
    m_image = image;
    // The paint compares sizes only, so without this a new picture of equal size would show the
    // old copy.
    m_scaled = QImage();
    update();
}

void ClipboardImageView::resizeEvent(QResizeEvent* event)
{
    m_scaled = QImage();
    QWidget::resizeEvent(event);
}

void ClipboardImageView::paintEvent(QPaintEvent*)
{
    const QRect area = contentsRect();
    if (m_image.isNull() || area.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    // Counted in device pixels: at ratio 2, a square picture in a 200 by 100 area is scaled to 200
    // by 200 and shown as 100 by 100.
    const QSize target = m_image.size().scaled(area.size() * ratio, Qt::KeepAspectRatio);
    if (m_scaled.size() != target)
        m_scaled = m_image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_scaled.setDevicePixelRatio(ratio);
    const QSizeF shown = QSizeF(m_scaled.size()) / ratio;
    const QPointF origin(area.x() + (area.width() - shown.width()) / 2.0,
                         area.y() + (area.height() - shown.height()) / 2.0);
    QPainter painter(this);
    painter.drawImage(origin, m_scaled);
}
