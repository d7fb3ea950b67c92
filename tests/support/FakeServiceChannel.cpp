#include "FakeServiceChannel.h"

#include "FakeService.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>

QJsonArray FakeServiceChannel::Message::frame() const
{
    return QJsonDocument::fromJson(text).array();
}

FakeServiceChannel::FakeServiceChannel(QAbstractHttpServer* server) : QObject(server), m_server(server)
{
    connect(server, &QAbstractHttpServer::newWebSocketConnection, this, &FakeServiceChannel::accept);
}

bool FakeServiceChannel::isUpgrade(const QHttpServerRequest& request)
{
    for (const auto& [name, value] : request.headers())
        if (name.compare("upgrade", Qt::CaseInsensitive) == 0 && value.compare("websocket", Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool FakeServiceChannel::handleUpgrade(const QHttpServerRequest& request, QTcpSocket* socket)
{
    m_upgradePaths.append(request.url().path());
    if (m_refusedStatus != 0) {
        socket->write("HTTP/1.1 " + QByteArray::number(m_refusedStatus)
                      + " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused");
        socket->disconnectFromHost();
        return true;
    }
    // Answered by the server's own WebSocket handshake once this returns
    // true without a response written.
    m_upgradeQueries.append(request.query());
    return true;
}

void FakeServiceChannel::accept()
{
    while (m_server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = m_server->nextPendingWebSocketConnection();
        QWebSocket* socket = owned.release();
        socket->setParent(this);
        const int connection = int(m_sockets.size());
        m_sockets.append(socket);
        m_queries.append(m_upgradeQueries.isEmpty() ? QUrlQuery() : m_upgradeQueries.takeFirst());
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString& text) { received(connection, text.toUtf8()); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_closeCodes.append(int(socket->closeCode()));
            socket->deleteLater();
        });
    }
}

int FakeServiceChannel::openCount() const
{
    int open = 0;
    for (const QPointer<QWebSocket>& socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

QList<QJsonArray> FakeServiceChannel::frames(const QString& event) const
{
    QList<QJsonArray> frames;
    for (const Message& message : m_messages) {
        const QJsonArray frame = message.frame();
        if (frame.size() == 5 && (event.isEmpty() || frame.at(3).toString() == event))
            frames.append(frame);
    }
    return frames;
}

void FakeServiceChannel::received(int connection, const QByteArray& text)
{
    m_messages.append({connection, text});
    const QJsonArray frame = QJsonDocument::fromJson(text).array();
    if (frame.size() != 5)
        return;
    const QString topic = frame.at(2).toString();
    const QString event = frame.at(3).toString();
    QWebSocket* socket = m_sockets.value(connection);
    if (!socket)
        return;
    if ((event == "phx_join" || event == "heartbeat") && m_answersJoins) {
        const QJsonArray reply{frame.at(0), frame.at(1), topic, "phx_reply",
                               QJsonObject{{"status", "ok"}, {"response", QJsonObject{}}}};
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
        return;
    }
    if (topic.startsWith("bus:") && event == "send") {
        QJsonObject message = frame.at(4).toObject();
        message.insert("from", m_queries.value(connection).queryItemValue("device_id"));
        const QJsonArray relay{QJsonValue::Null, QString::number(++m_pushRef), topic, "msg", message};
        const QString relayText = QString::fromUtf8(QJsonDocument(relay).toJson(QJsonDocument::Compact));
        for (int other = 0; other < m_sockets.size(); ++other)
            if (other != connection && m_sockets[other])
                m_sockets[other]->sendTextMessage(relayText);
    }
}

void FakeServiceChannel::pushText(const QByteArray& text)
{
    for (const QPointer<QWebSocket>& socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendTextMessage(QString::fromUtf8(text));
}

void FakeServiceChannel::pushBinary(const QByteArray& bytes)
{
    for (const QPointer<QWebSocket>& socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendBinaryMessage(bytes);
}

void FakeServiceChannel::pushFrame(const QString& topic, const QString& event, const QJsonObject& payload)
{
    const QJsonArray frame{QJsonValue::Null, QString::number(++m_pushRef), topic, event, payload};
    pushText(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

void FakeServiceChannel::drop()
{
    for (const QPointer<QWebSocket>& socket : m_sockets) {
        if (!socket)
            continue;
        // No close code to record: the client never got to send one.
        QObject::disconnect(socket, &QWebSocket::disconnected, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
}

FakeServiceChannel& FakeService::channel()
{
    if (auto* existing = findChild<FakeServiceChannel*>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new FakeServiceChannel(this);
}
