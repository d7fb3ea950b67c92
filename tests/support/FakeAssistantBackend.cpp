/*
 * Stands in for the assistant's server on a local WebSocket. accept() wires each new connection to
 * take(), which records its JSON objects, and a claude_start among them makes play() send the
 * script back on that same connection. Tests fill the script with the static step builders before
 * the question arrives and push later frames with sendFrame(). Signals drive all of it, so the
 * event loop must run for anything to be accepted or recorded.
 */
#include "FakeAssistantBackend.h"

#include "Plugins/PluginManager.h"

#include <QJsonDocument>

FakeAssistantBackend::Step FakeAssistantBackend::frame(const QJsonObject& object)
{
    return {Step::Kind::text, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

FakeAssistantBackend::Step FakeAssistantBackend::output(const QString& contentType, const QJsonValue& content)
{
    return frame({{"type", "claude_output"}, {"content_type", contentType}, {"content", content}});
}

FakeAssistantBackend::Step FakeAssistantBackend::result(const QJsonObject& figures)
{
    QJsonObject message = figures;
    // Inserted last, so it replaces a "type" the figures may already hold.
    message.insert("type", "claude_result");
    return frame(message);
}

FakeAssistantBackend::FakeAssistantBackend(QObject* parent)
    : QObject(parent), m_server(QStringLiteral("FakeAssistantBackend"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, &FakeAssistantBackend::accept);
    m_server.listen(QHostAddress::LocalHost, 0);
}

FakeAssistantBackend::~FakeAssistantBackend()
{
    // Done while the members still exist, because a disconnect handler set off by the abort
    // appends to m_closeCodes.
    close();
}

void FakeAssistantBackend::announce() const
{
    const QJsonObject report{{"type", "backend_started"}, {"pluginId", "claude"}, {"port", int(port())}};
    PluginManager::shared().helperDidReceiveMessage(QString::fromUtf8(QJsonDocument(report).toJson()));
}

void FakeAssistantBackend::close()
{
    m_server.close();
    for (const QPointer<QWebSocket>& socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
    m_sockets.clear();
}

QList<QJsonObject> FakeAssistantBackend::framesOfType(const QString& type) const
{
    QList<QJsonObject> found;
    for (const QJsonObject& frame : m_frames) {
        if (frame.value("type").toString() == type)
            found << frame;
    }
    return found;
}

void FakeAssistantBackend::sendFrame(const QJsonObject& frame)
{
    const QString text = QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
    for (const QPointer<QWebSocket>& socket : std::as_const(m_sockets)) {
        // An ended connection keeps its entry: unconnected until deleteLater() has run, null
        // afterwards. Both cases are skipped.
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendTextMessage(text);
    }
}

void FakeAssistantBackend::accept()
{
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        m_sockets << socket;
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { take(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_closeCodes << int(socket->closeCode());
            socket->deleteLater();
        });
    }
}

void FakeAssistantBackend::take(QWebSocket* from, const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Text that is no JSON object, such as [1], leaves no record and no signal.
    if (!document.isObject())
        return;
    m_frames << document.object();
    // Emitted before the script plays, so a directly connected slot can still change `script` for
    // this very question.
    emit frameReceived(document.object());
    if (document.object().value("type").toString() == u"claude_start")
        play(from);
}

void FakeAssistantBackend::play(QWebSocket* to)
{
    for (const Step& step : std::as_const(script)) {
        switch (step.kind) {
        case Step::Kind::text:
            to->sendTextMessage(QString::fromUtf8(step.data));
            break;
        case Step::Kind::binary:
            to->sendBinaryMessage(step.data);
            break;
        case Step::Kind::drop:
            // abort() discards what is still buffered, so the earlier steps are pushed out first.
            // Steps after a drop are not played: text, drop, text sends only the first text.
            to->flush();
            to->abort();
            return;
        }
    }
}
