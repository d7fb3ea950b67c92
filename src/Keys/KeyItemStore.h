#pragma once

#include "Platform/RawKeychain.h"

// The items of one keychain service, by account: what the holders of
// secrets (tokens, device keys, identity, API keys) read and write through.
class KeyItemStore {
public:
    virtual ~KeyItemStore() = default;

    virtual KeychainRead read(const QString& account) = 0;
    // Creates or replaces.
    virtual OSStatus write(const QByteArray& bytes, const QString& account) = 0;
    // Creates only: duplicateItem when the account holds an item.
    virtual OSStatus add(const QByteArray& bytes, const QString& account) = 0;
    virtual OSStatus remove(const QString& account) = 0;
};
