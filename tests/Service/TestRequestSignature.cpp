/*
 * Tests RequestSigner in two steps: first the raw bytes that message() builds, then the headers
 * that sign() puts on a request, checked by rebuilding the message from them. The signer takes its
 * inputs from process-wide state: the tokens in AuthManager, the key provider, the random source
 * and the clock. init() therefore sets all four before each test row and cleanup() takes them down
 * again. The last two tests send real calls through APIClient to a FakeService, which judges the
 * signature on its own side.
 */
#include "FakeService.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"
#include "Service/SyncConfiguration.h"
#include "TestMain.h"

#include <QTimeZone>

// The device signature on requests made as the signed-in user: the exact
// bytes signed, the five headers, and that a request that cannot be signed
// still goes out.
namespace {

// 32 bytes is the length of an Ed25519 private seed, which is what lets testKey() dereference the
// result of fromRaw() without a check.
const QByteArray kSeed(32, '\x07');
// A fixed second, so the timestamp header and the signed text can be compared with the literal
// 1700000000.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());

// Builds the key anew on each call. The seed is constant, so the key handed to the signer and the
// one used for verifying are the same pair.
Crypto::Ed25519Key testKey()
{
    return *Crypto::Ed25519Key::fromRaw(kSeed);
}

} // namespace

class TestRequestSignature : public QObject {
    Q_OBJECT

    QString m_deviceID;

private slots:
    void initTestCase() { m_deviceID = SyncConfiguration::deviceID(); }

    // Runs before each data row, after the _data function, so a test that needs a broken
    // precondition has to create it in its own body. The token names user 42, the id that the
    // signed message must then contain.
    void init()
    {
        AuthManager::shared().setTokens(FakeService::makeJWT(42, 4'000'000'000), QStringLiteral("refresh"));
        RequestSigner::setSigningKeyProvider([] { return std::optional(testKey()); });
        RequestSigner::setRandomSource({});
        Clock::setNowProvider([] { return kNow; });
    }
    // The test server address is removed here as well, since it lives in UserDefaults and would
    // otherwise outlast the test that set it.
    void cleanup()
    {
        AuthManager::shared().clearTokens();
        RequestSigner::setSigningKeyProvider({});
        RequestSigner::setRandomSource({});
        Clock::reset();
        UserDefaults::shared().remove(QStringLiteral("SyncServerURL"));
    }

    // Every byte spelled out: a verifier elsewhere rebuilds exactly these.
    void messageBytes_data()
    {
        // The layout is the prefix, one byte 0x02, then three fields, each preceded by its length
        // as four big-endian bytes: user id in decimal, device id, and the request text. That text
        // is method, path, timestamp and nonce joined by line feeds.
        QTest::addColumn<qint64>("userID");
        QTest::addColumn<QString>("deviceID");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray head = QByteArrayLiteral("zephraxis-sig-v1") + '\x02';
        // The last length is 0x3d = 61: "GET" and its line feed are 4 bytes, the path and its line
        // feed 22, the timestamp and its line feed 11, and the nonce 24.
        QTest::newRow("user 42, pending fetch")
            << qint64(42) << QStringLiteral("mac-1A2B3C4D") << QByteArray("GET") << QByteArray("/api/mailbox/pending/")
            << head + QByteArray::fromHex("00000002") + "42" + QByteArray::fromHex("0000000c") + "mac-1A2B3C4D"
                   + QByteArray::fromHex("0000003d") + "GET\n/api/mailbox/pending/\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA==";
        // %2F must not be decoded to a slash, or two different paths would sign alike. The text is
        // 7 + 12 + 11 + 24 = 54 bytes, 0x36.
        QTest::newRow("encoded path kept encoded")
            << qint64(7) << QStringLiteral("d") << QByteArray("DELETE") << QByteArray("/api/a%2Fb/")
            << head + QByteArray::fromHex("00000001") + "7" + QByteArray::fromHex("00000001") + "d"
                   + QByteArray::fromHex("00000036") + "DELETE\n/api/a%2Fb/\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA==";
        // Lengths count bytes, not characters: "mé" has two characters but three UTF-8 bytes, so
        // its length field is 3.
        QTest::newRow("device id in UTF-8")
            << qint64(1000000) << QStringLiteral("mé") << QByteArray("POST") << QByteArray("/")
            << head + QByteArray::fromHex("00000007") + "1000000" + QByteArray::fromHex("00000003") + "m\xc3\xa9"
                   + QByteArray::fromHex("0000002a") + "POST\n/\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA==";
    }
    void messageBytes()
    {
        QFETCH(qint64, userID);
        QFETCH(QString, deviceID);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, expected);
        const QByteArray message =
            RequestSigner::message(userID, deviceID, method, path, "1700000000", "AAAAAAAAAAAAAAAAAAAAAA==");
        // Compared as spaced hex because the message holds zero bytes and control characters,
        // which would make a failure hard to read.
        QCOMPARE(message.toHex(' '), expected.toHex(' '));
    }

    // Each row pairs what the caller passes with what must end up in the signed text, so the two
    // differ wherever the signer normalises something.
    void headersCarryAVerifiableSignature_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("signedMethod");
        QTest::addColumn<QByteArray>("signedPath");
        QTest::newRow("query not signed") << QUrl("https://h.example/api/mailbox/pending/?device_id=x&after=3")
                                          << QByteArray("GET") << QByteArray("GET") << QByteArray("/api/mailbox/pending/");
        QTest::newRow("no method is GET") << QUrl("https://h.example/api/x/") << QByteArray() << QByteArray("GET")
                                          << QByteArray("/api/x/");
        QTest::newRow("method upper-cased") << QUrl("https://h.example/api/x/") << QByteArray("post")
                                            << QByteArray("POST") << QByteArray("/api/x/");
        QTest::newRow("path as sent, encoded") << QUrl("https://h.example/api/e/a%3Fb/blob/") << QByteArray("GET")
                                               << QByteArray("GET") << QByteArray("/api/e/a%3Fb/blob/");
    }
    void headersCarryAVerifiableSignature()
    {
        QFETCH(QUrl, url);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, signedMethod);
        QFETCH(QByteArray, signedPath);
        QNetworkRequest request(url);
        QVERIFY(RequestSigner::sign(request, method));

        QCOMPARE(request.rawHeader("X-Device-Id"), m_deviceID.toUtf8());
        QCOMPARE(request.rawHeader("X-Device-Ts"), QByteArray("1700000000"));
        const QByteArray nonce = request.rawHeader("X-Device-Nonce");
        // 16 random bytes give 24 Base64 characters with padding; likewise the 64-byte signature
        // gives 88 and the 32-byte public key 44.
        QCOMPARE(nonce.size(), 24);
        QCOMPARE(Base64::decode(QByteArrayView(nonce))->size(), 16);
        const QByteArray signature = request.rawHeader("X-Device-Sig");
        QCOMPARE(signature.size(), 88);
        QCOMPARE(request.rawHeader("X-Device-Pk"), Base64::encode(testKey().publicKey()).toLatin1());
        QCOMPARE(request.rawHeader("X-Device-Pk").size(), 44);

        // The nonce is random, so no fixed signature can be expected. The message is rebuilt with
        // the nonce read from the header and the signature is checked against that.
        const QByteArray message = RequestSigner::message(42, m_deviceID, signedMethod, signedPath, "1700000000", nonce);
        QVERIFY(Crypto::ed25519Verify(testKey().publicKey(), message, *Base64::decode(QByteArrayView(signature))));
    }

    // The clock stands still, so the timestamps are equal. Ed25519 is deterministic: for the same
    // key and message it gives the same signature, so only the nonce can make the two signatures
    // differ.
    void sameSecondDiffersInNonceAndSignature()
    {
        QNetworkRequest first(QUrl("https://h.example/api/x/"));
        QNetworkRequest second = first;
        QVERIFY(RequestSigner::sign(first, "GET"));
        QVERIFY(RequestSigner::sign(second, "GET"));
        QCOMPARE(first.rawHeader("X-Device-Ts"), second.rawHeader("X-Device-Ts"));
        QVERIFY(first.rawHeader("X-Device-Nonce") != second.rawHeader("X-Device-Nonce"));
        QVERIFY(first.rawHeader("X-Device-Sig") != second.rawHeader("X-Device-Sig"));
    }

    // A retried request is signed a second time. The new values must take the place of the old
    // ones, as a second X-Device-Sig would leave two signatures on one request.
    void resigningReplacesEarlierHeaders()
    {
        QNetworkRequest request(QUrl("https://h.example/api/x/"));
        QVERIFY(RequestSigner::sign(request, "GET"));
        const QByteArray nonce = request.rawHeader("X-Device-Nonce");
        Clock::setNowProvider([] { return kNow.addSecs(5); });
        QVERIFY(RequestSigner::sign(request, "GET"));
        QCOMPARE(request.rawHeader("X-Device-Ts"), QByteArray("1700000005"));
        QVERIFY(request.rawHeader("X-Device-Nonce") != nonce);
        QCOMPARE(request.rawHeaderList().count("X-Device-Sig"), 1);
    }

    void unsignable_data()
    {
        // The row carries only a number. The matching state is set in the test body, because
        // init() runs after this function and would overwrite it.
        QTest::addColumn<int>("road");
        QTest::newRow("signed out") << 0;
        QTest::newRow("token without user_id") << 1;
        QTest::newRow("no key provider") << 2;
        QTest::newRow("key unavailable") << 3;
        QTest::newRow("key holder throws") << 4;
        QTest::newRow("no random bytes") << 5;
    }
    // The request stays exactly as it was: no partial set of headers.
    void unsignable()
    {
        QFETCH(int, road);
        switch (road) {
        case 0: AuthManager::shared().clearTokens(); break;
        case 1:
            // A token of three dot-separated parts whose payload can be read but holds only an
            // expiry, so there is no user id to sign for.
            AuthManager::shared().setTokens(
                QStringLiteral("h.") + Base64::encode(QByteArray(R"({"exp":4000000000})"), Base64::Encoding::urlUnpadded)
                    + QStringLiteral(".s"),
                std::nullopt);
            break;
        case 2: RequestSigner::setSigningKeyProvider({}); break;
        case 3: RequestSigner::setSigningKeyProvider([] { return std::optional<Crypto::Ed25519Key>(); }); break;
        case 4:
            // The exception must end inside sign() and come back as false; one that escaped would
            // fail the test.
            RequestSigner::setSigningKeyProvider([]() -> std::optional<Crypto::Ed25519Key> {
                throw std::runtime_error("keychain locked");
            });
            break;
        case 5: RequestSigner::setRandomSource([](qsizetype) { return std::optional<QByteArray>(); }); break;
        }
        QNetworkRequest request(QUrl("https://h.example/api/x/"));
        // A header set beforehand shows both that nothing was added and that nothing already there
        // was dropped.
        request.setRawHeader("Authorization", "Token t");
        QVERIFY(!RequestSigner::sign(request, "GET"));
        QCOMPARE(request.rawHeaderList(), QList<QByteArray>{"Authorization"});
    }

    // Against the service: a key that cannot be had neither fails nor holds
    // back the call; it goes out with its token and unsigned.
    void unsignedRequestStillSent()
    {
        FakeService service;
        UserDefaults::shared().set(QStringLiteral("SyncServerURL"), service.baseURL().toString());
        service.setJSON(QStringLiteral("/api/sync/settings/"), R"({"keep_backup":true})");
        RequestSigner::setSigningKeyProvider([]() -> std::optional<Crypto::Ed25519Key> {
            throw std::runtime_error("keychain locked");
        });
        APIClient& client = APIClient::shared();
        APIRequest request = client.makeRequest(APIClient::makeURL(QStringLiteral("/sync/settings/")), "GET");
        client.authenticate(request);
        QFuture<QJsonObject> reply = client.requestDictionary(request, true);
        // qWaitFor keeps the event loop running while it waits, which the asynchronous network
        // call needs to make progress.
        QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(reply.result().value(u"keep_backup").toBool(), true);
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(service.requests().first().header("Authorization"),
                 "Token " + AuthManager::shared().accessToken()->toUtf8());
        QCOMPARE(service.signatureOf(0), FakeService::Signature::absent);
    }

    // And with the key, the service's own rebuild of the message verifies.
    void serviceVerifiesSignedRequest()
    {
        FakeService service;
        // The extra slash at the end of the server address must not double up in the path, or the
        // request would miss the reply set for it.
        UserDefaults::shared().set(QStringLiteral("SyncServerURL"), service.baseURL().toString() + QStringLiteral("/"));
        service.setJSON(QStringLiteral("/api/mailbox/pending/"), R"({"results":[]})");
        // Drops the fixed time set by init(), so this request is signed with the current time.
        Clock::reset();
        APIClient& client = APIClient::shared();
        APIRequest request = client.makeRequest(
            APIClient::makeURL(QStringLiteral("/mailbox/pending/"), {{"device_id", m_deviceID}, {"after", "12"}}), "GET");
        client.authenticate(request);
        QFuture<QJsonObject> reply = client.requestDictionary(request, true);
        QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, ZX_TRY_TIMEOUT_MS));
        QVERIFY(reply.result().contains(u"results"));
        // The query is not part of the signed text, yet it must still arrive whole next to a valid
        // signature.
        QCOMPARE(service.requests().first().query.queryItemValue("after"), QStringLiteral("12"));
        QCOMPARE(service.signatureOf(0), FakeService::Signature::valid);
    }
};

ZX_TEST_MAIN(TestRequestSignature)
#include "TestRequestSignature.moc"
