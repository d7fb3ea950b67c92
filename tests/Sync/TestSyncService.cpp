#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Sync/SyncService.h"
#include "TestMain.h"

#include <thread>

// The push debounce: requests that come while a push waits fold into it, the
// push runs on the main thread, and a request after it schedules the next.
// The interval is shortened so that waiting for a push is quick; nothing here
// waits to see that a push does not come: a push that is not scheduled cannot
// come.
class TestSyncService : public QObject {
    Q_OBJECT

    static constexpr int shortInterval = 20;

private slots:
    void requestsWithinTheWindowGiveOnePush_data()
    {
        QTest::addColumn<int>("fromMainThread");
        QTest::addColumn<int>("fromOtherThread");
        QTest::newRow("one request") << 1 << 0;
        QTest::newRow("burst on the main thread") << 5 << 0;
        QTest::newRow("burst from another thread") << 0 << 5;
        QTest::newRow("both threads") << 3 << 3;
    }
    void requestsWithinTheWindowGiveOnePush()
    {
        QFETCH(int, fromMainThread);
        QFETCH(int, fromOtherThread);
        SyncService service;
        service.pushDebounceIntervalMs = shortInterval;

        // The main thread handles no event until every request is in, so all
        // of them fall within one window.
        for (int index = 0; index < fromMainThread; ++index)
            service.schedulePush();
        std::thread worker([&] {
            for (int index = 0; index < fromOtherThread; ++index)
                service.schedulePush();
        });
        worker.join();
        QCOMPARE(service.firedPushCount(), 0);
        // A request from another thread arms nothing there (that thread has
        // no event loop to fire it): it is handed to the main thread, whose
        // queue has not run yet.
        QCOMPARE(service.isPushScheduled(), fromMainThread > 0);

        TestEnvironment::drainMainQueue();
        if (fromOtherThread > 0)
            QVERIFY(service.isPushScheduled());
        QTRY_COMPARE(service.firedPushCount(), 1);
        QVERIFY(!service.isPushScheduled());
    }

    void requestsBeyondTheWindowPushAgain()
    {
        SyncService service;
        service.pushDebounceIntervalMs = shortInterval;
        service.schedulePush();
        QTRY_COMPARE(service.firedPushCount(), 1);
        QVERIFY(!service.isPushScheduled());

        service.schedulePush();
        QVERIFY(service.isPushScheduled());
        QCOMPARE(service.firedPushCount(), 1);
        QTRY_COMPARE(service.firedPushCount(), 2);
        QVERIFY(!service.isPushScheduled());
    }

    void firstUseOffTheMainThreadStillFiresOnIt()
    {
        std::unique_ptr<SyncService> service;
        std::thread worker([&] {
            service = std::make_unique<SyncService>();
            service->pushDebounceIntervalMs = shortInterval;
            service->schedulePush();
        });
        worker.join();
        QCOMPARE(service->thread(), qApp->thread());
        QTRY_COMPARE(service->firedPushCount(), 1);
        QVERIFY(!service->isPushScheduled());
    }

    void theDefaultWindowHoldsThePush()
    {
        // Unshortened, the request is still waiting once the queue is empty.
        SyncService service;
        service.schedulePush();
        TestEnvironment::drainMainQueue();
        QVERIFY(service.isPushScheduled());
        QCOMPARE(service.firedPushCount(), 0);
    }

    void missingMediaRequestAnswersOnTheMainThread()
    {
        // Without the engine no device is asked; the answer still comes
        // where the launch's repair task expects it, whoever asked.
        SyncService service;
        std::optional<int> requested;
        bool onMainThread = false;
        std::thread worker([&] {
            service.requestMissingMedia([&](int count) {
                requested = count;
                onMainThread = Dispatch::isMainThread();
            });
        });
        worker.join();
        QTRY_VERIFY(requested.has_value());
        QCOMPARE(*requested, 0);
        QVERIFY(onMainThread);
    }

    void startsIdleWithoutProgress()
    {
        SyncService service;
        QCOMPARE(service.state(), SyncService::State{});
        QCOMPARE(service.state().kind, SyncService::State::Kind::idle);
        QVERIFY(service.syncProgress().isEmpty());
    }

    void publishedStateReachesObserversOnTheMainThread_data()
    {
        QTest::addColumn<bool>("fromWorker");
        QTest::newRow("main thread") << false;
        QTest::newRow("worker thread") << true;
    }
    void publishedStateReachesObserversOnTheMainThread()
    {
        QFETCH(bool, fromWorker);
        SyncService service;
        // What an observer reads when it hears of the change: the new state,
        // read where the capsule reads it.
        struct Heard {
            SyncService::State state;
            QString progress;
            bool onMainThread = false;
        };
        QList<Heard> heard;
        const auto token = NotificationCenter::shared().addObserver(
            QStringLiteral("SyncServiceStateDidChange"), [&](const QVariantMap&) {
                heard.append({service.state(), service.syncProgress(), Dispatch::isMainThread()});
            });

        const SyncService::State syncing{SyncService::State::Kind::syncing, {}};
        if (fromWorker) {
            std::thread worker([&] { service.publishState(syncing, QStringLiteral("3/10")); });
            worker.join();
            // Handed over, not applied on the worker.
            QCOMPARE(service.state().kind, SyncService::State::Kind::idle);
            QVERIFY(heard.isEmpty());
        } else {
            service.publishState(syncing, QStringLiteral("3/10"));
        }
        QTRY_COMPARE(heard.size(), 1);
        NotificationCenter::shared().removeObserver(token);
        QCOMPARE(heard.first().state, syncing);
        QCOMPARE(heard.first().progress, QStringLiteral("3/10"));
        QVERIFY(heard.first().onMainThread);
        QCOMPARE(service.state(), syncing);
    }

    void laterPublishReplacesStateAndProgress()
    {
        // An error after a sync drops the old progress text with it.
        SyncService service;
        service.publishState({SyncService::State::Kind::syncing, {}}, QStringLiteral("1/2"));
        std::thread worker([&] { service.publishState({SyncService::State::Kind::error, QStringLiteral("boom")}); });
        worker.join();
        QTRY_COMPARE(service.state().kind, SyncService::State::Kind::error);
        QCOMPARE(service.state().message, QStringLiteral("boom"));
        QVERIFY(service.syncProgress().isEmpty());
    }
};

ZX_TEST_MAIN(TestSyncService)
#include "TestSyncService.moc"
