/*
 * Derives the service's addresses from one stored setting and keeps this machine's device id. Both
 * addresses start from the server text stripped of its outer slashes, add their own path and pass
 * a strict URL check, so an unusable setting gives none. The id is made and stored at its first
 * read and stays the same until it is rotated; reading and rotating share one lock.
 */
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
    // The first 8 characters of a UUID are the hex digits before its first hyphen, giving an id
    // like "mac-1A2B3C4D".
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

namespace {

// The server address without "/" at either end; "/" inside stays.
QString trimmedServerURL()
{
    const QString text = SyncConfiguration::serverURL();
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u'/')
        ++begin;
    while (end > begin && text.at(end - 1) == u'/')
        --end;
    return text.mid(begin, end - begin);
}

std::optional<QUrl> strictURL(const QString& text)
{
    // Strict mode refuses malformed text that Qt's default tolerant mode would try to repair.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

} // namespace

std::optional<QUrl> SyncConfiguration::apiBaseURL()
{
    return strictURL(trimmedServerURL() + QStringLiteral("/api"));
}

std::optional<QUrl> SyncConfiguration::webSocketURL()
{
    // A plain-http server keeps a plain socket, on purpose.
    QString text = trimmedServerURL();
    text.replace(QStringLiteral("https://"), QStringLiteral("wss://"));
    text.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    return strictURL(text + QStringLiteral("/ws/sync/"));
}

QString SyncConfiguration::deviceID()
{
    std::lock_guard lock(g_deviceIDLock);
    const auto stored = UserDefaults::shared().string(kDeviceIDKey);
    // An empty stored id counts as missing and is replaced.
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
        // "-" in the log line below means that no id had been stored before the rotation.
        oldID = UserDefaults::shared().contains(kDeviceIDKey) ? UserDefaults::shared().string(kDeviceIDKey).value_or(QString())
                                                              : QStringLiteral("-");
        newID = newDeviceID();
        UserDefaults::shared().set(kDeviceIDKey, newID);
    }
    LOG("[Identity] new identity key, so a new device id: " + oldID + " -> " + newID);
}
