/*
 * Holds the server end of the sync WebSocket, from the upgrade request to scripted pushes and
 * proof checks. handleUpgrade queues the query of an upgrade, accept pairs it with the socket that
 * follows, and received records each text message before deciding on an answer. A connection is
 * known by its index in m_sockets, which also selects its query and its challenge, so entries are
 * never removed from that list, even when the socket is gone. Replies to joins repeat the client's
 * own refs, while all frames started by the server draw on the shared counter m_pushRef.
 */
#include "FakeServiceChannel.h"

#include "FakeService.h"

#include "Platform/Crypto.h"
#include "Service/ServiceConstants.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>

QJsonArray FakeServiceChannel::Message::frame() const
{
    return QJsonDocument::fromJson(text).array();
}

// The server becomes the parent, so this object is destroyed with it, and channel() can find it
// again among the server's children.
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
    // A refused request leaves its query out of m_upgradeQueries. No socket will follow it, and a
    // leftover entry would shift every later pairing in accept by one.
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
    // Drains everything that is waiting, so no socket is left behind if several are pending at one
    // signal.
    while (m_server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = m_server->nextPendingWebSocketConnection();
        // Ownership moves from the unique_ptr to the Qt parent set on the next line.
        QWebSocket* socket = owned.release();
        socket->setParent(this);
        // Taken before the append, so the first socket gets 0. m_sockets and m_queries each grow
        // by one here and must stay in step.
        const int connection = int(m_sockets.size());
        m_sockets.append(socket);
        // Queries are matched to sockets first in, first out. When none is waiting an empty one is
        // stored, which keeps the indexes aligned.
        m_queries.append(m_upgradeQueries.isEmpty() ? QUrlQuery() : m_upgradeQueries.takeFirst());
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString& text) { received(connection, text.toUtf8()); });
        // Once deleteLater takes effect the QPointer in m_sockets turns null, but its slot stays,
        // so the indexes of other connections do not move.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_closeCodes.append(int(socket->closeCode()));
            socket->deleteLater();
        });
    }
}

int FakeServiceChannel::openCount() const
{
    int open = 0;
    // A closed socket lives on until its deferred deletion runs, so the state is tested as well as
    // the pointer.
    for (const QPointer<QWebSocket>& socket : m_sockets)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

// An empty event name selects every frame. Texts that are not five-element arrays are skipped,
// though messages() still has them.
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
    // Recorded before any parsing, so malformed texts and frames that get no answer can be
    // inspected too.
    m_messages.append({connection, text});
    const QJsonArray frame = QJsonDocument::fromJson(text).array();
    if (frame.size() != 5)
        return;
    const QString topic = frame.at(2).toString();
    const QString event = frame.at(3).toString();
    QWebSocket* socket = m_sockets.value(connection);
    if (!socket)
        return;
    // The first two elements go back unchanged so the client can match the reply to its request.
    // With m_answersJoins off, a join falls through unanswered and brings no challenge either.
    if ((event == "phx_join" || event == "heartbeat") && m_answersJoins) {
        const QJsonArray reply{frame.at(0), frame.at(1), topic, "phx_reply",
                               QJsonObject{{"status", "ok"}, {"response", QJsonObject{}}}};
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
        // Sent after the join reply, so the client sees its join accepted before the challenge
        // arrives.
        if (event == "phx_join" && topic.startsWith("user:") && m_challengesIdentity)
            challenge(connection, topic);
        return;
    }
    if (topic.startsWith("user:") && event == "identity:prove") {
        checkProof(connection, topic, frame.at(4).toObject());
        return;
    }
    // Passes the payload on under the event name "msg". The "from" value comes from the sender's
    // upgrade query and overwrites one the sender put there. Receivers are not filtered by the
    // topics they joined, and all of them get the same ref, as the counter moves once per relay.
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

void FakeServiceChannel::sendTo(int connection, const QString& topic, const QString& event,
                                const QJsonObject& payload)
{
    // An index out of range and a socket already deleted both give null here, and then nothing is
    // sent.
    QWebSocket* socket = m_sockets.value(connection);
    if (!socket)
        return;
    const QJsonArray frame{QJsonValue::Null, QString::number(++m_pushRef), topic, event, payload};
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void FakeServiceChannel::challenge(int connection, const QString& topic)
{
    // The scripted nonce stays in force until it is set again. Random bytes are drawn even when it
    // is used, because the argument of value_or is evaluated first.
    const QString nonce = m_scriptedNonce.value_or(QString::fromLatin1(Crypto::randomBytes(32).value().toBase64()));
    // A new challenge replaces the connection's earlier one, and checkProof compares against the
    // latest only.
    m_challenges.insert(connection, nonce);
    sendTo(connection, topic, "identity:challenge", {{"nonce", nonce}});
}

// Rebuilds the signed message from what the server knows, taking from the proof only the two keys,
// the signature and the fields to compare. The device comes from the upgrade query and the user
// from the topic, so "user:42" gives "42".
void FakeServiceChannel::checkProof(int connection, const QString& topic, const QJsonObject& proof)
{
    // The relay's own reading of the proof, written apart from the client's.
    const auto lengthPrefixed = [](const QByteArray& bytes) {
        QByteArray length(4, 0);
        // The length is four bytes, most significant first: the text "42" becomes 00 00 00 02
        // followed by its two characters.
        qToBigEndian(quint32(bytes.size()), length.data());
        return length + bytes;
    };
    const QString deviceId = m_queries.value(connection).queryItemValue("device_id");
    const QByteArray userId = topic.mid(int(qstrlen("user:"))).toUtf8();
    const QByteArray nonce = QByteArray::fromBase64(m_challenges.value(connection).toLatin1());
    const QByteArray ed25519 = QByteArray::fromBase64(proof.value("ed25519_pk").toString().toLatin1());
    const QByteArray x25519 = QByteArray::fromBase64(proof.value("x25519_pk").toString().toLatin1());
    const QByteArray signature = QByteArray::fromBase64(proof.value("sig").toString().toLatin1());
    const QByteArray device = deviceId.toUtf8();
    // The two keys carry no length of their own, as their size is fixed at 32 and checked below.
    // With a 32-byte nonce and the device "dev1" the last part holds 32 + 4 + 4 + 32 + 32 = 104
    // bytes, plus its own length prefix.
    const QByteArray message = ServiceConstants::signatureContextLabel
                               + QByteArray(1, ServiceConstants::identityProofPurpose) + lengthPrefixed(userId)
                               + lengthPrefixed(device)
                               + lengthPrefixed(nonce + lengthPrefixed(device) + ed25519 + x25519);
    // The tests run from left to right, so a connection that was never challenged fails at once
    // and the signature check only sees a key of 32 bytes.
    const bool valid = m_challenges.contains(connection) && proof.value("device_id").toString() == deviceId
                       && proof.value("proto").toInt() == 3 && ed25519.size() == 32 && x25519.size() == 32
                       && Crypto::ed25519Verify(ed25519, message, signature);
    // Failed proofs are recorded as well; the client hears nothing about them.
    m_identityProofs.append({connection, proof.value("device_id").toString(), ed25519, valid});
    if (valid && m_verifiesIdentity)
        sendTo(connection, topic, "identity:verified", {{"device_id", deviceId}});
}

// A connection that joins the topic twice is listed twice.
QList<int> FakeServiceChannel::joinConnections(const QString& topic) const
{
    QList<int> connections;
    for (const Message& message : m_messages) {
        const QJsonArray frame = message.frame();
        if (frame.size() == 5 && frame.at(2).toString() == topic && frame.at(3).toString() == "phx_join")
            connections.append(message.connection);
    }
    return connections;
}

QList<QJsonObject> FakeServiceChannel::payloads(const QString& event) const
{
    QList<QJsonObject> payloads;
    // A payload that is not an object becomes an empty one, so the result keeps one entry per
    // frame.
    for (const QJsonArray& frame : frames(event))
        payloads.append(frame.at(4).toObject());
    return payloads;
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
    // The ref is used up even when no socket is open, and all open sockets receive the same one.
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
        // Aborting skips the closing handshake. The handler that normally asks for deletion was
        // just detached, so it has to be asked for here.
        socket->abort();
        socket->deleteLater();
    }
}

// Creates the channel on first use and returns the same one afterwards. Sockets are only picked up
// once it exists, since its constructor connects the signal.
FakeServiceChannel& FakeService::channel()
{
    if (auto* existing = findChild<FakeServiceChannel*>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new FakeServiceChannel(this);
}
