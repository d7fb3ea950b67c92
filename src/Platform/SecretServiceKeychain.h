#pragma once

#include "RawKeychain.h"

#include <memory>

// One keychain store in the Secret Service (gnome-keyring, KWallet ...),
// through libsecret's synchronous calls. Items are binary secrets of one
// schema, told apart by the attributes "service", "account" and "store",
// plus "accessGroup" for a store that has one; a store that records classes
// also writes the item's class ("shared" or "deviceBound") as "class".
// Lookups match service, account, store and access group, never the class.
//
// Nothing here prompts or unlocks: a locked collection or item answers
// interactionNotAllowed, a missing Secret Service or session bus and every
// other error notAvailable; a read answers notFound only when the service
// answered and the default collection is open (or there is none). Items go into the default
// collection; none is created when it is missing. Callable from any thread;
// changes of this process run one at a time, so that an add's look-up and
// its creation cannot interleave with another add here.
class SecretServiceKeychain : public RawKeychain {
public:
    struct Options {
        QString schemaName;
        QString store;
        QString accessGroup;
        bool recordsClass = false;
    };

    explicit SecretServiceKeychain(Options options);
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    KeychainRead read(const VaultItem& item) override;
    // The accounts in the order the service returned them.
    QStringList list(const QString& service) override;
    // Looks the item up first: duplicateItem when present, the read's
    // status when it cannot be read.
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override;
    // Replaces the bytes of every matching item.
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
    // Deletes every matching item; itemNotFound when there is none.
    OSStatus remove(const VaultItem& item) override;

    // The attribute names items carry.
    static constexpr const char* serviceAttribute = "service";
    static constexpr const char* accountAttribute = "account";
    static constexpr const char* storeAttribute = "store";
    static constexpr const char* accessGroupAttribute = "accessGroup";
    static constexpr const char* classAttribute = "class";

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
