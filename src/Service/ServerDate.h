#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

// The service's date texts: ISO 8601 internet date-times.
class ServerDate {
public:
    // Accepts exactly "YYYY-MM-DDTHH:MM:SS", optionally followed by "." and
    // one or more digits, then "Z" or "+HH:MM" / "-HH:MM"; every field in its
    // calendar range, nothing before or after. Everything else (a date
    // without a time, a missing zone, a space for "T", lower-case letters,
    // "+0200", a leap second) is none. The result is in UTC, to the
    // millisecond, extra digits of the fraction dropped. Pure, so callable
    // from any thread without a lock.
    static std::optional<QDateTime> parse(QStringView text);

    // UTC with whole seconds and "Z", the sub-second part dropped:
    // "2026-03-01T09:05:07Z".
    static QString format(const QDateTime& date);
};

// The one parser of the service's date texts.
inline std::optional<QDateTime> parseServerDate(QStringView text)
{
    return ServerDate::parse(text);
}
