#pragma once

#include <QDateTime>
#include <QString>

// Dates in the database: UTC text "yyyy-MM-dd HH:mm:ss.SSS" in the POSIX
// locale, so that text order is time order. Every table uses this form.
class DatabaseDate {
public:
    static QString toText(const QDateTime& date);
    // Accepts the stored form (with or without milliseconds, and the "T"
    // separator of older rows); gives an invalid date for anything else.
    static QDateTime fromText(const QString& text);
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    static qint64 toMilliseconds(const QDateTime& date) { return date.toMSecsSinceEpoch(); }
};
