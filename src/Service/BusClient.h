#pragma once

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class WebSocketClient;

// The application's end of the plug-in message bus: publish and subscribe
// over the channel socket on the account's topic "bus:" + user id, so every
// device of the account sees the messages. Frames on that topic carry refs
// of the bus's own counter, not the socket's.
//
// Messages published while the topic is not joined wait in the outbox and go
// out, in publish order, right after the next join. Only the newest
// maxPendingMessages wait: a user who stays signed out would otherwise keep
// every copied text in memory and broadcast all of it at the next sign-in.
//
// publish() and handleIncoming() may be called from any thread; frames are
// built and sent on the main thread (where the socket lives), so their refs
// go out in order; handlers always run on the main thread. One lock guards
// the subscriptions, the ref counter, the joined flag, the outbox and the
// socket; it is never held while a frame is sent or a handler runs.
class BusClient {
public:
    static constexpr int maxPendingMessages = 1000;

    using Handler = std::function<void(const QJsonObject&)>;
    struct Subscription {
        QUuid id;
        QString plugin;
        // None: every topic of the plug-in.
        std::optional<QString> topic;
        Handler handler;
    };

    static BusClient& shared();

    // A bus of its own, not joined, without socket; shared() is the
    // application's one bus, tests make their own (and destroy it on the
    // main thread, where its socket's hooks are cleared).
    BusClient();
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Sent at once while joined (dropped when no socket is set), else kept in
    // the outbox. Never reports a failure; any thread.
    void publish(const QJsonObject& message);
    // Messages of `plugin` (and of `topic` only, when one is given) reach
    // `handler` on the main thread. There is no unsubscribe.
    void subscribe(const QString& plugin, const std::optional<QString>& topic, Handler handler);

    // The socket to send through, held weakly; set by the sync engine when it
    // has joined its topics, before setJoined(true). The socket's bus hooks
    // are pointed here: the bus topic's join reply calls setJoined(true) and
    // its "msg" payloads go to handleIncoming(). Main thread.
    void setWebSocket(WebSocketClient* socket);
    // True: joins the bus topic (when not joined yet) and flushes the outbox
    // through the socket; without a socket the waiting messages are lost.
    // False (the socket was lost): later messages wait for the next join.
    void setJoined(bool joined);
    bool isJoined() const;

    // The payload of an incoming "msg" frame: kept when addressed to
    // everyone, to this device or to a plug-in, and not sent by this device;
    // handed to the matching subscriptions on the main thread.
    void handleIncoming(const QJsonObject& message);

    // The messages waiting for the bus topic, oldest first.
    QList<QJsonObject> outbox() const;

private:
    void joinTopic(const QPointer<WebSocketClient>& socket);
    void sendFrame(const QJsonObject& message, const QPointer<WebSocketClient>& socket);
    // Builds the frame on the main thread, taking the ref there.
    void sendBusFrame(const QPointer<WebSocketClient>& socket, bool join, const QJsonObject& payload);
    static void deliver(const QJsonObject& message, const QList<Subscription>& subscriptions);

    mutable std::mutex m_lock;
    QList<Subscription> m_subscriptions;
    int m_refCounter = 1;
    bool m_isJoined = false;
    QList<QJsonObject> m_pendingOutbox;
    // Set from the first message dropped for the bound until the outbox is
    // next flushed, so a run of drops logs once.
    bool m_droppingOldest = false;
    QPointer<WebSocketClient> m_webSocket;
    // Work queued for the main thread and the socket's hooks check this, so
    // nothing reaches a bus that is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
