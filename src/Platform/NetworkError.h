#pragma once

#include <QByteArray>
#include <QException>
#include <QNetworkReply>
#include <QString>

// A transfer that failed below HTTP (refused, timed out, TLS, host not found
// ...): the network stack's own code and description, passed to callers
// unchanged. Derives from QException so it crosses QFuture.
class NetworkError : public QException {
public:
    NetworkError(QNetworkReply::NetworkError code, const QString& description, qint64 announcedBytes = -1)
        : m_code(code), m_description(description), m_what(description.toUtf8()), m_announcedBytes(announcedBytes)
    {
    }

    QNetworkReply::NetworkError code() const { return m_code; }
    QString localizedDescription() const { return m_description; }
    // For an answer stopped for its size, the length its head declared;
    // -1 when it declared none (chunked) or the failure is another.
    qint64 announcedBytes() const { return m_announcedBytes; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    NetworkError* clone() const override { return new NetworkError(*this); }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    QByteArray m_what;
    qint64 m_announcedBytes = -1;
};
