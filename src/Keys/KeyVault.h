#pragma once

#include "Platform/RawKeychain.h"

// What the application's keychain items share: the class each service's
// items have, the two stores they live in (the login store of older
// versions and the vault), and the vault's refusal of this process.
//
// The stores are the user's Secret Service unless others are installed:
// tests install in-memory ones before anything reads a key.
class KeyVault {
public:
    // The vault's access group, recorded on every vault item.
    static inline const QString accessGroup = QStringLiteral("QT4W7MXZ2B.com.zephraxis.mac");
    // The schema of every item of both stores.
    static inline const QString schemaName = QStringLiteral("pro.korvinta.Quarvelline.Keychain");

    // deviceBound for this machine's own keys (the identity and the device
    // key services, whole names), shared for every other service.
    static KeyClass keyClass(const QString& service);
    static VaultItem item(const QString& service, const QString& account);

    // The store under the login kind (items of older versions) and the one
    // under the vault kind: the installed ones, else the Secret Service's
    // "login" and "vault" stores. Never destroyed.
    static RawKeychain& loginStore();
    static RawKeychain& vaultStore();
    // Tests; nullptr puts the Secret Service back. Not owned.
    static void install(RawKeychain* login, RawKeychain* vault);

    // Set the first time the vault refuses this process, never reset.
    static bool entitlementMissing();
    // Called by each vault operation answered with missingEntitlement; the
    // first call of the process logs the warning.
    static void noteEntitlementMissing();
    // Tests: a process as fresh as at launch.
    static void resetEntitlementMissingForTesting();
};
