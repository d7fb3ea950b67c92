#include "HelperClient.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"
#include "Platform/TcpSocketOwner.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// What the link "prints" goes to standard output; what it "logs" goes to the
// system log. Neither goes to the debug log.
void print(const QString& line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void log(const QString& line)
{
    SystemLog::write(line);
}

// Strict UTF-8: the token file and binary frames are both untrusted bytes.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The task-state numbering the log lines use: 0 running, 2 cancelling,
// 3 completed.
int taskState(const QWebSocket* socket)
{
    switch (socket->state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
    case QAbstractSocket::ConnectedState:
        return 0;
    case QAbstractSocket::ClosingState:
        return 2;
    default:
        return 3;
    }
}

struct Outgoing {
    QString text;
    QString errorPrefix;
    QString successLine;
};

} // namespace

struct HelperClient::Impl {
    std::vector<QPointer<QObject>> delegates;
    // The current socket and its number; every handler carries the number of
    // the socket it was made for, so a replaced socket's completions and
    // failures are ignored and only the current socket's loss reconnects.
    QPointer<QWebSocket> socket;
    quint64 generation = 0;
    bool probeAnswered = false;
    bool socketFailed = false;
    bool pingOutstanding = false;
    int keepAlivePongs = 0;
    // Frames handed over while the current socket is still opening; they go
    // out on it once its connection stands.
    std::vector<Outgoing> heldWhileOpening;
    bool shouldReconnect = false;
    // A refused listener is logged once, until one of this user answers.
    bool refusalLogged = false;
    QTimer openTimer;
    QTimer pingTimer;
    // One timer, so there is never more than one reconnect wait.
    QTimer reconnectTimer;
};

HelperClient& HelperClient::shared()
{
    static HelperClient client;
    return client;
}

HelperClient::HelperClient() : d(std::make_unique<Impl>())
{
    d->openTimer.setSingleShot(true);
    d->reconnectTimer.setSingleShot(true);
    QObject::connect(&d->openTimer, &QTimer::timeout, this,
                     [this] { fail(d->generation, QStringLiteral("Connection failed: "), QStringLiteral("the open timed out")); });
    QObject::connect(&d->pingTimer, &QTimer::timeout, this, [this] { pingTick(); });
    QObject::connect(&d->reconnectTimer, &QTimer::timeout, this, [this] {
        if (d->shouldReconnect)
            openWebSocket();
    });
}

HelperClient::~HelperClient() = default;

QString HelperClient::tokenFilePath()
{
    return AppPaths::applicationSupportDirectory() + "/helper_token";
}

int HelperClient::pendingReconnectMs() const
{
    return d->reconnectTimer.isActive() ? d->reconnectTimer.interval() : -1;
}

int HelperClient::keepAlivePongs() const
{
    return d->keepAlivePongs;
}

void HelperClient::addDelegate(QObject* receiver)
{
    if (!receiver)
        return;
    if (!Dispatch::isMainThread()) {
        QPointer<QObject> weak(receiver);
        Dispatch::mainAsync([this, weak] { addDelegate(weak.data()); });
        return;
    }
    std::erase_if(d->delegates, [](const QPointer<QObject>& held) { return held.isNull(); });
    if (std::none_of(d->delegates.begin(), d->delegates.end(), [receiver](const QPointer<QObject>& held) { return held == receiver; }))
        d->delegates.emplace_back(receiver);
}

template <typename Call>
void HelperClient::forEachReceiver(Call call)
{
    // A snapshot: a receiver may register another one from its callback.
    const std::vector<QPointer<QObject>> receivers = d->delegates;
    for (const QPointer<QObject>& held : receivers) {
        if (auto* receiver = dynamic_cast<HelperClientDelegate*>(held.data()))
            call(receiver);
    }
}

void HelperClient::connect()
{
    d->shouldReconnect = true;
    // Returns at once; the socket is opened from the event loop of the main
    // thread, which owns it.
    QPointer<HelperClient> self(this);
    Dispatch::mainAsync([self] {
        if (self)
            self->openWebSocket();
    });
}

void HelperClient::openWebSocket()
{
    d->reconnectTimer.stop();
    d->openTimer.stop();
    d->pingTimer.stop();
    if (QWebSocket* old = d->socket) {
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    const quint64 generation = ++d->generation;
    d->socket = socket;
    d->probeAnswered = false;
    d->socketFailed = false;
    d->pingOutstanding = false;
    d->heldWhileOpening.clear();

    QObject::connect(socket, &QWebSocket::connected, this, [this, socket, generation] {
        // Nothing goes out, the hello's token least of all, before the
        // listener proves to be this user's.
        if (!listenerIsOurs(socket, generation))
            return;
        // The open probe: the pong says the helper is really there.
        socket->ping();
        std::vector<Outgoing> held;
        held.swap(d->heldWhileOpening);
        for (const Outgoing& frame : held)
            write(frame.text, frame.errorPrefix, frame.successLine);
    });
    QObject::connect(socket, &QWebSocket::pong, this, [this, generation] {
        if (!d->probeAnswered) {
            opened(generation);
        } else {
            d->pingOutstanding = false;
            ++d->keepAlivePongs;
        }
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { deliver(text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        if (const std::optional<QString> text = decodeUtf8(bytes))
            deliver(*text);
    });
    const auto lost = [this, generation, socket] {
        fail(generation, d->probeAnswered ? QStringLiteral("Receive error: ") : QStringLiteral("Connection failed: "),
             socket->errorString());
    };
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, lost);
    QObject::connect(socket, &QWebSocket::disconnected, this, lost);

    d->openTimer.start(openTimeoutIntervalMs);
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    socket->open(url);
}

bool HelperClient::listenerIsOurs(QWebSocket* socket, quint64 generation)
{
    // Any local process may bind the helper's port before the helper does.
    const std::optional<uint> owner = TcpSocketOwner::peerOwner({socket->localAddress(), socket->localPort()},
                                                                {socket->peerAddress(), socket->peerPort()});
    if (owner && *owner == TcpSocketOwner::currentUser()) {
        d->refusalLogged = false;
        return true;
    }
    const QString who = owner ? QStringLiteral("uid %1").arg(*owner) : QStringLiteral("an unknown user");
    if (!std::exchange(d->refusalLogged, true))
        LOG(QStringLiteral("[HelperClient] Refusing the listener on port %1: it belongs to %2, not to this user")
                .arg(socket->peerPort())
                .arg(who));
    fail(generation, QStringLiteral("Connection failed: "), QStringLiteral("the listener belongs to ") + who);
    return false;
}

void HelperClient::opened(quint64 generation)
{
    d->openTimer.stop();
    d->probeAnswered = true;
    print(QStringLiteral("[HelperClient] Connected to Helper"));
    // The hello leaves before any receiver hears of the open, so receivers
    // may send their own frames from helperDidConnect.
    sendHello();
    QPointer<HelperClient> self(this);
    Dispatch::mainAsync([self, generation] {
        if (!self || self->d->generation != generation)
            return;
        self->m_reconnectDelayMs = initialReconnectDelayMs;
        self->m_connected = true;
        self->forEachReceiver([](HelperClientDelegate* receiver) { receiver->helperDidConnect(); });
        self->startPing();
    });
}

void HelperClient::fail(quint64 generation, const QString& prefix, const QString& reason)
{
    if (generation != d->generation || !d->socket || d->socketFailed)
        return;
    // One failure per socket (a ping tick may come before the loss is
    // handled): whatever it reports after this is ignored, and the link gives
    // up on it.
    d->socketFailed = true;
    QWebSocket* socket = d->socket;
    socket->disconnect(this);
    socket->abort();
    d->openTimer.stop();
    d->pingTimer.stop();
    print("[HelperClient] " + prefix + reason);
    QPointer<HelperClient> self(this);
    Dispatch::mainAsync([self, generation] {
        if (self)
            self->handleDisconnect(generation);
    });
}

void HelperClient::handleDisconnect(quint64 generation)
{
    // A socket replaced since its failure was queued is no longer the link.
    if (generation != d->generation)
        return;
    m_connected = false;
    d->pingTimer.stop();
    forEachReceiver([](HelperClientDelegate* receiver) { receiver->helperDidDisconnect(); });
    scheduleReconnect();
}

void HelperClient::scheduleReconnect()
{
    if (!d->shouldReconnect)
        return;
    const int wait = m_reconnectDelayMs;
    m_reconnectDelayMs = std::min(wait * 2, maxReconnectDelayMs);
    print("[HelperClient] Reconnecting in " + QString::number(wait / 1000.0, 'f', 1) + "s...");
    d->reconnectTimer.start(int(wait * reconnectDelayScale));
}

void HelperClient::startPing()
{
    d->pingOutstanding = false;
    d->pingTimer.start(pingIntervalMs);
}

void HelperClient::pingTick()
{
    if (!d->socket)
        return;
    // The answer to the last ping should have come by now.
    if (d->pingOutstanding) {
        fail(d->generation, QStringLiteral("Ping failed: "), QStringLiteral("no answer to the last ping"));
        return;
    }
    d->pingOutstanding = true;
    d->socket->ping();
}

void HelperClient::deliver(const QString& text)
{
    // Each frame in its own main-queue turn, in arrival order, to the
    // receivers present when that turn runs.
    QPointer<HelperClient> self(this);
    Dispatch::mainAsync([self, text] {
        if (self)
            self->forEachReceiver([&text](HelperClientDelegate* receiver) { receiver->helperDidReceiveMessage(text); });
    });
}

void HelperClient::sendHello()
{
    const QString path = tokenFilePath();
    std::optional<QString> token;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        token = decodeUtf8(file.readAll());
    if (!token) {
        log(QStringLiteral("[HelperClient] Warning: helper_token unreadable at %1, sending empty token").arg(path));
        token = QString();
    }
    const QJsonObject hello{{"type", "hello"}, {"token", token->trimmed()}};
    sendRaw(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
}

void HelperClient::send(const QString& text)
{
    if (!Dispatch::isMainThread()) {
        Dispatch::mainAsync([this, text] { send(text); });
        return;
    }
    if (!d->socket) {
        log(QStringLiteral("[HelperClient] No webSocketTask, cannot send"));
        return;
    }
    const int state = taskState(d->socket);
    log(QStringLiteral("[HelperClient] send() called, task state: %1, text: %2").arg(state).arg(text));
    if (state != 0) {
        log(QStringLiteral("[HelperClient] Task not running (state=%1), cannot send").arg(state));
        return;
    }
    const QJsonObject message{{"type", "message"},
                              {"from", "korvinta"},
                              {"text", text},
                              {"timestamp", Clock::now().toUTC().toString(Qt::ISODate)}};
    const QString frame = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    log("[HelperClient] Sending: " + frame);
    write(frame, QStringLiteral("[HelperClient] Send error: "), QStringLiteral("[HelperClient] Send success"));
}

void HelperClient::sendRaw(const QString& text)
{
    // The socket belongs to the main thread; receivers may call from any.
    if (!Dispatch::isMainThread()) {
        Dispatch::mainAsync([this, text] { sendRaw(text); });
        return;
    }
    if (!d->socket || taskState(d->socket) != 0) {
        log(QStringLiteral("[HelperClient] Cannot sendRaw, not connected"));
        return;
    }
    log("[HelperClient] sendRaw: " + text.left(200));
    write(text, QStringLiteral("[HelperClient] sendRaw error: "), QString());
}

void HelperClient::write(const QString& text, const QString& errorPrefix, const QString& successLine)
{
    QWebSocket* socket = d->socket;
    if (!socket)
        return;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        d->heldWhileOpening.push_back({text, errorPrefix, successLine});
        return;
    }
    const qint64 sent = socket->sendTextMessage(text);
    if (sent < text.toUtf8().size())
        log(errorPrefix + socket->errorString());
    else if (!successLine.isEmpty())
        log(successLine);
}
