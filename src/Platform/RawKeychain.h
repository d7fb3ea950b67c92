#pragma once

#include "KeychainRead.h"
#include "VaultItem.h"

#include <QStringList>

// One keychain store as the layers above see it: items named by service,
// account and class, holding bytes. The five operations never throw; reads
// answer found / unavailable / notFound, the others a status. Stores answer
// plainly (an add of a present item is a duplicate, an update of an absent
// one is not found); the rules about falling back sit above, in the kinds
// built over this interface.
class RawKeychain {
public:
    virtual ~RawKeychain() = default;

    virtual KeychainRead read(const VaultItem& item) = 0;
    // The account names of the service's items; empty when it cannot be
    // listed.
    virtual QStringList list(const QString& service) = 0;
    // Creates the item; duplicateItem when it exists, nothing changed.
    virtual OSStatus add(const QByteArray& bytes, const VaultItem& item) = 0;
    // Replaces the bytes of the item; itemNotFound when it does not exist.
    virtual OSStatus update(const QByteArray& bytes, const VaultItem& item) = 0;
    virtual OSStatus remove(const VaultItem& item) = 0;
};
