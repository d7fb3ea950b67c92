/*
 * Keeps one Phoenix channel socket going and turns what it receives into delegate and bus calls.
 * connect() refreshes a stale token if need be and hands over to openSocket(), which queues the
 * user topic join until the handshake is done. The first incoming message, not the handshake,
 * marks the link as connected. An error or close runs through socketFailed() to
 * scheduleReconnect(), whose timer calls connect() again. Callbacks carry their socket or attempt
 * number, so those of an abandoned one are ignored.
 */
#include "WebSocketClient.h"

#include "SyncWebSocketMessage.h"

#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClientDelegate.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>

namespace {

// Reads the id out of the token held at this moment, so topics follow a token that was replaced
// since the last call. No token, or one without a readable id, gives nothing.
std::optional<qint64> heldUserID()
{
    const std::optional<QString> token = AuthManager::shared().accessToken();
    return token ? AuthManager::userID(*token) : std::nullopt;
}

bool isUTF8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// A missing key, null or a value of another kind gives the fallback; an empty string counts as
// text and is returned as it is.
QString textOr(const QJsonObject& object, const QString& key, const QString& fallback = {})
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

} // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent)
{
    m_reconnectTimer.setSingleShot(true);
    // QObject:: is needed here because this class's own connect() hides the inherited one. The
    // timer fires once per loss, and scheduleReconnect() arms it again with the next wait.
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { connect(); });
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, [this] { sendPing(); });
}

WebSocketClient::~WebSocketClient()
{
    // The sockets are children: they must not call back into a half-destroyed client.
    for (QWebSocket* socket : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly))
        QObject::disconnect(socket, nullptr, this, nullptr);
}

WebSocketClient::State WebSocketClient::state() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

void WebSocketClient::setState(State state)
{
    std::lock_guard guard(m_lock);
    m_state = state;
}

int WebSocketClient::nextRef() const
{
    std::lock_guard guard(m_lock);
    return m_phxRef;
}

// Reading and counting up under one lock keeps two frames from sharing a ref. Nothing resets the
// count, so refs run on across reconnects.
QString WebSocketClient::takeRef()
{
    std::lock_guard guard(m_lock);
    return QString::number(m_phxRef++);
}

// Covers both the token the last socket was opened with and the one held now, as a refresh may
// have replaced it in between. Empty tokens are skipped because an empty search text would match
// everywhere.
QString WebSocketClient::redacted(QString text) const
{
    // Socket errors may quote the address, and with it the token.
    for (const QString& token : {m_lastToken, AuthManager::shared().accessToken().value_or(QString())})
        if (!token.isEmpty())
            text.replace(token, QStringLiteral("<token>"));
    return text;
}

void WebSocketClient::connect()
{
    // The reconnect timer arrives here in the state reconnecting, which passes this gate just as
    // disconnected does.
    const State current = state();
    if (current == State::connecting || current == State::connected)
        return;
    if (!SyncConfiguration::webSocketURL() || !AuthManager::shared().accessToken()) {
        LOG("WebSocket: not configured or not logged in");
        return;
    }
    setState(State::connecting);
    // The number ties the token refresh below to this call; openSocket() drops the result if a
    // later connect() has raised it.
    const int attempt = ++m_connectAttempt;

    const std::optional<QDateTime> expiry = AuthManager::shared().accessTokenExpiry();
    // With 61 seconds left the socket opens at once; with 60 or fewer, or with no known expiry,
    // the token is refreshed first.
    if (expiry && Clock::now().secsTo(*expiry) > tokenRefreshMarginSeconds) {
        openSocket(attempt);
        return;
    }
    // After a failed refresh the old token is tried; a refusal comes back as
    // a lost socket and the reconnect road takes over.
    QPointer<WebSocketClient> self(this);
    auto carryOn = [self, attempt](bool refreshed) {
        if (!refreshed)
            LOG("WebSocket: token stale and refresh failed; retrying via reconnect");
        if (self)
            self->openSocket(attempt);
    };
    // Passing this as context runs the continuation on the client's thread, where the socket must
    // be created. A refresh that throws is treated like one that returned false.
    APIClient::shared()
        .attemptTokenRefresh()
        .then(this, carryOn)
        .onFailed(this, [carryOn] { carryOn(false); });
}

void WebSocketClient::openSocket(int attempt)
{
    // A disconnect() during the refresh is caught by the state. A disconnect() followed by a new
    // connect() puts the state back to connecting, and then only the number tells the old attempt
    // from the new.
    if (attempt != m_connectAttempt || state() != State::connecting)
        return;
    // Address and token are read again, since the refresh may have replaced the token that
    // connect() saw.
    std::optional<QUrl> url = SyncConfiguration::webSocketURL();
    const std::optional<QString> token = AuthManager::shared().accessToken();
    if (!url || !token) {
        setState(State::disconnected);
        return;
    }
    if (!url->isValid() || url->scheme().isEmpty() || url->host().isEmpty()) {
        // Query and user info are cut from the logged address because they may hold credentials.
        LOG("WebSocketClient: failed to parse URL " + url->adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString());
        setState(State::disconnected);
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("token"), *token);
    query.addQueryItem(QStringLiteral("device_id"), SyncConfiguration::deviceID());
    query.addQueryItem(QStringLiteral("vsn"), protocolVersion);
    url->setQuery(query);
    if (!url->isValid()) {
        setState(State::disconnected);
        return;
    }
    // Kept so that redacted() can still find this token in a socket error after the session has
    // moved on to another.
    m_lastToken = *token;

    // A socket left from before is closed, and nothing it says counts any more.
    if (m_socket)
        releaseSocket(m_socket);
    // A socket still closing after disconnect() is given up here, so the delegate no longer hears
    // of its loss.
    if (m_closingSocket)
        releaseSocket(m_closingSocket);
    m_socket = nullptr;
    m_closingSocket = nullptr;

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(incomingMessageLimit);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, socket](const QString& text) { socketReceived(socket, text.toUtf8()); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
        socketReceived(socket, isUTF8(bytes) ? bytes : QByteArray());
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) { socketFailed(socket, socket->errorString()); });
    // The delegate gets a text such as "closed with code 1001: going away", or just the code when
    // the peer gave no reason.
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        const QString reason = socket->closeReason();
        socketFailed(socket, QStringLiteral("closed with code %1%2")
                                 .arg(int(socket->closeCode()))
                                 .arg(reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    });
    // Frames queued before the handshake finished go out once it has.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != m_socket)
            return;
        // The list is emptied before the loop because sendText() may append to m_pending, which
        // must not change while it is being walked.
        const QList<QByteArray> pending = std::exchange(m_pending, {});
        for (const QByteArray& text : pending)
            sendText(text);
    });
    // Set before the join, as sendText() drops frames while m_socket is null. Clearing the queue
    // makes the user join the first frame on the new socket.
    m_socket = socket;
    m_pending.clear();
    // open() returns before the handshake is done, so the join that follows lands in m_pending and
    // leaves with the connected signal.
    socket->open(*url);
    joinUserTopic();
}

// Cuts the socket off from this client and lets it finish alone. deleteLater() is used since this
// may run inside one of the socket's own signals; a socket that is not yet unconnected closes
// first and deletes itself when that is done.
void WebSocketClient::releaseSocket(QWebSocket* socket)
{
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeNormal);
}

void WebSocketClient::socketReceived(QWebSocket* socket, const QByteArray& utf8)
{
    if (socket != m_socket)
        return;
    // The wait goes back to its initial value only here, so a service that accepts the handshake
    // but drops the link before sending anything still meets growing waits. The state changes
    // before the delegate is called, which therefore sees a connected client.
    if (state() == State::connecting) {
        setState(State::connected);
        m_reconnectDelay = initialReconnectDelay;
        LOG("[Sync] WebSocket connected");
        startPingTimer();
        if (m_delegate)
            m_delegate->webSocketDidConnect();
    }
    // Binary messages that are not UTF-8 arrive here empty and are dropped.
    if (!utf8.isEmpty())
        handleTextMessage(utf8);
}

// One loss can raise both the error and the disconnected signal. The first clears the pointer and
// releases the socket, so the delegate hears of the loss once and one reconnect is armed.
void WebSocketClient::socketFailed(QWebSocket* socket, const QString& error)
{
    const QString safeError = redacted(error);
    if (socket == m_closingSocket) {
        // Closed by disconnect(): the delegate hears it, nothing reconnects.
        m_closingSocket = nullptr;
        releaseSocket(socket);
        if (m_delegate)
            m_delegate->webSocketDidDisconnect(safeError);
        return;
    }
    if (socket != m_socket)
        return;
    // Cleared before the delegate is called, so a frame it sends from the callback is dropped
    // instead of going to the lost socket.
    m_socket = nullptr;
    m_pending.clear();
    releaseSocket(socket);
    if (state() == State::connected)
        LOG("[Sync] WebSocket disconnected: " + safeError);
    if (m_delegate)
        m_delegate->webSocketDidDisconnect(safeError);
    // Comes after the delegate call so that a disconnect() made there still counts:
    // scheduleReconnect() then finds the state disconnected and arms nothing.
    scheduleReconnect();
}

void WebSocketClient::disconnect()
{
    // Set first, because this state is what stops a pending token refresh in openSocket() and any
    // later scheduleReconnect().
    setState(State::disconnected);
    m_pingTimer.stop();
    m_reconnectTimer.stop();
    if (m_socket) {
        if (m_closingSocket)
            releaseSocket(m_closingSocket);
        // The socket changes its role before close(), so the resulting signal takes the branch in
        // socketFailed() that reports the loss without reconnecting. Messages still arriving on it
        // are ignored.
        m_closingSocket = m_socket;
        m_socket = nullptr;
        m_pending.clear();
        m_closingSocket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    LOG("WebSocket disconnected");
}

void WebSocketClient::startPingTimer()
{
    m_pingTimer.stop();
    m_pingTimer.start(heartbeatInterval);
}

// A heartbeat belongs to no joined topic, hence the null join_ref:
// [null,"5","phoenix","heartbeat",{}]. Its reply is not checked; a dead link shows through the
// socket's own signals.
void WebSocketClient::sendPing()
{
    if (state() != State::connected)
        return;
    sendText(frameText(QJsonValue::Null, takeRef(), QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}),
             "WebSocket ping failed: ");
}

void WebSocketClient::scheduleReconnect()
{
    if (state() == State::disconnected)
        return;
    setState(State::reconnecting);
    m_pingTimer.stop();
    // With a base of 1 second and a share of 0.5 the wait is 1 + 0.5 * 0.3 * 1 = 1.15 seconds,
    // armed as 1150 ms. The base then doubles: 1, 2, 4, 8, 16, 32, and 60 from there on. The
    // jitter comes on top of the cap, so the longest wait is 78 seconds.
    const double base = m_reconnectDelay;
    const double share = randomUnit ? std::clamp(randomUnit(), 0.0, 1.0) : QRandomGenerator::global()->generateDouble();
    m_lastReconnectWait = base + share * reconnectJitter * base;
    m_reconnectTimer.stop();
    m_reconnectTimer.start(qRound64(m_lastReconnectWait * reconnectTimeScale));
    m_reconnectDelay = std::min(2 * base, maxReconnectDelay);
}

QByteArray WebSocketClient::frameText(const QJsonValue& joinRef, const QString& ref, const QString& topic,
                                      const QString& event, const QJsonObject& payload)
{
    return QJsonDocument(QJsonArray{joinRef, ref, topic, event, payload}).toJson(QJsonDocument::Compact);
}

// Matches whole names for incoming bare messages, while sendOnMainThread() takes any type that
// starts with "rpc_".
bool WebSocketClient::isRPCMessageType(const QString& type)
{
    static const QStringList types{"rpc_request", "rpc_response", "rpc_stream", "rpc_permission",
                                   "rpc_permission_response", "rpc_cancel", "rpc_event"};
    return types.contains(type);
}

// The topic needs the numeric user id from the token, for example "user:7"; without one no join is
// sent.
void WebSocketClient::joinUserTopic()
{
    const std::optional<qint64> userID = heldUserID();
    if (!userID)
        return;
    sendText(frameText(QString::number(userJoinRef), takeRef(), QStringLiteral("user:%1").arg(*userID),
                       QStringLiteral("phx_join"), {}));
}

void WebSocketClient::phoenixJoinDeviceTopic()
{
    const QString deviceID = SyncConfiguration::deviceID();
    if (deviceID.isEmpty())
        return;
    const QString topic = QStringLiteral("device:") + deviceID;
    // Later RPC frames repeat this join_ref, which ties them to this join and keeps them apart
    // from the user topic's.
    sendText(frameText(QString::number(deviceJoinRef), takeRef(), topic, QStringLiteral("phx_join"), {}));
    LOG("[Sync] joining RPC topic " + topic);
}

void WebSocketClient::send(const QJsonObject& message)
{
    if (Dispatch::isMainThread())
        sendOnMainThread(message);
    else
        Dispatch::async(this, [this, message] { sendOnMainThread(message); });
}

void WebSocketClient::sendFrameText(const QByteArray& text)
{
    if (Dispatch::isMainThread())
        sendText(text);
    else
        Dispatch::async(this, [this, text] { sendText(text); });
}

// The type picks topic, event and join_ref. {"type": "rpc_request", "id": "a"} goes to the device
// topic as event "rpc:request" with join_ref "2" and payload {"id": "a"}. Types without that
// prefix go to the user topic under their own name, except "identity_prove", which becomes
// "identity:prove".
void WebSocketClient::sendOnMainThread(const QJsonObject& message)
{
    const QJsonValue typeValue = message.value(QStringLiteral("type"));
    if (!typeValue.isString()) {
        sendText(QJsonDocument(message).toJson(QJsonDocument::Compact));
        return;
    }
    const QString type = typeValue.toString();
    QJsonObject payload = message;
    // The event name carries the type in a frame, so it is taken out of the payload.
    payload.remove(QStringLiteral("type"));
    QString event;
    QString topic;
    QJsonValue joinRef;
    if (type.startsWith(QStringLiteral("rpc_"))) {
        event = QStringLiteral("rpc:") + type.mid(4);
        topic = QStringLiteral("device:") + SyncConfiguration::deviceID();
        joinRef = QString::number(deviceJoinRef);
    } else {
        event = type == QStringLiteral("identity_prove") ? QStringLiteral("identity:prove") : type;
        const std::optional<qint64> userID = heldUserID();
        // Without a user id the frame goes to "phoenix" with a null join_ref, as there is no user
        // topic to name.
        topic = userID ? QStringLiteral("user:%1").arg(*userID) : QStringLiteral("phoenix");
        joinRef = userID ? QJsonValue(QString::number(userJoinRef)) : QJsonValue(QJsonValue::Null);
    }
    sendText(frameText(joinRef, takeRef(), topic, event, payload));
}

// Every outgoing frame passes here. Without a socket it is dropped; while the socket exists but is
// not connected it waits in m_pending, which keeps the order of the calls.
void WebSocketClient::sendText(const QByteArray& text, const char* failureLog)
{
    QWebSocket* socket = m_socket;
    if (!socket)
        return;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        m_pending.append(text);
        return;
    }
    if (socket->sendTextMessage(QString::fromUtf8(text)) <= 0)
        LOG(QString::fromLatin1(failureLog) + redacted(socket->errorString()));
}

// Accepts two forms: a JSON array of exactly five elements is a Phoenix frame, and a JSON object
// is a bare message with a "type". Anything else, an array of four elements included, is logged as
// unparsable.
void WebSocketClient::handleTextMessage(const QByteArray& utf8)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isArray() && document.array().size() == 5) {
        const QJsonArray frame = document.array();
        const QString topic = frame.at(2).isString() ? frame.at(2).toString() : QString();
        const QString event = frame.at(3).isString() ? frame.at(3).toString() : QString();
        // A payload that is no object becomes an empty one, so the lookups below find nothing
        // instead of failing.
        QJsonObject payload = frame.at(4).toObject();

        // Bus topics are settled before the event names are compared, so a bus frame never reaches
        // the delegate.
        if (topic.startsWith(QStringLiteral("bus:"))) {
            if (event == QStringLiteral("phx_reply") && busJoined)
                busJoined();
            else if (event == QStringLiteral("msg") && busIncoming)
                busIncoming(payload);
            return;
        }
        if (event == QStringLiteral("identity:challenge")) {
            const QJsonValue nonce = payload.value(QStringLiteral("nonce"));
            if (nonce.isString() && m_delegate)
                m_delegate->webSocketDidReceiveIdentityChallenge(nonce.toString());
        } else if (event == QStringLiteral("identity:verified")) {
            if (m_delegate)
                m_delegate->webSocketDidVerifyIdentity(
                    textOr(payload, QStringLiteral("device_id"), SyncConfiguration::deviceID()));
        } else if (event == QStringLiteral("event:change") || event == QStringLiteral("event:relay")) {
            const QJsonValue changed = payload.value(QStringLiteral("event"));
            // A relay is always passed on as "create", whatever its payload says; a change without
            // a text action also counts as "create".
            const QString action = event == QStringLiteral("event:change")
                                       ? textOr(payload, QStringLiteral("action"), QStringLiteral("create"))
                                       : QStringLiteral("create");
            if (changed.isObject())
                handleEventChange(action, changed.toObject());
        } else if (event == QStringLiteral("mailbox:new")) {
            if (m_delegate)
                m_delegate->webSocketDidReceiveMailboxNew();
        } else if (event == QStringLiteral("rpc:request") || event == QStringLiteral("rpc:response")
                   || event == QStringLiteral("rpc:stream")) {
            // Puts back the type that framing took out, "rpc:stream" giving "rpc_stream", so the
            // delegate gets framed and bare RPC messages in one form.
            payload.insert(QStringLiteral("type"), QStringLiteral("rpc_") + event.section(u':', -1));
            if (m_delegate)
                m_delegate->webSocketDidReceiveRPC(payload);
        } else if (event == QStringLiteral("claude:update")) {
            payload.insert(QStringLiteral("type"), QStringLiteral("claude_update"));
            if (m_delegate)
                m_delegate->webSocketDidReceiveClaudeUpdate(payload);
        }
        // Every other event, the join replies among them, is not ours to act on.
        return;
    }

    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        LOG("WebSocket: failed to parse JSON");
        return;
    }
    const QJsonObject message = document.object();
    const QString type = textOr(message, QStringLiteral("type"));
    if (type == QStringLiteral("pong"))
        return;
    if (isRPCMessageType(type)) {
        if (m_delegate)
            m_delegate->webSocketDidReceiveRPC(message);
        return;
    }
    if (type == QStringLiteral("claude_update")) {
        if (m_delegate)
            m_delegate->webSocketDidReceiveClaudeUpdate(message);
        return;
    }
    if (type == QStringLiteral("event_change")) {
        const QJsonValue action = message.value(QStringLiteral("action"));
        const QJsonValue changed = message.value(QStringLiteral("event"));
        // Unlike the framed change above, the bare form has no default action: without a text
        // action it is dropped.
        if (action.isString() && changed.isObject())
            handleEventChange(action.toString(), changed.toObject());
        return;
    }
    // The older item message {action, item} is recognised and ignored.
    if (SyncWebSocketMessage::fromJson(message))
        LOG("WebSocket: ignoring a legacy item message");
    else
        LOG("WebSocket: failed to decode message: not an item message");
}

// The framed and the bare changes meet here. The event must satisfy SyncEvent's required fields
// before the delegate sees it.
void WebSocketClient::handleEventChange(const QString& action, const QJsonObject& event)
{
    // An event that does not read is dropped without a word.
    const std::optional<SyncEvent> read = SyncEvent::fromJson(event);
    if (read && m_delegate)
        m_delegate->webSocketDidReceiveEventChange(action, *read);
}
