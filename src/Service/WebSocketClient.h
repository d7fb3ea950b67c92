#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <mutex>
#include <optional>

class QWebSocket;
class WebSocketClientDelegate;

// The client end of the service's real-time channel: one WebSocket to
// SyncConfiguration::webSocketURL() carrying Phoenix frames
// [join_ref, ref, topic, event, payload] with serializer "2.0.0". It signs in
// with the access token in the query, joins the user topic as soon as the
// socket opens, keeps the link alive with a heartbeat and reconnects after
// every loss with a doubling, jittered wait until disconnect().
//
// The socket object lives on the main thread: connect(), disconnect(), the
// timers and the incoming frames run there, and so does every delegate
// call. send() and sendFrameText() may be called from any thread; they hop
// to the main thread, where each frame takes its ref, so refs go out in order.
class WebSocketClient : public QObject {
    Q_OBJECT
public:
    enum class State { disconnected, connecting, connected, reconnecting };

    static constexpr int heartbeatIntervalMs = 30'000;
    static constexpr double initialReconnectDelay = 1.0;
    static constexpr double maxReconnectDelay = 60.0;
    // The random share added to each reconnect wait: 0 to 30 % of it.
    static constexpr double reconnectJitter = 0.3;
    // A token closer than this to its expiry is refreshed before connecting.
    static constexpr int tokenRefreshMarginSeconds = 60;
    // Larger incoming messages close the socket with 1009 and reconnect.
    static constexpr quint64 maxIncomingMessageSize = 64ull * 1024 * 1024;
    static constexpr int userJoinRef = 1;
    static constexpr int deviceJoinRef = 2;
    static inline const QString protocolVersion = QStringLiteral("2.0.0");

    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    void setDelegate(WebSocketClientDelegate* delegate) { m_delegate = delegate; }
    WebSocketClientDelegate* delegate() const { return m_delegate; }

    // Starts an attempt unless one is under way or the socket is connected.
    // Without a server address or an access token it only logs. Main thread.
    void connect();
    // Stops: timers off, the socket closed with 1000. The delegate still
    // hears the loss of the closed socket. Main thread.
    void disconnect();

    State state() const;

    // A message of the sync engine: typed messages go out framed on their
    // topic, others as the bare JSON object. Any thread; never fails.
    void send(const QJsonObject& message);
    // Joins "device:" + the device id. Main thread.
    void phoenixJoinDeviceTopic();
    // A frame already serialised by its sender (the plug-in bus, which keeps
    // its own refs). Dropped when no socket is open. Any thread.
    void sendFrameText(const QByteArray& text);

    // One incoming text message: dispatched to the delegate or the bus.
    void handleTextMessage(const QByteArray& utf8);
    void handleEventChange(const QString& action, const QJsonObject& event);

    // The plug-in bus's end of the dispatcher, installed by the bus client:
    // the bus topic's join reply and its "msg" payloads. Unset: ignored.
    std::function<void()> busJoined;
    std::function<void(const QJsonObject&)> busIncoming;

    // The Phoenix frame as JSON text; a null join_ref is written as null.
    static QByteArray frameText(const QJsonValue& joinRef, const QString& ref, const QString& topic,
                                const QString& event, const QJsonObject& payload);
    static bool isRPCMessageType(const QString& type);

    // Tests shorten these.
    int heartbeatInterval = heartbeatIntervalMs;
    // Milliseconds per second of reconnect wait.
    int reconnectTimeScale = 1000;
    quint64 incomingMessageLimit = maxIncomingMessageSize;
    // Uniform in [0, 1]: the share of the jitter range added to a wait.
    std::function<double()> randomUnit;

    // The base of the next reconnect wait and the last wait armed, seconds.
    double reconnectDelay() const { return m_reconnectDelay; }
    double lastReconnectWait() const { return m_lastReconnectWait; }
    bool isReconnectArmed() const { return m_reconnectTimer.isActive(); }
    int nextRef() const;

private:
    void openSocket(int attempt);
    void joinUserTopic();
    void startPingTimer();
    void sendPing();
    void scheduleReconnect();
    void socketReceived(QWebSocket* socket, const QByteArray& utf8);
    void socketFailed(QWebSocket* socket, const QString& error);
    void releaseSocket(QWebSocket* socket);
    void sendOnMainThread(const QJsonObject& message);
    void sendText(const QByteArray& text, const char* failureLog = "WebSocket send error: ");
    // Reads phxRef and moves it on, as one step.
    QString takeRef();
    void setState(State state);
    QString redacted(QString text) const;

    WebSocketClientDelegate* m_delegate = nullptr;
    mutable std::mutex m_lock; // guards m_state and m_phxRef
    State m_state = State::disconnected;
    int m_phxRef = 1;
    int m_connectAttempt = 0;
    double m_reconnectDelay = initialReconnectDelay;
    double m_lastReconnectWait = 0;
    // The socket of the current attempt, and one closed by disconnect()
    // whose loss the delegate still hears. Any other socket is ignored.
    QPointer<QWebSocket> m_socket;
    QPointer<QWebSocket> m_closingSocket;
    // Frames sent before the handshake finished, in order.
    QList<QByteArray> m_pending;
    QString m_lastToken;
    QTimer m_pingTimer;
    QTimer m_reconnectTimer;
};
