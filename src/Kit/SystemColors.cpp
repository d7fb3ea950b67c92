/*
 * Returns fixed colours, independent of the desktop's theme. The label and separator shades are
 * translucent black, so they blend with whatever lies beneath them.
 */
#include "Kit/SystemColors.h"

namespace {
// The alpha runs from 0, invisible, to 1, solid black.
QColor blackAt(qreal alpha)
{
    return QColor::fromRgbF(0, 0, 0, alpha);
}
} // namespace

QColor SystemColors::windowBackground() { return QColor(236, 236, 236); }
QColor SystemColors::label() { return blackAt(0.85); }
QColor SystemColors::secondaryLabel() { return blackAt(0.5); }
QColor SystemColors::tertiaryLabel() { return blackAt(0.26); }
QColor SystemColors::separator() { return blackAt(0.1); }
// Follows systemBlue, so changing that colour changes the accent too.
QColor SystemColors::controlAccent() { return systemBlue(); }
QColor SystemColors::systemBlue() { return QColor(0, 122, 255); }
QColor SystemColors::systemGray() { return QColor(142, 142, 147); }
QColor SystemColors::systemOrange() { return QColor(255, 149, 0); }
QColor SystemColors::systemGreen() { return QColor(40, 205, 65); }
QColor SystemColors::systemRed() { return QColor(255, 59, 48); }
QColor SystemColors::textBackground() { return QColor(255, 255, 255); }
