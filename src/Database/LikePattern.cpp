/*
 * Puts a backslash before LIKE's special characters, escaping backslashes first so added ones
 * aren't doubled.
 */
#include "LikePattern.h"

QString LikePattern::escape(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("%"), QLatin1String("\\%"));
    escaped.replace(QLatin1String("_"), QLatin1String("\\_"));
    return escaped;
}
