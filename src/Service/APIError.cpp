/*
 * Creates the client's errors through one factory per kind and words them for display. The text is
 * built once, at construction, and kept as UTF-8, so what() can return a pointer that lasts as
 * long as the error.
 */
#include "APIError.h"

// m_what must stay declared after the kind, status and message, because errorDescription() reads
// them while it is being initialized.
APIError::APIError(Kind kind, int status, const QString& message)
    : m_kind(kind), m_status(status), m_message(message), m_what(errorDescription().toUtf8())
{
}

APIError APIError::serverError(int status, const QString& message) { return {Kind::serverError, status, message}; }
APIError APIError::networkError(const QString& underlying, std::optional<QNetworkReply::NetworkError> code)
{
    APIError error{Kind::networkError, 0, underlying};
    error.m_networkCode = code;
    return error;
}
APIError APIError::decodingError(const QString& underlying) { return {Kind::decodingError, 0, underlying}; }
APIError APIError::notConfigured() { return {Kind::notConfigured, 0, {}}; }
APIError APIError::invalidURL() { return {Kind::invalidURL, 0, {}}; }
APIError APIError::unauthorized() { return {Kind::unauthorized, 0, {}}; }

QString APIError::errorDescription() const
{
    switch (m_kind) {
    case Kind::serverError:
        // The message goes in last, so a "%1" inside it stays as it is.
        return QStringLiteral("Server error %1: %2").arg(m_status).arg(m_message);
    case Kind::networkError:
        return QStringLiteral("Network error: ") + m_message;
    case Kind::decodingError:
        return QStringLiteral("Decoding error: ") + m_message;
    case Kind::notConfigured:
        return QStringLiteral("Sync not configured");
    case Kind::invalidURL:
        return QStringLiteral("Invalid server URL");
    case Kind::unauthorized:
        return QStringLiteral("Authentication required");
    }
    return {};
}
