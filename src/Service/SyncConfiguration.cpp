#include "SyncConfiguration.h"

#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "ServiceConstants.h"

#include <QUuid>
#include <mutex>

namespace {
const QString kDeviceIDKey = QStringLiteral("SyncDeviceID");

// Two first reads on different threads must not store two ids, nor a read
// store one over a rotation.
std::mutex g_deviceIDLock;

QString newDeviceID()
{
    return "mac-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
}
} // namespace

QString SyncConfiguration::serverURL()
{
    const auto stored = UserDefaults::shared().string(QStringLiteral("SyncServerURL"));
    if (stored && !stored->isEmpty())
        return *stored;
    return ServiceConstants::builtInServerURL;
}

std::optional<QUrl> SyncConfiguration::apiBaseURL()
{
    QString text = serverURL();
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u'/')
        ++begin;
    while (end > begin && text.at(end - 1) == u'/')
        --end;
    const QUrl url(text.mid(begin, end - begin) + QStringLiteral("/api"), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString SyncConfiguration::deviceID()
{
    std::lock_guard lock(g_deviceIDLock);
    const auto stored = UserDefaults::shared().string(kDeviceIDKey);
    if (stored && !stored->isEmpty())
        return *stored;
    const QString id = newDeviceID();
    UserDefaults::shared().set(kDeviceIDKey, id);
    return id;
}

void SyncConfiguration::rotateDeviceID()
{
    QString oldID;
    QString newID;
    {
        std::lock_guard lock(g_deviceIDLock);
        oldID = UserDefaults::shared().contains(kDeviceIDKey) ? UserDefaults::shared().string(kDeviceIDKey).value_or(QString())
                                                              : QStringLiteral("-");
        newID = newDeviceID();
        UserDefaults::shared().set(kDeviceIDKey, newID);
    }
    LOG("[Identity] new identity key, so a new device id: " + oldID + " -> " + newID);
}
