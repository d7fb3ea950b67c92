#include "Platform/Dispatch.h"
#include "Sync/SyncService.h"
#include "TestMain.h"

#include <QThread>
#include <thread>

class TestSyncService : public QObject {
    Q_OBJECT

private slots:
    void debounceIsHalfASecond() { QCOMPARE(SyncService::pushDebounceMs, 500); }

    void burstOfRequestsLeadsToOnePush()
    {
        SyncService service;
        service.pushDebounceIntervalMs = 0;
        for (int index = 0; index < 5; ++index)
            service.schedulePush();
        QCOMPARE(service.firedPushCount(), 0);
        TestEnvironment::drainMainQueue();
        QCOMPARE(service.firedPushCount(), 1);

        service.schedulePush();
        TestEnvironment::drainMainQueue();
        QCOMPARE(service.firedPushCount(), 2);
    }

    void requestsFromOtherThreadsAreHandedToTheMainThread()
    {
        SyncService service;
        service.pushDebounceIntervalMs = 0;
        std::thread worker([&] {
            for (int index = 0; index < 3; ++index)
                service.schedulePush();
        });
        worker.join();
        QCOMPARE(service.firedPushCount(), 0);
        TestEnvironment::drainMainQueue();
        QCOMPARE(service.firedPushCount(), 1);
    }

    void firstUseOffTheMainThreadStillFiresOnIt()
    {
        std::unique_ptr<SyncService> service;
        std::thread worker([&] {
            service = std::make_unique<SyncService>();
            service->pushDebounceIntervalMs = 0;
            service->schedulePush();
        });
        worker.join();
        QCOMPARE(service->thread(), qApp->thread());
        TestEnvironment::drainMainQueue();
        QCOMPARE(service->firedPushCount(), 1);
    }

    void aLongDebounceHoldsThePush()
    {
        SyncService service;
        service.schedulePush();
        TestEnvironment::drainMainQueue(50);
        QCOMPARE(service.firedPushCount(), 0);
    }
};

ZX_TEST_MAIN(TestSyncService)
#include "TestSyncService.moc"
