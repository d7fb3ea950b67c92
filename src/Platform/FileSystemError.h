#pragma once

#include <QException>
#include <QString>

// A failed file-system operation, carrying the system's own description and
// the path it concerned. Derives from QException so it crosses QFuture.
class FileSystemError : public QException {
public:
    FileSystemError(const QString& description, const QString& path)
        : m_description(description), m_path(path), m_what((description + QStringLiteral(" (") + path + u')').toUtf8())
    {
    }

    QString localizedDescription() const { return m_description; }
    QString path() const { return m_path; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    FileSystemError* clone() const override { return new FileSystemError(*this); }

private:
    QString m_description;
    QString m_path;
    QByteArray m_what;
};
