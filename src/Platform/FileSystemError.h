#pragma once

#include <QException>
#include <QString>

// A failed file-system operation, carrying the system's own description and
// the path it concerned, and the system's error number where it is known (a
// caller tells a full disk by it). Derives from QException so it crosses
// QFuture.
class FileSystemError : public QException {
public:
    FileSystemError(const QString& description, const QString& path, int errorNumber = 0)
        : m_description(description), m_path(path), m_errorNumber(errorNumber),
          m_what((description + QStringLiteral(" (") + path + u')').toUtf8())
    {
    }

    QString localizedDescription() const { return m_description; }
    QString path() const { return m_path; }
    // The errno of the failed call; 0 when not known.
    int errorNumber() const { return m_errorNumber; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    FileSystemError* clone() const override { return new FileSystemError(*this); }

private:
    QString m_description;
    QString m_path;
    int m_errorNumber = 0;
    QByteArray m_what;
};
