#include "TestKeychains.h"

#include "Keys/KeyVault.h"
#include "Platform/Clock.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "TestEnvironment.h"

#include <QByteArray>
#include <utility>

namespace {
// Never destroyed at exit: the keychain layer may be asked until the end.
MemoryRawKeychain* g_login = nullptr;
MemoryRawKeychain* g_vault = nullptr;
QByteArray g_originalBus;
bool g_isolated = false;
} // namespace

void TestKeychains::isolate()
{
    if (g_isolated)
        return;
    g_isolated = true;
    g_originalBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString root = TestEnvironment::root();
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root + "/runtime/no-session-bus").toUtf8());
    // Nor logind on the machine's system bus: the session events and the
    // user's presence read as "no logind" unless a test stands one in.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root + "/runtime/no-system-bus").toUtf8());
    reset();
}

MemoryRawKeychain& TestKeychains::login()
{
    return *g_login;
}

MemoryRawKeychain& TestKeychains::vault()
{
    return *g_vault;
}

void TestKeychains::reset()
{
    // The old stores stay alive until the new ones are installed.
    MemoryRawKeychain* oldLogin = std::exchange(g_login, new MemoryRawKeychain);
    MemoryRawKeychain* oldVault = std::exchange(g_vault, new MemoryRawKeychain);
    KeyVault::install(g_login, g_vault);
    KeyVault::resetEntitlementMissingForTesting();
    delete oldLogin;
    delete oldVault;
}

QByteArray TestKeychains::originalSessionBus()
{
    return g_originalBus;
}

void TestKeychains::resetAt(const QDateTime& now)
{
    reset();
    UserDefaults::shared().resetForTesting();
    Clock::setNowProvider([now] { return now; });
}
