/*
 * Keeps one bool default per service and account; key() builds the name that setting, testing and
 * removing share.
 */
#include "VerificationMarkers.h"

#include "Platform/UserDefaults.h"

VerificationMarkers::VerificationMarkers() : m_defaults(&UserDefaults::shared()) {}

QString VerificationMarkers::key(const QString& service, const QString& account)
{
    return QStringLiteral("pro.korvinta.Quarvelline.vault.verified.") + service + QLatin1Char('.') + account;
}

bool VerificationMarkers::isVerified(const QString& service, const QString& account) const
{
    return m_defaults->optionalBool(key(service, account)).value_or(false);
}

void VerificationMarkers::setVerified(const QString& service, const QString& account) const
{
    m_defaults->set(key(service, account), true);
}

// Deletes the default instead of storing false; isVerified() answers false either way.
void VerificationMarkers::remove(const QString& service, const QString& account) const
{
    m_defaults->remove(key(service, account));
}
