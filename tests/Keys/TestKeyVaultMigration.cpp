#include "Keys/KeyVaultMigration.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/SystemEvents.h"
#include "TestMain.h"

#include <QFile>
#include <QTimeZone>
#include <thread>

// When a key-vault pass may run: never on the main thread, at most once per
// interval (by the injected clock), not after the migration finished; and
// the session and unlock events start passes in the background.
namespace {

const QDateTime kStart(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());

// A migration with an item that never settles, so that passes keep coming
// and the interval is what holds them back.
class UnsettledMigration : public KeyVaultMigration {
protected:
    bool allSettled() const override { return false; }
};

bool runOffMainThread(KeyVaultMigration& migration)
{
    bool ran = false;
    std::thread worker([&] { ran = migration.runIfNeeded(); });
    worker.join();
    return ran;
}

QByteArray logText()
{
    QFile file(Logger::shared().logFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestKeyVaultMigration : public QObject {
    Q_OBJECT

    QDateTime m_now;

private slots:
    void init()
    {
        m_now = kStart;
        Clock::setNowProvider([this] { return m_now; });
    }

    void cleanup()
    {
        // Passes started by events finish before the clock goes back.
        TestEnvironment::drainMainQueue();
        Clock::reset();
    }

    void mainThreadIsRefused()
    {
        auto migration = std::make_shared<KeyVaultMigration>();
        QVERIFY(!migration->runIfNeeded());
        QCOMPARE(migration->passCount(), 0);
        QVERIFY(logText().contains("[KeyVault] migration asked for on the main thread; skipped"));
        // The refusal does not count as a pass: one off the main thread runs.
        QVERIFY(runOffMainThread(*migration));
    }

    void freshMachineFinishesInOnePass()
    {
        auto migration = std::make_shared<KeyVaultMigration>();
        QVERIFY(runOffMainThread(*migration));
        QVERIFY(migration->isFinished());
        QVERIFY(logText().contains("[KeyVault] migration pass: 0 verified, 0 carried forward, done=true"));
        m_now = kStart.addSecs(3600);
        QVERIFY(!runOffMainThread(*migration));
        QCOMPARE(migration->passCount(), 1);
    }

    void passesAreSpacedByTheInterval_data()
    {
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("runsAgain");
        QTest::newRow("59.999 s") << KeyVaultMigration::minimumPassSeconds << qint64(59'999) << false;
        QTest::newRow("60 s") << KeyVaultMigration::minimumPassSeconds << qint64(60'000) << true;
        QTest::newRow("clock set back") << KeyVaultMigration::minimumPassSeconds << qint64(-120'000) << false;
        QTest::newRow("shortened interval") << qint64(5) << qint64(5'000) << true;
    }
    void passesAreSpacedByTheInterval()
    {
        QFETCH(qint64, interval);
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, runsAgain);
        auto migration = std::make_shared<UnsettledMigration>();
        migration->minimumPassInterval = interval;
        QVERIFY(runOffMainThread(*migration));
        QVERIFY(!migration->isFinished());
        QVERIFY(logText().contains("done=false"));

        m_now = kStart.addMSecs(elapsedMs);
        QCOMPARE(runOffMainThread(*migration), runsAgain);
        QCOMPARE(migration->passCount(), runsAgain ? 2 : 1);
    }

    void sessionEventsStartPasses()
    {
        auto migration = std::make_shared<UnsettledMigration>();
        // Nothing runs before observing starts.
        emit SystemEvents::shared().sessionDidBecomeActive();
        TestEnvironment::drainMainQueue();
        QCOMPARE(migration->passCount(), 0);

        migration->startObserving();
        migration->startObserving();
        QVERIFY(migration->isObserving());
        emit SystemEvents::shared().sessionDidBecomeActive();
        QTRY_COMPARE(migration->passCount(), 1);

        m_now = kStart.addSecs(KeyVaultMigration::minimumPassSeconds);
        emit SystemEvents::shared().screenDidUnlock();
        QTRY_COMPARE(migration->passCount(), 2);

        // A migration that is gone is no longer called.
        migration.reset();
        m_now = kStart.addSecs(10 * KeyVaultMigration::minimumPassSeconds);
        emit SystemEvents::shared().screenDidUnlock();
        emit SystemEvents::shared().sessionDidBecomeActive();
        TestEnvironment::drainMainQueue();
    }
};

ZX_TEST_MAIN(TestKeyVaultMigration)
#include "TestKeyVaultMigration.moc"
