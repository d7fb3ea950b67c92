#include "Clipboard/ClipboardManager.h"
#include "DamagedDatabases.h"
#include "Database/DatabaseManager.h"
#include "FakePasteboard.h"
#include "Platform/AlertPresenter.h"
#include "TestMain.h"

#include <QDir>
#include <QThread>
#include <sqlite3.h>

// The launch on a database with damaged pages, through the one process-wide
// manager as the application creates it: the user is told, the rows that
// still read come back into a new database in the file's place, the
// session's copies are stored there beside them, the next launch lists them
// all, and the damaged file stays as it was, aside.
class TestDamagedDatabaseLaunch : public QObject {
    Q_OBJECT

private slots:
    void damagedDatabaseComesBackWithItsReadableRows()
    {
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 3000, true);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "event");
        DamagedDatabases::addTextsLeftInTheLog(path, 3000, 20, true);
        const QString newest = "00000000-0000-4000-8000-000000003019";
        QVERIFY(DamagedDatabases::damagePage(path, pages, 0.3) > 0);
        QVERIFY(DamagedDatabases::damagePage(path, pages, 0.7) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);

        QList<AlertPresenter::Alert> alerts;
        bool onMainThread = true;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) {
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            alerts << alert;
            return 0;
        });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });

        // The file opens: the damage lies in pages only the history reaches.
        DatabaseManager& manager = DatabaseManager::shared();
        QVERIFY(!manager.initError());

        // The clipboard list's observation, as the tab keeps it.
        int listed = -1;
        const DatabaseObservationHandle observation = manager.dbPool().observe<int>(
            [](Database& db) {
                return db.fetchValue("SELECT COUNT(*) FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0").toInt();
            },
            [&](const int& count) { listed = count; });

        // The launch meets the damage: the user is told once what came back,
        // and the list follows the new database from then on.
        ClipboardManager& clipboard = ClipboardManager::shared();
        QTRY_COMPARE(alerts.size(), 1);
        QVERIFY(onMainThread);
        QCOMPARE(manager.dbPool().path(), path);
        QCOMPARE(alerts.first().title, QString("Database Error"));
        const QString told = alerts.first().informativeText;
        QVERIFY2(told.startsWith("Korvinta found its database damaged and made a new one from what could still be "
                                 "read: "),
                 qPrintable(told));
        QVERIFY2(told.contains("New items are saved in the new database.\n\nError: SQLite error 11: "), qPrintable(told));

        // Two pages of about three texts each are lost; every other text is
        // back as it was written, those in the log included.
        const QMap<QString, QString> back = DamagedDatabases::texts(manager.dbPool());
        QVERIFY2(back.size() >= 3020 - 12 && back.size() <= 3020 - 2, qPrintable(QString::number(back.size())));
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), DamagedDatabases::writtenText(it.key()));
        QVERIFY(back.contains(newest));
        // Counted through the intact index of the ids: exactly.
        QVERIFY2(told.contains(QString("%1 records came back, %2 could not be read")
                                   .arg(QLocale::c().toString(back.size()), QLocale::c().toString(3020 - back.size()))),
                 qPrintable(told));
        QTRY_COMPARE(listed, back.size());

        clipboard.addItem(QString("copied after the damage"), ClipboardItemType::text);
        clipboard.drainWrites();
        QTRY_COMPARE(listed, back.size() + 1);

        const QStringList kept = DamagedDatabases::keptCopies(QFileInfo(path).absolutePath());
        QCOMPARE(kept.size(), 1);
        QVERIFY(told.contains(kept.first()));
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts.size(), 1);

        // The next launch opens the new database and lists the texts that
        // came back and the later copy.
        DatabaseManager::PoolResult next = DatabaseManager::createDatabasePool();
        QVERIFY(!next.error);
        QCOMPARE(next.pool->path(), path);
        FakePasteboard pasteboard;
        ClipboardManager relaunched(*next.pool, pasteboard);
        const std::vector<ClipboardItemPtr> history = relaunched.historySnapshot();
        QCOMPARE(int(history.size()), relaunched.maxHistorySize);
        QCOMPARE(history.front()->content().toString(), QString("copied after the damage"));
        QCOMPARE(history.at(1)->content().toString(), DamagedDatabases::writtenText(newest));
        QCOMPARE(DamagedDatabases::texts(*next.pool).size(), back.size() + 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
    }

    // The copy whose save meets the damage (here the index of the event ids,
    // which every save looks up) is what the user just did: it is stored in
    // the new database made from the damaged one, and listed after a
    // relaunch.
    void copyThatMeetsTheDamageIsKept()
    {
        const QString base = TestEnvironment::root() + "/copy-meets-damage";
        QVERIFY(QDir().mkpath(base + "/data") && QDir().mkpath(base + "/tmp"));
        qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
        qputenv("TMPDIR", (base + "/tmp").toUtf8());
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeTypicalHistory(path, 600);
        const QList<quint32> indexPages = DamagedDatabases::leafPages(path, "sqlite_autoindex_event_1");
        QVERIFY(!indexPages.isEmpty());
        for (int i = 0; i < indexPages.size(); ++i)
            QVERIFY(DamagedDatabases::damagePage(path, {indexPages.at(i)}) > 0);

        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        const QString copied = "copied while the index was damaged";
        {
            DatabaseManager::PoolResult launch = DatabaseManager::createDatabasePool();
            QVERIFY(!launch.error);
            FakePasteboard pasteboard;
            ClipboardManager clipboard(*launch.pool, pasteboard);
            // The save is what meets the damage.
            QCOMPARE(launch.pool->moveCount(), quint64(0));
            clipboard.addItem(copied, ClipboardItemType::text);
            clipboard.drainWrites();
            QTRY_COMPARE(alerts.size(), 1);
            QVERIFY2(alerts.first().informativeText.startsWith("Korvinta found its database damaged"),
                     qPrintable(alerts.first().informativeText));
            QCOMPARE(launch.pool->path(), path);
        }

        DatabaseManager::PoolResult next = DatabaseManager::createDatabasePool();
        QVERIFY(!next.error);
        FakePasteboard pasteboard;
        ClipboardManager relaunched(*next.pool, pasteboard);
        const std::vector<ClipboardItemPtr> history = relaunched.historySnapshot();
        QVERIFY(!history.empty());
        QCOMPARE(history.front()->content().toString(), copied);
        QCOMPARE(DamagedDatabases::texts(*next.pool).size(), 601);
    }
};

ZX_TEST_MAIN(TestDamagedDatabaseLaunch)
#include "TestDamagedDatabaseLaunch.moc"
