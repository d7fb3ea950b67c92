#include "Platform/SessionPresence.h"
#include "Platform/SystemEvents.h"
#include "SystemBusStandIn.h"
#include "TestMain.h"

#include <QSignalSpy>

// The session events as logind sends them, over a private message bus that
// stands in for the system bus: a login manager that tells our session's
// path and announces sleep and wake, and that session's "Unlock" signal and
// "Active" property changes. The user's presence is read from the same
// session's "Active" and "LockedHint".
class TestSystemEvents : public QObject {
    Q_OBJECT

    SystemBusStandIn m_systemBus;

private slots:
    void initTestCase()
    {
        // Before the first use of the system bus, which comes below.
        QVERIFY(m_systemBus.start());
    }

    void cleanup()
    {
        m_systemBus.setKnowsSession(true);
        m_systemBus.setSessionActive(true);
        m_systemBus.setSessionLocked(false);
        SessionPresence::appActive().set(false);
    }

    void followsTheSession()
    {
        SystemEvents& events = SystemEvents::shared();
        QVERIFY(events.isListening());
        QVERIFY(events.hearsSleep());
        QSignalSpy unlocked(&events, &SystemEvents::screenDidUnlock);
        QSignalSpy active(&events, &SystemEvents::sessionDidBecomeActive);
        const QString sessionInterface = SystemBusStandIn::sessionInterface;

        QVERIFY(m_systemBus.sendSessionUnlock());
        QTRY_COMPARE(unlocked.count(), 1);

        // Only the session becoming active counts; the bus delivers in order,
        // so once the last change is in, the earlier ones were seen.
        QVERIFY(m_systemBus.sendSessionPropertiesChanged(sessionInterface, {{QStringLiteral("Active"), false}}, {}));
        QVERIFY(m_systemBus.sendSessionPropertiesChanged(QStringLiteral("org.freedesktop.login1.User"),
                                                         {{QStringLiteral("Active"), true}}, {}));
        QVERIFY(m_systemBus.sendSessionPropertiesChanged(sessionInterface, {{QStringLiteral("IdleHint"), true}}, {}));
        QVERIFY(m_systemBus.sendSessionPropertiesChanged(sessionInterface, {{QStringLiteral("Active"), true}}, {}));
        QTRY_COMPARE(active.count(), 1);

        // Announced without its value: the session is asked.
        QVERIFY(m_systemBus.sendSessionPropertiesChanged(sessionInterface, {}, {QStringLiteral("Active")}));
        QTRY_COMPARE(active.count(), 2);
        QCOMPARE(unlocked.count(), 1);
    }

    void sleepAndWakeAreAnnounced()
    {
        SystemEvents& events = SystemEvents::shared();
        QSignalSpy sleeping(&events, &SystemEvents::willSleep);
        QSignalSpy woke(&events, &SystemEvents::screensDidWake);
        QSignalSpy unlocked(&events, &SystemEvents::screenDidUnlock);
        // Going to sleep is not waking, nor waking going to sleep: the bus
        // delivers in order, so once the unlock sent after one is in, that
        // one was seen.
        QVERIFY(m_systemBus.sendPrepareForSleep(true));
        QVERIFY(m_systemBus.sendSessionUnlock());
        QTRY_COMPARE(unlocked.count(), 1);
        QCOMPARE(sleeping.count(), 1);
        QCOMPARE(woke.count(), 0);

        QVERIFY(m_systemBus.sendPrepareForSleep(false));
        QVERIFY(m_systemBus.sendSessionUnlock());
        QTRY_COMPARE(unlocked.count(), 2);
        QCOMPARE(woke.count(), 1);
        QCOMPARE(sleeping.count(), 1);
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
        m_systemBus.setKnowsSession(knowsSession);
        m_systemBus.setSessionActive(active);
        m_systemBus.setSessionLocked(locked);
        SessionPresence::appActive().set(appActive);

        QCOMPARE(SessionPresence().isPresent(), present);
    }
};

ZX_TEST_MAIN(TestSystemEvents)
#include "TestSystemEvents.moc"
