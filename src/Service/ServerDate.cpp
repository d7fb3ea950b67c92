/*
 * Parses the service's date texts by hand and writes them back in UTC. Parsing moves one position
 * through the text: two small helpers each take a fixed piece and advance past it, or fail and
 * leave the position alone. Fields are first read as bare digits; calendar and clock ranges are
 * checked once the whole text has been consumed, and the zone offset is applied last.
 */
#include "ServerDate.h"


namespace {

// Reads `count` ASCII digits at `pos`, advancing it; none on anything else.
std::optional<int> digits(QStringView text, qsizetype& pos, int count)
{
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    pos += count;
    return value;
}

// A mismatch leaves `pos` where it was, which lets the caller use this to probe for an optional
// "." or for "Z" before trying a sign.
bool literal(QStringView text, qsizetype& pos, char16_t expected)
{
    if (pos >= text.size() || text[pos] != expected)
        return false;
    ++pos;
    return true;
}

} // namespace

std::optional<QDateTime> ServerDate::parse(QStringView text)
{
    qsizetype pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !literal(text, pos, u'-'))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !literal(text, pos, u'-'))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || !literal(text, pos, u'T'))
        return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || !literal(text, pos, u':'))
        return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !literal(text, pos, u':'))
        return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second)
        return std::nullopt;

    // The first three digits count and shorter fractions are scaled up: ".5" reads 5, then becomes
    // 50 and 500; ".123456" gives 123. A "." without digits is refused.
    int millisecond = 0;
    if (literal(text, pos, u'.')) {
        int fractionDigits = 0;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            if (fractionDigits < 3)
                millisecond = millisecond * 10 + (text[pos].unicode() - u'0');
            ++fractionDigits;
            ++pos;
        }
        if (fractionDigits == 0)
            return std::nullopt;
        for (int i = fractionDigits; i < 3; ++i)
            millisecond *= 10;
    }

    // Seconds east of UTC, zero for "Z": "+02:00" gives 7200 and "-05:30" gives -19800.
    int offsetSeconds = 0;
    if (!literal(text, pos, u'Z')) {
        if (pos >= text.size() || (text[pos] != u'+' && text[pos] != u'-'))
            return std::nullopt;
        const int sign = text[pos] == u'-' ? -1 : 1;
        ++pos;
        const auto offsetHours = digits(text, pos, 2);
        if (!offsetHours || !literal(text, pos, u':'))
            return std::nullopt;
        const auto offsetMinutes = digits(text, pos, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
    }
    if (pos != text.size())
        return std::nullopt;

    // Qt's validity checks refuse what the digit reader lets through, such as 30 February, hour 24
    // or second 60.
    const QDate date(*year, *month, *day);
    if (!date.isValid() || !QTime::isValid(*hour, *minute, *second, millisecond))
        return std::nullopt;
    // The fields are the sender's local time merely labelled UTC; subtracting the offset makes
    // them true. 12:00:00+02:00 becomes 10:00:00Z, and the date rolls over where needed.
    const QDateTime local(date, QTime(*hour, *minute, *second, millisecond), Qt::UTC);
    return local.addSecs(-offsetSeconds);
}

QString ServerDate::format(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}
