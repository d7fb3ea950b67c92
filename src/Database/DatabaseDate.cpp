#include "DatabaseDate.h"

#include <QLocale>
#include <QTimeZone>

namespace {

// Digits at [from, from + length) of the text, or -1 when any is not a digit.
int digits(const QString& text, qsizetype from, qsizetype length)
{
    int value = 0;
    for (qsizetype i = from; i < from + length; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

} // namespace

QString DatabaseDate::toText(const QDateTime& date)
{
    return QLocale::c().toString(date.toUTC(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QDateTime DatabaseDate::fromText(const QString& text)
{
    // Read field by field and build the moment in UTC directly: parsing
    // through local time costs a time-zone lookup per row (list loads read
    // thousands) and cannot represent local times skipped by daylight saving.
    QString normalized = text.trimmed();
    if (normalized.endsWith(u'Z'))
        normalized.chop(1);
    const qsizetype length = normalized.size();
    if (length != 16 && length != 19 && length != 23)
        return {};
    if (normalized[4] != u'-' || normalized[7] != u'-' || (normalized[10] != u' ' && normalized[10] != u'T') ||
        normalized[13] != u':')
        return {};
    if (length >= 19 && normalized[16] != u':')
        return {};
    if (length == 23 && normalized[19] != u'.')
        return {};

    const QDate date(digits(normalized, 0, 4), digits(normalized, 5, 2), digits(normalized, 8, 2));
    const int hour = digits(normalized, 11, 2);
    const int minute = digits(normalized, 14, 2);
    const int second = length >= 19 ? digits(normalized, 17, 2) : 0;
    const int millisecond = length == 23 ? digits(normalized, 20, 3) : 0;
    if (hour < 0 || minute < 0 || second < 0 || millisecond < 0)
        return {};
    const QTime time(hour, minute, second, millisecond);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, QTimeZone::utc());
}
