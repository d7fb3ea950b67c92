#pragma once

#include "Sync/SyncApplication.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>

class QWebSocket;
class RPCHandler;

// One question to the assistant's local back end, over a WebSocket of its
// own: "client_hello" and "claude_start" once connected, then the back
// end's frames one by one until the first terminal event (a result, an
// error status, missing setup, a lost socket, the time-out) replies once
// and closes the socket with 1001. Partial output is streamed to the
// asking device as it arrives; a result of a session is stored off the GUI
// thread before the reply. Received frames are handled in arrival order in
// slices, so a burst never holds the GUI thread long. Lives on the main
// thread, kept alive by its socket's connections and by work it has queued.
class AssistantQuestion : public std::enable_shared_from_this<AssistantQuestion> {
public:
    using Reply = SyncApplication::RPCReply;

    // The largest frame or message taken from the back end; a bigger one
    // ends the question as a lost connection.
    static constexpr qint64 maxMessageBytes = 64ll * 1024 * 1024;
    // How long the received frames are handled at a stretch before the GUI
    // thread gets its turn again.
    static constexpr int handlingSliceMs = 4;

    AssistantQuestion(RPCHandler& handler, QString requestId, std::optional<QString> sessionId, Reply reply);
    ~AssistantQuestion();

    // Opens the socket; the question ends after `timeoutMs` at the latest.
    void start(const QUrl& url, const QJsonObject& startMessage, int timeoutMs);

    // Further input of the user into the running question: nothing when
    // sent, else the error text.
    std::optional<QString> sendInput(const QString& sessionId, const QString& text);

    // One text frame of the back end.
    void receiveBridgeMessages(const QString& text);
    // One "sdk_request": a bus message, or a call on the assistant
    // plug-in's bridge; always answered with "sdk_response".
    void handlePlatformCall(const QJsonObject& request);
    // Any thread.
    void sendSDKResponse(bool ok, const std::optional<QJsonValue>& result, const std::optional<QString>& error,
                         const QString& requestId);

    bool isFinished() const { return m_finished.load(); }

private:
    void sendStart();
    // The listener is not this user's: the caller hears that the back end
    // is not running, and the socket is dropped.
    void refuseListener();
    // What the socket delivered, handled in arrival order a slice at a
    // time: a text frame, or the loss of the connection with its text.
    struct Received {
        QString text;
        std::optional<QString> lost;
    };
    void enqueue(Received received);
    void scheduleHandling();
    void handleReceived();
    void collectOutput(const QJsonObject& message);
    void takeResult(const QJsonObject& message);
    void connectionLost();
    // The first call replies; later ones do nothing. Main thread.
    void finish(std::optional<QJsonValue> result, std::optional<QString> error);

    RPCHandler& m_handler;
    const QString m_requestId;
    const std::optional<QString> m_sessionId;
    Reply m_reply;
    QPointer<QWebSocket> m_socket;
    QJsonObject m_startMessage;
    QStringList m_parts;
    std::deque<Received> m_received;
    bool m_handlingScheduled = false;
    // A result was taken: later frames are not read.
    bool m_resultTaken = false;
    std::atomic<bool> m_finished{false};
};
