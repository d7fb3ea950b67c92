#include "FakeService.h"
#include "Keys/E2EEManager.h"
#include "Keys/PresenceEvaluator.h"
#include "Keys/PresenceGate.h"
#include "LogMark.h"
#include "PageEvaluation.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Service/AuthManager.h"
#include "ServiceTestSetup.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebEngineView>

// Pairing a phone on the real account page, signed in against the fake
// service, with the owner check scripted: a confirmed check shows a QR code
// that zbarimg reads back as the link shown beside it, with the page's
// countdown from the lifetime the host gave; a declined one shows the fixed
// reply and makes no link. The page also shows this Mac's identity on load.
namespace {

constexpr int kWaitMs = 30'000;
const QString kInitPath = QStringLiteral("/api/auth/pairing/init/");

class ScriptedPresence : public PresenceEvaluator {
public:
    bool confirms = true;
    QStringList reasons;

    bool canEvaluate() override { return true; }
    void evaluate(const QString& reason, int, Reply reply) override
    {
        reasons << reason;
        reply(confirms, std::nullopt);
    }
};

QString readQRCode(const QByteArray& png)
{
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("shown.png")));
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        return {};
    file.close();
    QProcess zbar;
    zbar.start(QStandardPaths::findExecutable(QStringLiteral("zbarimg")),
               {QStringLiteral("--raw"), QStringLiteral("-q"), file.fileName()});
    if (!zbar.waitForFinished(kWaitMs) || zbar.exitCode() != 0)
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

class TestPairingPage : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::shared_ptr<ScriptedPresence> m_presence = std::make_shared<ScriptedPresence>();
    std::unique_ptr<CloudSyncViewController> m_page;

    WebHost& host() { return *m_page->webView(); }
    QVariant js(const QString& script) { return evaluateInPage(host(), script); }
    QVariant property(const QString& id, const QString& name)
    {
        return js(QStringLiteral("document.getElementById(%1).%2").arg(ScriptText::string(id), name));
    }

    // Moves the focus to the button with Tab, as a person would, and
    // presses Space on it.
    void pressByKeyboard(const QString& id)
    {
        js(QStringLiteral("document.activeElement && document.activeElement.blur()"));
        QWidget* view = host().view()->focusProxy();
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
        if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
            QSKIP("zbarimg (package zbar-tools) is not installed: the code cannot be read back");
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-PAIR0001"));
        ServiceTestSetup::installSigningKey();
        PresenceGate::setEvaluatorFactory([presence = m_presence] { return presence; });
        m_service = ServiceTestSetup::startSignedIn(7);
        const std::optional<SecureBytes> key = Crypto::randomSecret(32);
        QVERIFY(key && E2EEManager::shared().activateRandomKey(*key));

        m_page = std::make_unique<CloudSyncViewController>();
        m_page->resize(900, 900);
        m_page->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
        m_page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get()));
        QTRY_VERIFY_WITH_TIMEOUT(host().hasView(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!property(QStringLiteral("account"), "hidden").toBool(), kWaitMs);
    }

    void cleanupTestCase()
    {
        m_page.reset();
        PresenceGate::setEvaluatorFactory({});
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
        m_presence->confirms = true;
        const LogMark log;

        pressByKeyboard(QStringLiteral("pair-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!property(QStringLiteral("pairing"), "hidden").toBool(), kWaitMs);
        QCOMPARE(m_presence->reasons.last(), PresenceGate::reasonText(PresenceGate::Action::pairingQR));

        const QString link = property(QStringLiteral("pair-link"), "value").toString();
        QVERIFY2(link.startsWith(QStringLiteral("korvinta://pair?t=it's-a-token&k=")), qPrintable(link));
        const QString source = property(QStringLiteral("pair-qr"), "src").toString();
        QVERIFY(source.startsWith(QStringLiteral("data:image/png;base64,")));
        QTRY_COMPARE_WITH_TIMEOUT(property(QStringLiteral("pair-qr"), "naturalWidth").toInt(), 320, kWaitMs);
        const std::optional<QByteArray> png = Base64::decode(source.mid(22));
        QVERIFY(png);
        QCOMPARE(readQRCode(*png), link);
        const QString countdown = property(QStringLiteral("pair-countdown"), "textContent").toString();
        QVERIFY2(countdown == u"Expires in 120 s" || countdown == u"Expires in 119 s", qPrintable(countdown));
        for (const QString& message : log.messages())
            QVERIFY2(!message.contains(QStringLiteral("it's-a-token")), qPrintable(message));
    }

    // Declined: the fixed reply is all the page hears; no link is made.
    void declinedPairingMakesNoLink()
    {
        m_presence->confirms = false;
        const qsizetype deposits = m_service->requests(kInitPath).size();

        pressByKeyboard(QStringLiteral("pair-button"));
        QTRY_COMPARE_WITH_TIMEOUT(property(QStringLiteral("status"), "textContent").toString(),
                                  QStringLiteral("No pairing code: Not confirmed on this Mac"), kWaitMs);
        QVERIFY(property(QStringLiteral("pairing"), "hidden").toBool());
        QCOMPARE(property(QStringLiteral("pair-link"), "value").toString(), QString());
        TestEnvironment::drainMainQueue(300);
        QCOMPARE(m_service->requests(kInitPath).size(), deposits);
    }
};

ZX_TEST_MAIN(TestPairingPage)
#include "TestPairingPage.moc"
