/*
 * Checks that a burst of calls to a Debouncer runs only the last piece of work, once, and that
 * cancelling drops it. Each test owns its debouncer and lets the event loop run through QTRY
 * macros, qWait or processEvents, since the work cannot run until control returns to the loop.
 */
#include "Kit/Debouncer.h"
#include "TestMain.h"

#include <QStringList>

// One-shot debounce with a shortened interval: the last call wins and runs once.
class TestDebouncer : public QObject {
    Q_OBJECT

    static constexpr int shortInterval = 5;

private slots:
    void coalescesToTheLastCall()
    {
        Debouncer debouncer(60'000);
        // The minute given to the constructor is replaced before the first call, so the test also
        // shows that the field is what sets the delay.
        debouncer.intervalMs = shortInterval;
        QStringList ran;
        debouncer.call([&] { ran << "first"; });
        debouncer.call([&] { ran << "second"; });
        debouncer.call([&] { ran << "third"; });
        QVERIFY(debouncer.isPending());
        // No event has been processed since the calls, so even an elapsed interval could not have
        // run anything yet.
        QVERIFY(ran.isEmpty());

        QTRY_VERIFY(!debouncer.isPending());
        QCOMPARE(ran, QStringList{"third"});
        // Nothing more comes later.
        QTest::qWait(3 * shortInterval);
        QCOMPARE(ran, QStringList{"third"});
    }

    void aLaterRoundRunsAgain()
    {
        Debouncer debouncer(60'000);
        debouncer.intervalMs = shortInterval;
        int runs = 0;
        debouncer.call([&] { ++runs; });
        QTRY_COMPARE(runs, 1);
        debouncer.call([&] { ++runs; });
        QTRY_COMPARE(runs, 2);
    }

    void workMayCallAgain()
    {
        Debouncer debouncer(60'000);
        debouncer.intervalMs = shortInterval;
        QStringList ran;
        debouncer.call([&] {
            ran << "outer";
            // The work schedules new work on the debouncer that is running it. Clearing the
            // pending state after the work instead of before it would lose this inner call.
            debouncer.call([&] { ran << "inner"; });
        });
        QTRY_COMPARE(ran, (QStringList{"outer", "inner"}));
        QVERIFY(!debouncer.isPending());
    }

    void cancelDropsThePendingWork()
    {
        Debouncer debouncer(60'000);
        debouncer.intervalMs = shortInterval;
        bool ran = false;
        debouncer.call([&] { ran = true; });
        debouncer.cancel();
        QVERIFY(!debouncer.isPending());
        // Three intervals, 15 ms, leave time for a timer that was not really stopped to show
        // itself.
        QTest::qWait(3 * shortInterval);
        QVERIFY(!ran);
    }

    void staysPendingWithinTheInterval()
    {
        // The one-minute interval is kept here, so the single pass over the events below cannot
        // reach the due time.
        Debouncer debouncer(60'000);
        bool ran = false;
        debouncer.call([&] { ran = true; });
        QCoreApplication::processEvents();
        QVERIFY(debouncer.isPending());
        QVERIFY(!ran);
    }
};

ZX_TEST_MAIN(TestDebouncer)
#include "TestDebouncer.moc"
