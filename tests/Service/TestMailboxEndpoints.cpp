/*
 * Runs the shared APIClient against a FakeService that is started anew for each test row. A test
 * signs in, then either scripts the reply of a path to check how the client reads it, or leaves
 * the path to the fake's own relay, which stores envelopes, blobs and cursors. Afterwards it looks
 * at the future's result or failure text and at the requests the service recorded, signatures
 * included. The device identity and the clock are process-wide settings that bodies are built
 * from, so tests switch devices by changing a user default and cleanup() undoes both.
 */
#include "FakeService.h"
#include "FutureWait.h"
#include "ServiceTestSetup.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QThread>
#include <atomic>
#include <memory>

// The relay mailbox calls against the fake service on loopback: the posted
// bodies, every reading of the relay's replies, the blob exchanges with
// their own 401 rules, envelope ids that must stay one path segment, and a
// round trip between two devices of one account through the relay.
namespace {

using Signature = FakeService::Signature;
using Pairs = QList<std::pair<QString, QString>>;

const QString kEnvelopes = QStringLiteral("/api/mailbox/envelopes/");
const QString kBulk = QStringLiteral("/api/mailbox/envelopes/bulk/");
const QString kPending = QStringLiteral("/api/mailbox/pending/");
const QString kCursor = QStringLiteral("/api/mailbox/cursor/");
const QString kRefresh = QStringLiteral("/api/auth/refresh/");
// Used by the tests that script or count blob calls; the id "e1" is part of the path, so those
// tests have to use that very id.
const QString kBlobE1 = QStringLiteral("/api/mailbox/envelopes/e1/blob/");

// The default recipient "*" addresses the other devices of the account; a device id addresses that
// one alone. Kind and channel are fixed because the tests here do not depend on them.
MailboxEnvelope envelope(const QString& id, const QString& recipient = QStringLiteral("*"),
                         const QJsonObject& payload = {{"n", 1}})
{
    return {id, QStringLiteral("event_upsert"), QStringLiteral("clipboard"), payload, recipient};
}

QList<MailboxEnvelope> threeEnvelopes()
{
    return {envelope("a"), envelope("b"), envelope("c")};
}

// A body that is not a JSON object comes back as an empty object, so a malformed post shows up as
// a failed comparison and not as a crash.
QJsonObject bodyOf(const FakeService::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// A set, because which envelopes were taken matters and their order does not.
QSet<QString> ids(const QStringList& list)
{
    return {list.begin(), list.end()};
}

// The envelopes of a pending answer, read one at a time.
QList<QJsonObject> recordsOf(const APIClient::MailboxPendingResult& pending)
{
    QList<QJsonObject> records;
    // next() hands out the following record on each call and an empty optional at the end, so the
    // loop needs no count and the tests can check count separately.
    while (const std::optional<MailboxPendingRecord> record = pending.next())
        records << record->envelope;
    return records;
}

} // namespace

// The client and AuthManager are singletons that live on between tests, while the service is
// replaced for each of them. init() and cleanup() therefore have to put the shared settings back
// in order around every row.
class TestMailboxEndpoints : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    APIClient& client = APIClient::shared();
    // The clock's "now" in milliseconds; any thread may read it.
    std::atomic<qint64> m_nowMs{QDateTime(QDate(2026, 3, 1), QTime(9, 30, 0, 750), Qt::UTC).toMSecsSinceEpoch()};
    // The next reads of the clock move on by a second each.
    std::atomic<bool> m_clockTicks{false};

    static void serveFrom(const QString& url) { ServiceTestSetup::serveFrom(url); }
    // The sender is read from this default when a body is built, so changing it lets one process
    // play several devices of the account in turn.
    void beDevice(const QString& deviceID) { UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), deviceID); }

    // Signed in as user 7 with the service's current pair, or a stale access token.
    void signIn(bool staleAccess = false)
    {
        // Tokens are issued just once per service. A later signIn(true) thus keeps the current
        // pair and swaps in an old access token alone, leaving a refresh token that still works.
        if (m_service->accessToken().isEmpty())
            m_service->issueTokens(7);
        AuthManager::shared().setTokens(staleAccess ? FakeService::makeJWT(7, 1) : m_service->accessToken(),
                                        m_service->refreshTokenValue());
    }

    template <typename T>
    T resultOf(const QFuture<T>& future)
    {
        // The failure has to be read first, because result() on a failed QFuture throws the stored
        // exception into the test.
        const QString failure = failureOf(future);
        if (!failure.isEmpty()) {
            // QVERIFY cannot be used here: it expands to a return without a value. qFail marks the
            // test as failed but does not leave it, so the caller goes on with a default value.
            QTest::qFail(qPrintable(QStringLiteral("the call failed: ") + failure), __FILE__, __LINE__);
            return T{};
        }
        return future.result();
    }

    // A failing check returns from this helper and not from the calling test; the test is marked
    // as failed but its next lines still run.
    void succeeds(const QFuture<void>& future)
    {
        QVERIFY(finish(future));
        QCOMPARE(failureOf(future), QString());
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        // The new service comes first, since the sign-in of a test takes its tokens from it. It
        // starts without recorded requests, so request number 0 is the test's own first call.
        m_service = ServiceTestSetup::startService();
        beDevice(QStringLiteral("mac-A"));
        // Only the ticking is switched off here; m_nowMs keeps whatever an earlier test added.
        // Exact times are therefore expected just in envelopeBodyKeys(), which runs first, and the
        // other tests compare times with each other.
        m_clockTicks = false;
        Clock::setNowProvider([this] {
            // fetch_add returns the value before the addition, so the first read while ticking
            // still gives the current time and the next one a second more. One atomic step keeps
            // this right when several threads read the clock.
            return QDateTime::fromMSecsSinceEpoch(m_clockTicks ? m_nowMs.fetch_add(1000) : m_nowMs.load(), Qt::UTC);
        });
    }
    void cleanup()
    {
        ServiceTestSetup::stopService(m_service);
        // The clock's provider captures this object, so it must not stay installed once the tests
        // are over.
        Clock::reset();
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
    }

    // The body is built from the fields, key by key; the sender and the
    // time are read when it is built.
    void envelopeBodyKeys()
    {
        const MailboxEnvelope posted = envelope("e1", "mac-B", {{"text", "hi"}, {"blob_follows", true}});
        const QJsonObject body = APIClient::envelopeBody(posted);
        // The clock stands at 09:30:00.750 and the text says 09:30:00Z: the fraction is dropped.
        // Comparing the whole object also catches keys that should not be there.
        QCOMPARE(body, (QJsonObject{{"id", "e1"},
                                    {"kind", "event_upsert"},
                                    {"channel", "clipboard"},
                                    {"recipient_device_id", "mac-B"},
                                    {"sender_device_id", "mac-A"},
                                    {"client_created_at", "2026-03-01T09:30:00Z"},
                                    {"payload", QJsonObject{{"text", "hi"}, {"blob_follows", true}}}}));
        beDevice(QStringLiteral("mac-Z"));
        // 61 seconds after 09:30:00.750 is 09:31:01.750, which is written as 09:31:01Z.
        m_nowMs += 61'000;
        // The same envelope now gives another sender and another time, so an envelope that waits
        // before it is posted does not carry old values.
        const QJsonObject later = APIClient::envelopeBody(posted);
        QCOMPARE(later.value(u"sender_device_id").toString(), QStringLiteral("mac-Z"));
        QCOMPARE(later.value(u"client_created_at").toString(), QStringLiteral("2026-03-01T09:31:01Z"));
        // The bulk form takes its time from the caller and writes it as given, even a text that is
        // no date. This is how a bulk post can give all its bodies the same time.
        QCOMPARE(APIClient::bulkEnvelopeBody(posted, QStringLiteral("T")).value(u"client_created_at").toString(),
                 QStringLiteral("T"));
    }

    // One time for every body of a bulk post, even when the clock moves on
    // while the bodies are built; two single posts a second apart differ.
    void createdAtPerPost()
    {
        signIn();
        // Scripting the bulk reply keeps the three envelopes away from the fake relay's store,
        // which the count of stored envelopes further down depends on.
        m_service->setJSON(kBulk, R"({"queued":3})");
        // From here on each read of the clock gives a later second, so bodies that read the time
        // one by one would differ.
        m_clockTicks = true;
        resultOf(client.postEnvelopesBulk(threeEnvelopes()));
        const QJsonArray bodies = bodyOf(m_service->requests(kBulk).first()).value(u"envelopes").toArray();
        QCOMPARE(bodies.size(), 3);
        QStringList order;
        for (const QJsonValue& body : bodies) {
            order << body[u"id"].toString();
            QCOMPARE(body[u"client_created_at"], bodies[0][u"client_created_at"]);
        }
        // The bodies have to be sent in the order in which they were given.
        QCOMPARE(order, (QStringList{"a", "b", "c"}));

        m_clockTicks = false;
        succeeds(client.postEnvelope(envelope("s1")));
        // A full second, because the text has no fraction and a smaller step could leave it
        // unchanged.
        m_nowMs += 1000;
        succeeds(client.postEnvelope(envelope("s2")));
        const QList<FakeService::MailboxEnvelopeRecord> stored = m_service->mailboxEnvelopes();
        // Just s1 and s2: the bulk envelopes went to a scripted reply and were not stored.
        QCOMPARE(stored.size(), 2);
        QVERIFY(stored[0].body.value(u"client_created_at") != stored[1].body.value(u"client_created_at"));
    }

    void bulkReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("queued");
        QTest::addColumn<bool>("hasAccepted");
        QTest::addColumn<QStringList>("accepted");
        QTest::addColumn<Pairs>("rejected");
        QTest::addColumn<QStringList>("taken"); // acceptedEnvelopeIDs of a, b, c

        // The post holds three envelopes. Without a usable "accepted" list, all of them count as
        // taken when queued is at least 3 and none when it is less; a usable list decides alone.
        const QStringList all{"a", "b", "c"};
        QTest::newRow("queued all, no accepted: all taken") << QByteArray(R"({"queued":3})") << qint64(3) << false
                                                            << QStringList() << Pairs() << all;
        // Two of three were queued, but nothing says which two, so none may be treated as
        // delivered.
        QTest::newRow("queued fewer, no accepted: none taken") << QByteArray(R"({"queued":2})") << qint64(2) << false
                                                               << QStringList() << Pairs() << QStringList();
        QTest::newRow("queued more: all taken") << QByteArray(R"({"queued":4})") << qint64(4) << false << QStringList()
                                                << Pairs() << all;
        // An empty list is still a list: it says that nothing was accepted, whatever queued
        // claims. This is why accepted is an optional and not just a set.
        QTest::newRow("empty accepted wins over queued") << QByteArray(R"({"queued":3,"accepted":[]})") << qint64(3)
                                                         << true << QStringList() << Pairs() << QStringList();
        QTest::newRow("accepted names them") << QByteArray(R"({"queued":1,"accepted":["a","c"]})") << qint64(1) << true
                                             << QStringList{"a", "c"} << Pairs() << QStringList{"a", "c"};
        // One entry that is not a text makes the whole list unusable, not just that entry. The
        // decision goes back to queued, and 3 of 3 means that a, b and c are all taken.
        QTest::newRow("accepted not all texts: none") << QByteArray(R"({"queued":3,"accepted":["a",1]})") << qint64(3)
                                                      << false << QStringList() << Pairs() << all;
        QTest::newRow("accepted not a list: none") << QByteArray(R"({"queued":3,"accepted":"a"})") << qint64(3) << false
                                                   << QStringList() << Pairs() << all;
        // A missing, mistyped or fractional queued reads as 0. That is less than 3, so with no
        // accepted list nothing counts as taken.
        QTest::newRow("no queued: 0") << QByteArray(R"({"rejected":[]})") << qint64(0) << false << QStringList()
                                      << Pairs() << QStringList();
        QTest::newRow("queued as text: 0") << QByteArray(R"({"queued":"3"})") << qint64(0) << false << QStringList()
                                           << Pairs() << QStringList();
        // Not cut to 2: a number that is not whole is treated like a missing one.
        QTest::newRow("queued not whole: 0") << QByteArray(R"({"queued":2.5})") << qint64(0) << false << QStringList()
                                             << Pairs() << QStringList();
        // An empty body is still a result with the default values, not a failure of the call.
        QTest::newRow("empty body") << QByteArray() << qint64(0) << false << QStringList() << Pairs() << QStringList();
        // The errors of b are kept as compact JSON, c has none and gets "?", and the entry without
        // an id is left out because it cannot be matched to an envelope.
        QTest::newRow("rejected with errors, without errors, without id")
            << QByteArray(R"({"queued":1,"accepted":["a"],"rejected":[)"
                          R"({"id":"b","errors":{"kind":["bad"]}},{"id":"c"},{"errors":{"id":["missing"]}}]})")
            << qint64(1) << true << QStringList{"a"} << Pairs{{"b", R"({"kind":["bad"]})"}, {"c", "?"}}
            << QStringList{"a"};
        // Errors that are not an object give "?" as well, and an entry whose id is the number 2 is
        // left out. Only b remains.
        QTest::newRow("errors not an object, id not a text")
            << QByteArray(R"({"queued":1,"rejected":[{"id":"b","errors":["bad"]},{"id":2,"errors":{}}]})") << qint64(1)
            << false << QStringList() << Pairs{{"b", "?"}} << QStringList();
        // One wrong entry empties the whole rejected list, b included. Rejections have no say in
        // what counts as taken, so queued 3 still gives all three.
        QTest::newRow("rejected not all objects: empty")
            << QByteArray(R"({"queued":3,"rejected":[{"id":"b"},"c"]})") << qint64(3) << false << QStringList()
            << Pairs() << all;
    }
    // A bulk post of a, b and c: what is read from the relay's reply, and
    // which envelopes count as taken; every reply is a result.
    void bulkReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, queued);
        QFETCH(bool, hasAccepted);
        QFETCH(QStringList, accepted);
        QFETCH(Pairs, rejected);
        QFETCH(QStringList, taken);
        signIn();
        m_service->setJSON(kBulk, reply);
        const QList<MailboxEnvelope> posted = threeEnvelopes();
        const APIClient::MailboxBulkResult result = resultOf(client.postEnvelopesBulk(posted));
        QCOMPARE(result.queued, queued);
        QCOMPARE(result.accepted.has_value(), hasAccepted);
        // Compared as sets; the optional is opened only if the row expects a list, since there is
        // nothing to open otherwise.
        if (hasAccepted)
            QCOMPARE(*result.accepted, ids(accepted));
        QCOMPARE(result.rejected, rejected);
        // Feeds the values just read into the rule that decides which envelopes the caller may
        // regard as delivered, so reading and deciding are tested together.
        QCOMPARE(APIClient::acceptedEnvelopeIDs(posted, result.queued, result.accepted), ids(taken));

        const FakeService::Request request = m_service->requests(kBulk).first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // signIn() calls the service object directly and sends no request, so index 0 is the bulk
        // post.
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
    }

    void singlePost_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("failure");
        // A success needs both a 2xx status and the exact text "queued"; an empty failure text in
        // this column stands for success.
        QTest::newRow("queued") << 201 << QByteArray(R"({"status":"queued"})") << QString();
        // The service answered 200, so the 422 comes from the client itself. The comparison is
        // case-sensitive, hence "Queued" is refused.
        QTest::newRow("other status text") << 200 << QByteArray(R"({"status":"Queued"})")
                                           << R"(Server error 422: Failed to queue envelope: {"status":"Queued"})";
        QTest::newRow("status not a text") << 200 << QByteArray(R"({"status":1})")
                                           << R"(Server error 422: Failed to queue envelope: {"status":1})";
        QTest::newRow("no status") << 200 << QByteArray(R"({"queued":1})")
                                   << R"(Server error 422: Failed to queue envelope: {"queued":1})";
        // A body that is no JSON object, here an empty one and in the next row an array, is shown
        // as {} in the message.
        QTest::newRow("empty 2xx body") << 204 << QByteArray() << "Server error 422: Failed to queue envelope: {}";
        QTest::newRow("array") << 200 << QByteArray(R"(["queued"])") << "Server error 422: Failed to queue envelope: {}";
        // Outside 2xx the service's own status and body are passed on, without the client's
        // "Failed to queue envelope".
        QTest::newRow("refused") << 400 << QByteArray(R"({"id":["taken"]})") << R"(Server error 400: {"id":["taken"]})";
    }
    void singlePost()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, failure);
        signIn();
        m_service->setJSON(kEnvelopes, reply, status);
        QFuture<void> posted = client.postEnvelope(envelope("e1", "mac-B"));
        QVERIFY(finish(posted));
        QCOMPARE(failureOf(posted), failure);
        const FakeService::Request request = m_service->requests(kEnvelopes).first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // Can be compared as a whole because the clock stands still, so the body built now has the
        // same time as the one that was sent.
        QCOMPARE(bodyOf(request), APIClient::envelopeBody(envelope("e1", "mac-B")));
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
    }

    void pendingReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("results");
        QTest::addColumn<qint64>("nextAfter");
        QTest::addColumn<bool>("stale");
        QTest::newRow("full") << QByteArray(R"({"results":[{"id":"x"},{"id":"y"}],"next_after":57,"cursor_stale":true})")
                              << 2 << qint64(57) << true;
        // The fetch asks for what comes after 41. Without a next_after in the reply the cursor
        // stays at that 41, so acknowledging it later does not skip anything.
        QTest::newRow("empty object: the defaults") << QByteArray("{}") << 0 << qint64(41) << false;
        QTest::newRow("empty body: the defaults") << QByteArray() << 0 << qint64(41) << false;
        // Each of the three fields falls back by itself: no records, the requested cursor, not
        // stale. The text "57" is not turned into a number and "true" not into a boolean.
        QTest::newRow("wrong types") << QByteArray(R"({"results":{"id":"x"},"next_after":"57","cursor_stale":"true"})")
                                     << 0 << qint64(41) << false;
        // One entry that is not an object empties the whole list, while next_after is read on its
        // own and still gives 60.
        QTest::newRow("results not all objects") << QByteArray(R"({"results":[{"id":"x"},3],"next_after":60})") << 0
                                                 << qint64(60) << false;
        // 57.5 is neither rounded nor cut; it counts as missing, and the cursor stays at 41.
        QTest::newRow("next_after not whole") << QByteArray(R"({"next_after":57.5,"cursor_stale":false})") << 0
                                              << qint64(41) << false;
        // 8589934592 is 2 to the power of 33. Kept in a 32-bit integer it would turn into 0 and
        // the device would start over from the beginning.
        QTest::newRow("cursor beyond 32 bits") << QByteArray(R"({"next_after":8589934592})") << 0 << qint64(8589934592)
                                               << false;
    }
    void pendingReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, results);
        QFETCH(qint64, nextAfter);
        QFETCH(bool, stale);
        signIn();
        m_service->setJSON(kPending, reply);
        const APIClient::MailboxPendingResult pending =
            resultOf(client.fetchPendingEnvelopes(QStringLiteral("mac-A"), 41));
        // The count is known before the records are read, so it has to agree with the number that
        // next() then hands out.
        QCOMPARE(pending.count, results);
        QCOMPARE(recordsOf(pending).size(), results);
        QCOMPARE(pending.nextAfter, nextAfter);
        QCOMPARE(pending.cursorStale, stale);
        const FakeService::Request request = m_service->requests(kPending).first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.query.queryItemValue("device_id"), QStringLiteral("mac-A"));
        QCOMPARE(request.query.queryItemValue("after"), QStringLiteral("41"));
        QVERIFY(!request.query.hasQueryItem("limit"));
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
    }

    void ackCursorBody()
    {
        signIn();
        succeeds(client.ackMailboxCursor(QStringLiteral("mac-A"), 8589934592));
        const FakeService::Request request = m_service->requests(kCursor).first();
        // Compared as raw bytes, which also shows that a cursor above 32 bits is written out in
        // full digits and not with an exponent.
        QCOMPARE(request.body, QByteArray(R"({"device_id":"mac-A","seq":8589934592})"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // No reply is scripted here, so the fake relay handled the request and stored the cursor
        // itself.
        QCOMPARE(m_service->mailboxCursor(QStringLiteral("mac-A")), std::optional<qint64>(8589934592));
    }

    // The blob download is sent once and never refreshes: every refusal,
    // a 401 included, is "blob download failed" with the status.
    void blobDownloadRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("401") << 401;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        // Not an error status as such, but it brings no blob, so anything outside 2xx must be
        // treated as a failed download.
        QTest::newRow("304") << 304;
    }
    void blobDownloadRefusals()
    {
        QFETCH(int, status);
        signIn();
        // The body "no" must not appear in the failure text, which names just the status.
        m_service->setResponse(kBlobE1, {.status = status, .contentType = "text/plain", .body = "no"});
        QFuture<QByteArray> download = client.downloadEnvelopeBlob(QStringLiteral("e1"), QStringLiteral("mac-A"));
        QVERIFY(finish(download));
        QCOMPARE(failureOf(download), QStringLiteral("Server error %1: blob download failed").arg(status));
        // The sign-in holds a working refresh token, so nothing but the client's own rule keeps a
        // 401 from starting a refresh here.
        QCOMPARE(m_service->requests(kRefresh).size(), 0);
        QCOMPARE(m_service->requests(kBlobE1).size(), 1);
        QCOMPARE(m_service->requests(kBlobE1).first().query.queryItemValue("device_id"), QStringLiteral("mac-A"));
        QCOMPARE(m_service->signatureOf(0), Signature::valid);
    }

    // The upload goes through the shared road: a stale token is refreshed
    // once and the bytes go out again, unchanged and signed afresh.
    void blobUploadRefreshesOnceAndKeepsBytes()
    {
        signIn();
        // Posted while the token is still good, because the relay needs the envelope before it can
        // take its blob.
        succeeds(client.postEnvelope(envelope("e1", "mac-B")));
        signIn(true);
        // The length is given because the first byte is zero, where a plain C string would end.
        // The 19 bytes are the 18 written ones and the literal's closing zero; they include a byte
        // that is not valid UTF-8, JSON signs and a line break, which any treatment as text would
        // damage.
        QByteArray bytes("\x00\xff{\"not\":\"json\"}\r\n", 19);
        // Brings the body to 70,019 bytes, more than 64 KiB.
        bytes += QByteArray(70'000, '\x5a');
        succeeds(client.uploadEnvelopeBlob(bytes, QStringLiteral("e1")));

        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        const QList<FakeService::Request> tries = m_service->requests(kBlobE1);
        // The first try got the 401 for the stale token, the second went out after the refresh.
        QCOMPARE(tries.size(), 2);
        for (const FakeService::Request& sent : tries) {
            QCOMPARE(sent.method, QByteArray("POST"));
            QCOMPARE(sent.header("Content-Type"), QByteArray("application/octet-stream"));
            QCOMPARE(sent.body, bytes);
        }
        // The service's access token is read only now, after the refresh, so this checks that the
        // second try carries the new token and not the stale one.
        QCOMPARE(tries[1].header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        // The nonce is part of what each signed request carries. Sending the first headers again
        // would repeat it, so the second try needs a signature of its own.
        QVERIFY(tries[0].header("X-Device-Nonce") != tries[1].header("X-Device-Nonce"));
        QCOMPARE(m_service->mailboxBlob(QStringLiteral("e1")), std::optional<QByteArray>(bytes));
        QCOMPARE(m_service->signatures().count(Signature::invalid), 0);
    }

    // A second 401 after the refresh ends the upload with that 401.
    void blobUploadUnauthorizedTwice()
    {
        signIn();
        const FakeService::Response refused{.status = 401, .body = R"({"detail":"again"})"};
        // Two queued replies answer the first try and the one after the refresh. The refresh path
        // itself is not scripted and succeeds.
        m_service->queueResponse(kBlobE1, refused);
        m_service->queueResponse(kBlobE1, refused);
        QFuture<void> upload = client.uploadEnvelopeBlob("bytes", QStringLiteral("e1"));
        QVERIFY(finish(upload));
        QCOMPARE(failureOf(upload), QStringLiteral(R"(Server error 401: {"detail":"again"})"));
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        // Two uploads and a single refresh: the second 401 does not start another round, which
        // could otherwise go on without end.
        QCOMPARE(m_service->requests(kBlobE1).size(), 2);
    }

    void blobUploadOverStorageLimit()
    {
        signIn();
        succeeds(client.postEnvelope(envelope("e1")));
        succeeds(client.postEnvelope(envelope("e2")));
        // With 10 bytes allowed, the 6 of e1 fit, but 5 more for e2 would make 11 and are refused.
        // The last upload replaces the 6 bytes of e1 by 10, which reaches the limit exactly and is
        // accepted; adding them up to 16 would refuse it.
        m_service->setMailboxStorageLimit(10);
        succeeds(client.uploadEnvelopeBlob("123456", QStringLiteral("e1")));
        QFuture<void> full = client.uploadEnvelopeBlob("12345", QStringLiteral("e2"));
        QVERIFY(finish(full));
        QCOMPARE(failureOf(full), QStringLiteral(R"(Server error 413: {"detail":"Storage quota exceeded."})"));
        // The refused upload must leave nothing behind, not even a part.
        QCOMPARE(m_service->mailboxBlob(QStringLiteral("e2")), std::nullopt);
        // Replacing a blob counts only the new bytes.
        succeeds(client.uploadEnvelopeBlob("1234567890", QStringLiteral("e1")));
    }

    void envelopeIDsStayOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << "a/b";
        QTest::newRow("question mark") << "a?device_id=x";
        // Taken as a path, /api/mailbox/envelopes/../../auth/refresh leads to /api/auth/refresh,
        // so an unescaped id would send the blob to another endpoint.
        QTest::newRow("climbing out") << "../../auth/refresh";
        QTest::newRow("dots inside") << "a..b";
        // The percent sign has to be escaped as well. Left alone, %2F would be read as a slash and
        // the id would become a/b, which is the first row.
        QTest::newRow("percent text") << "a%2Fb";
        QTest::newRow("hash, space and accent") << "#1 é";
    }
    // An id with "/", "?", ".." or "%" is one segment of its own blob path:
    // the relay stores and hands out the blob under exactly that id, and no
    // other endpoint is reached.
    void envelopeIDsStayOneSegment()
    {
        QFETCH(QString, id);
        signIn();
        succeeds(client.postEnvelope(envelope(id, "mac-B")));
        succeeds(client.uploadEnvelopeBlob("blob of " + id.toUtf8(), id));
        // The envelope was posted as mac-A for mac-B, so the download has to come from the
        // recipient.
        beDevice(QStringLiteral("mac-B"));
        QFuture<QByteArray> download = client.downloadEnvelopeBlob(id, QStringLiteral("mac-B"));
        QVERIFY(finish(download));
        QCOMPARE(failureOf(download), QString());
        QCOMPARE(download.result(), "blob of " + id.toUtf8());
        QCOMPARE(m_service->mailboxBlob(id), std::optional<QByteArray>("blob of " + id.toUtf8()));

        const QUrl url = APIClient::makeURL(QStringLiteral("/mailbox/envelopes/"));
        QCOMPARE(url.path(QUrl::FullyEncoded), QStringLiteral("/api/mailbox/envelopes/"));
        // Post, upload and download, in this order; the indexes below rely on it.
        QCOMPARE(m_service->requests().size(), 3);
        QCOMPARE(m_service->requests(kRefresh).size(), 0);
        QCOMPARE(m_service->signatures(), (QList<Signature>{Signature::valid, Signature::valid, Signature::valid}));
        // For the id "a?device_id=x" an unescaped question mark would turn the rest of the id into
        // a query of the upload.
        QCOMPARE(m_service->requests()[1].query.isEmpty(), true);
        // The device is the one item in the query, so no part of the id has slipped in beside it.
        QCOMPARE(m_service->requests()[2].query.toString(QUrl::FullyDecoded), QStringLiteral("device_id=mac-B"));
    }

    // Ids that cannot be one segment: nothing is sent.
    void unaddressableEnvelopeIDs_data()
    {
        QTest::addColumn<QString>("id");
        // Without an id the path would have an empty segment and would no longer name an envelope.
        QTest::newRow("empty") << QString();
        // Escaping cannot help with "." and "..": %2E means the same as a dot, and such segments
        // are removed when a URL is normalised.
        QTest::newRow("dot") << ".";
        QTest::newRow("two dots") << "..";
    }
    void unaddressableEnvelopeIDs()
    {
        QFETCH(QString, id);
        signIn();
        QFuture<void> upload = client.uploadEnvelopeBlob("x", id);
        QFuture<QByteArray> download = client.downloadEnvelopeBlob(id, QStringLiteral("mac-A"));
        // The message is the one for an unusable URL; the call fails while the URL is built,
        // before anything can be sent.
        QCOMPARE(failureOf(upload), QStringLiteral("Invalid server URL"));
        QCOMPARE(failureOf(download), QStringLiteral("Invalid server URL"));
        QCOMPARE(m_service->requests().size(), 0);
    }

    void callsRefusedOrFailing_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("failure");
        // The position in this list is the call number that the switch in callsRefusedOrFailing()
        // uses, so both have to be changed together.
        const char* names[] = {"post", "bulk", "upload", "download", "pending", "ack"};
        for (int call = 0; call < 6; ++call) {
            QTest::addRow("%s signed out", names[call]) << call << "signed out" << "Authentication required";
            QTest::addRow("%s not configured", names[call]) << call << "not configured" << "Sync not configured";
            // A refused connection: networkError, but the blob download
            // passes the transport error on as it is.
            QTest::addRow("%s refused", names[call])
                << call << "refused" << (call == 3 ? "NetworkError 1" : "Network error: Connection refused");
        }
    }
    void callsRefusedOrFailing()
    {
        QFETCH(int, call);
        QFETCH(QString, situation);
        QFETCH(QString, failure);
        // Signed out simply means leaving out the sign-in. The other two situations do sign in, so
        // that the address and not the missing token is what fails.
        if (situation != u"signed out")
            signIn();
        // The space in the host name makes the address invalid, which the client reports as not
        // configured.
        if (situation == u"not configured")
            serveFrom(QStringLiteral("http://exa mple.com"));
        if (situation == u"refused")
            serveFrom(FakeService::refusingURL().toString());
        QString text;
        switch (call) {
        case 0: text = failureOf(client.postEnvelope(envelope("e1"))); break;
        case 1: text = failureOf(client.postEnvelopesBulk(threeEnvelopes())); break;
        case 2: text = failureOf(client.uploadEnvelopeBlob("x", QStringLiteral("e1"))); break;
        case 3: text = failureOf(client.downloadEnvelopeBlob(QStringLiteral("e1"), QStringLiteral("mac-A"))); break;
        case 4: text = failureOf(client.fetchPendingEnvelopes(QStringLiteral("mac-A"), 0)); break;
        default: text = failureOf(client.ackMailboxCursor(QStringLiteral("mac-A"), 1)); break;
        }
        QCOMPARE(text, failure);
        // Holds for the refused connection too, since the client was pointed away from this
        // service.
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Two devices of one account through the relay: what mac-A posts to
    // "*" reaches mac-B but never comes back to mac-A; what is addressed to
    // another device stays away from both; the blob follows its envelope.
    void roundTripBetweenDevices()
    {
        signIn();
        // Covers the four kinds of recipient: everyone else, the device that will read, a third
        // device and the sender itself.
        const QList<MailboxEnvelope> posted{envelope("to-all", "*", {{"text", "hello"}}), envelope("to-b", "mac-B"),
                                            envelope("to-c", "mac-C"), envelope("to-a", "mac-A")};
        const APIClient::MailboxBulkResult bulk = resultOf(client.postEnvelopesBulk(posted));
        QCOMPARE(bulk.queued, qint64(4));
        QCOMPARE(APIClient::acceptedEnvelopeIDs(posted, bulk.queued, bulk.accepted),
                 ids({"to-all", "to-b", "to-c", "to-a"}));
        QVERIFY(bulk.rejected.isEmpty());
        succeeds(client.uploadEnvelopeBlob("image bytes", QStringLiteral("to-all")));

        // A second post of the same id is refused with the relay's reasons.
        const APIClient::MailboxBulkResult again = resultOf(client.postEnvelopesBulk({envelope("to-b", "mac-B")}));
        QCOMPARE(again.queued, qint64(0));
        // An envelope that was refused as a duplicate does not count as taken. The rule looks at
        // ids, so the recipient of the envelope passed in here plays no part.
        QCOMPARE(APIClient::acceptedEnvelopeIDs({envelope("to-b")}, again.queued, again.accepted), QSet<QString>());
        QCOMPARE(again.rejected.size(), 1);
        QCOMPARE(again.rejected.first().first, QStringLiteral("to-b"));
        QVERIFY(again.rejected.first().second.contains(u"already queued"));

        beDevice(QStringLiteral("mac-B"));
        const APIClient::MailboxPendingResult forB = resultOf(client.fetchPendingEnvelopes(QStringLiteral("mac-B"), 0));
        const QList<QJsonObject> resultsForB = recordsOf(forB);
        // From the four posted, mac-B sees to-all and to-b, in the order of posting; to-c and to-a
        // belong to other devices.
        QCOMPARE(resultsForB.size(), 2);
        QCOMPARE(resultsForB[0].value(u"id").toString(), QStringLiteral("to-all"));
        QCOMPARE(resultsForB[0].value(u"payload").toObject().value(u"text").toString(), QStringLiteral("hello"));
        QCOMPARE(resultsForB[0].value(u"sender_device_id").toString(), QStringLiteral("mac-A"));
        QCOMPARE(resultsForB[0].value(u"has_blob").toBool(), true);
        QCOMPARE(resultsForB[1].value(u"id").toString(), QStringLiteral("to-b"));
        // The next cursor is the seq of the last record handed out, so acknowledging it covers
        // exactly what was read.
        QCOMPARE(forB.nextAfter, resultsForB[1].value(u"seq").toInteger());
        QVERIFY(!forB.cursorStale);
        // The relay has no page size: the fetch names none.
        QCOMPARE(m_service->requests(kPending).constLast().query.queryItems().size(), 2);
        // mac-B may fetch this blob because "*" makes it a recipient of the envelope.
        QCOMPARE(resultOf(client.downloadEnvelopeBlob(QStringLiteral("to-all"), QStringLiteral("mac-B"))),
                 QByteArray("image bytes"));
        succeeds(client.ackMailboxCursor(QStringLiteral("mac-B"), forB.nextAfter));
        QCOMPARE(m_service->mailboxCursor(QStringLiteral("mac-B")), std::optional<qint64>(forB.nextAfter));

        // Nothing new after the cursor; a cursor the relay never gave is stale.
        const APIClient::MailboxPendingResult nothing =
            resultOf(client.fetchPendingEnvelopes(QStringLiteral("mac-B"), forB.nextAfter));
        QCOMPARE(nothing.count, 0);
        // With nothing new the cursor stays where it was and does not fall back to 0.
        QCOMPARE(nothing.nextAfter, forB.nextAfter);
        QVERIFY(resultOf(client.fetchPendingEnvelopes(QStringLiteral("mac-B"), 999)).cursorStale);

        // mac-B answers mac-A directly.
        succeeds(client.postEnvelope(envelope("reply", "mac-A")));

        // Becomes the first device again; its own cursor was never acknowledged, so reading from 0
        // gives all that is addressed to it.
        beDevice(QStringLiteral("mac-A"));
        const APIClient::MailboxPendingResult forA = resultOf(client.fetchPendingEnvelopes(QStringLiteral("mac-A"), 0));
        QStringList idsForA;
        for (const QJsonObject& record : recordsOf(forA))
            idsForA << record.value(u"id").toString();
        // to-a names its sender explicitly and therefore does come back, while to-all, posted to
        // "*" by the same device, does not.
        QCOMPARE(idsForA, (QStringList{"to-a", "reply"}));
        QFuture<QByteArray> own = client.downloadEnvelopeBlob(QStringLiteral("to-all"), QStringLiteral("mac-A"));
        // The sender is no recipient of its own "*" envelope, so the relay does not give it the
        // blob either, and the answer is the same as for an unknown one.
        QCOMPARE(failureOf(own), QStringLiteral("Server error 404: blob download failed"));
        QCOMPARE(m_service->signatures().count(Signature::invalid), 0);
    }

    // The engine calls from its own threads: results and failures (the
    // void calls' included) arrive there through awaitResult.
    void callsFromAnotherThread()
    {
        signIn();
        m_service->setJSON(QStringLiteral("/api/mailbox/envelopes/refused/blob/"), R"({"detail":"full"})", 413);
        // Starts at -1, which no reply in this test gives, so a call that never finished would be
        // noticed.
        qint64 queued = -1;
        QByteArray downloaded;
        QString uploadFailure;
        QString downloadFailure;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // Addressed to mac-A itself, so that this same device may download the blob further
            // down.
            queued = APIClient::awaitResult(client.postEnvelopesBulk({envelope("e1", "mac-A")})).queued;
            APIClient::awaitResult(client.uploadEnvelopeBlob("bytes", QStringLiteral("e1")));
            downloaded = APIClient::awaitResult(client.downloadEnvelopeBlob(QStringLiteral("e1"), QStringLiteral("mac-A")));
            // awaitResult throws the call's failure on the thread that waits. It has to be caught
            // inside the thread function, since an exception leaving that function ends the
            // program.
            try {
                APIClient::awaitResult(client.uploadEnvelopeBlob("bytes", QStringLiteral("refused")));
            } catch (const APIError& error) {
                uploadFailure = error.errorDescription();
            }
            try {
                APIClient::awaitResult(client.downloadEnvelopeBlob(QStringLiteral("none"), QStringLiteral("mac-A")));
            } catch (const APIError& error) {
                downloadFailure = error.errorDescription();
            }
        }));
        thread->start();
        // qWaitFor keeps handling events on this thread while the worker is blocked in
        // awaitResult. Waiting with thread->wait() would stop them, and objects that live on this
        // thread could no longer answer.
        QVERIFY(QTest::qWaitFor([&] { return thread->isFinished(); }, ZX_TRY_TIMEOUT_MS));
        // The locals are shared with the worker by reference and without a lock, so they may be
        // read only after the thread has finished.
        QCOMPARE(queued, qint64(1));
        QCOMPARE(downloaded, QByteArray("bytes"));
        QCOMPARE(uploadFailure, QStringLiteral(R"(Server error 413: {"detail":"full"})"));
        QCOMPARE(downloadFailure, QStringLiteral("Server error 404: blob download failed"));
    }

    // Scripts still come first on a relay path, and the relay lets in only
    // the current access token.
    void relayKeepsScriptsAndChecksTheToken()
    {
        signIn();
        // The extra key does not matter to the client; the empty store checked below shows that
        // the script answered and the relay never saw the post.
        m_service->setJSON(kEnvelopes, R"({"status":"queued","scripted":true})");
        succeeds(client.postEnvelope(envelope("e1")));
        QVERIFY(m_service->mailboxEnvelopes().isEmpty());

        m_service->clearResponses();
        // Both tokens are useless: the relay turns down the old access token and the refresh
        // cannot replace it, so the caller gets the relay's first 401 with its own text.
        AuthManager::shared().setTokens(FakeService::makeJWT(7, 1), QStringLiteral("not the refresh token"));
        QFuture<void> refused = client.postEnvelope(envelope("e1"));
        QVERIFY(finish(refused));
        QCOMPARE(failureOf(refused), QStringLiteral(R"(Server error 401: {"detail":"Given token not valid for any token type"})"));
        // A request with an invalid token must not leave an envelope behind.
        QVERIFY(m_service->mailboxEnvelopes().isEmpty());
    }
};

ZX_TEST_MAIN(TestMailboxEndpoints)
#include "TestMailboxEndpoints.moc"
