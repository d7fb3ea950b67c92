/*
 * Passes on UPower's property announcements as a bare `changed()`, without the new value, so
 * receivers read the power state themselves. `start` subscribes first, then asks for the property
 * once to learn whether UPower answers; a failure there takes the subscription back.
 */
#include "PowerSourceWatch.h"

#include "LogindSession.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

namespace {
const QString kOnBattery = QStringLiteral("OnBattery");
}

PowerSourceWatch::PowerSourceWatch(QObject* parent)
    : QObject(parent)
{
}

bool PowerSourceWatch::start(QString* error, const QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        *error = QStringLiteral("no system bus");
        return false;
    }
    // Listening before asking, so that no change falls between the two.
    QDBusConnection connection(bus);
    // One place for both calls, since a disconnect has to name the same signal and slot as the
    // connect.
    const auto listen = [&](bool on) {
        const QString signal = QStringLiteral("PropertiesChanged");
        const char* slot = SLOT(propertiesChanged(QString, QVariantMap, QStringList));
        return on ? connection.connect(service, path, LogindSession::propertiesInterface, signal, this, slot)
                  : connection.disconnect(service, path, LogindSession::propertiesInterface, signal, this, slot);
    };
    if (!listen(true)) {
        *error = connection.lastError().message();
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, LogindSession::propertiesInterface,
                                                      QStringLiteral("Get"));
    get << service << kOnBattery;
    // Only whether a valid answer came matters; the value in it is not used.
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, LogindSession::callTimeoutMs);
    if (!reply.isValid()) {
        *error = reply.error().name() + QStringLiteral(": ") + reply.error().message();
        listen(false);
        return false;
    }
    return true;
}

void PowerSourceWatch::propertiesChanged(const QString& interface, const QVariantMap& values,
                                         const QStringList& invalidated)
{
    // UPower's main interface has the same name as its service. A property may be announced as
    // invalidated, without its value, which counts too.
    if (interface == service && (values.contains(kOnBattery) || invalidated.contains(kOnBattery)))
        emit changed();
}
