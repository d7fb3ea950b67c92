/*
 * Draws the round badges with a painter and caches the pixmaps in a hash keyed by badge kind and
 * pixel ratio. heart() and more() pick a kind from their flag and go through badge(), which calls
 * draw() only on the first request for a pair. The colours are read at that moment, so a pixmap
 * already made keeps the red or accent colour it was drawn with.
 */
#include "Images/ImageBadgeImages.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QHash>
#include <QPainter>
#include <cmath>

namespace {

enum class Badge { heartFilled, heartOutline, moreNormal, moreHighlighted };

int g_drawn = 0;

QPixmap draw(Badge badge, qreal ratio)
{
    // Rounded up so a fractional ratio loses no edge: 27 points at 1.5 are 40.5, hence 41 pixels.
    const int pixels = int(std::ceil(ImageBadgeImages::side * ratio));
    QPixmap pixmap(pixels, pixels);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, 0, ImageBadgeImages::side, ImageBadgeImages::side);
    // The outline is 1.5 wide, so 0.75 of it falls outside the oval; the inset of 1 keeps that on
    // the pixmap.
    const QRectF oval = square.adjusted(1, 1, -1, -1);
    const QColor dark(0, 0, 0, int(0.7 * 255));
    QColor fill = dark;
    if (badge == Badge::heartFilled)
        fill = SystemColors::systemRed();
    else if (badge == Badge::moreHighlighted)
        fill = SystemColors::controlAccent();
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(fill);
    painter.drawEllipse(oval);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    if (badge == Badge::heartFilled || badge == Badge::heartOutline) {
        const QString symbol = badge == Badge::heartFilled ? QStringLiteral("heart.fill") : QStringLiteral("heart");
        const QSizeF symbolSize(11, 11);
        const QRectF at(square.center() - QPointF(symbolSize.width() / 2, symbolSize.height() / 2), symbolSize);
        IconProvider::icon(symbol, Qt::white, 0, QFont::DemiBold).paint(&painter, at.toAlignedRect());
    } else {
        const qreal middleX = square.center().x();
        const qreal middleY = square.center().y();
        // Centres at 8.5, 13.5 and 18.5 with radius 1.8 leave gaps of 1.4 between the dots.
        for (qreal x : {middleX - 5, middleX, middleX + 5})
            painter.drawEllipse(QPointF(x, middleY), 1.8, 1.8);
    }
    ++g_drawn;
    return pixmap;
}

QPixmap badge(Badge kind, qreal ratio)
{
    static QHash<QPair<int, qreal>, QPixmap> made;
    const auto key = qMakePair(int(kind), ratio);
    auto it = made.constFind(key);
    if (it == made.constEnd())
        it = made.insert(key, draw(kind, ratio));
    return *it;
}

} // namespace

QPixmap ImageBadgeImages::heart(bool isFavorite, qreal devicePixelRatio)
{
    return badge(isFavorite ? Badge::heartFilled : Badge::heartOutline, devicePixelRatio);
}

QPixmap ImageBadgeImages::more(bool highlighted, qreal devicePixelRatio)
{
    return badge(highlighted ? Badge::moreHighlighted : Badge::moreNormal, devicePixelRatio);
}

int ImageBadgeImages::drawnCount()
{
    return g_drawn;
}
