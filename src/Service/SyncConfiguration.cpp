#include "SyncConfiguration.h"

#include "Platform/UserDefaults.h"
#include "ServiceConstants.h"

#include <QUuid>
#include <mutex>

QString SyncConfiguration::serverURL()
{
    const auto stored = UserDefaults::shared().string(QStringLiteral("SyncServerURL"));
    if (stored && !stored->isEmpty())
        return *stored;
    return ServiceConstants::builtInServerURL;
}

QString SyncConfiguration::deviceID()
{
    // Two first reads on different threads must not store two ids.
    static std::mutex creation;
    std::lock_guard lock(creation);
    const QString key = QStringLiteral("SyncDeviceID");
    const auto stored = UserDefaults::shared().string(key);
    if (stored && !stored->isEmpty())
        return *stored;
    const QString id = "mac-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
    UserDefaults::shared().set(key, id);
    return id;
}
