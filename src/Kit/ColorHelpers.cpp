#include "Kit/ColorHelpers.h"

#include "Kit/SystemColors.h"
#include "Platform/UserDefaults.h"

namespace {

constexpr auto selectionColorKey = "selectionColor";
constexpr auto defaultSelectionColor = "#f5f5f5";
constexpr qreal malformedSelectionWhite = 0.96;

int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Base-16 text to an unsigned number as the standard library of the
// settings' origin reads it: ASCII digits only, no "0x", one optional
// leading sign; a negative number fits only when it is zero.
std::optional<quint64> parseUnsignedHex(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + digit; // at most six digits: no overflow
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<QColor> colorFromHex(const QString& text)
{
    QStringView digits = QStringView(text).trimmed();
    if (digits.startsWith(u'#'))
        digits = digits.mid(1);
    if (digits.size() != 6)
        return std::nullopt;
    const std::optional<quint64> value = parseUnsignedHex(digits);
    if (!value)
        return std::nullopt;
    return QColor(int((*value >> 16) & 0xFF), int((*value >> 8) & 0xFF), int(*value & 0xFF));
}

bool isLight(const QColor& color)
{
    // Every valid QColor has an sRGB form (redF() and friends convert from
    // any colour model, and an extended-range colour keeps its exact components);
    // only an invalid colour has none, and that counts as light.
    if (!color.isValid())
        return true;
    const qreal luma = 0.299 * color.redF() + 0.587 * color.greenF() + 0.114 * color.blueF();
    return luma > 0.5;
}

QColor userSelectionColor()
{
    // A value of another type counts as absent, as everywhere in the settings.
    const QString text = UserDefaults::shared().string(selectionColorKey).value_or(defaultSelectionColor);
    if (const std::optional<QColor> color = colorFromHex(text))
        return *color;
    return QColor::fromRgbF(malformedSelectionWhite, malformedSelectionWhite, malformedSelectionWhite, 1);
}

QColor sharedAccentColor()
{
    static const QColor accent = SystemColors::controlAccent();
    return accent;
}
