/*
 * Renders a tray title as an icon, keeping no state between calls. icon() asks pixmap() for one
 * square per tray size, and pixmap() draws the title as text, except that the clipboard pictograph
 * is painted from shapes when fontsCanRender() finds no glyph for it.
 */
#include "StatusItemIcon.h"

#include <QFont>
#include <QGuiApplication>
#include <QGlyphRun>
#include <QPainter>
#include <QPalette>
#include <QTextLayout>

namespace {
// Trays ask for 16 to 24 pixels; larger ones for high-density panels.
constexpr int traySizes[] = {16, 22, 24, 32, 48};

const QString clipboardPictograph = QStringLiteral(u"\U0001F4CB");

// The clipboard pictograph in the colours fonts give it: a brown board, a
// white sheet with lines, a grey clip. Drawn in a 16-unit square.
void drawClipboard(QPainter& painter, int size)
{
    // From here on coordinates are in sixteenths of the square: at size 32 one unit is 2 pixels,
    // so the 9-unit sheet is 18 wide.
    painter.scale(size / 16.0, size / 16.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x9c, 0x65, 0x2f));
    painter.drawRoundedRect(QRectF(2, 1.5, 12, 14), 1.5, 1.5);
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(3.5, 3.5, 9, 10.5));
    painter.setBrush(QColor(0x8a, 0x8f, 0x96));
    painter.drawRoundedRect(QRectF(5, 0.5, 6, 3.5), 1, 1);
    painter.setPen(QPen(QColor(0x9a, 0xa4, 0xae), 0.9));
    for (const qreal y : {6.5, 8.5, 10.5, 12.5})
        painter.drawLine(QPointF(5, y), QPointF(11, y));
}

void drawText(QPainter& painter, const QString& text, int size)
{
    QFont font;
    // Leaves a margin around the glyph: size 16 gives 12.8, rounded to 13. The minimum of 1 is
    // there because a pixel size must be positive.
    font.setPixelSize(qMax(1, qRound(size * 0.8)));
    painter.setFont(font);
    painter.setPen(QGuiApplication::palette().color(QPalette::WindowText));
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
}
} // namespace

bool StatusItemIcon::fontsCanRender(const QString& text)
{
    QTextLayout layout(text, QFont());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // The layout has applied font substitution by now, so the runs show the glyphs that would
    // really be drawn. Index 0 is a font's missing-glyph box.
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty())
        return text.isEmpty();
    for (const QGlyphRun& run : runs)
        for (const quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                return false;
    return true;
}

QPixmap StatusItemIcon::pixmap(const QString& title, int size, qreal devicePixelRatio)
{
    // Size 22 at ratio 2 allocates 44 by 44 pixels, while the painter still works in 22 units.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (title == clipboardPictograph && !fontsCanRender(title))
        drawClipboard(painter, size);
    else
        drawText(painter, title, size);
    return pixmap;
}

QIcon StatusItemIcon::icon(const QString& title, qreal devicePixelRatio)
{
    QIcon icon;
    for (const int size : traySizes)
        icon.addPixmap(pixmap(title, size, devicePixelRatio));
    return icon;
}
