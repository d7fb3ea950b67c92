#pragma once

#include <QColor>
#include <QString>
#include <optional>

// The colour of a six-digit hexadecimal text ("#1E90FF", "1e90ff", with one
// optional "#" and white space around it), opaque; nothing for any other form.
std::optional<QColor> colorFromHex(const QString& text);

// Whether text on this colour should be dark: its luma above one half.
bool isLight(const QColor& color);

// The fill of a selected list row, from the "selectionColor" setting. Read
// at every call, so a changed setting shows at the next paint.
QColor userSelectionColor();

// The control accent colour, taken once for the whole process.
QColor sharedAccentColor();
