#include "MainWindow/SyncCapsuleStatus.h"
#include "TestMain.h"

Q_DECLARE_METATYPE(SyncService::State::Kind)
Q_DECLARE_METATYPE(SyncCapsuleStatus::Dot)

// The capsule's word and dot for every sync state, with and without what an
// idle engine needs to be able to sync.
class TestSyncCapsuleStatus : public QObject {
    Q_OBJECT

private slots:
    void mapsStateToTextAndDot_data()
    {
        using Kind = SyncService::State::Kind;
        using Dot = SyncCapsuleStatus::Dot;
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<bool>("serverConfigured");
        QTest::addColumn<bool>("hasAccessToken");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Dot>("dot");

        QTest::newRow("idle, nothing set up") << Kind::idle << QString() << QString() << false << false
                                              << "No Sync" << Dot::gray;
        QTest::newRow("idle, server but no token") << Kind::idle << QString() << QString() << true << false
                                                   << "No Sync" << Dot::gray;
        QTest::newRow("idle, token but no server") << Kind::idle << QString() << QString() << false << true
                                                   << "No Sync" << Dot::gray;
        QTest::newRow("idle, server and token") << Kind::idle << QString() << QString() << true << true
                                                << "Offline" << Dot::gray;
        QTest::newRow("syncing with progress") << Kind::syncing << QString() << "3/10" << true << true
                                               << "Sync 3/10" << Dot::orange;
        QTest::newRow("syncing, empty progress") << Kind::syncing << QString() << "" << true << true
                                                 << "Syncing" << Dot::orange;
        QTest::newRow("syncing, absent progress") << Kind::syncing << QString() << QString() << false << false
                                                  << "Syncing" << Dot::orange;
        QTest::newRow("connected") << Kind::connected << QString() << QString() << true << true
                                   << "Online" << Dot::green;
        QTest::newRow("connected, stale progress") << Kind::connected << QString() << "9/9" << true << true
                                                   << "Online" << Dot::green;
        QTest::newRow("offline") << Kind::offline << QString() << QString() << true << true
                                 << "Offline" << Dot::gray;
        QTest::newRow("offline without a session") << Kind::offline << QString() << QString() << false << false
                                                   << "Offline" << Dot::gray;
        QTest::newRow("error with message") << Kind::error << "Mailbox refused the push" << QString() << true << true
                                            << "Error" << Dot::red;
        QTest::newRow("error without message") << Kind::error << QString() << QString() << true << true
                                               << "Error" << Dot::red;
    }
    void mapsStateToTextAndDot()
    {
        QFETCH(SyncService::State::Kind, kind);
        QFETCH(QString, message);
        QFETCH(QString, progress);
        QFETCH(bool, serverConfigured);
        QFETCH(bool, hasAccessToken);
        QFETCH(QString, text);
        QFETCH(SyncCapsuleStatus::Dot, dot);

        const SyncCapsuleStatus status =
            SyncCapsuleStatus::from({kind, message}, progress, serverConfigured, hasAccessToken);
        QCOMPARE(status.text, text);
        QCOMPARE(status.dot, dot);
    }

    void followsTheServicesPublishedState()
    {
        // The capsule reads what the engine published, as the controller will.
        SyncService service;
        service.publishState({SyncService::State::Kind::syncing, {}}, QStringLiteral("2/5"));
        const auto status = SyncCapsuleStatus::from(service.state(), service.syncProgress(), true, true);
        QCOMPARE(status, (SyncCapsuleStatus{QStringLiteral("Sync 2/5"), SyncCapsuleStatus::Dot::orange}));
    }
};

ZX_TEST_MAIN(TestSyncCapsuleStatus)
#include "TestSyncCapsuleStatus.moc"
