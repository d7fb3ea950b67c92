#pragma once

#include <QString>

class UserDefaults;

// Per item, whether its bytes were proven to live in the vault: a bool
// default under "pro.korvinta.Quarvelline.vault.verified." + service + "."
// + account. Absent, or of another type, reads as not verified.
class VerificationMarkers {
public:
    // Over the standard user defaults.
    VerificationMarkers();
    explicit VerificationMarkers(UserDefaults& defaults) : m_defaults(&defaults) {}

    static QString key(const QString& service, const QString& account);

    bool isVerified(const QString& service, const QString& account) const;
    void setVerified(const QString& service, const QString& account) const;
    void remove(const QString& service, const QString& account) const;

private:
    UserDefaults* m_defaults;
};
