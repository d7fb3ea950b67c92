#include "Platform/Base64.h"
#include "Service/AuthManager.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

// The claims read from the session's access token: the JWT's middle piece,
// its padding restored, as a JSON object; anything else has no claims.
namespace {

QString jwt(const QByteArray& payload)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + Base64::encode(payload, Base64::Encoding::urlUnpadded)
        + QStringLiteral(".c2lnbmF0dXJl");
}

} // namespace

class TestAuthManager : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { AuthManager::shared().clearTokens(); }

    void userID_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<std::optional<qint64>>("id");
        QTest::newRow("integer") << jwt(R"({"user_id":42})") << std::optional<qint64>(42);
        QTest::newRow("text") << jwt(R"({"user_id":"42"})") << std::optional<qint64>(42);
        QTest::newRow("signed text") << jwt(R"({"user_id":"-7"})") << std::optional<qint64>(-7);
        QTest::newRow("plus sign") << jwt(R"({"user_id":"+7"})") << std::optional<qint64>(7);
        QTest::newRow("sign alone") << jwt(R"({"user_id":"-"})") << std::optional<qint64>();
        QTest::newRow("not digits") << jwt(R"({"user_id":"4 2"})") << std::optional<qint64>();
        QTest::newRow("overflowing text") << jwt(R"({"user_id":"99999999999999999999"})") << std::optional<qint64>();
        QTest::newRow("overflowing number") << jwt(R"({"user_id":1e300})") << std::optional<qint64>();
        QTest::newRow("fraction") << jwt(R"({"user_id":4.5})") << std::optional<qint64>();
        QTest::newRow("boolean") << jwt(R"({"user_id":true})") << std::optional<qint64>();
        QTest::newRow("absent") << jwt(R"({"sub":"x"})") << std::optional<qint64>();
        QTest::newRow("payload an array") << jwt(R"([42])") << std::optional<qint64>();
        QTest::newRow("payload not JSON") << jwt("user_id=42") << std::optional<qint64>();
        QTest::newRow("two pieces") << QStringLiteral("a.") + Base64::encode(R"({"user_id":1})", Base64::Encoding::urlUnpadded)
                                    << std::optional<qint64>();
        QTest::newRow("empty pieces dropped")
            << QStringLiteral("..h.") + Base64::encode(R"({"user_id":3})", Base64::Encoding::urlUnpadded) + ".s"
            << std::optional<qint64>(3);
        QTest::newRow("url alphabet") << jwt(R"({"user_id":5,"n":"???>>>"})") << std::optional<qint64>(5);
        QTest::newRow("padded piece") << QStringLiteral("h.") + Base64::encode(R"({"user_id":1})") + ".s"
                                      << std::optional<qint64>(1);
        QTest::newRow("broken base64") << QStringLiteral("h.e30x=.s") << std::optional<qint64>();
    }
    void userID()
    {
        QFETCH(QString, token);
        QFETCH(std::optional<qint64>, id);
        QCOMPARE(AuthManager::userID(token), id);
    }

    void claimsOfTheHeldToken_data()
    {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<std::optional<QDateTime>>("expiry");
        QTest::addColumn<bool>("hasUserID");
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1800000000, QTimeZone::utc());
        QTest::newRow("signed out") << std::optional<QString>() << std::optional<QDateTime>() << false;
        QTest::newRow("integer exp") << std::optional(jwt(R"({"exp":1800000000,"user_id":1})"))
                                     << std::optional(at) << true;
        QTest::newRow("fractional exp") << std::optional(jwt(R"({"exp":1800000000.5})"))
                                        << std::optional(at.addMSecs(500)) << false;
        QTest::newRow("exp as text") << std::optional(jwt(R"({"exp":"1800000000"})")) << std::optional<QDateTime>()
                                     << false;
        QTest::newRow("not a JWT") << std::optional(QStringLiteral("opaque")) << std::optional<QDateTime>() << false;
    }
    void claimsOfTheHeldToken()
    {
        QFETCH(std::optional<QString>, token);
        QFETCH(std::optional<QDateTime>, expiry);
        QFETCH(bool, hasUserID);
        AuthManager::shared().setTokens(token, QStringLiteral("refresh"));
        QCOMPARE(AuthManager::shared().accessTokenExpiry(), expiry);
        QCOMPARE(AuthManager::shared().jwtClaim(QStringLiteral("user_id")).has_value(), hasUserID);
    }
};

ZX_TEST_MAIN(TestAuthManager)
#include "TestAuthManager.moc"
