/*
 * Picks the class of a service's items and the store behind the login and vault kinds, and
 * remembers for the whole process that the vault refused it. An installed store is looked up on
 * each call and wins over the Secret Service one, so an install takes effect from the next call.
 * This shared state is atomic because several threads may use it.
 */
#include "KeyVault.h"

#include "Logging/Logger.h"
#include "Platform/SecretServiceKeychain.h"

#include <atomic>

namespace {
std::atomic<RawKeychain*> installedLogin{nullptr};
std::atomic<RawKeychain*> installedVault{nullptr};
std::atomic_bool missing{false};
} // namespace

KeyClass KeyVault::keyClass(const QString& service)
{
    if (service == QLatin1String("pro.korvinta.Quarvelline.identity") ||
        service == QLatin1String("pro.korvinta.Quarvelline.devicekey"))
        return KeyClass::deviceBound;
    return KeyClass::shared;
}

VaultItem KeyVault::item(const QString& service, const QString& account)
{
    return VaultItem{service, account, keyClass(service)};
}

RawKeychain& KeyVault::loginStore()
{
    // Built on the first call even when another store is installed.
    static auto* const secretService =
        new SecretServiceKeychain({schemaName, QStringLiteral("login"), QString(), false});
    RawKeychain* installed = installedLogin.load();
    return installed ? *installed : *secretService;
}

RawKeychain& KeyVault::vaultStore()
{
    static auto* const secretService = new SecretServiceKeychain({schemaName, QStringLiteral("vault"), accessGroup, true});
    RawKeychain* installed = installedVault.load();
    return installed ? *installed : *secretService;
}

void KeyVault::install(RawKeychain* login, RawKeychain* vault)
{
    installedLogin.store(login);
    installedVault.store(vault);
}

bool KeyVault::entitlementMissing()
{
    return missing.load();
}

void KeyVault::noteEntitlementMissing()
{
    // exchange returns the old value, so when several threads report a refusal at once, only the
    // one that turned false into true logs.
    if (!missing.exchange(true))
        LOG("[KeyVault] the data protection keychain is unreachable (-34018); staying on the login keychain");
}

void KeyVault::resetEntitlementMissingForTesting()
{
    missing.store(false);
}
