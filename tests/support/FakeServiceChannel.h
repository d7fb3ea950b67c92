#pragma once

// The channel side of FakeService: WebSocket upgrades at "/ws/sync/" on the
// service's own port, speaking Phoenix frames [join_ref, ref, topic, event,
// payload]. It answers joins and heartbeats with "phx_reply" {"status":"ok"},
// relays bus "send" frames to the other open sockets as "msg" with "from" set
// to the sender's device id, pushes scripted frames, drops or refuses
// connections, and records every message and close code.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

class QAbstractHttpServer;
class QHttpServerRequest;
class QTcpSocket;
class QWebSocket;

class FakeServiceChannel : public QObject {
    Q_OBJECT
public:
    struct Message {
        int connection = 0; // index of the socket, in order of opening
        QByteArray text;
        // The frame when the text is a JSON array; empty otherwise.
        QJsonArray frame() const;
    };

    explicit FakeServiceChannel(QAbstractHttpServer* server);

    static bool isUpgrade(const QHttpServerRequest& request);
    // FakeService's request handler hands every upgrade here.
    bool handleUpgrade(const QHttpServerRequest& request, QTcpSocket* socket);

    // Upgrades answered with this HTTP status instead (0: accepted).
    void setRefusedStatus(int status) { m_refusedStatus = status; }
    // Whether joins and heartbeats are answered (on by default).
    void setAnswersJoins(bool answers) { m_answersJoins = answers; }

    // Sockets accepted so far, and those still open.
    int connectionCount() const { return int(m_sockets.size()); }
    int openCount() const;
    // The query of each accepted upgrade, in order.
    QList<QUrlQuery> queries() const { return m_queries; }
    // The path of every upgrade request, refused ones too, in order.
    QStringList upgradePaths() const { return m_upgradePaths; }
    QList<Message> messages() const { return m_messages; }
    QList<QJsonArray> frames(const QString& event = {}) const;
    // Close codes the clients sent, per closed socket, in closing order.
    QList<int> closeCodes() const { return m_closeCodes; }

    // To every open socket.
    void pushText(const QByteArray& text);
    void pushBinary(const QByteArray& bytes);
    void pushFrame(const QString& topic, const QString& event, const QJsonObject& payload);
    // Ends every open socket without a close frame.
    void drop();

private:
    void accept();
    void received(int connection, const QByteArray& text);

    QAbstractHttpServer* m_server;
    int m_refusedStatus = 0;
    bool m_answersJoins = true;
    QList<QPointer<QWebSocket>> m_sockets;
    QList<QUrlQuery> m_queries;
    QList<QUrlQuery> m_upgradeQueries; // waiting for their socket
    QStringList m_upgradePaths;
    QList<Message> m_messages;
    QList<int> m_closeCodes;
    int m_pushRef = 0;
};
