#include "CloudSyncPageFixture.h"
#include "FakeService.h"
#include "QRCodeReader.h"
#include "Keys/E2EEManager.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "ServiceTestSetup.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QRegularExpression>

// Pairing a phone on the real account page, signed in against the fake
// service, with the owner check scripted: a confirmed check shows a QR code
// that zbarimg reads back as the link shown beside it, with the page's
// countdown from the lifetime the host gave; a declined one shows the fixed
// reply and makes no link. The page also shows this Mac's identity on load.
namespace {

constexpr int kWaitMs = CloudSyncPageFixture::waitMs;
const QString kInitPath = QStringLiteral("/api/auth/pairing/init/");

} // namespace

class TestPairingPage : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    CloudSyncPageFixture m_page;

    QVariant js(const QString& script) { return m_page.js(script); }
    QVariant property(const QString& id, const QString& name) { return m_page.property(id, name); }

    // Moves the focus to the control with Tab alone, as a person would (so
    // it is reachable that way), and presses Space on it.
    void tabToAndPress(const QString& id)
    {
        js(QStringLiteral("document.activeElement && document.activeElement.blur()"));
        QWidget* view = m_page.host().view()->focusProxy();
        const QString focused = QStringLiteral("document.activeElement ? document.activeElement.id : ''");
        // Each Tab reaches the page later: the next waits until the focus moved.
        QString at = js(focused).toString();
        for (int tabs = 0; tabs < 100 && at != id; ++tabs) {
            QTest::keyClick(view, Qt::Key_Tab);
            const QString before = at;
            QVERIFY(QTest::qWaitFor([&] { return (at = js(focused).toString()) != before; }, kWaitMs));
        }
        QCOMPARE(js(QStringLiteral("document.activeElement.id")).toString(), id);
        QTest::keyClick(view, Qt::Key_Space);
    }

private slots:
    void initTestCase()
    {
        if (!QRCodeReader::available())
            QSKIP("zbarimg (package zbar-tools) is not installed: the code cannot be read back");
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-PAIR0001"));
        ServiceTestSetup::installSigningKey();
        m_service = ServiceTestSetup::startSignedIn(7);
        const std::optional<SecureBytes> key = Crypto::randomSecret(32);
        QVERIFY(key && E2EEManager::shared().activateRandomKey(*key));

        m_page.open(QSize(900, 900));
        QTRY_VERIFY_WITH_TIMEOUT(!property(QStringLiteral("account"), "hidden").toBool(), kWaitMs);
    }

    void cleanupTestCase()
    {
        m_page.close();
        E2EEManager::shared().forgetAccountKeys();
        ServiceTestSetup::stopService(m_service);
    }

    // On load the page asks for the identity: this Mac's id and its keys'
    // fingerprint are shown.
    void identityIsShown()
    {
        QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("document.getElementById('identity-list').textContent"))
                                     .toString()
                                     .contains(QStringLiteral("mac-PAIR0001")),
                                 kWaitMs);
        QVERIFY(QRegularExpression(QStringLiteral("([0-9a-f]{2} ){4}[0-9a-f]{2}"))
                    .match(js(QStringLiteral("document.getElementById('identity-list').textContent")).toString())
                    .hasMatch());
    }

    // Confirmed: the code shown reads back as the link shown, the countdown
    // starts from 120 s, and the link is not in the log.
    void confirmedPairingShowsTheCode()
    {
        m_service->setJSON(kInitPath, "{\"token\":\"it's-a-token\"}");
        m_page.presence->confirms = true;
        const LogMark log;

        QElapsedTimer sincePress;
        sincePress.start();
        tabToAndPress(QStringLiteral("pair-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!property(QStringLiteral("pairing"), "hidden").toBool(), kWaitMs);
        QCOMPARE(m_page.presence->reasons.last(), PresenceGate::reasonText(PresenceGate::Action::pairingQR));

        const QString link = property(QStringLiteral("pair-link"), "value").toString();
        QVERIFY2(link.startsWith(QStringLiteral("korvinta://pair?t=it's-a-token&k=")), qPrintable(link));
        const QString source = property(QStringLiteral("pair-qr"), "src").toString();
        QVERIFY(source.startsWith(QStringLiteral("data:image/png;base64,")));
        QTRY_COMPARE_WITH_TIMEOUT(property(QStringLiteral("pair-qr"), "naturalWidth").toInt(), 320, kWaitMs);
        const std::optional<QByteArray> png = Base64::decode(source.mid(22));
        QVERIFY(png);
        QCOMPARE(QRCodeReader::read(*png), link);
        // It counts down from 120 s; a busy machine may take seconds to get here.
        const QString countdown = property(QStringLiteral("pair-countdown"), "textContent").toString();
        const qint64 passed = sincePress.elapsed() / 1000 + 1;
        const QRegularExpressionMatch shown = QRegularExpression(QStringLiteral("^Expires in (\\d+) s$")).match(countdown);
        QVERIFY2(shown.hasMatch(), qPrintable(countdown));
        QVERIFY2(shown.captured(1).toInt() <= 120 && shown.captured(1).toInt() >= 120 - passed, qPrintable(countdown));
        for (const QString& message : log.messages())
            QVERIFY2(!message.contains(QStringLiteral("it's-a-token")), qPrintable(message));
    }

    // Declined: the fixed reply is all the page hears; no link is made.
    void declinedPairingMakesNoLink()
    {
        m_page.presence->confirms = false;
        const qsizetype deposits = m_service->requests(kInitPath).size();

        m_page.press(QStringLiteral("pair-button"), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(property(QStringLiteral("status"), "textContent").toString(),
                                  QStringLiteral("No pairing code: Not confirmed on this computer"), kWaitMs);
        QVERIFY(property(QStringLiteral("pairing"), "hidden").toBool());
        QCOMPARE(property(QStringLiteral("pair-link"), "value").toString(), QString());
        TestEnvironment::drainMainQueue(300);
        QCOMPARE(m_service->requests(kInitPath).size(), deposits);
    }
};

ZX_TEST_MAIN(TestPairingPage)
#include "TestPairingPage.moc"
