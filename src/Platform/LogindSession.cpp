/*
 * Asks logind over D-Bus for this process's session, for a session's properties and for inhibitor
 * locks. The path from ownPath() is what property() takes, while inhibit() talks to the manager
 * and needs no session. Each call blocks for callTimeoutMs at most, and failures come back as an
 * empty path, nullopt or -1.
 */
#include "LogindSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <fcntl.h>
#include <unistd.h>

QString LogindSession::ownPath(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return {};
    const auto askManager = [&bus](const QString& method, const QVariant& argument) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, method);
        call << argument;
        return QDBusReply<QDBusObjectPath>(bus.call(call, QDBus::Block, callTimeoutMs));
    };
    // The cast matters: the argument must travel as an unsigned 32-bit D-Bus integer, and a plain
    // int would be sent as a signed one.
    QDBusReply<QDBusObjectPath> session = askManager(QStringLiteral("GetSessionByPID"), quint32(::getpid()));
    if (!session.isValid()) {
        const QString sessionId = qEnvironmentVariable("XDG_SESSION_ID");
        if (sessionId.isEmpty())
            return {};
        session = askManager(QStringLiteral("GetSession"), sessionId);
        if (!session.isValid())
            return {};
    }
    return session.value().path();
}

std::optional<QVariant> LogindSession::property(const QDBusConnection& bus, const QString& path, const QString& name)
{
    // ownPath() gives an empty path when there is no session, so its result can be passed on
    // unchecked.
    if (!bus.isConnected() || path.isEmpty())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, propertiesInterface, QStringLiteral("Get"));
    get << sessionInterface << name;
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, callTimeoutMs);
    if (!reply.isValid())
        return std::nullopt;
    // Get wraps each value in a D-Bus variant, which is taken off here.
    return reply.value().variant();
}

int LogindSession::inhibit(const QDBusConnection& bus, const QString& what, const QString& who, const QString& why,
                           const QString& mode, QString* error)
{
    // The error pointer must not be null, since every failure writes through it.
    if (!bus.isConnected()) {
        *error = QStringLiteral("no system bus");
        return -1;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("Inhibit"));
    call << what << who << why << mode;
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid()) {
        *error = reply.error().name() + QStringLiteral(": ") + reply.error().message();
        return -1;
    }
    // The reply's copy closes with it; ours keeps the lock.
    const int descriptor = reply.value().isValid() ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (descriptor < 0)
        *error = QStringLiteral("no inhibitor descriptor in the reply");
    return descriptor;
}
