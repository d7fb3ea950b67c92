/*
 * Supplies the record button's icon and spoken text for a given look. The microphone comes from
 * the shared icon provider, while the stop icon is painted here from plain shapes.
 */
#include "RecordButtonIcon.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

QIcon RecordButtonIcon::icon(Look look)
{
    if (look == Look::microphone)
        return IconProvider::icon(QStringLiteral("mic.fill"), SystemColors::secondaryLabel(), 16, QFont::Medium);
    // Drawn at twice the size so that it stays sharp on dense screens.
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so the 40 by 40 pixels are addressed as 20 by 20 units below.
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SystemColors::systemRed());
    painter.drawEllipse(QRectF(0, 0, 20, 20));
    painter.setBrush(Qt::white);
    // The white disc leaves a red ring 2 units wide; the 6-unit square is centred, as 7 + 6 + 7 =
    // 20.
    painter.drawEllipse(QRectF(2, 2, 16, 16));
    painter.setBrush(SystemColors::systemRed());
    painter.drawRect(QRectF(7, 7, 6, 6));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

QString RecordButtonIcon::accessibilityText(Look look)
{
    return look == Look::microphone ? QStringLiteral("Start Recording") : QString();
}
