#include "DatabaseDate.h"

#include <QLocale>
#include <QTimeZone>

QString DatabaseDate::toText(const QDateTime& date)
{
    return QLocale::c().toString(date.toUTC(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QDateTime DatabaseDate::fromText(const QString& text)
{
    QString normalized = text.trimmed();
    normalized.replace('T', ' ');
    if (normalized.endsWith('Z'))
        normalized.chop(1);
    for (const char* pattern : {"yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm"}) {
        QDateTime date = QLocale::c().toDateTime(normalized, QString::fromLatin1(pattern));
        if (date.isValid()) {
            date.setTimeZone(QTimeZone::utc());
            return date;
        }
    }
    return {};
}
