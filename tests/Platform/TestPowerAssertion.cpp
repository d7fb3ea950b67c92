#include "Platform/PowerAssertion.h"
#include "SystemBusStandIn.h"
#include "TestMain.h"

#include <QDBusConnection>
#include <utility>

// Inhibitor locks taken from a login manager standing in for logind on a
// private bus: it hands out real pipes, so a lock counts as held exactly
// while our end of its pipe is open.
class TestPowerAssertion : public QObject {
    Q_OBJECT

    SystemBusStandIn m_systemBus;

private slots:
    // When this fails, Qt Test runs none of the test functions.
    void initTestCase() { QVERIFY(m_systemBus.start()); }

    // Runs after every row, also one that failed half way, so the login manager taken off the bus
    // by withoutLogindNothingIsHeld is back for the next.
    void cleanup() { QVERIFY(m_systemBus.setLogindPresent(true)); }

    void asksLogindForTheLockOfItsKind_data()
    {
        QTest::addColumn<PowerAssertion::Kind>("kind");
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("mode");
        QTest::newRow("idle sleep blocked") << PowerAssertion::Kind::preventIdleSleep << "idle" << "block";
        QTest::newRow("sleep delayed") << PowerAssertion::Kind::delaySleep << "sleep" << "delay";
    }
    void asksLogindForTheLockOfItsKind()
    {
        QFETCH(PowerAssertion::Kind, kind);
        QFETCH(QString, what);
        QFETCH(QString, mode);
        const qsizetype before = m_systemBus.inhibitors().size();

        PowerAssertion assertion = PowerAssertion::create(kind, QStringLiteral("a reason"));
        QVERIFY2(assertion.isHeld(), qPrintable(assertion.error()));
        QVERIFY(assertion.error().isEmpty());
        const auto inhibitors = m_systemBus.inhibitors();
        // Exactly one request was made, so last() below is the one from this row.
        QCOMPARE(inhibitors.size(), before + 1);
        QCOMPARE(inhibitors.last().what, what);
        QCOMPARE(inhibitors.last().mode, mode);
        QCOMPARE(inhibitors.last().who, QStringLiteral("Zephraxis"));
        QCOMPARE(inhibitors.last().why, QStringLiteral("a reason"));
        QVERIFY(inhibitors.last().held);

        assertion.release();
        QVERIFY(!assertion.isHeld());
        QTRY_VERIFY(!m_systemBus.inhibitors().last().held);
        // A second release has nothing left to close.
        assertion.release();
        QVERIFY(!assertion.isHeld());
    }

    // The lock follows the object that holds its descriptor, and only that.
    void theLockLastsAsLongAsItsHolder()
    {
        // Index of the entry the next create() adds: with two entries listed, the first lock lands
        // at 2 and its replacement at 3.
        const qsizetype first = m_systemBus.inhibitors().size();
        {
            PowerAssertion moved;
            {
                PowerAssertion taken = PowerAssertion::create(PowerAssertion::Kind::preventIdleSleep, "moved");
                QVERIFY(taken.isHeld());
                // The inner scope ends right after the move, so a descriptor left behind in the
                // original would be closed there and the checks after it would fail.
                moved = std::move(taken);
                QVERIFY(!taken.isHeld());
            }
            // The emptied original is gone; the lock is not.
            QVERIFY(moved.isHeld());
            QVERIFY(m_systemBus.inhibitors().at(first).held);

            // Taking another in its place ends the one it replaces.
            moved = PowerAssertion::create(PowerAssertion::Kind::preventIdleSleep, "replacement");
            QVERIFY(moved.isHeld());
            QTRY_VERIFY(!m_systemBus.inhibitors().at(first).held);
            QVERIFY(m_systemBus.inhibitors().at(first + 1).held);
        }
        // Nothing called release() on the replacement: leaving the scope has to end it.
        QTRY_VERIFY(!m_systemBus.inhibitors().at(first + 1).held);
        // Counts over the whole list, so an idle lock leaked earlier would show up here as well.
        QCOMPARE(m_systemBus.heldInhibitors(QStringLiteral("idle")), 0);
    }

    void withoutLogindNothingIsHeld_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::addColumn<QString>("error");
        // Only the start of the message is compared; what follows the colon is free wording.
        QTest::newRow("no logind on the bus") << true << "org.freedesktop.DBus.Error.ServiceUnknown: ";
        QTest::newRow("no system bus") << false << "no system bus";
    }
    void withoutLogindNothingIsHeld()
    {
        QFETCH(bool, bus);
        QFETCH(QString, error);
        // The login manager is gone in both rows; they differ in whether there is a bus to ask at
        // all, which the two error texts tell apart.
        QVERIFY(m_systemBus.setLogindPresent(false));
        const QDBusConnection connection = bus ? QDBusConnection::systemBus() : SystemBusStandIn::missingBus();
        const qsizetype before = m_systemBus.inhibitors().size();

        const PowerAssertion assertion =
            PowerAssertion::create(PowerAssertion::Kind::preventIdleSleep, QStringLiteral("reason"), connection);
        QVERIFY(!assertion.isHeld());
        QVERIFY2(assertion.error().startsWith(error), qPrintable(assertion.error()));
        // The failed request left no entry behind.
        QCOMPARE(m_systemBus.inhibitors().size(), before);
    }
};

ZX_TEST_MAIN(TestPowerAssertion)
#include "TestPowerAssertion.moc"
