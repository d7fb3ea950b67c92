#pragma once

#include <QException>
#include <QString>

// A failed database access: SQLite's result code, its message and the SQL
// that failed. Derives from QException so that awaitable accesses carry it
// through QFuture unchanged.
class DatabaseError : public QException {
public:
    DatabaseError(int resultCode, const QString& message, const QString& sql = {});

    int resultCode() const { return m_resultCode; }
    // The primary result code (the low byte of an extended code).
    int primaryResultCode() const { return m_resultCode & 0xff; }
    // The file itself is damaged: SQLite found a malformed page, or a header
    // that is no database's, in a file it had opened as one.
    bool isDamage() const;
    QString message() const { return m_message; }
    QString sql() const { return m_sql; }

    // "SQLite error 1: no such table: event"
    QString localizedDescription() const;
    // The localized description followed by the failing SQL.
    QString fullDescription() const;

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    DatabaseError* clone() const override { return new DatabaseError(*this); }

private:
    int m_resultCode;
    QString m_message;
    QString m_sql;
    QByteArray m_what;
};
