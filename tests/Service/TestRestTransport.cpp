/*
 * Drives the shared APIClient against a FakeService that is started anew for each test. A test
 * usually signs in as user 7, sets the replies the service will give, sends through one of the
 * client's entry points (typed get and post, requestDictionary, requestJSON), and then checks both
 * the outcome and the requests the service recorded. The entry points report the same failure in
 * different ways, and many rows exist to pin down those differences. Tokens, server address and
 * time-outs are shared state, so they have to be set before the call and restored after the test.
 */
#include "FakeService.h"
#include "FutureWait.h"
#include "ServiceTestSetup.h"
#include "LogMark.h"
#include "Platform/Crypto.h"
#include "Platform/NetworkError.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/JSONError.h"
#include "Service/RequestSigner.h"
#include "TestMain.h"

#include <QDateTime>
#include <QJsonArray>
#include <memory>

// The REST client against the fake service on loopback: replies, every
// error text, the 401 road with its one shared refresh, time-outs, and
// that the token never leaves for another origin.
namespace {

using Signature = FakeService::Signature;

// Paths as the service records them, with the /api prefix. makeURL() adds that prefix itself, so
// callers strip it first.
const QString kSettings = QStringLiteral("/api/sync/settings/");
const QString kRefresh = QStringLiteral("/api/auth/refresh/");
// 0xff can never occur in UTF-8, so decoding this fails at the first byte. The space after \x80
// also ends the hex escape; a "b" directly behind it would be read as another hex digit.
const QByteArray kNotUTF8("\xff\xfe\x80 broken", 10);

// The smallest result type that shows a typed request hands its body to the given decoder and
// returns what that makes of it.
struct TypedReply {
    QString salt;
};
// Throws when the field is missing or not a string. An empty or malformed body ends the same way,
// since fromJson() then gives a null document whose object is empty. The client is expected to
// turn the exception into "Decoding error: no salt".
TypedReply decodeSalt(const QByteArray& body)
{
    const QJsonValue salt = QJsonDocument::fromJson(body).object().value(u"salt");
    if (!salt.isString())
        throw std::runtime_error("no salt");
    return {salt.toString()};
}

} // namespace

class TestRestTransport : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // The one shared client, not a copy, so a time-out changed in one test stays changed until
    // cleanup() puts it back.
    APIClient& client = APIClient::shared();

    static void serveFrom(const QString& url) { ServiceTestSetup::serveFrom(url); }

    // Signed in as user 7: the service's current pair, or a stale access token.
    void signIn(bool staleAccess = false)
    {
        m_service->issueTokens(7);
        AuthManager::shared().setTokens(staleAccess ? FakeService::makeJWT(7, 1) : m_service->accessToken(),
                                        m_service->refreshTokenValue());
    }

    // `path` as the service sees it ("/api/…").
    APIRequest prepared(const QString& path, const QByteArray& method = "GET")
    {
        APIRequest request = client.makeRequest(APIClient::makeURL(path.mid(4)), method);
        client.authenticate(request);
        return request;
    }

private slots:
    // Installed once for the whole run; the tests that expect a valid signature depend on it.
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init() { m_service = ServiceTestSetup::startService(); }
    // The time-outs belong to the shared client. Without this reset the 150 ms limits of
    // transportFailures() would carry over into later tests.
    void cleanup()
    {
        ServiceTestSetup::stopService(m_service);
        client.requestTimeoutMs = APIClient::defaultRequestTimeoutMs;
        client.blobTimeoutMs = APIClient::defaultBlobTimeoutMs;
        client.resourceTimeoutMs = APIClient::defaultResourceTimeoutMs;
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The %1 belongs to the server's own text and must come out unchanged. Chained arg() calls
        // that put in the text before another value would replace it.
        QTest::newRow("server") << APIError::serverError(503, "down %1").errorDescription()
                                << QStringLiteral("Server error 503: down %1");
        QTest::newRow("network") << APIError::networkError("Connection refused").errorDescription()
                                 << QStringLiteral("Network error: Connection refused");
        QTest::newRow("decoding") << APIError::decodingError("no salt").errorDescription()
                                  << QStringLiteral("Decoding error: no salt");
        QTest::newRow("not configured") << APIError::notConfigured().errorDescription()
                                        << QStringLiteral("Sync not configured");
        QTest::newRow("invalid url") << APIError::invalidURL().errorDescription() << QStringLiteral("Invalid server URL");
        QTest::newRow("unauthorized") << APIError::unauthorized().errorDescription()
                                      << QStringLiteral("Authentication required");
    }
    void errorTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // A token error needs both status 401 and one of the two codes somewhere in the text, in
    // exactly this case. The text need not be JSON, as the second row shows.
    void tokenErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("expected");
        QTest::newRow("token_not_valid") << 401 << R"({"code":"token_not_valid"})" << true;
        QTest::newRow("no_active_account") << 401 << "no_active_account" << true;
        QTest::newRow("other 401 text") << 401 << "bad credentials" << false;
        QTest::newRow("case matters") << 401 << "TOKEN_NOT_VALID" << false;
        QTest::newRow("not a 401") << 403 << "token_not_valid" << false;
    }
    void tokenErrors()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, expected);
        QCOMPARE(APIClient::isTokenError(status, message), expected);
    }

    // The expected column holds either the encoded URL or, for an address that cannot be used, the
    // text of the error thrown.
    void makeURL_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "https://s.example" << "/mailbox/pending/" << "https://s.example/api/mailbox/pending/";
        QTest::newRow("trailing slashes") << "https://s.example//" << "/x/" << "https://s.example/api/x/";
        QTest::newRow("space encoded") << "https://s.example" << "/a b/" << "https://s.example/api/a%20b/";
        // The path argument is taken as a path only: a question mark in it becomes %3F and does
        // not begin a query.
        QTest::newRow("question mark stays in the path") << "https://s.example" << "/a?b/" << "https://s.example/api/a%3Fb/";
        // The space in the host name makes the URL invalid, which counts as having no server at
        // all.
        QTest::newRow("not configured") << "http://exa mple.com" << "/x/" << "Sync not configured";
    }
    void makeURL()
    {
        QFETCH(QString, server);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        serveFrom(server);
        // Both outcomes are compared with the same column, so a URL where an error was expected
        // fails the row, and so does an error where a URL was expected.
        try {
            QCOMPARE(APIClient::makeURL(path).toString(QUrl::FullyEncoded), expected);
        } catch (const APIError& error) {
            QCOMPARE(error.errorDescription(), expected);
        }
    }

    // "b" stays ahead of "a", so the pairs are not sorted. The & and = inside the first value
    // become %26 and %3D; left bare, they would read as a second parameter x=2.
    void queryKeepsGivenOrderAndEncodes()
    {
        const QUrl url = APIClient::makeURL(QStringLiteral("/p/"), {{"b", "1&x=2"}, {"a", "é"}});
        QCOMPARE(url.query(QUrl::FullyEncoded), QStringLiteral("b=1%26x%3D2&a=%C3%A9"));
    }

    void successSignedWithToken()
    {
        signIn();
        m_service->setJSON(kSettings, R"({"keep_backup":false,"n":3})");
        QFuture<QJsonObject> reply = client.requestDictionary(prepared(kSettings), true);
        QVERIFY(finish(reply));
        // Checked before result(), because result() on a failed future throws again; this way a
        // failure shows its text.
        QCOMPARE(failureOf(reply), QString());
        QCOMPARE(reply.result().value(u"n").toInt(), 3);
        const FakeService::Request request = m_service->requests().first();
        QCOMPARE(request.header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
    }

    void typedRequests_data()
    {
        QTest::addColumn<bool>("post");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");
        // The same five cases for both verbs, ten rows in all, as GET and POST must treat status
        // and body alike.
        for (const bool post : {false, true}) {
            const char* verb = post ? "POST: " : "GET: ";
            QTest::addRow("%sdecoded", verb) << post << QByteArray(R"({"salt":"c2FsdA=="})") << 200 << QString();
            QTest::addRow("%smissing field", verb) << post << QByteArray(R"({"pepper":1})") << 200 << "Decoding error: no salt";
            // A 204 counts as success, so its empty body still reaches the decoder, and it is the
            // decoder that fails.
            QTest::addRow("%sempty 204", verb) << post << QByteArray() << 204 << "Decoding error: no salt";
            QTest::addRow("%sserver error", verb) << post << QByteArray("oops") << 500 << "Server error 500: oops";
            // A body that cannot be decoded leaves the text after the colon empty; the status
            // alone is reported.
            QTest::addRow("%serror body not UTF-8", verb) << post << kNotUTF8 << 502 << "Server error 502: ";
        }
    }
    // The authenticated typed requests: token and a valid signature, the
    // reply decoded or the failure's text.
    void typedRequests()
    {
        QFETCH(bool, post);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, failure);
        signIn();
        // One real path for each verb. The client takes it without /api, while the service is set
        // up with the prefix.
        const QString path = post ? QStringLiteral("/auth/change-password/") : QStringLiteral("/auth/e2ee-salt/");
        m_service->setJSON(QStringLiteral("/api") + path, body, status);
        QFuture<TypedReply> reply =
            post ? client.post<TypedReply>(path, {{"old_password", "a"}, {"new_password", "b"}}, true, decodeSalt)
                 : client.get<TypedReply>(path, {}, decodeSalt);
        QVERIFY(finish(reply));
        QCOMPARE(failureOf(reply), failure);
        // result() is read only in rows that expect success, since a failed future would throw
        // here.
        if (failure.isEmpty())
            QCOMPARE(reply.result().salt, QStringLiteral("c2FsdA=="));
        const FakeService::Request request = m_service->requests().first();
        QCOMPARE(request.method, post ? QByteArray("POST") : QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
        if (post)
            QCOMPARE(QJsonDocument::fromJson(request.body).object().value(u"new_password").toString(), QStringLiteral("b"));
    }

    // Login, registration and refresh carry neither token nor signature,
    // even while a token is held, and their 401 is no reason to refresh.
    void unauthenticatedPostCarriesNothing()
    {
        // Tokens are held on purpose: the missing header then comes from the false argument below
        // and not from a lack of anything to send.
        signIn();
        m_service->setJSON(QStringLiteral("/api/auth/login/"), R"({"detail":"No active account"})", 401);
        QFuture<TypedReply> reply =
            client.post<TypedReply>(QStringLiteral("/auth/login/"), {{"username", "u"}, {"password", "p"}}, false, decodeSalt);
        QVERIFY(finish(reply));
        QCOMPARE(failureOf(reply), QStringLiteral(R"(Server error 401: {"detail":"No active account"})"));
        const FakeService::Request request = m_service->requests().first();
        QVERIFY(request.header("Authorization").isEmpty());
        QCOMPARE(m_service->signatureOf(0), Signature::absent);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(request.body).object().value(u"username").toString(), QStringLiteral("u"));
        // The 401 here means wrong credentials, not a stale token, so it goes straight to the
        // caller.
        QCOMPARE(m_service->requests(kRefresh).size(), 0);
    }

    // Both rows fail before any network traffic, and the error comes through the future like any
    // other failure instead of being thrown at the call.
    void refusedBeforeSending_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("failure");
        QTest::newRow("signed out") << false << QString() << "Authentication required";
        QTest::newRow("no valid server") << true << "http://exa mple.com" << "Sync not configured";
    }
    void refusedBeforeSending()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, server);
        QFETCH(QString, failure);
        if (signedIn)
            signIn();
        // The address is replaced after signing in. An empty column leaves the running service in
        // place, so in the signed-out row a request that did go out would be recorded.
        if (!server.isEmpty())
            serveFrom(server);
        QFuture<TypedReply> reply = client.get<TypedReply>(QStringLiteral("/auth/e2ee-salt/"), {}, decodeSalt);
        QVERIFY(finish(reply));
        QCOMPARE(failureOf(reply), failure);
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Compares the two untyped entry points. requestDictionary is lenient with a 2xx reply: an
    // empty body, an array or plain HTML all become an empty object. requestJSON returns arrays as
    // they are and fails with a JSONError on an empty body.
    void replyStatuses_data()
    {
        QTest::addColumn<bool>("dictionary");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("dict: 500") << true << 500 << QByteArray("boom") << "Server error 500: boom" << QByteArray();
        QTest::newRow("dict: error not UTF-8") << true << 400 << kNotUTF8 << "Server error 400: " << QByteArray();
        QTest::newRow("dict: empty 2xx") << true << 200 << QByteArray() << QString() << QByteArray("{}");
        QTest::newRow("dict: array 2xx") << true << 200 << QByteArray("[1,2]") << QString() << QByteArray("{}");
        QTest::newRow("dict: not JSON 2xx") << true << 201 << QByteArray("<html>") << QString() << QByteArray("{}");
        QTest::newRow("json: 500") << false << 500 << QByteArray("boom") << "Server error 500: boom" << QByteArray();
        // For the same unreadable body requestJSON reports "Unknown" where requestDictionary
        // leaves the text empty.
        QTest::newRow("json: error not UTF-8") << false << 404 << kNotUTF8 << "Server error 404: Unknown" << QByteArray();
        QTest::newRow("json: empty 2xx") << false << 200 << QByteArray() << "JSONError" << QByteArray();
        QTest::newRow("json: array 2xx") << false << 200 << QByteArray("[1,2]") << QString() << QByteArray("[1,2]");
    }
    void replyStatuses()
    {
        QFETCH(bool, dictionary);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        QFETCH(QByteArray, result);
        signIn();
        // Sent as text/plain, so the rows that succeed also show that the body is parsed whatever
        // content type it claims.
        m_service->setResponse(kSettings, {.status = status, .contentType = "text/plain", .body = body});
        if (dictionary) {
            QFuture<QJsonObject> reply = client.requestDictionary(prepared(kSettings), true);
            QVERIFY(finish(reply));
            QCOMPARE(failureOf(reply), failure);
            if (failure.isEmpty())
                QCOMPARE(QJsonDocument(reply.result()).toJson(QJsonDocument::Compact), result);
        } else {
            QFuture<QJsonDocument> reply = client.requestJSON(prepared(kSettings));
            QVERIFY(finish(reply));
            QCOMPARE(failureOf(reply), failure);
            if (failure.isEmpty())
                QCOMPARE(reply.result().toJson(QJsonDocument::Compact), result);
        }
    }

    // A stale token: one refresh, then the same request again with the new
    // token and a fresh signature (the service refuses a reused nonce).
    void unauthorizedOnceRefreshesAndRetries_data()
    {
        // A number picks the entry point, because the three return different future types and
        // cannot share one variable.
        QTest::addColumn<int>("road");
        QTest::newRow("requestDictionary") << 0;
        QTest::newRow("requestJSON") << 1;
        QTest::newRow("typed GET") << 2;
    }
    void unauthorizedOnceRefreshesAndRetries()
    {
        QFETCH(int, road);
        signIn(true);
        const QString path = road == 2 ? QStringLiteral("/api/auth/e2ee-salt/") : kSettings;
        // Makes the service itself answer 401 to a token that is not current, so the retry
        // succeeds only if it carries the refreshed one.
        m_service->requireToken(path);
        m_service->setJSON(path, R"({"salt":"x"})");
        bool ok = false;
        if (road == 0) {
            auto reply = client.requestDictionary(prepared(kSettings), true);
            ok = finish(reply) && reply.result().value(u"salt").toString() == u"x";
        } else if (road == 1) {
            auto reply = client.requestJSON(prepared(kSettings));
            ok = finish(reply) && reply.result().object().value(u"salt").toString() == u"x";
        } else {
            auto reply = client.get<TypedReply>(QStringLiteral("/auth/e2ee-salt/"), {}, decodeSalt);
            ok = finish(reply) && reply.result().salt == u"x";
        }
        QVERIFY(ok);
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        const QList<FakeService::Request> tries = m_service->requests(path);
        QCOMPARE(tries.size(), 2);
        QCOMPARE(tries[1].header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        // The new token must also be stored, not just used for the retry, or the next call would
        // begin with the stale one again.
        QCOMPARE(AuthManager::shared().accessToken(), m_service->accessToken());
        QVERIFY(tries[0].header("X-Device-Nonce") != tries[1].header("X-Device-Nonce"));
        // In order of arrival: the refused first try, the refresh, the retry. The first is validly
        // signed although its token is stale, and the refresh goes out unsigned.
        QCOMPARE(m_service->signatures(), (QList<Signature>{Signature::valid, Signature::absent, Signature::valid}));
    }

    // The retry is answered 401 again: no second refresh.
    void unauthorizedTwice_data()
    {
        QTest::addColumn<bool>("dictionary");
        QTest::addColumn<QString>("failure");
        // After the second 401 requestDictionary passes on the server's own text, whereas
        // requestJSON reports the general "Authentication required".
        QTest::newRow("requestDictionary") << true << R"(Server error 401: {"detail":"again"})";
        QTest::newRow("requestJSON") << false << "Authentication required";
    }
    void unauthorizedTwice()
    {
        QFETCH(bool, dictionary);
        QFETCH(QString, failure);
        signIn();
        const FakeService::Response refused{.status = 401, .body = R"({"detail":"again"})"};
        // Queued twice, once for the first try and once for the retry. The token is current here,
        // so the 401 comes from the queue alone, and the refresh in between is left to succeed.
        m_service->queueResponse(kSettings, refused);
        m_service->queueResponse(kSettings, refused);
        QString text;
        if (dictionary) {
            auto reply = client.requestDictionary(prepared(kSettings), true);
            QVERIFY(finish(reply));
            text = failureOf(reply);
        } else {
            auto reply = client.requestJSON(prepared(kSettings));
            QVERIFY(finish(reply));
            text = failureOf(reply);
        }
        QCOMPARE(text, failure);
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        QCOMPARE(m_service->requests(kSettings).size(), 2);
    }

    // Two separate conditions for a refresh, each broken on its own. The first call carries a
    // token but passes false for the retry; the second allows the retry but skipped
    // authenticate(), so there was no token that could have been stale.
    void noRetryWhenNotAllowedOrWithoutToken()
    {
        signIn();
        m_service->setJSON(kSettings, R"({"detail":"no"})", 401);
        auto notAllowed = client.requestDictionary(prepared(kSettings), false);
        auto noHeader = client.requestDictionary(client.makeRequest(APIClient::makeURL(kSettings.mid(4)), "GET"), true);
        QVERIFY(finish(notAllowed));
        QVERIFY(finish(noHeader));
        QCOMPARE(failureOf(notAllowed), QStringLiteral(R"(Server error 401: {"detail":"no"})"));
        QCOMPARE(failureOf(noHeader), QStringLiteral(R"(Server error 401: {"detail":"no"})"));
        QCOMPARE(m_service->requests(kRefresh).size(), 0);
    }

    // Five requests meet a 401 together; the refresh answer waits until all
    // five were refused, so each of them has to join the one refresh.
    void simultaneousUnauthorizedShareOneRefresh()
    {
        signIn(true);
        QStringList paths;
        QList<QFuture<QJsonObject>> replies;
        // Must come before the first request, or a quick refresh could finish while later requests
        // are still on their way and they would never have to share it.
        m_service->holdRefresh();
        for (int i = 0; i < 5; ++i) {
            // A path and a number of its own for each request, so an answer delivered to the wrong
            // caller would show.
            paths << QStringLiteral("/api/r%1/").arg(i);
            m_service->requireToken(paths.last());
            m_service->setJSON(paths.last(), QByteArray(R"({"i":)") + QByteArray::number(i) + '}');
            replies << client.requestDictionary(prepared(paths.last()), true);
        }
        // Six requests are the five refused ones plus the single refresh, which is still waiting
        // for its answer.
        QVERIFY(QTest::qWaitFor([&] { return m_service->requests(kRefresh).size() == 1 && m_service->requests().size() == 6; },
                                ZX_TRY_TIMEOUT_MS));
        m_service->releaseRefresh();
        for (int i = 0; i < 5; ++i) {
            QVERIFY(finish(replies[i]));
            QCOMPARE(replies[i].result().value(u"i").toInt(), i);
            QCOMPARE(m_service->requests(paths[i]).size(), 2);
        }
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        QCOMPARE(m_service->signatures().count(Signature::invalid), 0);
        // Five first tries and five retries make ten valid signatures. The refresh adds none,
        // being sent without one.
        QCOMPARE(m_service->signatures().count(Signature::valid), 10);
    }

    // The session ends only when the refresh is refused with 401 and one of the two token codes. A
    // different 401, a failing server or an incomplete answer may pass, so the tokens stay for a
    // later attempt.
    void refreshOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("sessionEnds");
        QTest::newRow("refused: token_not_valid") << 401 << QByteArray(R"({"code":"token_not_valid"})") << true;
        QTest::newRow("refused: no_active_account") << 401 << QByteArray(R"({"detail":"no_active_account"})") << true;
        QTest::newRow("401 without token error") << 401 << QByteArray(R"({"detail":"throttled"})") << false;
        QTest::newRow("server failing") << 500 << QByteArray("down") << false;
        // An access token without a refresh token is not a usable pair: the refresh counts as
        // failed and the old tokens remain.
        QTest::newRow("2xx without tokens") << 200 << QByteArray(R"({"access":"a"})") << false;
    }
    void refreshOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, sessionEnds);
        signIn();
        m_service->setJSON(kRefresh, body, status);
        // Placed just before the refresh so that the line count below covers what the refresh
        // writes.
        LogMark log;
        QFuture<bool> refresh = client.attemptTokenRefresh();
        QVERIFY(finish(refresh));
        QCOMPARE(refresh.result(), false);
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        QCOMPARE(QJsonDocument::fromJson(m_service->requests(kRefresh).first().body).object().value(u"refresh").toString(),
                 m_service->refreshTokenValue());
        QCOMPARE(AuthManager::shared().accessToken().has_value(), !sessionEnds);
        QCOMPARE(AuthManager::shared().refreshToken().has_value(), !sessionEnds);
        // A kept session leaves exactly one log line giving the reason; an ended one leaves no
        // such line.
        const QStringList unavailable = log.messages().filter(QStringLiteral("Token refresh unavailable ("));
        QCOMPARE(unavailable.size(), sessionEnds ? 0 : 1);
        if (!sessionEnds)
            QVERIFY(unavailable.first().endsWith(QStringLiteral("); keeping session")));
        // Neither token may appear in any line that was logged, whatever the outcome.
        for (const QString& line : log.messages())
            QVERIFY(!line.contains(m_service->refreshTokenValue()) && !line.contains(m_service->accessToken()));
    }

    void refreshUnreachable()
    {
        signIn();
        // Switched only after signing in, so tokens are held when the connection is refused.
        // Losing the network must not sign the user out.
        serveFrom(FakeService::refusingURL().toString());
        LogMark log;
        QFuture<bool> refresh = client.attemptTokenRefresh();
        QVERIFY(finish(refresh));
        QCOMPARE(refresh.result(), false);
        QVERIFY(AuthManager::shared().accessToken().has_value());
        QCOMPARE(log.messages().filter(QStringLiteral("Token refresh unavailable (Network error: ")).size(), 1);
    }

    // With no refresh token there is nothing to send, so the attempt gives false at once and the
    // service sees no refresh. The two calls then report the original 401, each in its own way.
    void refreshWithoutRefreshToken()
    {
        AuthManager::shared().setTokens(FakeService::makeJWT(7, 1), std::nullopt);
        m_service->setJSON(kSettings, R"({"detail":"stale"})", 401);
        QFuture<bool> refresh = client.attemptTokenRefresh();
        QVERIFY(finish(refresh));
        QCOMPARE(refresh.result(), false);
        auto dictionary = client.requestDictionary(prepared(kSettings), true);
        auto json = client.requestJSON(prepared(kSettings));
        QVERIFY(finish(dictionary));
        QVERIFY(finish(json));
        QCOMPARE(failureOf(dictionary), QStringLiteral(R"(Server error 401: {"detail":"stale"})"));
        QCOMPARE(failureOf(json), QStringLiteral("Authentication required"));
        QCOMPARE(m_service->requests(kRefresh).size(), 0);
    }

    // Each silent row shortens exactly one limit to 150 ms and leaves the other two at a minute or
    // more, so only that limit can end the call. All three must surface as the same TimeoutError.
    void transportFailures_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("requestMs");
        QTest::addColumn<int>("blobMs");
        QTest::addColumn<int>("capMs");
        QTest::addColumn<bool>("blob");
        QTest::addColumn<int>("code");
        QTest::newRow("refused connection")
            << true << 60000 << 180000 << 900000 << false << int(QNetworkReply::ConnectionRefusedError);
        QTest::newRow("silent server, transfer time-out")
            << false << 150 << 180000 << 900000 << false << int(QNetworkReply::TimeoutError);
        // The blob limit applies only to requests made with the blob flag, so this is the one row
        // that sets it.
        QTest::newRow("silent server, blob time-out")
            << false << 60000 << 150 << 900000 << true << int(QNetworkReply::TimeoutError);
        QTest::newRow("silent server, overall cap")
            << false << 60000 << 180000 << 150 << false << int(QNetworkReply::TimeoutError);
    }
    // requestJSON passes the transport's own error; requestDictionary wraps it.
    void transportFailures()
    {
        QFETCH(bool, refused);
        QFETCH(int, requestMs);
        QFETCH(int, blobMs);
        QFETCH(int, capMs);
        QFETCH(bool, blob);
        QFETCH(int, code);
        signIn();
        if (refused)
            serveFrom(FakeService::refusingURL().toString());
        FakeService::Response silent;
        // The service takes the request but never replies, which leaves the client's own limits as
        // the only way out. In the refused row the client never gets this far.
        silent.neverAnswer = true;
        m_service->setResponse(kSettings, silent);
        // The limits are set before makeRequest(), so they are in force both when the request is
        // built and when it is sent.
        client.requestTimeoutMs = requestMs;
        client.blobTimeoutMs = blobMs;
        client.resourceTimeoutMs = capMs;
        APIRequest request = client.makeRequest(APIClient::makeURL(kSettings.mid(4)), "GET", blob);
        client.authenticate(request);
        // The same request goes through both entry points, so the two reports stem from the same
        // kind of failure.
        auto json = client.requestJSON(request);
        auto dictionary = client.requestDictionary(request, true);
        QVERIFY(finish(json));
        QVERIFY(finish(dictionary));
        // requestJSON must keep the numeric code, so a caller can tell a time-out from a refused
        // connection; the wrapped form carries text only.
        QCOMPARE(failureOf(json), QStringLiteral("NetworkError %1").arg(code));
        QVERIFY2(failureOf(dictionary).startsWith(QStringLiteral("Network error: ")), qPrintable(failureOf(dictionary)));
    }

    // Another origin (same host, other port) never sees the token or the
    // signature, and its 401 starts no refresh.
    void secondOriginNeverSeesToken()
    {
        signIn();
        FakeService other;
        other.setJSON(QStringLiteral("/api/sync/settings/"), R"({"detail":"who?"})", 401);
        APIRequest request = client.makeRequest(other.url(QStringLiteral("/api/sync/settings/")), "GET");
        // Called on purpose for a foreign address: authenticate() must leave such a request bare
        // even though the user is signed in.
        client.authenticate(request);
        QVERIFY(!APIClient::isServiceOrigin(other.baseURL()));
        QVERIFY(APIClient::isServiceOrigin(m_service->url(QStringLiteral("/x"))));
        auto reply = client.requestDictionary(request, true);
        auto json = client.requestJSON(request);
        QVERIFY(finish(reply));
        QVERIFY(finish(json));
        QCOMPARE(failureOf(reply), QStringLiteral(R"(Server error 401: {"detail":"who?"})"));
        // On the service's own origin a lasting 401 makes requestJSON say "Authentication
        // required". Here the session is not in question, so the other server's text is passed on.
        QCOMPARE(failureOf(json), QStringLiteral(R"(Server error 401: {"detail":"who?"})"));
        QCOMPARE(other.requests().size(), 2);
        for (const FakeService::Request& seen : other.requests()) {
            QVERIFY(seen.header("Authorization").isEmpty());
            QVERIFY(seen.header("X-Device-Sig").isEmpty() && seen.header("X-Device-Pk").isEmpty());
        }
        QCOMPARE(other.signatures(), (QList<Signature>{Signature::absent, Signature::absent}));
        // No request at all reached the real service, so the foreign 401 caused no refresh there
        // either.
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Redirects of a signed-in request stay on the service's origin: one to
    // another port is not followed, one within the service is.
    void redirectsStayOnTheOrigin()
    {
        signIn();
        FakeService other;
        other.setJSON(QStringLiteral("/steal/"), R"({"stolen":true})");
        m_service->queueRedirect(kSettings, other.url(QStringLiteral("/steal/")));
        auto away = client.requestDictionary(prepared(kSettings), true);
        QVERIFY(finish(away));
        // Only the fact of a failure is checked, not its text. What matters is the next line: the
        // other server was never contacted.
        QVERIFY(!failureOf(away).isEmpty());
        QCOMPARE(other.requests().size(), 0);

        // The counterpart to the case above. Without it, a client that refused every redirect
        // would pass as well.
        m_service->queueRedirect(kSettings, m_service->url(QStringLiteral("/api/moved/")));
        m_service->setJSON(QStringLiteral("/api/moved/"), R"({"here":1})");
        auto within = client.requestDictionary(prepared(kSettings), true);
        QVERIFY(finish(within));
        QCOMPARE(failureOf(within), QString());
        QCOMPARE(within.result().value(u"here").toInt(), 1);
    }

    // Origin means scheme, host and port together. A missing port counts as the scheme's default,
    // 443 for https, and host names compare without regard to case.
    void originMatch_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("same");
        QTest::newRow("default port spelled out") << "https://s.example" << QUrl("https://s.example:443/a") << true;
        QTest::newRow("host case") << "https://s.example" << QUrl("https://S.EXAMPLE/a") << true;
        QTest::newRow("other scheme") << "https://s.example" << QUrl("http://s.example/a") << false;
        // The foreign host begins with the configured one, so a plain prefix comparison would
        // wrongly accept it.
        QTest::newRow("other host") << "https://s.example" << QUrl("https://s.example.evil/a") << false;
        QTest::newRow("other port") << "http://127.0.0.1:8000" << QUrl("http://127.0.0.1:8001/a") << false;
    }
    void originMatch()
    {
        QFETCH(QString, server);
        QFETCH(QUrl, url);
        QFETCH(bool, same);
        serveFrom(server);
        QCOMPARE(APIClient::isServiceOrigin(url), same);
    }

    // Calls from a thread of their own are answered the same way, and may
    // wait there; a refused one fails there with its error.
    void callFromAnotherThread()
    {
        signIn();
        m_service->setJSON(kSettings, R"({"ok":true})");
        m_service->setJSON(QStringLiteral("/api/gone/"), R"({"detail":"gone"})", 404);
        QJsonObject answered;
        QString refused;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // prepared() runs on this thread too, so building and authenticating the request is
            // exercised here along with the wait.
            answered = APIClient::awaitResult(client.requestDictionary(prepared(kSettings), true));
            try {
                // awaitResult() throws the call's own APIError on the waiting thread, where it can
                // be caught like any other exception.
                APIClient::awaitResult(client.requestDictionary(prepared(QStringLiteral("/api/gone/")), true));
            } catch (const APIError& error) {
                refused = error.errorDescription();
            }
        }));
        thread->start();
        // The main thread keeps its event loop running while the other one waits. The two results
        // are read only once the thread has finished, so they need no lock.
        QVERIFY(QTest::qWaitFor([&] { return thread->isFinished(); }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(answered.value(u"ok").toBool(), true);
        QCOMPARE(refused, QStringLiteral(R"(Server error 404: {"detail":"gone"})"));
    }
};

ZX_TEST_MAIN(TestRestTransport)
#include "TestRestTransport.moc"
