#pragma once

// Whether a label shows its whole text: laid out as the label lays it out
// (wrapped at its width when it wraps), the text needs no more room than
// the label's contents have, and the label is not clipped by what holds it.

#include <QFontMetrics>
#include <QLabel>

inline bool showsWholeText(const QLabel* label)
{
    const QRect room = label->contentsRect();
    // From the top: centring in a tall rectangle would round the height.
    const int flags = int(label->alignment() & Qt::AlignHorizontal_Mask) | int(Qt::AlignTop)
                      | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needed = QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 1 << 20), flags, label->text());
    return needed.width() <= room.width() && needed.height() <= room.height();
}

// The part of the widget left visible by every widget holding it, in its
// own coordinates; the widget's whole rectangle when nothing clips it.
inline QRect visiblePart(const QWidget* widget)
{
    QRect visible = widget->rect();
    for (const QWidget* holder = widget->parentWidget(); holder; holder = holder->parentWidget())
        visible &= QRect(widget->mapFrom(holder, QPoint(0, 0)), holder->size());
    return visible;
}
