/*
 * Builds pairing errors through one private constructor, which stores the text both as a QString
 * and as UTF-8 bytes. what() points into those bytes, so its result lasts only as long as the
 * error object. Only serverFailed takes its text from the caller.
 */
#include "PairingError.h"

PairingError::PairingError(Kind kind, const QString& text) : m_kind(kind), m_text(text), m_what(text.toUtf8()) {}

PairingError PairingError::serverFailed(const QString& message)
{
    return PairingError(Kind::serverFailed, message);
}

PairingError PairingError::notLoggedIn()
{
    return PairingError(Kind::notLoggedIn, QStringLiteral("Not logged in"));
}

PairingError PairingError::noE2EEKey()
{
    return PairingError(Kind::noE2EEKey, QStringLiteral("E2EE key not available"));
}

PairingError PairingError::encryptFailed()
{
    return PairingError(Kind::encryptFailed, QStringLiteral("Failed to encrypt pairing payload"));
}

PairingError PairingError::unauthorized()
{
    return PairingError(Kind::unauthorized, QStringLiteral("Session expired"));
}
