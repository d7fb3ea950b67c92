#pragma once

// The channel side of FakeService: WebSocket upgrades at "/ws/sync/" on the
// service's own port, speaking Phoenix frames [join_ref, ref, topic, event,
// payload]. It answers joins and heartbeats with "phx_reply" {"status":"ok"},
// relays bus "send" frames to the other open sockets as "msg" with "from" set
// to the sender's device id, pushes scripted frames, drops or refuses
// connections, and records every message and close code.
//
// When told to challenge identities it sends "identity:challenge" {nonce}
// right after each user-topic join, checks the "identity:prove" that comes
// back against that nonce with the Ed25519 key it carries, and answers a
// valid proof with "identity:verified" {device_id}.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <optional>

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

    // Challenge each user-topic join (off by default).
    void setChallengesIdentity(bool challenges) { m_challengesIdentity = challenges; }
    // Whether a valid proof is answered with "identity:verified" (on by default).
    void setVerifiesIdentity(bool verifies) { m_verifiesIdentity = verifies; }
    // The nonce text of the next challenges instead of 32 fresh random bytes.
    void setChallengeNonce(std::optional<QString> nonceB64) { m_scriptedNonce = std::move(nonceB64); }

    struct IdentityProof {
        int connection = 0;
        QString deviceId;
        QByteArray ed25519PublicKey;
        // Signed by that key over this connection's challenge, for the
        // device and user of the connection.
        bool valid = false;
    };
    QList<IdentityProof> identityProofs() const { return m_identityProofs; }
    // The connection of every join of `topic`, in order.
    QList<int> joinConnections(const QString& topic) const;
    // The payloads of the frames of `event`, in order.
    QList<QJsonObject> payloads(const QString& event) const;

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
    void challenge(int connection, const QString& topic);
    void checkProof(int connection, const QString& topic, const QJsonObject& proof);
    void sendTo(int connection, const QString& topic, const QString& event, const QJsonObject& payload);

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
    bool m_challengesIdentity = false;
    bool m_verifiesIdentity = true;
    std::optional<QString> m_scriptedNonce;
    // The nonce text of the latest challenge, per connection.
    QHash<int, QString> m_challenges;
    QList<IdentityProof> m_identityProofs;
};
