#include "Platform/SessionPresence.h"
#include "Platform/SystemEvents.h"
#include "TestMain.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <atomic>

// The session events as logind sends them, over a private message bus that
// stands in for the system bus: a login manager that tells our session's
// path and announces sleep and wake, and that session's "Unlock" signal and
// "Active" property changes. The user's presence is read from the same
// session's "Active" and "LockedHint".
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

class LoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Off: this process belongs to no session logind knows.
    std::atomic_bool knowsSession{true};
public slots:
    QDBusObjectPath GetSessionByPID(uint)
    {
        if (!knowsSession)
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("no session"));
        return QDBusObjectPath(kSessionPath);
    }
};

class LoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ active)
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    bool active() const { return isActive; }
    bool lockedHint() const { return isLocked; }

    std::atomic_bool isActive{true};
    std::atomic_bool isLocked{false};
};

} // namespace

class TestSystemEvents : public QObject {
    Q_OBJECT

    QProcess m_bus;
    QThread m_logindThread;
    LoginManager* m_manager = nullptr;
    LoginSession* m_session = nullptr;

    void sendPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << interface << changed << invalidated;
        QVERIFY(QDBusConnection(QStringLiteral("logind")).send(signal));
    }

private slots:
    void initTestCase()
    {
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address")});
        QVERIFY(m_bus.waitForStarted());
        QVERIFY(m_bus.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // Read by the first use of the system bus, which comes below.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        // Our own session is then the only one to find (by process).
        qunsetenv("XDG_SESSION_ID");

        // The login manager answers from its own thread, because the events'
        // start-up waits for it on this one.
        QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
        QVERIFY(logind.isConnected());
        m_logindThread.start();
        m_manager = new LoginManager;
        m_session = new LoginSession;
        m_manager->moveToThread(&m_logindThread);
        m_session->moveToThread(&m_logindThread);
        QVERIFY(logind.registerObject(QStringLiteral("/org/freedesktop/login1"), m_manager,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(logind.registerObject(kSessionPath, m_session, QDBusConnection::ExportAllProperties));
        QVERIFY(logind.registerService(kService));
    }

    void cleanup()
    {
        m_manager->knowsSession = true;
        m_session->isActive = true;
        m_session->isLocked = false;
        SessionPresence::appActive().set(false);
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        m_logindThread.quit();
        m_logindThread.wait();
        delete m_manager;
        delete m_session;
        m_bus.terminate();
        m_bus.waitForFinished();
    }

    void followsTheSession()
    {
        SystemEvents& events = SystemEvents::shared();
        QVERIFY(events.isListening());
        QSignalSpy unlocked(&events, &SystemEvents::screenDidUnlock);
        QSignalSpy active(&events, &SystemEvents::sessionDidBecomeActive);

        QVERIFY(QDBusConnection(QStringLiteral("logind"))
                    .send(QDBusMessage::createSignal(kSessionPath, kSessionInterface, QStringLiteral("Unlock"))));
        QTRY_COMPARE(unlocked.count(), 1);

        // Only the session becoming active counts; the bus delivers in order,
        // so once the last change is in, the earlier ones were seen.
        sendPropertiesChanged(kSessionInterface, {{QStringLiteral("Active"), false}}, {});
        sendPropertiesChanged(QStringLiteral("org.freedesktop.login1.User"), {{QStringLiteral("Active"), true}}, {});
        sendPropertiesChanged(kSessionInterface, {{QStringLiteral("IdleHint"), true}}, {});
        sendPropertiesChanged(kSessionInterface, {{QStringLiteral("Active"), true}}, {});
        QTRY_COMPARE(active.count(), 1);

        // Announced without its value: the session is asked.
        sendPropertiesChanged(kSessionInterface, {}, {QStringLiteral("Active")});
        QTRY_COMPARE(active.count(), 2);
        QCOMPARE(unlocked.count(), 1);
    }

    void wakingFromSleepIsAnnounced()
    {
        SystemEvents& events = SystemEvents::shared();
        QSignalSpy woke(&events, &SystemEvents::screensDidWake);
        QSignalSpy unlocked(&events, &SystemEvents::screenDidUnlock);
        const auto prepareForSleep = [](bool start) {
            QDBusMessage signal = QDBusMessage::createSignal(kManagerPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForSleep"));
            signal << start;
            QVERIFY(QDBusConnection(QStringLiteral("logind")).send(signal));
        };
        // Going to sleep is not waking: the bus delivers in order, so once
        // the unlock sent after it is in, the sleep was seen.
        prepareForSleep(true);
        QVERIFY(QDBusConnection(QStringLiteral("logind"))
                    .send(QDBusMessage::createSignal(kSessionPath, kSessionInterface, QStringLiteral("Unlock"))));
        QTRY_COMPARE(unlocked.count(), 1);
        QCOMPARE(woke.count(), 0);
        prepareForSleep(false);
        QTRY_COMPARE(woke.count(), 1);
    }

    void presenceFollowsTheSession_data()
    {
        QTest::addColumn<bool>("knowsSession");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("appActive");
        QTest::addColumn<bool>("present");
        QTest::newRow("active, unlocked") << true << true << false << false << true;
        QTest::newRow("active, locked") << true << true << true << true << false;
        QTest::newRow("another user in front") << true << false << false << true << false;
        QTest::newRow("no session: the application is active") << false << false << true << true << true;
        QTest::newRow("no session: the application is not") << false << true << false << false << false;
    }
    void presenceFollowsTheSession()
    {
        QFETCH(bool, knowsSession);
        QFETCH(bool, active);
        QFETCH(bool, locked);
        QFETCH(bool, appActive);
        QFETCH(bool, present);
        m_manager->knowsSession = knowsSession;
        m_session->isActive = active;
        m_session->isLocked = locked;
        SessionPresence::appActive().set(appActive);

        QCOMPARE(SessionPresence().isPresent(), present);
    }
};

ZX_TEST_MAIN(TestSystemEvents)
#include "TestSystemEvents.moc"
