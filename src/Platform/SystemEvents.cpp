/*
 * Turns logind's D-Bus signals into Qt signals for the rest of the application. The constructor
 * settles the object on the application's thread and then subscribes through listenToLogind();
 * after that the private slots translate what arrives. When a change of the session's Active
 * property comes without its value, readActiveProperty() fetches it asynchronously.
 */
#include "SystemEvents.h"

#include "LogindSession.h"
#include "PlatformLog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

SystemEvents& SystemEvents::shared()
{
    static auto* instance = new SystemEvents;
    return *instance;
}

SystemEvents::SystemEvents()
{
    // The first caller of shared() may be on another thread. The move comes before the
    // subscriptions so that the slots run on the application's thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
    listenToLogind();
}

void SystemEvents::listenToLogind()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;

    // Kept as a member because readActiveProperty() addresses the same session later.
    m_sessionPath = LogindSession::ownPath(bus);
    if (m_sessionPath.isEmpty())
        return;

    const bool unlock = bus.connect(LogindSession::service, m_sessionPath, LogindSession::sessionInterface,
                                    QStringLiteral("Unlock"), this, SLOT(sessionUnlocked()));
    const bool properties = bus.connect(LogindSession::service, m_sessionPath, LogindSession::propertiesInterface,
                                        QStringLiteral("PropertiesChanged"), this,
                                        SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    // Sleep and wake are announced by the manager, for the whole machine.
    m_hearsSleep = bus.connect(LogindSession::service, LogindSession::managerPath, LogindSession::managerInterface,
                               QStringLiteral("PrepareForSleep"), this, SLOT(preparingForSleep(bool)));
    // One working subscription is enough to count as listening; sleep is tracked separately
    // because it can fail on its own.
    m_listening = unlock || properties || m_hearsSleep;
    if (m_listening)
        PLATFORM_LOG(QStringLiteral("[SystemEvents] Listening to login session ") + m_sessionPath);
}

void SystemEvents::sessionUnlocked()
{
    emit screenDidUnlock();
}

void SystemEvents::preparingForSleep(bool start)
{
    if (start)
        emit willSleep();
    else
        emit screensDidWake();
}

void SystemEvents::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                            const QStringList& invalidated)
{
    // PropertiesChanged names the interface it concerns, and the same object path can report on
    // others.
    if (interface != LogindSession::sessionInterface)
        return;
    if (auto it = changed.constFind(QStringLiteral("Active")); it != changed.constEnd()) {
        // Only a switch to active is reported; false is dropped, and no query follows since the
        // value is known.
        if (it->toBool())
            emit sessionDidBecomeActive();
        return;
    }
    // A change announced without its value: ask for it.
    if (invalidated.contains(QStringLiteral("Active")))
        readActiveProperty();
}

void SystemEvents::readActiveProperty()
{
    QDBusMessage get = QDBusMessage::createMethodCall(LogindSession::service, m_sessionPath,
                                                      LogindSession::propertiesInterface, QStringLiteral("Get"));
    get << LogindSession::sessionInterface << QStringLiteral("Active");
    // Asynchronous so that a slow bus does not block the thread. The watcher deletes itself once
    // finished, or goes with this object.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // A failed call counts as not active and emits nothing. Get wraps the value in a D-Bus
        // variant, hence the extra variant() step.
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isValid() && reply.value().variant().toBool())
            emit sessionDidBecomeActive();
    });
}
