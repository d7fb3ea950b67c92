#pragma once

#include "Platform/KeychainRead.h"
#include "Platform/SecureBytes.h"

#include <QByteArrayView>
#include <QString>
#include <optional>

// Where the content key manager keeps its items, by account name.
class E2EEKeyStore {
public:
    virtual ~E2EEKeyStore() = default;

    // The item's bytes; nothing when it is absent or cannot be read.
    virtual std::optional<SecureBytes> read(const QString& account) = 0;
    // Creates or replaces the item; the keychain status, 0 for success.
    virtual OSStatus write(QByteArrayView bytes, const QString& account) = 0;
    virtual void remove(const QString& account) = 0;
    // The three-way read, for callers that must tell an unreadable item
    // from an absent one.
    virtual KeychainRead lookup(const QString& account) = 0;
};
