#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

// The window's symbols, bundled as SVG files (resources/icons/<name>.svg,
// named after the symbols: "chevron.left", "lock.fill", "gearshape" ...).
// Icons are drawn from the vector at the size and device-pixel ratio they
// are painted at, so they stay crisp on every screen.
class IconProvider {
public:
    static bool hasIcon(const QString& symbolName);

    // The symbol in one colour (the tint's alpha included). pointSize 0 fills
    // the requested size; otherwise the symbol is drawn that many
    // device-independent pixels square, centred in the requested size.
    // Heavier weights draw the outline strokes thicker; filled parts keep
    // their shape. A null icon for an unknown name.
    static QIcon icon(const QString& symbolName, const QColor& tint, qreal pointSize = 0, int weight = QFont::Normal);

    // Stroke width, in the 24-unit view box, of the symbols' outlines at `weight`.
    static qreal strokeWidth(int weight);
};
