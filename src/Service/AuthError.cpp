/*
 * Builds sign-in refusals whose text is fixed when the error is made, so what() can hand out a
 * pointer into a stored buffer.
 */
#include "AuthError.h"

// errorDescription() reads m_kind, which works here because m_kind is declared, and so
// initialised, before m_what.
AuthError::AuthError(Kind kind) : m_kind(kind), m_what(errorDescription().toUtf8()) {}

AuthError AuthError::foreignAccount()
{
    return AuthError(Kind::foreignAccount);
}

QString AuthError::errorDescription() const
{
    switch (m_kind) {
    case Kind::foreignAccount:
        return QStringLiteral("This computer holds the encryption key of another account. Sign in with that account.");
    }
    return {};
}
