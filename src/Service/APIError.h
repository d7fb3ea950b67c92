#pragma once

#include <QByteArray>
#include <QException>
#include <QNetworkReply>
#include <QString>
#include <optional>

// The error every REST operation of the service client fails with. Derives
// from QException so it crosses QFuture; errorDescription() is the text a
// caller shows.
class APIError : public QException {
public:
    enum class Kind { serverError, networkError, decodingError, notConfigured, invalidURL, unauthorized };

    static APIError serverError(int status, const QString& message);
    // `underlying` is the wrapped error's own localized description, `code`
    // the network stack's code for it when known.
    static APIError networkError(const QString& underlying,
                                 std::optional<QNetworkReply::NetworkError> code = std::nullopt);
    static APIError decodingError(const QString& underlying);
    static APIError notConfigured();
    static APIError invalidURL();
    static APIError unauthorized();

    Kind kind() const { return m_kind; }
    // serverError: the HTTP status (or the status the client set); 0 otherwise.
    int status() const { return m_status; }
    // serverError: the message; network and decoding errors: the wrapped
    // error's description; empty otherwise.
    QString message() const { return m_message; }
    // "Server error 500: …", "Network error: …", "Decoding error: …",
    // "Sync not configured", "Invalid server URL", "Authentication required".
    QString errorDescription() const;
    // networkError: the wrapped transfer failure's code, when known.
    std::optional<QNetworkReply::NetworkError> networkCode() const { return m_networkCode; }

    // The code of an answer stopped at the client's cap on its size. Qt
    // gives it only to HTTP statuses, which reach callers as statuses, so a
    // transfer failure that carries it is the cap's.
    static constexpr QNetworkReply::NetworkError answerTooLargeCode = QNetworkReply::UnknownContentError;
    // A networkError for an answer stopped at that cap.
    bool isAnswerTooLarge() const { return m_kind == Kind::networkError && m_networkCode == answerTooLargeCode; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    APIError* clone() const override { return new APIError(*this); }

private:
    APIError(Kind kind, int status, const QString& message);

    Kind m_kind;
    int m_status;
    QString m_message;
    QByteArray m_what;
    std::optional<QNetworkReply::NetworkError> m_networkCode;
};
