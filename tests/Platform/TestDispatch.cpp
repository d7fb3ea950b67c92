#include "Platform/Dispatch.h"
#include "TestMain.h"

#include <QSemaphore>
#include <atomic>
#include <memory>
#include <semaphore>

// Serial queues and the global pool, in the situations that shutdown and
// self-owning services bring: a queue released by its own work item, and
// background work that is still running when the application quits. Under
// the sanitizer builds, state used after it was freed fails here.
class TestDispatch : public QObject {
    Q_OBJECT

private slots:
    void queueReleasedByItsOwnWorkItemFinishesWhatWasQueued()
    {
        auto queue = std::make_shared<SerialQueue>(QStringLiteral("self-owned"));
        // A semaphore the thread sanitizer sees through (Qt's is opaque to it).
        std::binary_semaphore queuedBoth(0);
        std::atomic_int ran = 0;
        std::atomic_bool lastRan = false;
        // The first item waits until the second is queued, then drops the last
        // reference to the queue from the queue's own thread.
        queue->async([&, holder = &queue] {
            queuedBoth.acquire();
            ++ran;
            holder->reset();
        });
        queue->async([&] {
            ++ran;
            lastRan = true;
        });
        SerialQueue* raw = queue.get();
        QVERIFY(raw);
        queuedBoth.release();
        QTRY_VERIFY(lastRan.load());
        QCOMPARE(ran.load(), 2);
        QVERIFY(!queue);
    }

    void queueDestroyedElsewhereRunsItsQueuedWorkFirst()
    {
        std::atomic_int ran = 0;
        {
            SerialQueue queue(QStringLiteral("scoped"));
            for (int i = 0; i < 50; ++i)
                queue.async([&] { ++ran; });
        }
        QCOMPARE(ran.load(), 50);
    }

    void waitingForGlobalWorkIsBounded()
    {
        QSemaphore release;
        std::atomic_bool finished = false;
        Dispatch::globalAsync([&] {
            release.acquire();
            finished = true;
        });
        // Stuck work: the wait gives up instead of hanging.
        QVERIFY(!Dispatch::waitForGlobalWork(50));
        QVERIFY(!finished);
        release.release();
        QVERIFY(Dispatch::waitForGlobalWork(10000));
        QVERIFY(finished);
    }
};

ZX_TEST_MAIN(TestDispatch)
#include "TestDispatch.moc"
