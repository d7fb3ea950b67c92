#pragma once

#include "Platform/KeychainRead.h"

#include <QByteArray>
#include <QString>

// Where the account session keeps its two tokens, by keychain account. The
// keychain's item stores sit above this subsystem, so the launch installs
// one into AuthManager (src/Keys/SessionKeychain). Any thread.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Found, notFound, or unavailable with the keychain's status: an
    // unavailable item may exist and must not be overwritten on that answer.
    virtual KeychainRead read(const QString& account) = 0;
    // Creates or replaces.
    virtual OSStatus write(const QByteArray& bytes, const QString& account) = 0;
    virtual OSStatus remove(const QString& account) = 0;
};
