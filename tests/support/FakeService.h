#pragma once

// The service's stand-in for tests: a real HTTP server on 127.0.0.1 at a
// free port. Tests script the answer for each path (status, content type,
// body, an optional delay or no answer at all) and read back every request
// that arrived. Paths without a script answer 404. One instance per test is
// the usual shape; it stops listening when destroyed.
//
// Later channels of the service (the WebSocket channel, the mailbox) join
// this class, so it stays one server on one port for every client under test.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <optional>

class FakeService : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        // Answer only after this many milliseconds (0: at once).
        int delayMs = 0;
        // Keep the connection open and never answer (client time-outs).
        bool neverAnswer = false;
        // A misbehaving answer: these bytes go on the wire as they are, in
        // place of the well-formed answer above (a head whose length the
        // body does not meet, a chunked body cut short), and the connection
        // then ends as `ending` says.
        std::optional<QByteArray> raw = std::nullopt;
        enum class Ending { stayOpen, close, reset };
        Ending ending = Ending::stayOpen;
        // Between `raw` (whose head says "chunked") and the ending: chunks
        // of filler, each written once the client took the one before,
        // until this many bytes went out or the client hung up;
        // streamedBytes() tells how far it got.
        qint64 streamBytes = 0;
    };

    struct Request {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // The first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray& name) const;
    };

    explicit FakeService(QObject* parent = nullptr);
    ~FakeService() override;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>", the base for every path.
    QUrl baseURL() const;
    QUrl url(const QString& path) const;

    // Every later request to `path` (any method) gets `response`.
    void setResponse(const QString& path, const Response& response);
    // Shorthand: status 200 with a JSON body.
    void setJSON(const QString& path, const QByteArray& json, int status = 200);
    void clearResponses();

    // The filler bytes of the last streamed answer that went out.
    qint64 streamedBytes() const { return m_streamedBytes; }
    // Closes the connection of every raw answer left open (Ending::stayOpen),
    // ending it short.
    void closeOpenAnswers();

    // Every request in the order it arrived.
    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString& path) const;

    // ---- REST service: tokens, refresh, scripted sequences, signatures ----
    // (FakeServiceRest.cpp)

    // A JWT as the service issues it: "user_id" and "exp" (Unix seconds) in
    // its payload, a unique "jti"; the client never checks its signature.
    static QString makeJWT(qint64 userID, qint64 exp);

    // The service's token pair for `userID`: from now on "/api/auth/refresh/"
    // trades the current refresh token for a new pair (and answers 401 with
    // "token_not_valid" to any other), and every path given to
    // requireToken answers 401 unless it carries "Token <current access>".
    void issueTokens(qint64 userID);
    QString accessToken() const { return m_accessToken; }
    QString refreshTokenValue() const { return m_refreshToken; }
    void requireToken(const QString& path);
    // Refresh answers wait until releaseRefresh() (simultaneous 401s).
    void holdRefresh() { m_holdRefresh = true; }
    void releaseRefresh();

    // The next request to `path` gets `response`, before its usual script;
    // several queued replies go out in order.
    void queueResponse(const QString& path, const Response& response);
    // The next request to `path` is answered 302 with "Location: <location>".
    void queueRedirect(const QString& path, const QUrl& location);

    // The service's verdict on a request's device signature, rebuilt from
    // the request as it arrived: absent (no "X-Device-" header), valid, or
    // invalid (a wrong signature, a user id not the token's, a nonce seen
    // before). One per request, in arrival order.
    enum class Signature { absent, valid, invalid };
    QList<Signature> signatures() const { return m_signatures; }
    Signature signatureOf(qsizetype requestIndex) const { return m_signatures.value(requestIndex, Signature::absent); }

private:
    // Answers the REST routes above; false leaves the request to the scripts.
    bool answerRest(const QHttpServerRequest& request, QTcpSocket* socket);
    Signature checkSignature(const QHttpServerRequest& request);
    // The HTTP answer as written on the wire (FakeService.cpp).
    static QByteArray serialise(const Response& response);
    // Writes `response` (a raw or streamed one included) at once.
    void write(QTcpSocket* socket, const Response& response);
    void streamFiller(QTcpSocket* socket, qint64 total, Response::Ending ending);
    static void end(QTcpSocket* socket, Response::Ending ending);
    QList<QPointer<QTcpSocket>> m_openAnswers;

    qint64 m_userID = 0;
    QString m_accessToken;
    QString m_refreshToken;
    QSet<QString> m_guardedPaths;
    bool m_holdRefresh = false;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_heldRefreshes;
    QHash<QString, QList<Response>> m_queued;
    QHash<QString, QList<QUrl>> m_redirects;
    QList<Signature> m_signatures;
    QSet<QByteArray> m_seenNonces;
    // ---- end of the REST service block ----

public:

    // An address on the loopback interface where nothing listens, for
    // "connection refused".
    static QUrl refusingURL(const QString& path = {});

    // ---- The channel: WebSocket upgrades on this same port ----
    // Every upgrade request (any path) goes to the channel, which records it
    // there, not among the requests above. Created on first use.
    class FakeServiceChannel& channel(); // declared in FakeServiceChannel.h
    // ---- end of the channel ----

    // ---- The relay mailbox (FakeServiceMailbox.cpp) ----
    // The account's relay under "/api/mailbox/": envelopes posted singly
    // ({"status":"queued"}) or in bulk ({queued, accepted, rejected}), each
    // given the next sequence number; "pending" hands a device, after its
    // cursor, what is addressed to it or to "*" from another device
    // ({results, next_after, cursor_stale}, in that order; a cursor before
    // what retention dropped, or beyond the last number, is stale): every
    // such envelope after the cursor in one answer, keyed
    // by "device_id" and "after" alone, whatever else the query holds (it
    // has no page size); a blob is kept under its envelope's id; "cursor" records a
    // device's acknowledged position. Only the issued access token gets in
    // (401 otherwise). A script or queued reply for a path comes first.
    struct MailboxEnvelopeRecord {
        qint64 seq = 0;
        // The posted body as it arrived.
        QJsonObject body;
    };
    QList<MailboxEnvelopeRecord> mailboxEnvelopes() const { return m_mailboxEnvelopes; }
    std::optional<QByteArray> mailboxBlob(const QString& envelopeID) const;
    std::optional<qint64> mailboxCursor(const QString& deviceID) const;
    // The relay's retention drops every envelope up to `seq`, with its blob.
    void dropMailboxThrough(qint64 seq);
    // Blob uploads that would bring the stored blob bytes above this are
    // answered 413; negative: no limit (the default).
    void setMailboxStorageLimit(qint64 bytes) { m_mailboxStorageLimit = bytes; }
    // Envelope posts (single or bulk) whose body is larger than this are
    // answered 413 with a page of text, not JSON, before anything else is
    // looked at, as the server in front of a relay refuses a request over
    // its size limit; nothing of them is queued. Negative: no limit (the
    // default).
    void setMailboxRequestLimit(qint64 bytes) { m_mailboxRequestLimit = bytes; }
    // From now on blob downloads wait unanswered (how many run at once)
    // until each release answers those waiting as they would have been.
    void holdMailboxBlobDownloads() { m_holdBlobDownloads = true; }
    void releaseMailboxBlobDownloads();
    qsizetype heldMailboxBlobDownloads() const { return m_heldBlobDownloads.size(); }

private:
    // False leaves the request to the scripts (not a mailbox route).
    bool answerMailbox(const QHttpServerRequest& request, QTcpSocket* socket);
    void answerMailboxPost(const QJsonObject& body, QTcpSocket* socket);
    void answerMailboxBulk(const QJsonObject& body, QTcpSocket* socket);
    void answerMailboxPending(const QUrlQuery& query, QTcpSocket* socket);
    void answerMailboxCursor(const QJsonObject& body, QTcpSocket* socket);
    void answerMailboxBlob(const QHttpServerRequest& request, const QString& envelopeID, QTcpSocket* socket);
    // Why an envelope body cannot be queued, as the relay's "errors"
    // object; empty when it can.
    QJsonObject mailboxErrors(const QJsonValue& body) const;
    qint64 queueEnvelope(const QJsonObject& body);

    QList<MailboxEnvelopeRecord> m_mailboxEnvelopes;
    // Where each queued id stands in m_mailboxEnvelopes: a bulk post of
    // thousands checks every id against everything queued.
    QHash<QString, qsizetype> m_mailboxEnvelopeAt;
    qint64 m_mailboxSeq = 0;
    qint64 m_mailboxDroppedThrough = 0;
    QHash<QString, QByteArray> m_mailboxBlobs;
    QHash<QString, qint64> m_mailboxCursors;
    qint64 m_mailboxStorageLimit = -1;
    qint64 m_mailboxRequestLimit = -1;
    bool m_holdBlobDownloads = false;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_heldBlobDownloads;

public:
    // ---- end of the relay mailbox ----

    // ---- Accounts (FakeServiceAccount.cpp) ----
    // The service's accounts, answered once serveAccounts() or addAccount()
    // ran (before that these paths fall through to the scripts):
    // "/api/auth/register/" makes an account from {username, password,
    // password2} (400 with the service's field errors for a name taken or
    // passwords that differ); "/api/auth/login/" answers a new token pair of
    // that account for its password (401 otherwise); and, for the account
    // signed in last and only with its current access token (401 otherwise):
    // "/api/auth/e2ee-salt/" its salt, "/api/auth/change-password/" a change
    // from {old_password, new_password} (400 for a wrong old one),
    // "/api/auth/account/" (DELETE with {password}) its removal (400 for a
    // wrong password), "/api/items/clear/" (DELETE) a wipe of its items,
    // "/api/sync/settings/" its {keep_backup} (GET, PUT) and
    // "/api/vault/stats/" the vault statistics. A script or queued reply for
    // a path comes first.
    struct Account {
        QString username;
        QString password;
        qint64 userID = 0;
        QByteArray salt;
        bool keepBackup = false;
        int itemClears = 0;
    };
    void serveAccounts() { m_accountsServed = true; }
    // A 16-byte salt is drawn when none is given.
    void addAccount(const QString& username, const QString& password, qint64 userID, QByteArray salt = {});
    std::optional<Account> account(const QString& username) const;
    // {items, bytes, …}: what "/api/vault/stats/" answers.
    void setVaultStats(const QJsonObject& stats) { m_vaultStats = stats; }

private:
    // False leaves the request to the scripts (not an account route).
    bool answerAccount(const QHttpServerRequest& request, QTcpSocket* socket);
    Account* signedInAccount(const QHttpServerRequest& request);

    bool m_accountsServed = false;
    QList<Account> m_accounts;
    QJsonObject m_vaultStats{{"items", 0}, {"bytes", 0}};
    qint64 m_nextUserID = 1000;

public:
    // ---- end of the accounts ----

signals:
    void requestReceived(const QString& path);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    quint16 m_port = 0;
    QHash<QString, Response> m_responses;
    QList<Request> m_requests;
    qint64 m_streamedBytes = 0;
};
