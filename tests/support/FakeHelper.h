#pragma once

// FakeHelper: the companion helper's side of the helper link, for tests.
//
// A WebSocket server on 127.0.0.1 (a free port, or the one given) that
//  - answers a "hello" with "hello_ok" when its token equals `expectedToken`
//    (set by writeTokenFile), else with "hello_failed"; `answerHello = false`
//    leaves hellos unanswered;
//  - records every text frame it receives (frames(): the JSON objects among
//    them, in order; texts(): every text, parsable or not);
//  - sends any frame, text or bytes to every open connection, with helpers
//    for the frames the helper sends (scan results, folder updates,
//    application launches, probe answers, update progress);
//  - can drop its connections (dropConnection), go away and come back on the
//    same port (close / listen), and stall (stall(true): reads nothing, so no
//    handshake completes, no ping is answered, no frame is taken in, until
//    stall(false)).
//  - answers the bridge's file messages: "files" (open, reveal) with a
//    "files_result" that reports success, and "files_read" by the mode in
//    `filesRead`: copy "path" into "destDir" under the source's file name
//    and answer "files_read_result" {requestId, ok, fileName, error}, answer
//    that it failed (with `filesReadError`), or stay silent (a late answer
//    is then the test's own sendFilesReadResult).
// Malformed frames: sendText("{not json"), sendBinary("\xff\xfe").
// Everything runs on the thread that made it (the main thread in tests).
//
// Usage:
//     FakeHelper helper;                      // listening at once
//     helper.writeTokenFile("secret\n");     // expectedToken = "secret"
//     HelperClient& client = HelperClient::shared();
//     client.port = helper.port();
//     client.addDelegate(&receiver);
//     client.connect();
//     QTRY_COMPARE(helper.connectionCount(), 1);
//     QTRY_VERIFY(!helper.framesOfType("hello").isEmpty());
//     helper.sendUpdateProgress(requestId, FakeHelper::stageVerifying);
//     QTRY_COMPARE(helper.framesOfType("files_scan").size(), 1);

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

class QTcpSocket;

class FakeHelper : public QObject {
    Q_OBJECT
public:
    // Listens at once; port 0 picks a free one, kept for later listen() calls.
    explicit FakeHelper(quint16 port = 0, QObject* parent = nullptr);
    ~FakeHelper() override;

    quint16 port() const { return m_port; }
    // Listens again on the same port (after close()); false when it cannot.
    bool listen();
    // Stops listening and drops every connection: the helper went away.
    void close();
    bool isListening() const { return m_tcp.isListening(); }
    // Points the application's helper link at this helper, with a token file
    // this helper expects and quick reconnects, and opens it.
    void openSharedLink();

    // Writes the token file the client reads (HelperClient::tokenFilePath(),
    // folder created) and expects the trimmed contents in the hello.
    void writeTokenFile(const QString& contents);
    static void removeTokenFile();
    QString expectedToken;
    bool answerHello = true;

    // How a "files_read" is answered.
    enum class FilesRead { copy, fail, silent };
    FilesRead filesRead = FilesRead::copy;
    QString filesReadError = QStringLiteral("The helper could not read the file");
    // "fileName" is left out when empty, "error" when `error` is empty.
    void sendFilesReadResult(const QString& requestId, bool ok, const QString& fileName, const QString& error = {});

    // Received frames, in arrival order, over all connections.
    QList<QJsonObject> frames() const { return m_frames; }
    QList<QJsonObject> framesOfType(const QString& type) const;
    QStringList texts() const { return m_texts; }
    void clearFrames();

    // WebSocket connections completed (handshake done) since construction.
    int connectionCount() const { return m_connectionCount; }
    // TCP connections accepted since construction (a stalled helper accepts
    // connections whose handshake never completes).
    int socketCount() const { return m_socketCount; }
    // WebSocket connections open now.
    int openConnections() const;

    // Sending to every open connection.
    void sendFrame(const QJsonObject& frame);
    void sendText(const QString& text);
    void sendBinary(const QByteArray& bytes);

    // The helper's own frames.
    void sendScanResult(const QJsonArray& files);
    void sendDelta(const QString& dir, const QJsonArray& files);
    void sendAppLaunched(const QString& path);
    // "bundle_path" is left out when `bundlePath` is empty.
    void sendProbeResult(const QJsonObject& results, bool interactive, const QString& bundlePath = {});
    // "error" is left out when empty.
    void sendUpdateProgress(const QString& requestId, const QString& stage, const QString& error = {});
    static inline const QString stageDownloading = QStringLiteral("downloading");
    static inline const QString stageVerifying = QStringLiteral("verifying");
    static inline const QString stageReady = QStringLiteral("ready");
    static inline const QString stageFailed = QStringLiteral("failed");

    // Aborts every connection; the server keeps listening.
    void dropConnection();
    void stall(bool stalled);
    bool isStalled() const { return m_stalled; }

signals:
    void clientConnected();
    void textReceived(const QString& text);
    void frameReceived(const QJsonObject& frame);

private:
    void acceptSocket();
    void acceptWebSocket();
    void take(QWebSocket* from, const QString& text);
    void answerFilesRead(QWebSocket* to, const QJsonObject& request);
    static void reply(QWebSocket* to, const QJsonObject& frame);

    QTcpServer m_tcp;
    QWebSocketServer m_server;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<QPointer<QWebSocket>> m_webSockets;
    QList<QJsonObject> m_frames;
    QStringList m_texts;
    int m_connectionCount = 0;
    int m_socketCount = 0;
    bool m_stalled = false;
};
