#include "Kit/ClipboardViewFonts.h"

#include "Platform/UserDefaults.h"

#include <cmath>

QFont ClipboardViewFonts::system(qreal pointSize, int weight)
{
    QFont font;
    font.setPixelSize(qRound(pointSize));
    font.setWeight(QFont::Weight(weight));
    return font;
}

double ClipboardViewFonts::sizeSetting(const QString& key)
{
    // The settings page stores a whole number; a decimal one is read alike.
    std::optional<double> stored = UserDefaults::shared().optionalDouble(key);
    if (const auto whole = UserDefaults::shared().optionalInteger(key))
        stored = double(*whole);
    return stored && std::isfinite(*stored) && *stored > 0 ? *stored : defaultSize;
}
