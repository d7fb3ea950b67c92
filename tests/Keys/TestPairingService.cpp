/*
 * Tests pairing from the stored session to the link and its QR image. init() clears the
 * process-wide settings and keychains, then sets up a fresh FakeService, a token pair and a
 * content key; a test scripts the service's reply, starts createPairingLink() and turns the future
 * into an Outcome with outcomeOf(). partsOf() splits the link and openedPayload() decrypts the
 * recorded deposit with the link's key, so the two are checked against each other. ScriptedRefresh
 * replaces the client where the answer to a 401 has to be controlled. The last tests read the QR
 * image back from its pixels and through zbarimg.
 */
#include "FakeService.h"
#include "Keys/E2EEManager.h"
#include "Keys/PairingError.h"
#include "Keys/PairingService.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/NetworkError.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <optional>

namespace {

const QString kInitPath = QStringLiteral("/api/auth/pairing/init/");
const QString kAccess = QStringLiteral("access-1");
const QString kRefresh = QStringLiteral("refresh-1");
const QString kSessionExpired = QStringLiteral("Session expired — please sign in again in Cloud Sync");
const QString kKeyVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");
constexpr int kWaitMs = 30'000;

QByteArray tokenReply(const QString& token)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("token"), token}}).toJson(QJsonDocument::Compact);
}

// How a pairing ended: the link, or the text and kind of its error. A
// transfer failure shows as "network error <code>".
struct Outcome {
    std::optional<PairingService::Link> link;
    // Can be empty for a failure too: the "404 empty" row expects no text with kind serverFailed.
    // Success is told by link, not by an empty error.
    QString error;
    std::optional<PairingError::Kind> kind;
    std::optional<QNetworkReply::NetworkError> networkError;
};

// Keeps the event loop turning while it waits and gives up with false after kWaitMs, so a pairing
// that hangs fails its test instead of blocking the run.
template <typename T>
bool finishes(const QFuture<T>& future)
{
    return QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs);
}

Outcome outcomeOf(const QFuture<PairingService::Link>& future)
{
    Outcome outcome;
    // Checked first because result() blocks on an unfinished future, with no time limit.
    if (!finishes(future)) {
        outcome.error = QStringLiteral("did not finish");
        return outcome;
    }
    // result() rethrows the exception stored in the future. Exception types other than these two
    // are not caught here.
    try {
        outcome.link = future.result();
    } catch (const PairingError& error) {
        outcome.error = error.localizedDescription();
        outcome.kind = error.kind();
    } catch (const NetworkError& error) {
        outcome.error = QStringLiteral("network error %1").arg(int(error.code()));
        outcome.networkError = error.code();
    }
    return outcome;
}

// The "t" and "k" of a link, checked for the link's exact form.
struct LinkParts {
    QString token;
    QString key;
};

std::optional<LinkParts> partsOf(const QUrl& link)
{
    // Matched against the fully encoded link, so a raw & in the token would break the match and
    // has to appear as %26. The key is 43 characters because 32 bytes are 256 bits, and 256 / 6
    // rounds up to 43 Base64 digits without padding.
    static const QRegularExpression form(QStringLiteral("^korvinta://pair\\?t=([^&]*)&k=([A-Za-z0-9_-]{43})$"));
    const QRegularExpressionMatch match = form.match(link.toString(QUrl::FullyEncoded));
    if (!match.hasMatch())
        return std::nullopt;
    // The token is percent-decoded, and QUrlQuery leaves a plus sign as it is. The key is taken
    // straight from the match, since its alphabet needs no escaping.
    return LinkParts{QUrlQuery(link).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded), match.captured(2)};
}

// The payload a deposit carries, opened with the link's one-time key.
std::optional<QJsonObject> openedPayload(const FakeService::Request& request, const QString& keyText,
                                         QByteArray* plaintext = nullptr)
{
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (body.keys() != QStringList{QStringLiteral("ciphertext")} || !body.value(QStringLiteral("ciphertext")).isString())
        return std::nullopt;
    const auto box = Base64::decode(body.value(QStringLiteral("ciphertext")).toString());
    // The link carries the key in the URL form without padding, the deposit the box in the default
    // Base64 form.
    const auto key = Base64::decode(keyText, Base64::Encoding::urlUnpadded);
    if (!box || !key || key->size() != 32)
        return std::nullopt;
    // GCM authenticates what it decrypts: a key from another pairing or one changed byte gives no
    // result, so a payload returned from here proves that link and deposit belong together.
    const auto opened = Crypto::aesGcmOpen(*key, *box);
    if (!opened)
        return std::nullopt;
    // Handed out before parsing, so the caller can look at the exact bytes, such as their spacing,
    // which the parsed object no longer shows.
    if (plaintext)
        *plaintext = *opened;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*opened, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Stands in for the token refresh the service client will do: it counts
// the calls and answers as scripted, storing a new token pair on success.
class ScriptedRefresh : public APIClient {
public:
    enum class Answer { refreshed, refused, failed };
    Answer answer = Answer::refused;
    // Run after a successful refresh (the service now takes the new token).
    std::function<void()> onRefreshed;
    int calls = 0;

    QFuture<bool> attemptTokenRefresh() override
    {
        // Counted before the answer is chosen, so refused and failed refreshes count as well.
        ++calls;
        switch (answer) {
        case Answer::refreshed:
            // The new pair is stored before the future is ready: whoever continues on it must
            // already find access-2 in AuthManager for the retry.
            AuthManager::shared().setTokens(QStringLiteral("access-2"), QStringLiteral("refresh-2"));
            if (onRefreshed)
                onRefreshed();
            return QtFuture::makeReadyFuture(true);
        case Answer::refused:
            return QtFuture::makeReadyFuture(false);
        // Leaves the switch for the exceptional future below. This differs from refused, which is
        // a normal result of false, so both ways of not refreshing are covered.
        case Answer::failed:
            break;
        }
        return QtFuture::makeExceptionalFuture<bool>(NetworkError(QNetworkReply::HostNotFoundError, "no host"));
    }
};

} // namespace

// Lets the enums be used as data columns with addColumn and QFETCH. The macro belongs at global
// scope, hence its place after the anonymous namespace.
Q_DECLARE_METATYPE(PairingError::Kind)
Q_DECLARE_METATYPE(ScriptedRefresh::Answer)

class TestPairingService : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::optional<SecureBytes> m_contentKey;

    // Stores the text untouched. Taking a QString and not a QUrl lets tests set an address that is
    // not valid or that ends in a slash.
    void serveFrom(const QString& serverURL) { UserDefaults::shared().set(QStringLiteral("SyncServerURL"), serverURL); }

private slots:
    void init()
    {
        // Runs before each test and each data row, because the settings, keychains and managers
        // are shared by the whole process. The reset must come before serveFrom(), which writes
        // into the same settings, and the keychain reset before the new key is activated.
        UserDefaults::shared().resetForTesting();
        TestKeychains::reset();
        m_service = std::make_unique<FakeService>();
        serveFrom(m_service->baseURL().toString());
        AuthManager::shared().setTokens(kAccess, kRefresh);
        m_contentKey = Crypto::randomSecret(32);
        QVERIFY(E2EEManager::shared().activateRandomKey(*m_contentKey));
    }

    void cleanup()
    {
        // AuthManager outlives the test, so its tokens are cleared before they can reach the next
        // one.
        AuthManager::shared().clearTokens();
        m_service.reset();
    }

    // Without a session or a content key nothing is sealed or sent.
    void refusedBeforeSending_data()
    {
        QTest::addColumn<std::optional<QString>>("access");
        QTest::addColumn<std::optional<QString>>("refresh");
        QTest::addColumn<bool>("contentKey");
        QTest::addColumn<PairingError::Kind>("kind");
        QTest::addColumn<QString>("text");
        const auto none = std::optional<QString>();
        QTest::newRow("signed out") << none << none << true << PairingError::Kind::notLoggedIn << "Not logged in";
        QTest::newRow("no refresh token") << std::optional(kAccess) << none << true << PairingError::Kind::notLoggedIn
                                          << "Not logged in";
        QTest::newRow("no access token") << none << std::optional(kRefresh) << true << PairingError::Kind::notLoggedIn
                                         << "Not logged in";
        // With both missing, the session is what gets reported, ahead of the content key.
        QTest::newRow("signed out, no key") << none << none << false << PairingError::Kind::notLoggedIn
                                            << "Not logged in";
        QTest::newRow("no content key") << std::optional(kAccess) << std::optional(kRefresh) << false
                                        << PairingError::Kind::noE2EEKey << "E2EE key not available";
    }

    void refusedBeforeSending()
    {
        QFETCH(std::optional<QString>, access);
        QFETCH(std::optional<QString>, refresh);
        QFETCH(bool, contentKey);
        QFETCH(PairingError::Kind, kind);
        QFETCH(QString, text);
        // A usable reply is ready, so a deposit sent by mistake would produce a link and fail the
        // checks below.
        m_service->setJSON(kInitPath, tokenReply("unused"));
        AuthManager::shared().setTokens(access, refresh);
        if (!contentKey)
            E2EEManager::shared().clearKey();

        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QCOMPARE(outcome.error, text);
        QCOMPARE(outcome.kind, std::optional(kind));
        QVERIFY(m_service->requests().isEmpty());
    }

    // The deposit as the service sees it, and a link whose key opens it to
    // the payload. The server entry is the address as configured.
    void depositsSealedPayloadAndReturnsLink_data()
    {
        QTest::addColumn<QString>("serverSuffix");
        QTest::newRow("address as is") << QString();
        QTest::newRow("address with a trailing slash") << QStringLiteral("/");
    }

    void depositsSealedPayloadAndReturnsLink()
    {
        QFETCH(QString, serverSuffix);
        // With the slash added, the request path below must still be kInitPath, without a doubled
        // slash, while the payload's server entry keeps the slash.
        const QString server = m_service->baseURL().toString() + serverSuffix;
        serveFrom(server);
        m_service->setJSON(kInitPath, tokenReply("tok-123"));
        const LogMark log;

        const QFuture<PairingService::Link> future = PairingService::shared().createPairingLink();
        // The call must return before the reply is in, so the caller is not blocked by the
        // transfer.
        QVERIFY(!future.isFinished());
        const Outcome outcome = outcomeOf(future);
        QVERIFY2(outcome.link, qPrintable(outcome.error));
        // tokenReply() sends no ttl, so the 120 seconds do not come from the service's answer.
        QCOMPARE(outcome.link->lifetimeSeconds, 120);
        const auto parts = partsOf(outcome.link->url);
        QVERIFY2(parts, qPrintable(outcome.link->url.toString(QUrl::FullyEncoded)));
        QCOMPARE(parts->token, QStringLiteral("tok-123"));

        const QList<FakeService::Request> requests = m_service->requests();
        QCOMPARE(requests.size(), 1);
        const FakeService::Request& request = requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, kInitPath);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Token access-1"));
        QVERIFY(request.header("X-Device-Sig").isEmpty());

        QByteArray plaintext;
        const auto payload = openedPayload(request, parts->key, &plaintext);
        QVERIFY(payload);
        // Compared as a whole object, so an unexpected entry fails as much as a missing one.
        // Version 2 is what activating a random key in init() leads to.
        const QJsonObject expected{{"v", 1},
                                   {"server", server},
                                   {"access", kAccess},
                                   {"refresh", kRefresh},
                                   {"e2ee_key", Base64::encode(m_contentKey->view())},
                                   {"key_version", 2}};
        QCOMPARE(*payload, expected);
        // Compact: the only spaces would be inside the texts, and none has one.
        QVERIFY(!plaintext.contains(' ') && !plaintext.contains('\n'));

        // Neither the link nor a secret of the payload reaches the log.
        const QString logText = log.messages().join(u'\n');
        for (const QString& secret : {parts->key, QStringLiteral("tok-123"), kAccess, kRefresh,
                                      Base64::encode(m_contentKey->view())})
            QVERIFY2(!logText.contains(secret), qPrintable(secret));
    }

    // The larger of the recorded version and the key state's, at least 1.
    void payloadKeyVersion_data()
    {
        QTest::addColumn<qint64>("recorded");
        QTest::addColumn<qint64>("state");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("nothing recorded") << qint64(0) << qint64(0) << qint64(1);
        // The larger of -3 and 0 is 0, which the lower limit then raises to 1.
        QTest::newRow("below 1") << qint64(-3) << qint64(0) << qint64(1);
        QTest::newRow("password key") << qint64(1) << qint64(1) << qint64(1);
        // The setting's 5 beats the key state's 2; in the next row 7 beats 1, so neither source is
        // simply preferred.
        QTest::newRow("setting ahead") << qint64(5) << qint64(2) << qint64(5);
        QTest::newRow("key state ahead") << qint64(1) << qint64(7) << qint64(7);
    }

    void payloadKeyVersion()
    {
        QFETCH(qint64, recorded);
        QFETCH(qint64, state);
        QFETCH(qint64, expected);
        // Both sources are overwritten after init(). If one were left alone, the version 2 from
        // activateRandomKey() could win, and the "password key" row would give 2 instead of 1.
        UserDefaults::shared().set(kKeyVersionDefault, recorded);
        E2EEManager::shared().writeKeyState(state, std::nullopt);
        m_service->setJSON(kInitPath, tokenReply("t"));

        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QVERIFY2(outcome.link, qPrintable(outcome.error));
        const auto payload = openedPayload(m_service->requests().first(), partsOf(outcome.link->url)->key);
        QVERIFY(payload);
        QCOMPARE(payload->value("key_version").toInteger(), expected);
    }

    // Texts that need escaping come out of the payload and the link exactly
    // as they went in.
    void textsSurviveTheRoundTrip_data()
    {
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QString>("pairingToken");
        QTest::newRow("plain") << "abc123" << "def456" << "Xy9";
        QTest::newRow("quotes and backslashes") << "a\"b\\c/d" << "\\\"" << "a\"b\\c";
        // Only in the refresh token: the access token also travels in a header.
        QTest::newRow("control characters") << "abc" << "a\nb\tc\x01\x1f\b\f\r" << "a b";
        // Left unescaped, &k= would begin a second key, # would cut off the rest as a fragment,
        // and the literal %20 would come back as a space. Escaped, its percent sign travels as
        // %25, so %20 becomes %2520 and decodes to %20 again.
        QTest::newRow("query delimiters") << "x&y=z" << "r" << "x&k=y=z+w#f?%20[]";
        QTest::newRow("beyond ASCII") << "Zürich ✓ 𝄞" << "é" << "é✓𝄞";
    }

    void textsSurviveTheRoundTrip()
    {
        QFETCH(QString, access);
        QFETCH(QString, refresh);
        QFETCH(QString, pairingToken);
        AuthManager::shared().setTokens(access, refresh);
        m_service->setJSON(kInitPath, tokenReply(pairingToken));

        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QVERIFY2(outcome.link, qPrintable(outcome.error));
        const auto parts = partsOf(outcome.link->url);
        QVERIFY2(parts, qPrintable(outcome.link->url.toString(QUrl::FullyEncoded)));
        QCOMPARE(parts->token, pairingToken);
        const auto payload = openedPayload(m_service->requests().first(), parts->key);
        QVERIFY(payload);
        QCOMPARE(payload->value("access").toString(), access);
        QCOMPARE(payload->value("refresh").toString(), refresh);
    }

    // Each pairing seals under its own key, also when two run at once.
    void everyLinkHasItsOwnKey()
    {
        m_service->setJSON(kInitPath, tokenReply("t"));
        // Both are started before either is awaited, and waiting for the first turns the event
        // loop for the second too. Both get the token "t", so the links can differ in their key
        // alone.
        const auto first = PairingService::shared().createPairingLink();
        const auto second = PairingService::shared().createPairingLink();
        const Outcome a = outcomeOf(first);
        const Outcome b = outcomeOf(second);
        QVERIFY(a.link && b.link);
        QVERIFY(partsOf(a.link->url)->key != partsOf(b.link->url)->key);
        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].body != requests[1].body);
    }

    // Every status and reply shape, answered once.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Invalid server response");
        QTest::newRow("200 with a token") << 200 << QByteArray(R"({"token":"pt-1","ttl":120})") << "pt-1" << QString();
        QTest::newRow("201 with a token") << 201 << QByteArray(R"({"token":"pt-2"})") << "pt-2" << QString();
        QTest::newRow("token a number") << 200 << QByteArray(R"({"token":5})") << QString() << invalid;
        QTest::newRow("token null") << 200 << QByteArray(R"({"token":null})") << QString() << invalid;
        QTest::newRow("no token") << 200 << QByteArray(R"({"pairing":"pt"})") << QString() << invalid;
        QTest::newRow("an array") << 200 << QByteArray(R"(["token"])") << QString() << invalid;
        QTest::newRow("a JSON string") << 200 << QByteArray(R"("token")") << QString() << invalid;
        QTest::newRow("not JSON") << 200 << QByteArray("token=pt") << QString() << invalid;
        QTest::newRow("empty") << 200 << QByteArray() << QString() << invalid;
        QTest::newRow("204") << 204 << QByteArray() << QString() << invalid;
        QTest::newRow("400 text") << 400 << QByteArray("bad ciphertext") << QString() << "bad ciphertext";
        // An error body is shown as it came, even when it is JSON; the detail entry is not picked
        // out.
        QTest::newRow("403 JSON as text") << 403 << QByteArray(R"({"detail":"no"})") << QString()
                                          << R"({"detail":"no"})";
        // An empty body is valid text, so the error is empty. The status text is the fallback for
        // bytes that cannot be decoded, as in the "500 not UTF-8" row.
        QTest::newRow("404 empty") << 404 << QByteArray() << QString() << "";
        QTest::newRow("500 text") << 500 << QByteArray("server down") << QString() << "server down";
        QTest::newRow("500 not UTF-8") << 500 << QByteArray("down \xff\xfe") << QString() << "HTTP 500";
        QTest::newRow("503 UTF-8") << 503 << QByteArray("Wartung läuft") << QString() << "Wartung läuft";
        // The status is judged first: a token in an error reply does not make a link.
        QTest::newRow("503 with a token") << 503 << QByteArray(R"({"token":"pt"})") << QString()
                                          << R"({"token":"pt"})";
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, token);
        QFETCH(QString, error);
        m_service->setResponse(kInitPath, {.status = status, .body = body});

        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QCOMPARE(outcome.error, error);
        if (token.isEmpty()) {
            QCOMPARE(outcome.kind, std::optional(PairingError::Kind::serverFailed));
        } else {
            QVERIFY(outcome.link);
            QCOMPARE(partsOf(outcome.link->url)->token, token);
        }
        // One request for each row: even a 500 or 503 is not tried again. A 401, which can lead to
        // a second deposit, has its own tests.
        QCOMPARE(m_service->requests().size(), 1);
    }

    // The real client's refresh is refused (the service has no refresh
    // route here): one refresh request, and the deposit is not tried again.
    void unauthorizedWithoutRefresh()
    {
        m_service->setJSON(kInitPath, R"({"detail":"expired"})", 401);
        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QCOMPARE(outcome.error, kSessionExpired);
        QCOMPARE(outcome.kind, std::optional(PairingError::Kind::serverFailed));
        QCOMPARE(m_service->requests(kInitPath).size(), 1);
        QCOMPARE(m_service->requests(QStringLiteral("/api/auth/refresh/")).size(), 1);
        QCOMPARE(m_service->requests().size(), 2);
    }

    // The real client's refresh road: the service takes only its current
    // access token; the stale one is refused, the refresh trades the
    // refresh token for a new pair, and the one retry carries the new token.
    void unauthorizedThenRefreshedByTheClient()
    {
        m_service->issueTokens(7);
        // The session gets an access token other than the service's current one, together with the
        // refresh token the service accepts. So the first deposit is answered with 401 and the
        // refresh succeeds.
        AuthManager::shared().setTokens(FakeService::makeJWT(7, 1), m_service->refreshTokenValue());
        m_service->requireToken(kInitPath);
        m_service->setJSON(kInitPath, tokenReply("fresh"));
        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QVERIFY2(outcome.link, qPrintable(outcome.error));
        QCOMPARE(partsOf(outcome.link->url)->token, QStringLiteral("fresh"));
        const auto deposits = m_service->requests(kInitPath);
        QCOMPARE(deposits.size(), 2);
        QCOMPARE(m_service->requests(QStringLiteral("/api/auth/refresh/")).size(), 1);
        // The service's token is read after the refresh, so it is the new one; the line below
        // checks that the client stored the same.
        QCOMPARE(deposits[1].header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        QCOMPARE(AuthManager::shared().accessToken(), std::optional(m_service->accessToken()));
    }

    // After a 401: one refresh, then at most one more deposit, with the
    // new token.
    void afterUnauthorized_data()
    {
        QTest::addColumn<ScriptedRefresh::Answer>("answer");
        QTest::addColumn<bool>("serviceTakesNewToken");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("deposits");
        QTest::newRow("refreshed, accepted") << ScriptedRefresh::Answer::refreshed << true << "token:after" << 2;
        // A second 401 gives the short text, whereas a refresh that is refused or fails gives the
        // long one in kSessionExpired.
        QTest::newRow("refreshed, 401 again") << ScriptedRefresh::Answer::refreshed << false << "Session expired" << 2;
        // serviceTakesNewToken has no effect in the last two rows, since onRefreshed runs on a
        // successful refresh only.
        QTest::newRow("refresh refused") << ScriptedRefresh::Answer::refused << true << kSessionExpired << 1;
        QTest::newRow("refresh failed") << ScriptedRefresh::Answer::failed << true << kSessionExpired << 1;
    }

    void afterUnauthorized()
    {
        QFETCH(ScriptedRefresh::Answer, answer);
        QFETCH(bool, serviceTakesNewToken);
        QFETCH(QString, result);
        QFETCH(int, deposits);
        m_service->setJSON(kInitPath, R"({"detail":"expired"})", 401);
        // Declared before the PairingService that uses it, and so destroyed after it.
        ScriptedRefresh refresh;
        refresh.answer = answer;
        if (serviceTakesNewToken)
            refresh.onRefreshed = [this] { m_service->setJSON(kInitPath, tokenReply("after")); };
        PairingService service(refresh);

        const Outcome outcome = outcomeOf(service.createPairingLink());
        // Folds link and error into one text to compare: a link with the token "after" becomes
        // "token:after".
        QCOMPARE(outcome.link ? "token:" + partsOf(outcome.link->url)->token : outcome.error, result);
        QCOMPARE(refresh.calls, 1);
        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), deposits);
        QCOMPARE(requests.first().header("Authorization"), QByteArray("Token access-1"));
        if (deposits == 2) {
            QCOMPARE(requests[1].header("Authorization"), QByteArray("Token access-2"));
            // The retry sends the same sealed bytes under the new header; nothing is encrypted
            // again.
            QCOMPARE(requests[1].body, requests[0].body);
        }
        if (outcome.link) {
            // The payload was sealed before the refresh: it carries the old pair.
            const auto payload = openedPayload(requests[1], partsOf(outcome.link->url)->key);
            QVERIFY(payload);
            QCOMPARE(payload->value("access").toString(), kAccess);
        }
    }

    // A deposit made while the session has no access token still goes out,
    // only without the header.
    void depositWithoutAccessToken()
    {
        AuthManager::shared().clearTokens();
        m_service->setJSON(kInitPath, tokenReply("pt"));
        // Called directly, because createPairingLink() refuses to start without an access token.
        // The argument must arrive unchanged as the ciphertext.
        const QFuture<QString> token = PairingService::shared().requestPairingToken(QStringLiteral("Ym94"));
        QVERIFY(finishes(token));
        QCOMPARE(token.result(), QStringLiteral("pt"));
        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests.first().header("Authorization").isEmpty());
        QCOMPARE(requests.first().body, QByteArray(R"({"ciphertext":"Ym94"})"));
    }

    // A failed transfer reaches the caller as the network stack's error.
    void transferFailure_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QNetworkReply::NetworkError>("code");
        QTest::newRow("connection refused") << true << QNetworkReply::ConnectionRefusedError;
        // A request that runs out of time is aborted, and Qt reports that as
        // OperationCanceledError and not as TimeoutError.
        QTest::newRow("no answer in time") << false << QNetworkReply::OperationCanceledError;
    }

    void transferFailure()
    {
        QFETCH(bool, refused);
        QFETCH(QNetworkReply::NetworkError, code);
        // A separate instance, so that the shortened timeout does not stay behind in shared(). 200
        // ms is far below kWaitMs, so outcomeOf() sees the network error and not its own "did not
        // finish".
        PairingService service(APIClient::shared());
        if (refused)
            serveFrom(FakeService::refusingURL().toString());
        else
            m_service->setResponse(kInitPath, {.body = {}, .neverAnswer = true});
        service.requestTimeoutIntervalMs = 200;

        const Outcome outcome = outcomeOf(service.createPairingLink());
        QCOMPARE(outcome.networkError, std::optional(code));
        QVERIFY(!outcome.kind);
    }

    void invalidServerAddress_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("space in the host") << QStringLiteral("http://exa mple.com");
        // %zz is not a valid escape. QUrl's tolerant mode would repair it to %25zz and accept the
        // address, so the row asks for strict parsing.
        QTest::newRow("bad escape") << QStringLiteral("http://example.com/%zz");
    }

    void invalidServerAddress()
    {
        QFETCH(QString, server);
        serveFrom(server);
        const Outcome outcome = outcomeOf(PairingService::shared().createPairingLink());
        QCOMPARE(outcome.error, QStringLiteral("Invalid server URL"));
        QCOMPARE(outcome.kind, std::optional(PairingError::Kind::serverFailed));
    }

    // The QR code holds the text exactly, at level M, in a crisp
    // width × width image.
    void qrCodeReadsBack_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("text");
        const QString link =
            QStringLiteral("korvinta://pair?t=Zq81-xT&k=") + Base64::encode(QByteArray(32, '\x5a'), Base64::Encoding::urlUnpadded);
        QTest::newRow("320, a link") << 320 << link;
        QTest::newRow("200, a link") << 200 << link;
        QTest::newRow("501, beyond ASCII") << 501 << QStringLiteral("korvinta://pair?t=é✓&k=x");
    }

    void qrCodeReadsBack()
    {
        QFETCH(int, width);
        QFETCH(QString, text);
        const std::optional<QImage> image = PairingService::qrCodeImage(text, width);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(width, width));
        QVERIFY(onlyBlackAndWhite(*image));
        QCOMPARE(errorCorrectionLevel(*image), QStringLiteral("M"));

        // The checks on the image itself come first, so they run even where the tool is missing
        // and the rest is skipped.
        const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        if (zbarimg.isEmpty())
            QSKIP("zbarimg (package zbar-tools) is not installed: the code was not read back");
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("code.png"));
        QVERIFY(image->save(file, "PNG"));
        QProcess zbar;
        // --raw prints the decoded text without the symbol type in front, and -q leaves out the
        // summary.
        zbar.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        QVERIFY(zbar.waitForFinished(kWaitMs));
        QCOMPARE(zbar.exitCode(), 0);
        QString read = QString::fromUtf8(zbar.readAllStandardOutput());
        if (read.endsWith(u'\n'))
            read.chop(1);
        QCOMPARE(read, text);
    }

    void qrCodeImageSizes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("image");
        const QString link = QStringLiteral("korvinta://pair?t=abc&k=") + QString(43, u'A');
        QTest::newRow("wide") << link << 1000 << true;
        // The link has 24 + 43 = 67 characters. Written as bytes at level M they need version 5,
        // whose side is 37 modules, and a margin of 4 on both sides makes 37 + 8 = 45.
        QTest::newRow("one pixel per module") << link << 45 << true;
        QTest::newRow("narrower than the code") << link << 10 << true;
        QTest::newRow("one pixel") << link << 1 << true;
        QTest::newRow("no width") << link << 0 << false;
        QTest::newRow("negative width") << link << -5 << false;
        // Half of a surrogate pair has no UTF-8 form, so there is no text to encode and no image.
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << 320 << false;
        // The largest code holds 2331 bytes at level M, well below 8000.
        QTest::newRow("too long for a QR code") << QString(8000, u'x') << 320 << false;
    }

    void qrCodeImageSizes()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(bool, image);
        const std::optional<QImage> code = PairingService::qrCodeImage(text, width);
        QCOMPARE(bool(code), image);
        if (code) {
            QCOMPARE(code->size(), QSize(width, width));
            QVERIFY(onlyBlackAndWhite(*code));
        }
    }

private:
    static bool onlyBlackAndWhite(const QImage& image)
    {
        // The mask drops the alpha byte, so the colour alone is judged.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QRgb pixel = image.pixel(x, y) & 0xffffff; pixel != 0 && pixel != 0xffffff)
                    return false;
        return true;
    }

    // The level written in the code's format information, read from both
    // of its copies; "?" when they disagree or no code is found.
    static QString errorCorrectionLevel(const QImage& image)
    {
        // The top-left finder: the first dark pixel, its dark run 7 modules.
        int left = -1, top = -1;
        for (int y = 0; y < image.height() && top < 0; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 128) {
                    left = x;
                    top = y;
                    break;
                }
        if (top < 0)
            return QStringLiteral("?");
        // The finder's upper edge is dark for 7 modules and followed by a light one, so the run
        // stops by itself: at 7 pixels a module it is 49 long, and 49 / 7 gives 7 back.
        int run = 0;
        while (left + run < image.width() && qGray(image.pixel(left + run, top)) < 128)
            ++run;
        const int module = run / 7;
        int size = 0;  // modules per side: the dark span of the top row
        // Steps along the top row one module at a time; the last dark one is the right edge of the
        // top-right finder. In a 37-module code it lies 36 steps from left, which gives 36 + 1 =
        // 37.
        for (int x = left; x < image.width(); x += module)
            if (qGray(image.pixel(x, top)) < 128)
                size = (x - left) / module + 1;
        // Samples the middle of a module, away from its edges: with 7 pixels a module the offset
        // is 3.
        const auto dark = [&](int column, int row) {
            return qGray(image.pixel(left + column * module + module / 2, top + row * module + module / 2)) < 128;
        };
        // Bit i of the 15 format bits, at its place in each copy.
        int first = 0, second = 0;
        for (int i = 0; i < 15; ++i) {
            // First copy, around the top-left finder: bits 0 to 5 run down column 8, bits 6 and 7
            // follow at rows 7 and 8, bit 8 is at column 7, and bits 9 to 14 run left from column
            // 5 to 0. Row 6 and column 6 are left out because the timing patterns lie there.
            const bool a = i <= 5 ? dark(8, i) : i == 6 ? dark(8, 7) : i == 7 ? dark(8, 8) : i == 8 ? dark(7, 8)
                                                                                                   : dark(14 - i, 8);
            // Second copy: bits 0 to 7 run left along row 8 from the right edge, bits 8 to 14 run
            // down column 8 to the bottom edge. With 37 modules these are columns 36 to 29 and
            // rows 30 to 36.
            const bool b = i < 8 ? dark(size - 1 - i, 8) : dark(8, size - 15 + i);
            first |= int(a) << i;
            second |= int(b) << i;
        }
        if (first != second)
            return QStringLiteral("?");
        // Indexed by the two level bits of the format: 00 is M, 01 L, 10 H and 11 Q, so the order
        // is not one of strength.
        static const char* levels[] = {"M", "L", "H", "Q"};
        // The format bits are stored XORed with 0x5412; with that undone, the level is in bits 14
        // and 13. For level M with mask pattern 0 the stored value is 0x5412 itself, and the XOR
        // gives 0 and so "M".
        return QString::fromLatin1(levels[((first ^ 0x5412) >> 13) & 3]);
    }
};

ZX_TEST_MAIN(TestPairingService)
#include "TestPairingService.moc"
