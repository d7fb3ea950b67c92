/*
 * Plays the helper's end of the link in two layers: m_tcp accepts raw sockets, acceptSocket()
 * hands them to m_server for the upgrade, and acceptWebSocket() wires the finished connections to
 * take(). There each text is recorded and signalled, and hello, files and files_read frames are
 * answered on the connection they came from. The public send methods go to all open connections
 * instead. Raw sockets and WebSockets have separate lists, because a stall works on the raw ones
 * and sending on the upgraded ones.
 */
#include "FakeHelper.h"

#include "HelperLink/HelperClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpSocket>

FakeHelper::FakeHelper(quint16 port, QObject* parent)
    : QObject(parent), m_server(QStringLiteral("FakeHelper"), QWebSocketServer::NonSecureMode), m_port(port)
{
    // The TCP side is ours so that a stall can stop reading; the WebSocket
    // server only upgrades the sockets we hand it.
    m_server.setHandshakeTimeout(-1);
    connect(&m_tcp, &QTcpServer::newConnection, this, &FakeHelper::acceptSocket);
    connect(&m_server, &QWebSocketServer::newConnection, this, &FakeHelper::acceptWebSocket);
    // The constructor cannot return the result; isListening() tells whether a given port could be
    // taken.
    listen();
}

FakeHelper::~FakeHelper()
{
    close();
}

bool FakeHelper::listen()
{
    // A repeated call keeps the running server and its port and counts as success.
    if (m_tcp.isListening())
        return true;
    if (!m_tcp.listen(QHostAddress::LocalHost, m_port))
        return false;
    m_port = m_tcp.serverPort();
    return true;
}

void FakeHelper::close()
{
    // Listening ends before the connections drop, so a client that reconnects at once finds nobody
    // there.
    m_tcp.close();
    dropConnection();
}

void FakeHelper::openSharedLink()
{
    // Comes before the link opens, because take() checks the hello against expectedToken, which
    // this call sets to "secret" without the newline.
    writeTokenFile(QStringLiteral("secret\n"));
    HelperClient& link = HelperClient::shared();
    link.port = port();
    link.reconnectDelayScale = 0.01;
    link.connect();
}

void FakeHelper::writeTokenFile(const QString& contents)
{
    const QString path = HelperClient::tokenFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(contents.toUtf8());
    expectedToken = contents.trimmed();
}

void FakeHelper::removeTokenFile()
{
    QFile::remove(HelperClient::tokenFilePath());
}

QList<QJsonObject> FakeHelper::framesOfType(const QString& type) const
{
    QList<QJsonObject> found;
    for (const QJsonObject& frame : m_frames) {
        if (frame.value(QStringLiteral("type")).toString() == type)
            found << frame;
    }
    return found;
}

void FakeHelper::clearFrames()
{
    // Only the recorded frames and texts are cleared; connectionCount() and socketCount() go on
    // counting from construction.
    m_frames.clear();
    m_texts.clear();
}

int FakeHelper::openConnections() const
{
    int open = 0;
    // The whole condition is added as 0 or 1: with one deleted, one closing and one connected
    // socket the sum is 0 + 0 + 1. The pointer test comes first, so a deleted socket is not asked
    // for its state.
    for (const QPointer<QWebSocket>& socket : m_webSockets)
        open += socket && socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

// The frame helpers below all end here and then in sendText(), which reaches all connections. An
// answer meant for one client goes through reply() instead.
void FakeHelper::sendFrame(const QJsonObject& frame)
{
    sendText(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void FakeHelper::sendText(const QString& text)
{
    for (const QPointer<QWebSocket>& socket : m_webSockets) {
        if (socket)
            socket->sendTextMessage(text);
    }
}

void FakeHelper::sendBinary(const QByteArray& bytes)
{
    for (const QPointer<QWebSocket>& socket : m_webSockets) {
        if (socket)
            socket->sendBinaryMessage(bytes);
    }
}

void FakeHelper::sendScanResult(const QJsonArray& files)
{
    sendFrame({{"type", "files_scan_result"}, {"files", files}});
}

void FakeHelper::sendDelta(const QString& dir, const QJsonArray& files)
{
    sendFrame({{"type", "files_delta"}, {"dir", dir}, {"files", files}});
}

void FakeHelper::sendAppLaunched(const QString& path)
{
    sendFrame({{"type", "app_launched"}, {"path", path}});
}

void FakeHelper::sendProbeResult(const QJsonObject& results, bool interactive, const QString& bundlePath)
{
    QJsonObject frame{{"type", "permissions_probe_result"}, {"interactive", interactive}, {"results", results}};
    if (!bundlePath.isEmpty())
        frame.insert(QStringLiteral("bundle_path"), bundlePath);
    sendFrame(frame);
}

// The stage is passed on unchecked, so a test can also send one outside the four stage constants.
void FakeHelper::sendUpdateProgress(const QString& requestId, const QString& stage, const QString& error)
{
    QJsonObject frame{{"type", "update_progress"}, {"requestId", requestId}, {"stage", stage}};
    if (!error.isEmpty())
        frame.insert(QStringLiteral("error"), error);
    sendFrame(frame);
}

void FakeHelper::dropConnection()
{
    // What was sent before the drop still goes out.
    for (const QPointer<QWebSocket>& socket : std::as_const(m_webSockets)) {
        // An abort can fire the disconnected signal, but its handler only schedules the deletion,
        // so the socket outlives this step.
        if (socket) {
            socket->flush();
            socket->abort();
        }
    }
    // Connections whose handshake has not finished, as during a stall, have no WebSocket entry and
    // can be reached only through this list.
    for (const QPointer<QTcpSocket>& socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
    m_webSockets.clear();
    m_sockets.clear();
}

void FakeHelper::stall(bool stalled)
{
    // Kept for acceptSocket(), which blocks connections that arrive during the stall as well.
    m_stalled = stalled;
    // Deleted sockets leave null entries, and the loop below uses each pointer without a test, so
    // they must go first.
    m_sockets.removeAll(nullptr);
    // A socket whose readyRead is blocked is read by nobody: no handshake, no
    // pong, no frame. On release, what arrived meanwhile is read at once.
    // A socket that the client closed meanwhile reports it now, as it would
    // have when it happened.
    for (const QPointer<QTcpSocket>& socket : std::as_const(m_sockets)) {
        // On release this must come before the emits below, since a blocked object emits nothing.
        socket->blockSignals(stalled);
        if (stalled)
            continue;
        // Blocked signals are lost, not queued, so what was missed is worked out from the socket's
        // state and its unread bytes and then emitted by hand.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            emit socket->stateChanged(socket->state());
            emit socket->disconnected();
        }
        else if (socket->bytesAvailable() > 0)
            emit socket->readyRead();
    }
}

void FakeHelper::acceptSocket()
{
    while (QTcpSocket* socket = m_tcp.nextPendingConnection()) {
        ++m_socketCount;
        m_sockets << socket;
        // Must come before the handover: m_server would otherwise hear of the upgrade request and
        // complete a handshake in the middle of a stall.
        socket->blockSignals(m_stalled);
        m_server.handleConnection(socket);
    }
}

void FakeHelper::acceptWebSocket()
{
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        m_webSockets << socket;
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) { take(socket, text); });
        // The entry in m_webSockets stays and turns null once the deletion has run, which is why
        // the loops over that list test each pointer.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        emit clientConnected();
    }
}

void FakeHelper::take(QWebSocket* from, const QString& text)
{
    m_texts << text;
    emit textReceived(text);
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject frame = document.object();
    m_frames << frame;
    // Goes out before the answer, so a directly connected slot can still switch answerHello or
    // filesRead for this same frame.
    emit frameReceived(frame);
    const QString type = frame.value(QStringLiteral("type")).toString();
    if (answerHello && type == QLatin1String("hello")) {
        // An exact comparison with the trimmed contents: after writeTokenFile("secret\n") a hello
        // that still carries the newline is refused.
        const bool accepted = frame.value(QStringLiteral("token")).toString() == expectedToken;
        reply(from, {{"type", accepted ? "hello_ok" : "hello_failed"}});
    } else if (type == QLatin1String("files")) {
        // Nothing is opened or revealed here; action and path are copied back from the request.
        reply(from, {{"type", "files_result"},
                     {"action", frame.value(QStringLiteral("action"))},
                     {"path", frame.value(QStringLiteral("path"))},
                     {"ok", true},
                     {"error", ""}});
    } else if (type == QLatin1String("files_read")) {
        answerFilesRead(from, frame);
    }
}

void FakeHelper::reply(QWebSocket* to, const QJsonObject& frame)
{
    to->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void FakeHelper::answerFilesRead(QWebSocket* to, const QJsonObject& request)
{
    const QString requestId = request.value(QStringLiteral("requestId")).toString();
    if (filesRead == FilesRead::silent)
        return;
    if (filesRead == FilesRead::fail) {
        reply(to, {{"type", "files_read_result"}, {"requestId", requestId}, {"ok", false}, {"error", filesReadError}});
        return;
    }
    // The helper reads what the application may not: as the test's own user.
    const QString source = request.value(QStringLiteral("path")).toString();
    // Only the last part of the path is kept: /a/b/song.wav with destDir /tmp/x is copied to
    // /tmp/x/song.wav.
    const QString fileName = QFileInfo(source).fileName();
    const QString destination = request.value(QStringLiteral("destDir")).toString() + u'/' + fileName;
    // QFile::copy() does not overwrite, so without this a second request for the same file and
    // folder would fail.
    QFile::remove(destination);
    // A missing source or destination folder ends here too, with the same error text as the fail
    // mode.
    if (!QFile::copy(source, destination)) {
        reply(to, {{"type", "files_read_result"}, {"requestId", requestId}, {"ok", false}, {"error", filesReadError}});
        return;
    }
    reply(to, {{"type", "files_read_result"}, {"requestId", requestId}, {"ok", true}, {"fileName", fileName}});
}

// Sent to all open connections, not just the one that asked, so requestId is what ties the answer
// to its request.
void FakeHelper::sendFilesReadResult(const QString& requestId, bool ok, const QString& fileName, const QString& error)
{
    QJsonObject frame{{"type", "files_read_result"}, {"requestId", requestId}, {"ok", ok}};
    if (!fileName.isEmpty())
        frame.insert(QStringLiteral("fileName"), fileName);
    if (!error.isEmpty())
        frame.insert(QStringLiteral("error"), error);
    sendFrame(frame);
}
