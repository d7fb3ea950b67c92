/*
 * Turns a failed SQLite access into readable text and tells file damage from other failures.
 */
#include "DatabaseError.h"

#include <sqlite3.h>

// fullDescription() reads the other three fields, so m_what must stay declared after them.
DatabaseError::DatabaseError(int resultCode, const QString& message, const QString& sql)
    : m_resultCode(resultCode), m_message(message), m_sql(sql), m_what(fullDescription().toUtf8())
{
}

QString DatabaseError::localizedDescription() const
{
    return QStringLiteral("SQLite error %1: %2").arg(m_resultCode).arg(m_message);
}

QString DatabaseError::fullDescription() const
{
    if (m_sql.isEmpty())
        return localizedDescription();
    return localizedDescription() + " - while executing `" + m_sql.trimmed() + "`";
}

bool DatabaseError::isDamage() const
{
    // Extended codes match too: 267 & 0xff gives 11, SQLITE_CORRUPT.
    return primaryResultCode() == SQLITE_CORRUPT || primaryResultCode() == SQLITE_NOTADB;
}
