#include "SystemEvents.h"

#include "PlatformLog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <unistd.h>

namespace {
const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Manager = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int callTimeoutMs = 2000;
} // namespace

SystemEvents& SystemEvents::shared()
{
    static auto* instance = new SystemEvents;
    return *instance;
}

SystemEvents::SystemEvents()
{
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
    listenToLogind();
}

void SystemEvents::listenToLogind()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;

    // Our own session: the one this process belongs to, else the one the
    // environment names (a process started outside the session's scope).
    // Plain calls with a short time-out: no introspection, and a logind that
    // does not answer holds the start-up back briefly at most.
    const auto askManager = [&bus](const QString& method, const QVariant& argument) {
        QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Manager, managerInterface, method);
        call << argument;
        return QDBusReply<QDBusObjectPath>(bus.call(call, QDBus::Block, callTimeoutMs));
    };
    QDBusReply<QDBusObjectPath> session = askManager(QStringLiteral("GetSessionByPID"), quint32(::getpid()));
    if (!session.isValid()) {
        const QString sessionId = qEnvironmentVariable("XDG_SESSION_ID");
        if (sessionId.isEmpty())
            return;
        session = askManager(QStringLiteral("GetSession"), sessionId);
        if (!session.isValid())
            return;
    }
    m_sessionPath = session.value().path();

    const bool unlock = bus.connect(login1Service, m_sessionPath, sessionInterface, QStringLiteral("Unlock"), this,
                                    SLOT(sessionUnlocked()));
    const bool properties = bus.connect(login1Service, m_sessionPath, propertiesInterface,
                                        QStringLiteral("PropertiesChanged"), this,
                                        SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    m_listening = unlock || properties;
    if (m_listening)
        PLATFORM_LOG(QStringLiteral("[SystemEvents] Listening to login session ") + m_sessionPath);
}

void SystemEvents::sessionUnlocked()
{
    emit screenDidUnlock();
}

void SystemEvents::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                            const QStringList& invalidated)
{
    if (interface != sessionInterface)
        return;
    if (auto it = changed.constFind(QStringLiteral("Active")); it != changed.constEnd()) {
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
    QDBusMessage get = QDBusMessage::createMethodCall(login1Service, m_sessionPath, propertiesInterface,
                                                      QStringLiteral("Get"));
    get << sessionInterface << QStringLiteral("Active");
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isValid() && reply.value().variant().toBool())
            emit sessionDidBecomeActive();
    });
}
