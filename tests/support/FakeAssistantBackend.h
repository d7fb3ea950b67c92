#pragma once

// FakeAssistantBackend: the assistant plug-in's back end, for tests.
//
// A WebSocket server on 127.0.0.1 (a free port) that
//  - records every text frame it receives (frames(): the JSON objects, in
//    order, over all connections) and the close code each connection ended
//    with (closeCodes());
//  - plays its script to a connection once that connection's
//    "claude_start" arrives: text frames, binary frames, or a drop of the
//    connection, in order; an empty script stays silent;
//  - sends further frames whenever a test asks (sendFrame to every open
//    connection), e.g. an "sdk_request" after the question started.
// announce() tells the plug-in manager the port, as the companion helper's
// "backend_started" report does; the application then connects here.
// Everything runs on the thread that made it (the main thread in tests).

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

class FakeAssistantBackend : public QObject {
    Q_OBJECT
public:
    struct Step {
        enum class Kind { text, binary, drop };
        Kind kind = Kind::text;
        QByteArray data;
    };
    static Step frame(const QJsonObject& object);
    static Step text(const QByteArray& text) { return {Step::Kind::text, text}; }
    static Step binary(const QByteArray& bytes) { return {Step::Kind::binary, bytes}; }
    static Step drop() { return {Step::Kind::drop, {}}; }
    // Frames the back end sends.
    static Step output(const QString& contentType, const QJsonValue& content);
    static Step result(const QJsonObject& figures);

    explicit FakeAssistantBackend(QObject* parent = nullptr);
    ~FakeAssistantBackend() override;

    quint16 port() const { return m_server.serverPort(); }
    // The helper's report {"type": "backend_started", "pluginId": "claude",
    // "port"} handed to PluginManager::shared() as the helper link does.
    void announce() const;
    // Stops listening and drops every connection.
    void close();

    QList<Step> script;

    QList<QJsonObject> frames() const { return m_frames; }
    QList<QJsonObject> framesOfType(const QString& type) const;
    int connectionCount() const { return m_connectionCount; }
    // The close code of every connection that ended, in order.
    QList<int> closeCodes() const { return m_closeCodes; }

    void sendFrame(const QJsonObject& frame);

signals:
    void frameReceived(const QJsonObject& frame);

private:
    void accept();
    void take(QWebSocket* from, const QString& text);
    void play(QWebSocket* to);

    QWebSocketServer m_server;
    QList<QPointer<QWebSocket>> m_sockets;
    QList<QJsonObject> m_frames;
    QList<int> m_closeCodes;
    int m_connectionCount = 0;
};
