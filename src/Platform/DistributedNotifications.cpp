#include "DistributedNotifications.h"

#include "PlatformLog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace {

// How long a post may take as a whole (connecting, writing, closing); the
// poster is usually a copy about to exit, which must never hang on a
// listener that does not read.
constexpr int postTimeoutMs = 500;
// Whether a listener answers at the socket before it is taken over.
constexpr int probeTimeoutMs = 500;

bool isUsableFolder(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QFileInfo info(path);
    return info.isDir() && info.isWritable();
}

// Whether a process listens at the socket. A file left by a process that is
// gone refuses the connection.
bool isListenedTo(const QString& path)
{
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool connected = probe.waitForConnected(probeTimeoutMs);
    probe.abort();
    return connected;
}

} // namespace

struct DistributedNotifications::Impl {
    struct Observation {
        QLocalServer* server = nullptr;
        std::function<void()> handler;
    };
    QHash<QString, Observation> observations;

    void accept(const QString& name, QLocalServer* server);
};

DistributedNotifications& DistributedNotifications::shared()
{
    static DistributedNotifications notifications;
    return notifications;
}

DistributedNotifications::DistributedNotifications() : d(std::make_unique<Impl>()) {}

DistributedNotifications::~DistributedNotifications()
{
    // Closing removes the socket file, so the next observer finds none.
    for (const Impl::Observation& observation : std::as_const(d->observations))
        delete observation.server;
}

bool DistributedNotifications::observe(const QString& name, std::function<void()> handler)
{
    if (d->observations.contains(name))
        return false;
    const QString path = socketPath(name);
    if (QFileInfo::exists(path)) {
        if (isListenedTo(path)) {
            PLATFORM_LOG("Another process already listens for " + name);
            return false;
        }
        QLocalServer::removeServer(path);
    }

    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        PLATFORM_LOG("Cannot listen for " + name + " at " + path + ": " + server->errorString());
        delete server;
        return false;
    }
    connect(server, &QLocalServer::newConnection, server, [this, name, server] { d->accept(name, server); });
    d->observations.insert(name, {server, std::move(handler)});
    return true;
}

// A post is one connection carrying exactly the notification's name. Anything
// else (other bytes, too many bytes) closes the connection unanswered; a
// client that sends nothing is simply left until it goes.
void DistributedNotifications::Impl::accept(const QString& name, QLocalServer* server)
{
    const QByteArray expected = name.toUtf8();
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto received = std::make_shared<QByteArray>();
        const auto read = [this, name, expected, socket, received] {
            received->append(socket->read(expected.size() + 1 - received->size()));
            if (expected.startsWith(*received) && received->size() < expected.size())
                return;
            const bool delivered = *received == expected;
            socket->abort();
            socket->deleteLater();
            if (!delivered)
                return;
            // A copy: the handler may observe another name, which changes the table.
            const std::function<void()> handler = observations.value(name).handler;
            if (handler)
                handler();
        };
        QObject::connect(socket, &QLocalSocket::readyRead, socket, read);
        if (socket->bytesAvailable() > 0)
            read();
    }
}

bool DistributedNotifications::post(const QString& name)
{
    const QDeadlineTimer deadline(postTimeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath(name));
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    const QByteArray bytes = name.toUtf8();
    if (socket.write(bytes) != bytes.size())
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(int(deadline.remainingTime()));
    return true;
}

QString DistributedNotifications::socketPath(const QString& name)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isUsableFolder(runtime))
        return QDir(runtime).filePath(name);
    // The temporary folder is shared between users: the name carries ours.
    return QDir(QDir::tempPath()).filePath(name + "-" + QString::number(::getuid()));
}
