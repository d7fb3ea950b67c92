#include "LogMark.h"
#include "Platform/SystemEvents.h"
#include "Service/StayReachable.h"
#include "SystemBusStandIn.h"
#include "TestMain.h"

#include <QTemporaryDir>

// A process logind knows no session of hears no sleep or wake, so it must
// not hold sleep back: a delay lock that is never released would keep every
// suspend waiting for logind's whole delay limit.
class TestStayReachableOutsideSession : public QObject {
    Q_OBJECT

    SystemBusStandIn m_systemBus;

private slots:
    void initTestCase()
    {
        QVERIFY(m_systemBus.start());
        m_systemBus.setKnowsSession(false);
        QVERIFY(!SystemEvents::shared().hearsSleep());
    }

    void holdsNoSleepBack()
    {
        QTemporaryDir supplies;
        StayReachable reachable(supplies.path());
        QStringList statuses;
        reachable.setSendStatus([&statuses](const QString& status) { statuses << status; });
        LogMark log;

        reachable.start();
        QCOMPARE(log.messages(), QStringList{"[Reach] sleep and wake are not heard: no logind session"});
        QCOMPARE(m_systemBus.heldInhibitors(QStringLiteral("sleep")), 0);
        // A wake told by hand takes none either.
        emit SystemEvents::shared().screensDidWake();
        QCOMPARE(statuses, QStringList{"awake"});
        QCOMPARE(m_systemBus.heldInhibitors(QStringLiteral("sleep")), 0);

        // Staying awake does not depend on the session.
        reachable.setConnected(true);
        reachable.reevaluate();
        QVERIFY(reachable.isHoldingAssertion());
        QCOMPARE(m_systemBus.heldInhibitors(QStringLiteral("idle")), 1);
    }
};

ZX_TEST_MAIN(TestStayReachableOutsideSession)
#include "TestStayReachableOutsideSession.moc"
