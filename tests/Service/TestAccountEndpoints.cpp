/*
 * Calls APIClient's account, settings, remote-call and download operations against a local fake
 * HTTP service and checks the result, the exact error text and the requests that arrived. For each
 * row init() starts a fresh service, signIn() gives AuthManager that service's tokens and script()
 * lays out the replies. The operation then runs, failureOf() turns its future into a text that is
 * empty on success, and the service's request log shows how often, with what and in which order
 * the client sent. Client and AuthManager are shared singletons, so the set-up and clean-up around
 * a row are what separate it from the next. verifySignedIn() holds the checks on token and
 * signature that the tests share.
 */
#include "FakeService.h"
#include "FutureWait.h"
#include "ServiceTestSetup.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QThread>
#include <memory>

// The account, settings, remote-call and download endpoints against the
// fake service on loopback: a table of replies per operation with the
// result or the exact error text, the refresh road of each, and that a
// download to another origin never carries the token or the signature.
namespace {

using Response = FakeService::Response;
using Replies = QList<Response>;
using Signature = FakeService::Signature;

const QString kRefresh = QStringLiteral("/api/auth/refresh/");
const QString kAccount = QStringLiteral("/api/auth/account/");
const QString kSettings = QStringLiteral("/api/sync/settings/");
const QString kStats = QStringLiteral("/api/vault/stats/");
// deletePath() is called with "/items/clear/" and the service sees this path, so the client puts
// "/api" in front by itself.
const QString kClear = QStringLiteral("/api/items/clear/");
const QString kRPCs = QStringLiteral("/api/rpc/pending/");
// As the service sees the path, and as a link names it.
const QString kMedia = QStringLiteral("/media/a b.png");
// Downloads are asked for with this encoded form, while replies are scripted and requests looked
// up under the decoded one above.
const QString kMediaLink = QStringLiteral("/media/a%20b.png");
// The length is passed because these are raw bytes, not text. 0xff never occurs in UTF-8, so
// decoding this body strictly fails.
const QByteArray kNotUTF8("\xff\xfe\x80 broken", 10);
// The explicit length keeps the zero byte and the one after it; taken as a C string the data would
// end after eight bytes. A download that treats its body as text would not return it intact.
const QByteArray kPNG("\x89PNG\r\n\x1a\n\x00\x01", 10);

Response respond(int status, const QByteArray& body = {}, const QByteArray& contentType = "application/json")
{
    return {.status = status, .contentType = contentType, .body = body};
}
// The reply to a token that is no longer accepted. Tests queue it first to send an operation down
// its refresh path, and in some rows again as the answer to the retry.
const Response kStale = respond(401, R"({"detail":"Given token not valid for any token type"})");

// QJsonObject keeps its keys sorted, so the text does not depend on the order in which they were
// inserted. The expected texts in the tables must therefore list their keys alphabetically.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The names are lowered before the comparison because HTTP header names are case-insensitive and
// the sender may write them in another case.
bool hasDeviceHeader(const FakeService::Request& request)
{
    for (const auto& [name, value] : request.headers)
        if (name.toLower().startsWith("x-device-"))
            return true;
    return false;
}

} // namespace

// Lets a Response be a column of a test table. QList<Response> needs no declaration of its own,
// since Qt registers lists of a known type by itself.
Q_DECLARE_METATYPE(FakeService::Response)

class TestAccountEndpoints : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    APIClient& client = APIClient::shared();

    // The base that failureOfOperation() builds its download link from. Tests that move the client
    // to another server go through serveFrom(), so that the link and the client's setting change
    // together.
    QString m_server;
    void serveFrom(const QString& url)
    {
        m_server = url;
        ServiceTestSetup::serveFrom(url);
    }

    // Signed in as user 7 with the service's current pair. Without a working
    // refresh the refresh answers 500: the session stays, the refresh gives
    // false.
    void signIn(bool refreshWorks = true)
    {
        // The tokens must be issued before they are read back for AuthManager; the other order
        // would sign in with a pair the service no longer regards as current.
        m_service->issueTokens(7);
        AuthManager::shared().setTokens(m_service->accessToken(), m_service->refreshTokenValue());
        if (!refreshWorks)
            m_service->setJSON(kRefresh, R"({"detail":"down"})", 500);
    }

    // The replies `path` gives, in order; the last one stays for any later
    // request.
    void script(const QString& path, const Replies& replies)
    {
        // Replies but the last are queued and used up one by one. For {kStale, 204} the 401 is
        // queued and the 204 becomes the standing answer, so the first request gets the 401 and
        // the retry the 204. Comparing i + 1 with the size makes an empty list skip the loop.
        for (qsizetype i = 0; i + 1 < replies.size(); ++i)
            m_service->queueResponse(path, replies[i]);
        if (!replies.isEmpty())
            m_service->setResponse(path, replies.last());
    }

    // Each request to `path` carried the token current when it was sent (the
    // first the one signed in with, a retry the renewed one) and a signature
    // the service accepts.
    void verifySignedIn(const QString& path)
    {
        // signatureOf() takes an index into the log of all requests, so the loop walks that log
        // and skips other paths instead of using the filtered list. With no request to the path
        // nothing is checked, which suits rows where none is expected.
        const QList<FakeService::Request> all = m_service->requests();
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all[i].path != path)
                continue;
            QVERIFY(all[i].header("Authorization").startsWith("Token "));
            QCOMPARE(m_service->signatureOf(i), Signature::valid);
        }
        // Compares the last try alone, since after a refresh the earlier one rightly carried the
        // old token. The service's current token is read now, so this has to be called after the
        // operation has finished.
        const QList<FakeService::Request> tries = m_service->requests(path);
        if (!tries.isEmpty())
            QCOMPARE(tries.last().header("Authorization"), "Token " + m_service->accessToken().toUtf8());
    }

    // Runs the operation named, with the usual arguments, and returns its
    // failure text (empty on success).
    QString failureOfOperation(const QString& operation)
    {
        // Lets one table run the same situation through every operation by name. The names must
        // match those in operations(); an unknown one returns a text that no row expects, so a
        // typing mistake makes the test fail.
        if (operation == u"deleteAccount")
            return failureOf(client.deleteAccount(QStringLiteral("pw")));
        if (operation == u"fetchSyncSettings")
            return failureOf(client.fetchSyncSettings());
        if (operation == u"updateSyncSettings")
            return failureOf(client.updateSyncSettings(true));
        if (operation == u"deletePath")
            return failureOf(client.deletePath(QStringLiteral("/items/clear/")));
        if (operation == u"fetchPendingRPCs")
            return failureOf(client.fetchPendingRPCs(QStringLiteral("mac-1")));
        // Uses m_server and not the service's own address, so that after serveFrom() the download
        // goes to the new server like the other operations.
        if (operation == u"download")
            return failureOf(client.download(m_server + kMediaLink));
        return QStringLiteral("no such operation");
    }

    static QStringList operations()
    {
        return {"deleteAccount", "fetchSyncSettings", "updateSyncSettings", "deletePath", "fetchPendingRPCs", "download"};
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    // Runs before every row. m_server is set again because a previous row may have pointed it at
    // an invalid or refusing address.
    void init()
    {
        m_service = ServiceTestSetup::startService();
        m_server = m_service->baseURL().toString();
    }
    // QTest calls this even when the row failed, so a failing check does not leave its service
    // running for the next row.
    void cleanup() { ServiceTestSetup::stopService(m_service); }

    // ---- deleteAccount and deletePath ----

    // The account's deletion (with its password, under requestDictionary's
    // rules) and the clearing of an API path (no body, its own texts).
    void deletes_data()
    {
        // account chooses between deleteAccount() and deletePath(), and sends is the number of
        // DELETE requests expected. The account rows quote the server's body in their errors; the
        // item rows use fixed texts, with "after refresh" added when the retry was the one that
        // failed.
        QTest::addColumn<bool>("account");
        QTest::addColumn<Replies>("replies");
        QTest::addColumn<bool>("refreshWorks");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("sends");
        const QString stale = QStringLiteral(R"(Server error 401: {"detail":"Given token not valid for any token type"})");
        QTest::newRow("account: 200 object") << true << Replies{respond(200, R"({"detail":"deleted"})")} << true << QString() << 1;
        QTest::newRow("account: 204 empty") << true << Replies{respond(204)} << true << QString() << 1;
        // Any 2xx status counts as a deletion, whether the body is empty, JSON or something else.
        QTest::newRow("account: 2xx not JSON") << true << Replies{respond(200, "<html>", "text/html")} << true << QString() << 1;
        QTest::newRow("account: wrong password") << true << Replies{respond(400, R"({"password":["wrong"]})")} << true
                                                 << R"(Server error 400: {"password":["wrong"]})" << 1;
        // The body cannot be decoded, so the text ends after the colon and the space. The
        // statistics read in fetchSyncSettings() says "Unknown" in the same case.
        QTest::newRow("account: error body not UTF-8") << true << Replies{respond(403, kNotUTF8, "text/plain")} << true
                                                       << "Server error 403: " << 1;
        QTest::newRow("account: 401, refresh, 204") << true << Replies{kStale, respond(204)} << true << QString() << 2;
        QTest::newRow("account: 401, refresh, 401") << true << Replies{kStale, respond(401, R"({"detail":"again"})")}
                                                    << true << R"(Server error 401: {"detail":"again"})" << 2;
        // When the refresh fails, the account deletion reports the original 401 with its body,
        // whereas the deletion of a path below turns into "Authentication required". Neither sends
        // its request a second time.
        QTest::newRow("account: 401, refresh unavailable") << true << Replies{kStale} << false << stale << 1;

        QTest::newRow("items: 204, no body") << false << Replies{respond(204)} << true << QString() << 1;
        QTest::newRow("items: 200, body ignored") << false << Replies{respond(200, "<html>", "text/html")} << true
                                                  << QString() << 1;
        QTest::newRow("items: 403") << false << Replies{respond(403, R"({"detail":"forbidden"})")} << true
                                    << "Server error 403: Delete failed" << 1;
        QTest::newRow("items: 500") << false << Replies{respond(500, "boom", "text/plain")} << true
                                    << "Server error 500: Delete failed" << 1;
        QTest::newRow("items: 401, refresh, 204") << false << Replies{kStale, respond(204)} << true << QString() << 2;
        QTest::newRow("items: 401, refresh, 500") << false << Replies{kStale, respond(500, "boom", "text/plain")} << true
                                                  << "Server error 500: Delete failed after refresh" << 2;
        // The retry meets a 401 again. That ends the operation; a further refresh would show up in
        // the count of refresh requests checked in the test.
        QTest::newRow("items: 401, refresh, 401") << false << Replies{kStale, kStale} << true
                                                  << "Server error 401: Delete failed after refresh" << 2;
        QTest::newRow("items: 401, refresh unavailable") << false << Replies{kStale} << false << "Authentication required"
                                                         << 1;
    }
    void deletes()
    {
        QFETCH(bool, account);
        QFETCH(Replies, replies);
        QFETCH(bool, refreshWorks);
        QFETCH(QString, failure);
        QFETCH(int, sends);
        signIn(refreshWorks);
        const QString path = account ? kAccount : kClear;
        // A space, a quotation mark and a non-ASCII letter need JSON escaping and UTF-8 on the
        // way; the body is parsed below and must give back exactly this text.
        const QString password = QStringLiteral("pä ss\"word");
        script(path, replies);
        QCOMPARE(failureOf(account ? client.deleteAccount(password) : client.deletePath(QStringLiteral("/items/clear/"))),
                 failure);
        const QList<FakeService::Request> tries = m_service->requests(path);
        QCOMPARE(tries.size(), sends);
        // The conditional covers the whole "or": one refresh is expected when there was a retry or
        // when the refresh is set to fail, and none otherwise. A 401 with a failing refresh has
        // sends = 1 and still counts one.
        QCOMPARE(m_service->requests(kRefresh).size(), sends == 2 || !refreshWorks ? 1 : 0);
        for (const FakeService::Request& request : tries) {
            QCOMPARE(request.method, QByteArray("DELETE"));
            if (account) {
                QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
                // Comparing the whole object means that a field added to the request fails here
                // too, not just a wrong password.
                QCOMPARE(QJsonDocument::fromJson(request.body).object(), (QJsonObject{{"password", password}}));
            } else {
                QVERIFY(request.body.isEmpty());
            }
        }
        verifySignedIn(path);
        // The retry has to be signed afresh. Sending the first request again with only its token
        // exchanged would repeat the nonce.
        if (sends == 2)
            QVERIFY(tries[0].header("X-Device-Nonce") != tries[1].header("X-Device-Nonce"));
    }

    // ---- fetchSyncSettings ----

    void fetchSyncSettings_data()
    {
        // The operation reads two endpoints and merges them. statisticsSent says whether the
        // second read is expected at all: it is 0 where the first has failed.
        QTest::addColumn<Response>("settings");
        QTest::addColumn<Response>("statistics");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<int>("statisticsSent");
        // Both replies hold "shared" and the value from the settings is kept. Nested objects such
        // as "bytes" are carried over whole.
        QTest::newRow("merged, settings win")
            << respond(200, R"({"keep_backup":true,"shared":"settings"})")
            << respond(200, R"({"shared":"statistics","item_count":12,"bytes":{"used":5}})") << QString()
            << QByteArray(R"({"bytes":{"used":5},"item_count":12,"keep_backup":true,"shared":"settings"})") << 1;
        // Valid JSON that is not an object adds nothing and is no error, so the result consists of
        // the other reply alone. The next row shows the same for the statistics.
        QTest::newRow("settings are an array") << respond(200, "[1,2]") << respond(200, R"({"item_count":3})") << QString()
                                               << QByteArray(R"({"item_count":3})") << 1;
        QTest::newRow("statistics are an array") << respond(200, R"({"keep_backup":false})") << respond(200, R"([{"a":1}])")
                                                 << QString() << QByteArray(R"({"keep_backup":false})") << 1;
        // Good settings are not returned by themselves: if the statistics fail, the whole
        // operation fails with their error.
        QTest::newRow("statistics failing") << respond(200, R"({"keep_backup":true})") << respond(500, "down", "text/plain")
                                            << "Server error 500: down" << QByteArray() << 1;
        QTest::newRow("statistics error not UTF-8") << respond(200, "{}") << respond(502, kNotUTF8, "text/plain")
                                                    << "Server error 502: Unknown" << QByteArray() << 1;
        // An empty body is not valid JSON, so even a 200 ends in an error here, unlike in the
        // deletions.
        QTest::newRow("statistics empty 2xx") << respond(200, "{}") << respond(200) << "JSONError" << QByteArray() << 1;
        QTest::newRow("settings failing: statistics never read")
            << respond(503, "later", "text/plain") << respond(200, "{}") << "Server error 503: later" << QByteArray() << 0;
        QTest::newRow("settings empty 2xx: statistics never read")
            << respond(204) << respond(200, "{}") << "JSONError" << QByteArray() << 0;
    }
    void fetchSyncSettings()
    {
        QFETCH(Response, settings);
        QFETCH(Response, statistics);
        QFETCH(QString, failure);
        QFETCH(QByteArray, result);
        QFETCH(int, statisticsSent);
        signIn();
        m_service->setResponse(kSettings, settings);
        m_service->setResponse(kStats, statistics);
        QFuture<QJsonObject> reply = client.fetchSyncSettings();
        // Waits for the future and has to come first. result() is read only in rows expected to
        // succeed, because on a failed future it would throw the stored exception out of the test.
        QCOMPARE(failureOf(reply), failure);
        if (failure.isEmpty())
            QCOMPARE(compact(reply.result()), result);
        QCOMPARE(m_service->requests(kSettings).size(), 1);
        QCOMPARE(m_service->requests(kStats).size(), statisticsSent);
        if (statisticsSent)
            QCOMPARE(m_service->requests().constLast().path, kStats); // after the settings
        for (const FakeService::Request& request : m_service->requests())
            QCOMPARE(request.method, QByteArray("GET"));
        verifySignedIn(kSettings);
        // In rows where the statistics were never requested this finds nothing to check and
        // passes.
        verifySignedIn(kStats);
    }

    // The settings read meets a stale token: one refresh, the settings again,
    // and the statistics are asked for with the renewed token.
    void fetchSyncSettingsAfterRefresh()
    {
        signIn();
        // Replaces the access token just stored with one that is not the service's current token,
        // and keeps the valid refresh token, so the first read is rejected and the refresh can
        // succeed.
        AuthManager::shared().setTokens(FakeService::makeJWT(7, 1), m_service->refreshTokenValue());
        // Has the service itself judge the token instead of following a scripted 401. The good
        // answers set below are thus given only once the renewed token is sent.
        m_service->requireToken(kSettings);
        m_service->requireToken(kStats);
        m_service->setJSON(kSettings, R"({"keep_backup":true})");
        m_service->setJSON(kStats, R"({"item_count":4})");
        QFuture<QJsonObject> reply = client.fetchSyncSettings();
        QCOMPARE(failureOf(reply), QString());
        QCOMPARE(compact(reply.result()), QByteArray(R"({"item_count":4,"keep_backup":true})"));
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        QCOMPARE(m_service->requests(kSettings).size(), 2);
        // One request is enough for the statistics, so the second read picked up the renewed token
        // instead of the one held when the operation began.
        QCOMPARE(m_service->requests(kStats).size(), 1);
        verifySignedIn(kStats);
    }

    // ---- updateSyncSettings ----

    void updateSyncSettings_data()
    {
        // The reply's content does not matter as long as it is JSON: an array is accepted like an
        // object. An empty body is an error even with status 204, where the deletions succeed.
        QTest::addColumn<bool>("keepBackup");
        QTest::addColumn<Response>("answer");
        QTest::addColumn<QString>("failure");
        QTest::newRow("false, object") << false << respond(200, R"({"keep_backup":false})") << QString();
        QTest::newRow("true, array") << true << respond(200, "[]") << QString();
        QTest::newRow("empty 2xx body") << false << respond(200) << "JSONError";
        QTest::newRow("204 empty") << true << respond(204) << "JSONError";
        QTest::newRow("refused") << true << respond(400, R"({"keep_backup":["not a boolean"]})")
                                 << R"(Server error 400: {"keep_backup":["not a boolean"]})";
    }
    void updateSyncSettings()
    {
        QFETCH(bool, keepBackup);
        QFETCH(Response, answer);
        QFETCH(QString, failure);
        signIn();
        m_service->setResponse(kSettings, answer);
        QCOMPARE(failureOf(client.updateSyncSettings(keepBackup)), failure);
        QCOMPARE(m_service->requests().size(), 1);
        const FakeService::Request request = m_service->requests().first();
        // The count of one before this also shows that an update is not followed by a read of the
        // settings.
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // A JSON boolean, not a text or a number.
        QCOMPARE(request.body, keepBackup ? QByteArray(R"({"keep_backup":true})") : QByteArray(R"({"keep_backup":false})"));
        verifySignedIn(kSettings);
    }

    // ---- fetchPendingRPCs ----

    void fetchPendingRPCs_data()
    {
        // The operation returns a list of objects or nothing: a reply of another shape gives an
        // empty list without an error, while a body that is not JSON, or a failing status, is an
        // error.
        QTest::addColumn<Response>("answer");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("array of objects") << respond(200, R"([{"id":"r1","type":"rpc_request"},{"id":"r2"}])") << QString()
                                          << QByteArray(R"([{"id":"r1","type":"rpc_request"},{"id":"r2"}])");
        QTest::newRow("empty array") << respond(200, "[]") << QString() << QByteArray("[]");
        QTest::newRow("an object instead") << respond(200, R"({"results":[{"id":"r1"}]})") << QString() << QByteArray("[]");
        // One element that is not an object empties the whole list; "r1" is not rescued from it.
        QTest::newRow("not objects only") << respond(200, R"([{"id":"r1"},3])") << QString() << QByteArray("[]");
        QTest::newRow("array of arrays") << respond(200, "[[1]]") << QString() << QByteArray("[]");
        QTest::newRow("empty 2xx body") << respond(200) << "JSONError" << QByteArray();
        QTest::newRow("server error") << respond(500, "boom", "text/plain") << "Server error 500: boom" << QByteArray();
    }
    void fetchPendingRPCs()
    {
        QFETCH(Response, answer);
        QFETCH(QString, failure);
        QFETCH(QByteArray, result);
        signIn();
        m_service->setResponse(kRPCs, answer);
        // The identifier holds characters with a meaning in a URL. Left unescaped, the "&" would
        // split it into two query items and "x" would arrive as a parameter of its own.
        QFuture<QList<QJsonObject>> reply = client.fetchPendingRPCs(QStringLiteral("mac 1/ä&x=y"));
        QCOMPARE(failureOf(reply), failure);
        if (failure.isEmpty()) {
            // Puts the objects back into an array so that their order, number and content can be
            // compared as one text.
            QJsonArray objects;
            for (const QJsonObject& object : reply.result())
                objects.append(object);
            QCOMPARE(QJsonDocument(objects).toJson(QJsonDocument::Compact), result);
        }
        QCOMPARE(m_service->requests().size(), 1);
        const FakeService::Request request = m_service->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        // Comparing the full list of decoded items proves both the value and that no other
        // parameter was sent.
        QCOMPARE(request.query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"device_id", "mac 1/ä&x=y"}}));
        verifySignedIn(kRPCs);
    }

    // ---- download ----

    void download_data()
    {
        // The placeholder is needed because this table is built before init() has started the
        // row's service, whose address is not known yet.
        QTest::addColumn<QString>("from"); // "{service}" stands for the fake service's base
        QTest::addColumn<Replies>("replies");
        QTest::addColumn<bool>("refreshWorks");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("sends");
        const QString media = QStringLiteral("{service}") + kMediaLink;
        QTest::newRow("200") << media << Replies{respond(200, kPNG, "image/png")} << true << QString() << 1;
        // An empty body is a valid download and yields empty bytes.
        QTest::newRow("204 empty") << media << Replies{respond(204)} << true << QString() << 1;
        QTest::newRow("404") << media << Replies{respond(404, "gone", "text/plain")} << true
                             << "Server error 404: Download failed" << 1;
        QTest::newRow("401, refresh, 200") << media << Replies{kStale, respond(200, kPNG, "image/png")} << true << QString()
                                           << 2;
        QTest::newRow("401, refresh, 403") << media << Replies{kStale, respond(403, "no", "text/plain")} << true
                                           << "Server error 403: Download failed after refresh" << 2;
        // A failed refresh gives the same text as for a path's deletion, and the download is not
        // tried again.
        QTest::newRow("401, refresh unavailable") << media << Replies{kStale} << false << "Authentication required" << 1;
        QTest::newRow("not a URL") << "not a url" << Replies{} << true << "Invalid server URL" << 0;
        // A link without scheme and host is refused, not completed with the configured server. The
        // rows after it show that only web addresses with a host are accepted: ftp, file and an
        // empty host end in the same error with nothing sent.
        QTest::newRow("relative") << kMediaLink << Replies{} << true << "Invalid server URL" << 0;
        QTest::newRow("ftp") << "ftp://127.0.0.1/media/a.png" << Replies{} << true << "Invalid server URL" << 0;
        QTest::newRow("file") << "file:///etc/hostname" << Replies{} << true << "Invalid server URL" << 0;
        QTest::newRow("no host") << "http:///media/a.png" << Replies{} << true << "Invalid server URL" << 0;
    }
    void download()
    {
        QFETCH(QString, from);
        QFETCH(Replies, replies);
        QFETCH(bool, refreshWorks);
        QFETCH(QString, failure);
        QFETCH(int, sends);
        signIn(refreshWorks);
        script(kMedia, replies);
        from.replace(QStringLiteral("{service}"), m_service->baseURL().toString());
        QFuture<QByteArray> reply = client.download(from);
        QCOMPARE(failureOf(reply), failure);
        // The rows with no replies all expect a failure, so last() is never called on an empty
        // list.
        if (failure.isEmpty())
            QCOMPARE(reply.result(), replies.last().body);
        const QList<FakeService::Request> tries = m_service->requests(kMedia);
        // Takes all requests apart from refreshes, so a request to an unexpected path is noticed;
        // the count on the media path alone would miss it.
        QCOMPARE(m_service->requests().size() - m_service->requests(kRefresh).size(), sends);
        QCOMPARE(tries.size(), sends);
        // A refresh set to fail is expected to be called only if something was sent. The rows with
        // refused links send nothing and so never reach it.
        QCOMPARE(m_service->requests(kRefresh).size(), sends == 2 || (!refreshWorks && sends) ? 1 : 0);
        for (const FakeService::Request& request : tries)
            QCOMPARE(request.method, QByteArray("GET"));
        verifySignedIn(kMedia);
    }

    // Another origin (the same host on another port) gets neither the token
    // nor any "X-Device-" header, and its 401 is no reason to refresh.
    void downloadFromAnotherOrigin_data()
    {
        // The 401 row keeps the ordinary "Download failed" text. From the own service the same
        // reply would lead to a refresh, and to either a retry or "Authentication required".
        QTest::addColumn<Response>("answer");
        QTest::addColumn<QString>("failure");
        QTest::newRow("200") << respond(200, kPNG, "image/png") << QString();
        QTest::newRow("401") << kStale << "Server error 401: Download failed";
        QTest::newRow("404") << respond(404, "gone", "text/plain") << "Server error 404: Download failed";
    }
    void downloadFromAnotherOrigin()
    {
        QFETCH(Response, answer);
        QFETCH(QString, failure);
        signIn();
        FakeService other;
        other.setResponse(QStringLiteral("/pic.png"), answer);
        // Both services run on the same host, so the port is the one thing that makes the origins
        // differ. A client comparing host names alone would send its token here and fail below.
        QVERIFY(other.port() != m_service->port());
        QFuture<QByteArray> reply = client.download(other.url(QStringLiteral("/pic.png")).toString());
        QCOMPARE(failureOf(reply), failure);
        if (failure.isEmpty())
            QCOMPARE(reply.result(), kPNG);
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(other.requests().first().header("Authorization").isEmpty());
        QVERIFY(!hasDeviceHeader(other.requests().first()));
        QCOMPARE(m_service->requests().size(), 0); // no refresh either
        // The session survives: a 401 from a foreign server says nothing about the own token and
        // must not sign the user out.
        QVERIFY(AuthManager::shared().accessToken().has_value());
    }

    // A download from the service that is redirected elsewhere is not
    // followed, so the token never reaches the other origin; one within the
    // service is followed.
    void downloadRedirects()
    {
        signIn();
        FakeService other;
        other.setResponse(QStringLiteral("/steal/"), respond(200, "stolen", "text/plain"));
        // The redirect is queued for one request, so the media path is free for the second part of
        // the test.
        m_service->queueRedirect(kMedia, other.url(QStringLiteral("/steal/")));
        QFuture<QByteArray> away = client.download(m_service->url(kMedia).toString(QUrl::FullyEncoded));
        // The redirect itself is reported as the failure, with its status 302. The log of the
        // other service must stay empty, which rules out a request without the token as well.
        QCOMPARE(failureOf(away), QStringLiteral("Server error 302: Download failed"));
        QCOMPARE(other.requests().size(), 0);
        QCOMPARE(m_service->requests(kRefresh).size(), 0);

        // The second half has the same starting link, but the target lies on the same origin.
        // Reaching the bytes there shows that redirects are not refused altogether.
        m_service->queueRedirect(kMedia, m_service->url(QStringLiteral("/media/moved.png")));
        m_service->setResponse(QStringLiteral("/media/moved.png"), respond(200, kPNG, "image/png"));
        QFuture<QByteArray> within = client.download(m_service->url(kMedia).toString(QUrl::FullyEncoded));
        QCOMPARE(failureOf(within), QString());
        QCOMPARE(within.result(), kPNG);
    }

    // ---- every operation ----

    void refusedBeforeSending_data()
    {
        // Covers what is decided before anything goes out. The signed-out rows apply to every
        // operation; the rows without a valid server leave out the download, which is given a
        // complete URL of its own.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("failure");
        for (const QString& operation : operations()) {
            QTest::addRow("%s, signed out", qPrintable(operation)) << operation << false << "Authentication required";
            if (operation != u"download")
                QTest::addRow("%s, no valid server", qPrintable(operation)) << operation << true << "Sync not configured";
        }
    }
    void refusedBeforeSending()
    {
        QFETCH(QString, operation);
        QFETCH(bool, signedIn);
        QFETCH(QString, failure);
        // The signed-out rows store no tokens at all. The others sign in first, so that the
        // missing server is what stops the operation and not the missing session.
        if (signedIn) {
            signIn();
            // A space is not allowed in a host name, so this is no valid URL.
            serveFrom(QStringLiteral("http://exa mple.com"));
        }
        QCOMPARE(failureOfOperation(operation), failure);
        QCOMPARE(m_service->requests().size(), 0);
    }

    // A refused connection: the operations under requestDictionary's rules
    // wrap it, the others pass the transport's own error.
    void refusedConnection_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("failure");
        // Built from Qt's enumerator, so the expected text follows its numeric value instead of
        // repeating it.
        const QString raw = QStringLiteral("NetworkError %1").arg(int(QNetworkReply::ConnectionRefusedError));
        for (const QString& operation : operations())
            QTest::newRow(qPrintable(operation)) << operation << (operation == u"deleteAccount" ? "Network error: " : raw);
    }
    void refusedConnection()
    {
        QFETCH(QString, operation);
        QFETCH(QString, failure);
        signIn();
        // Comes after signIn(), so the operations get past their session check and fail at the
        // connection. It also moves m_server, which sends the download to the refusing address.
        serveFrom(FakeService::refusingURL().toString());
        const QString text = failureOfOperation(operation);
        QVERIFY2(text.startsWith(failure), qPrintable(text));
    }

    // Called from a thread of its own, the two reads one after the other and
    // an own exchange answer there too.
    void callsFromAnotherThread()
    {
        // fetchSyncSettings() makes two requests in a row and deletePath() builds its own
        // exchange; both are started and awaited on a thread that is not the one the test runs on.
        signIn();
        m_service->setJSON(kSettings, R"({"keep_backup":true})");
        m_service->setJSON(kStats, R"({"item_count":2})");
        m_service->setResponse(kClear, respond(403));
        QJsonObject settings;
        QString refused;
        // The lambda writes to locals of this function by reference. They are read only after the
        // thread has been seen to finish, so they need no lock.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            settings = APIClient::awaitResult(client.fetchSyncSettings());
            // awaitResult() throws the operation's failure in the calling thread. It is caught
            // inside the lambda because an exception leaving a thread's function would end the
            // program.
            try {
                APIClient::awaitResult(client.deletePath(QStringLiteral("/items/clear/")));
            } catch (const APIError& error) {
                refused = error.errorDescription();
            }
        }));
        thread->start();
        // Waits by polling and keeps handling the main thread's events meanwhile. QThread::wait()
        // would block them, and work that the operations need done on this thread could not
        // proceed.
        QVERIFY(QTest::qWaitFor([&] { return thread->isFinished(); }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(compact(settings), QByteArray(R"({"item_count":2,"keep_backup":true})"));
        QCOMPARE(refused, QStringLiteral("Server error 403: Delete failed"));
    }
};

// The test class is declared in this .cpp, so its generated meta-object code is included after it.
ZX_TEST_MAIN(TestAccountEndpoints)
#include "TestAccountEndpoints.moc"
