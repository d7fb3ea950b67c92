#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QWebSocket;

// What a receiver of the companion helper link hears, always on the main
// thread. Receivers are QObjects that also inherit this class; the link holds
// them weakly.
class HelperClientDelegate {
public:
    virtual ~HelperClientDelegate() = default;
    virtual void helperDidConnect() {}
    virtual void helperDidDisconnect() {}
    // One received frame as its text (a JSON object, not yet parsed).
    virtual void helperDidReceiveMessage(const QString& text) { Q_UNUSED(text); }
};

// The one WebSocket link to the companion helper on the loopback interface:
// talks only to a listener of this user, opens with a ping as probe,
// introduces itself with the token the helper leaves in "helper_token",
// keeps the socket alive, reconnects after every loss with a growing delay,
// and hands every frame to the receivers.
class HelperClient : public QObject {
    Q_OBJECT
public:
    static HelperClient& shared();
    ~HelperClient() override;

    // Adds a receiver (a QObject inheriting HelperClientDelegate); adding it
    // again changes nothing; a receiver that is destroyed drops out.
    void addDelegate(QObject* receiver);

    // Starts the link (and keeps it for the process's life); a further call
    // opens a new socket in place of the current one.
    void connect();
    // A "message" frame with the caller's text.
    void send(const QString& text);
    // One frame the caller has serialised; dropped when no socket runs.
    void sendRaw(const QString& text);
    // True from the open until a loss is handled; main thread.
    bool connected() const { return m_connected; }

    // The helper's port; tests point it at their own helper.
    static constexpr quint16 defaultPort = 8003;
    quint16 port = defaultPort;
    // Intervals; tests shorten them.
    static constexpr int openTimeoutMs = 3000;
    int openTimeoutIntervalMs = openTimeoutMs;
    static constexpr int pingMs = 15000;
    int pingIntervalMs = pingMs;
    static constexpr int initialReconnectDelayMs = 1000;
    static constexpr int maxReconnectDelayMs = 30000;
    // Tests scale every reconnect wait by this factor (1 = real seconds).
    double reconnectDelayScale = 1.0;

    // The wait before the next reconnect attempt, in ms (unscaled).
    int reconnectDelayMs() const { return m_reconnectDelayMs; }
    // The token file's path.
    static QString tokenFilePath();

    // For tests: the scaled wait of the pending reconnect in ms (-1 when
    // none is pending), and the keep-alive pings answered so far.
    int pendingReconnectMs() const;
    int keepAlivePongs() const;

private:
    HelperClient();
    void openWebSocket();
    void sendHello();
    void handleDisconnect(quint64 generation);
    void scheduleReconnect();
    void startPing();
    void pingTick();
    // Whether the listener that answered on the port is this user's; when
    // it is not, the socket fails (logged once) and the back-off follows.
    bool listenerIsOurs(QWebSocket* socket, quint64 generation);
    void opened(quint64 generation);
    void fail(quint64 generation, const QString& prefix, const QString& reason);
    void deliver(const QString& text);
    void write(const QString& text, const QString& errorPrefix, const QString& successLine);
    template <typename Call> void forEachReceiver(Call call);
    bool m_connected = false;
    int m_reconnectDelayMs = initialReconnectDelayMs;
    struct Impl;
    std::unique_ptr<Impl> d;
};
