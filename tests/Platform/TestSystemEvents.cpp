#include "Platform/SystemEvents.h"
#include "TestMain.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

// The session events as logind sends them, over a private message bus that
// stands in for the system bus: a login manager that tells our session's
// path, and that session's "Unlock" signal and "Active" property changes.
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

class LoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
};

class LoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ active)
public:
    bool active() const { return true; }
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
};

ZX_TEST_MAIN(TestSystemEvents)
#include "TestSystemEvents.moc"
