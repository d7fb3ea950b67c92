#include "FakeService.h"
#include "QRCodeReader.h"
#include "Keys/E2EEManager.h"
#include "Keys/PairingService.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "ServiceTestSetup.h"
#include "SettingsPages/PageReply.h"
#include "SettingsPages/PairingOffer.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

// The account page's pairing offer after the owner's check: the real
// pairing service and service client against the fake service on loopback,
// the real content-key manager over the in-memory keychains, and the QR
// code read back by zbarimg as a phone's camera would.
namespace {

const QString kInitPath = QStringLiteral("/api/auth/pairing/init/");
constexpr int kWaitMs = 15'000;

struct Heard {
    QString function;
    QJsonArray arguments;
};

QByteArray tokenReply(const QString& token)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("token"), token}}).toJson(QJsonDocument::Compact);
}


} // namespace

class TestPairingOffer : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<QObject> m_page;
    QList<Heard> m_heard;

    PageReply reply()
    {
        return PageReply(m_page.get(), [this](const QString& function, const QJsonArray& arguments) {
            m_heard.append({function, arguments});
        });
    }

    void offer() { PairingOffer(reply(), APIClient::shared()).start(); }

private slots:
    void initTestCase()
    {
        ServiceTestSetup::installSigningKey();
        if (!QRCodeReader::available())
            QSKIP("zbarimg (package zbar-tools) is not installed: the codes cannot be read back");
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        TestKeychains::reset();
        m_service = ServiceTestSetup::startSignedIn(7);
        const std::optional<SecureBytes> key = Crypto::randomSecret(32);
        QVERIFY(key && E2EEManager::shared().activateRandomKey(*key));
        m_page = std::make_unique<QObject>();
        m_heard.clear();
    }

    void cleanup()
    {
        TestEnvironment::drainMainQueue(200);
        m_page.reset();
        E2EEManager::shared().forgetAccountKeys();
        ServiceTestSetup::stopService(m_service);
    }

    // The page gets the QR code as a 320-pixel PNG data URL that reads back
    // as the very link it gets beside it, and 120 seconds to show it. The
    // link (an apostrophe in its token too) arrives as it is; neither link
    // nor token reaches the log.
    void offerShowsTheLinkAsAQRCode_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("plain token") << QStringLiteral("tok-123");
        QTest::newRow("apostrophe and backslash") << QStringLiteral("it's\\x");
    }

    void offerShowsTheLinkAsAQRCode()
    {
        QFETCH(QString, token);
        m_service->setJSON(kInitPath, tokenReply(token));
        const LogMark log;

        offer();
        QTRY_COMPARE_WITH_TIMEOUT(m_heard.size(), 1, kWaitMs);
        QCOMPARE(m_heard[0].function, QStringLiteral("pairDeviceResult"));
        const QJsonArray arguments = m_heard[0].arguments;
        QCOMPARE(arguments.size(), 5);
        QCOMPARE(arguments[0], QJsonValue(true));
        QCOMPARE(arguments[3], QJsonValue(120));
        QCOMPARE(arguments[4], QJsonValue());

        const QString link = arguments[2].toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^korvinta://pair\\?t=[^&]+&k=[A-Za-z0-9_-]{43}$")).match(link).hasMatch(),
                 qPrintable(link));
        QCOMPARE(QUrlQuery(QUrl(link)).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded), token);

        const QString dataURL = arguments[1].toString();
        QVERIFY(dataURL.startsWith(QStringLiteral("data:image/png;base64,")));
        const std::optional<QByteArray> png = Base64::decode(dataURL.mid(22));
        QVERIFY(png);
        QVERIFY(png->startsWith("\x89PNG\r\n\x1a\n"));
        const QImage image = QImage::fromData(*png, "PNG");
        QCOMPARE(image.size(), QSize(320, 320));
        QCOMPARE(QRCodeReader::read(*png), link);

        QCOMPARE(m_service->requests(kInitPath).size(), 1);
        const QString logText = log.messages().join(u'\n');
        QVERIFY(!logText.contains(link));
        QVERIFY(!logText.contains(token));
        QVERIFY(!logText.contains(link.mid(link.indexOf(QStringLiteral("&k=")) + 3)));
    }

    // Each offer is a new link.
    void everyOfferIsANewLink()
    {
        m_service->setJSON(kInitPath, tokenReply(QStringLiteral("t")));
        offer();
        offer();
        QTRY_COMPARE_WITH_TIMEOUT(m_heard.size(), 2, kWaitMs);
        QVERIFY(m_heard[0].arguments[0].toBool() && m_heard[1].arguments[0].toBool());
        QVERIFY(m_heard[0].arguments[2].toString() != m_heard[1].arguments[2].toString());
        QCOMPARE(m_service->requests(kInitPath).size(), 2);
    }

    // Every failure: false, null, null, 0 and its text, which is also logged.
    void failureIsReportedAndLogged_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("signed out") << "signed out" << 200 << tokenReply("t") << "Not logged in";
        QTest::newRow("no content key") << "no key" << 200 << tokenReply("t") << "E2EE key not available";
        QTest::newRow("service refuses with a body") << "" << 500 << QByteArray("it's down\n\\ </script>")
                                                     << "it's down\n\\ </script>";
        QTest::newRow("answer not JSON") << "" << 200 << QByteArray("<html>") << "Invalid server response";
        QTest::newRow("answer without a token") << "" << 200 << QByteArray(R"({"token":7})")
                                                << "Invalid server response";
        // Beyond what a QR code can hold: the code cannot be made.
        QTest::newRow("link too long for a code") << "" << 200 << tokenReply(QString(4000, u'x'))
                                                  << "Failed to encrypt pairing payload";
        QTest::newRow("no service") << "refused" << 200 << tokenReply("t") << "*";
    }

    void failureIsReportedAndLogged()
    {
        QFETCH(QString, setup);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        m_service->setJSON(kInitPath, body, status);
        if (setup == u"signed out")
            AuthManager::shared().clearTokens();
        else if (setup == u"no key")
            E2EEManager::shared().clearKey();
        else if (setup == u"refused")
            ServiceTestSetup::serveFrom(FakeService::refusingURL().toString());
        const LogMark log;

        offer();
        QTRY_COMPARE_WITH_TIMEOUT(m_heard.size(), 1, kWaitMs);
        const QJsonArray arguments = m_heard[0].arguments;
        QCOMPARE(m_heard[0].function, QStringLiteral("pairDeviceResult"));
        QCOMPARE(arguments.size(), 5);
        QCOMPARE(arguments[0], QJsonValue(false));
        QCOMPARE(arguments[1], QJsonValue());
        QCOMPARE(arguments[2], QJsonValue());
        QCOMPARE(arguments[3], QJsonValue(0));
        const QString heard = arguments[4].toString();
        if (text == u"*")
            QVERIFY(!heard.isEmpty());
        else
            QCOMPARE(heard, text);
        // Once (a text with a line break goes on over the next log line).
        const QString logged = QStringLiteral("[CloudSync] Pair device failed: ") + heard;
        QCOMPARE(log.messages().filter(QStringLiteral("[CloudSync]")), QStringList{logged.section(u'\n', 0, 0)});
    }

    // A page closed while the link is made hears nothing.
    void closedPageHearsNothing()
    {
        m_service->setJSON(kInitPath, tokenReply(QStringLiteral("t")));
        offer();
        m_page.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_service->requests(kInitPath).size(), 1, kWaitMs);
        TestEnvironment::drainMainQueue(500);
        QVERIFY(m_heard.isEmpty());
    }

    // The code as the page shows it, straight from a text: what cannot be
    // a QR code gives none.
    void qrDataURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("made");
        QTest::newRow("a link") << QStringLiteral("korvinta://pair?t=a&k=") + QString(43, u'B') << true;
        QTest::newRow("too long") << QString(8000, u'x') << false;
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << false;
    }

    void qrDataURL()
    {
        QFETCH(QString, text);
        QFETCH(bool, made);
        const std::optional<QString> url = PairingOffer::qrDataURL(text);
        QCOMPARE(url.has_value(), made);
        if (made)
            QCOMPARE(QRCodeReader::read(*Base64::decode(url->mid(PairingOffer::dataURLPrefix.size()))), text);
    }
};

ZX_TEST_MAIN(TestPairingOffer)
#include "TestPairingOffer.moc"
