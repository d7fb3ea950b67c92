/*
 * Carries plug-in messages between this device and the account's other devices over a shared
 * socket. Outgoing messages go from publish() either straight to sendBusFrame() or into the
 * outbox, which setJoined(true) empties after asking to join. Incoming ones pass from the socket's
 * hook to handleIncoming(), which filters them and queues the matching handlers. State is copied
 * out under m_lock before any sending, since sendBusFrame() takes that lock itself to number a
 * frame.
 */
#include "BusClient.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClient.h"

#include <QJsonValue>
#include <utility>

namespace {

// A value of another JSON type counts as absent, so callers apply their default to both cases.
std::optional<QString> textValue(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

BusClient& BusClient::shared()
{
    static auto* instance = new BusClient;
    return *instance;
}

BusClient::BusClient() = default;

BusClient::~BusClient()
{
    // A socket that outlives this bus must not call into it.
    if (m_webSocket) {
        m_webSocket->busJoined = nullptr;
        m_webSocket->busIncoming = nullptr;
    }
}

void BusClient::publish(const QJsonObject& message)
{
    // The joined test and the append share one lock hold; otherwise a join could flush the outbox
    // between them and leave this message waiting for the next one.
    std::unique_lock guard(m_lock);
    if (m_isJoined) {
        const QPointer<WebSocketClient> socket = m_webSocket;
        guard.unlock();
        if (socket)
            sendFrame(message, socket);
        return;
    }
    m_pendingOutbox.append(message);
    if (m_pendingOutbox.size() <= maxPendingMessages)
        return;
    // One removal is enough, as each publish adds one message: the 1001st pushes out the oldest
    // and 1000 remain.
    m_pendingOutbox.removeFirst();
    const bool firstOfRun = !std::exchange(m_droppingOldest, true);
    guard.unlock();
    if (firstOfRun)
        LOG(QStringLiteral("[Sync] Bus outbox full: dropping the oldest messages, keeping the newest %1")
                .arg(maxPendingMessages));
}

void BusClient::subscribe(const QString& plugin, const std::optional<QString>& topic, Handler handler)
{
    std::lock_guard guard(m_lock);
    m_subscriptions.append({QUuid::createUuid(), plugin, topic, std::move(handler)});
}

void BusClient::setWebSocket(WebSocketClient* socket)
{
    QPointer<WebSocketClient> previous;
    {
        std::lock_guard guard(m_lock);
        previous = std::exchange(m_webSocket, socket);
    }
    // The old socket's hooks are cleared so that its late join reply can't mark this bus as
    // joined. Setting the same socket again just renews its hooks.
    if (previous && previous != socket) {
        previous->busJoined = nullptr;
        previous->busIncoming = nullptr;
    }
    if (!socket)
        return;
    const std::weak_ptr<int> alive = m_alive;
    socket->busJoined = [this, alive] {
        // Whatever the reply's status: a failed join is not noticed.
        if (alive.lock())
            setJoined(true);
    };
    socket->busIncoming = [this, alive](const QJsonObject& message) {
        if (alive.lock())
            handleIncoming(message);
    };
}

void BusClient::setJoined(bool joined)
{
    std::unique_lock guard(m_lock);
    // The join reply calls this again after the sync engine did; the old value keeps that second
    // call from sending another join, though it still flushes whatever is waiting.
    const bool wasJoined = std::exchange(m_isJoined, joined);
    if (!joined)
        return;
    const QList<QJsonObject> taken = std::exchange(m_pendingOutbox, {});
    m_droppingOldest = false;
    const QPointer<WebSocketClient> socket = m_webSocket;
    guard.unlock();

    if (!socket)
        return;
    // The join goes ahead of the waiting messages, so its frame is handed to the socket first.
    if (!wasJoined)
        joinTopic(socket);
    for (const QJsonObject& message : taken)
        sendFrame(message, socket);
}

bool BusClient::isJoined() const
{
    std::lock_guard guard(m_lock);
    return m_isJoined;
}

void BusClient::joinTopic(const QPointer<WebSocketClient>& socket)
{
    sendBusFrame(socket, true, {});
}

void BusClient::sendFrame(const QJsonObject& message, const QPointer<WebSocketClient>& socket)
{
    sendBusFrame(socket, false, message);
}

void BusClient::sendBusFrame(const QPointer<WebSocketClient>& socket, bool join, const QJsonObject& payload)
{
    // Off the main thread the call is queued and starts over there; the alive check comes before
    // any use of `this`.
    if (!Dispatch::isMainThread()) {
        const std::weak_ptr<int> alive = m_alive;
        Dispatch::mainAsync([this, alive, socket, join, payload] {
            if (alive.lock())
                sendBusFrame(socket, join, payload);
        });
        return;
    }
    // The account is looked up at sending time, so a message goes to the topic of whoever is
    // signed in then. Without a user id or a socket the frame is dropped and no ref is used.
    const std::optional<QString> token = AuthManager::shared().accessToken();
    const std::optional<qint64> userID = token ? AuthManager::userID(*token) : std::nullopt;
    if (!userID || !socket)
        return;
    QString ref;
    {
        std::lock_guard guard(m_lock);
        // Incremented before use: the counter starts at 1, so the first frame carries "2".
        ref = QString::number(++m_refCounter);
    }
    const QString topic = QStringLiteral("bus:%1").arg(*userID);
    // A join's join_ref is its own ref; a message has none.
    const QJsonValue joinRef = join ? QJsonValue(ref) : QJsonValue(QJsonValue::Null);
    const QString event = join ? QStringLiteral("phx_join") : QStringLiteral("send");
    socket->sendFrameText(WebSocketClient::frameText(joinRef, ref, topic, event, join ? QJsonObject() : payload));
}

void BusClient::handleIncoming(const QJsonObject& message)
{
    const QString to = textValue(message, QStringLiteral("to")).value_or(QStringLiteral("broadcast"));
    const QString plugin = textValue(message, QStringLiteral("plugin")).value_or(QString());
    const std::optional<QString> topic = textValue(message, QStringLiteral("topic"));
    const std::optional<QString> from = textValue(message, QStringLiteral("from"));
    const QString own = SyncConfiguration::deviceID();

    // A "plugin:" address passes on every device; the choice of handlers below goes by the
    // "plugin" field, not by this address.
    if (to != QStringLiteral("broadcast") && to != own && !to.startsWith(QStringLiteral("plugin:")))
        return;
    // Drops this device's own messages coming back. One without a "from" does not equal the own id
    // and passes.
    if (from == own)
        return;

    QList<Subscription> selected;
    {
        // Matches are copied, so a handler may subscribe without deadlock or disturbing the loop.
        // A subscription to topic "a" does not match a message lacking a topic; one without a
        // topic matches both.
        std::lock_guard guard(m_lock);
        for (const Subscription& subscription : m_subscriptions)
            if (subscription.plugin == plugin && (!subscription.topic || subscription.topic == topic))
                selected.append(subscription);
    }
    if (selected.isEmpty())
        return;
    // Captures copies and calls a static function, so the delivery needs nothing from the bus
    // itself.
    Dispatch::mainAsync([message, selected] { deliver(message, selected); });
}

void BusClient::deliver(const QJsonObject& message, const QList<Subscription>& subscriptions)
{
    // Handlers run one after another in the order they subscribed.
    for (const Subscription& subscription : subscriptions)
        subscription.handler(message);
}

QList<QJsonObject> BusClient::outbox() const
{
    std::lock_guard guard(m_lock);
    return m_pendingOutbox;
}
