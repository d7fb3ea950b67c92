#pragma once

// Screenshots for the copy benchmarks: something like a desktop, which
// compresses as a real screenshot does (a few MB of PNG at 4K), unlike noise.

#include "BenchSupport.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace DesktopScreenshot {

// A gradient, windows with title bars and lines of text, laid out for
// 3840x2160; a smaller picture shows its top left part.
inline QImage make(const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient background(0, 0, size.width(), size.height());
    background.setColorAt(0, QColor(40, 60, 110));
    background.setColorAt(1, QColor(150, 90, 60));
    painter.fillRect(image.rect(), background);
    QFont font = painter.font();
    font.setPixelSize(18);
    painter.setFont(font);
    for (int window = 0; window < 6; ++window) {
        const QRect frame(120 + window * 560, 140 + window * 260, 1400, 900);
        painter.fillRect(frame, QColor(245, 245, 245));
        painter.fillRect(QRect(frame.topLeft(), QSize(frame.width(), 36)), QColor(60, 60, 70));
        painter.setPen(QColor(30, 30, 30));
        for (int line = 0; line < 38; ++line) {
            painter.drawText(frame.left() + 16, frame.top() + 64 + line * 22,
                             QStringLiteral("%1 %2 the meeting notes for the release build and its review, line %3")
                                 .arg(window)
                                 .arg(everydayWords().at((window * 7 + line) % everydayWords().size()))
                                 .arg(line));
        }
    }
    painter.end();
    return image;
}

// Copy number `counter` of `base`: one pixel differs, so that no copy is
// found by its hash as one stored before.
inline QImage numbered(const QImage& base, int counter)
{
    QImage image = base;
    image.setPixel(counter % base.width(), (counter / base.width()) % base.height(), qRgb(counter & 0xff, 7, 9));
    return image;
}

} // namespace DesktopScreenshot
