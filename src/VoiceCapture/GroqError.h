#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A failure of the cloud speech service as the user is told of it. Derives
// from QException so it crosses QFuture.
class GroqError : public QException {
public:
    enum class Kind { requestFailed, missingAPIKey, invalidResponse };

    // An HTTP status outside 2xx and the answer's body.
    static GroqError requestFailed(int status, const QString& body);
    static GroqError missingAPIKey();
    static GroqError invalidResponse();

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString& body() const { return m_body; }

    // The text shown to the user; a service's error body is cut to its
    // first 200 characters.
    QString localizedDescription() const;

    friend bool operator==(const GroqError& a, const GroqError& b)
    {
        return a.m_kind == b.m_kind && a.m_status == b.m_status && a.m_body == b.m_body;
    }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    GroqError* clone() const override { return new GroqError(*this); }

private:
    GroqError(Kind kind, int status, const QString& body);

    Kind m_kind;
    int m_status;
    QString m_body;
    QByteArray m_what;
};
