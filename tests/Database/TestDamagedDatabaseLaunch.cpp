#include "Clipboard/ClipboardManager.h"
#include "DamagedDatabases.h"
#include "Database/DatabaseManager.h"
#include "Platform/AlertPresenter.h"
#include "TestMain.h"

#include <QThread>
#include <sqlite3.h>

// The launch on a database with a damaged page, through the one process-wide
// manager as the application creates it: the user is told, the clipboard
// stores and lists the session's copies on the fallback, and the damaged
// file stays as it was, aside.
class TestDamagedDatabaseLaunch : public QObject {
    Q_OBJECT

private slots:
    void damagedDatabaseTakesTheFailureRoad()
    {
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "event");
        DamagedDatabases::addTextsLeftInTheLog(path, 400, 20);
        QVERIFY(DamagedDatabases::damagePage(path, pages) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);

        QList<AlertPresenter::Alert> alerts;
        bool onMainThread = true;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) {
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            alerts << alert;
            return 0;
        });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });

        // The file opens: the damage lies in a page only the history reaches.
        DatabaseManager& manager = DatabaseManager::shared();
        QVERIFY(!manager.initError());

        // The clipboard list's observation, as the tab keeps it.
        int listed = -1;
        const DatabaseObservationHandle observation = manager.dbPool().observe<int>(
            [](Database& db) {
                return db.fetchValue("SELECT COUNT(*) FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0").toInt();
            },
            [&](const int& count) { listed = count; });

        // Loading the history meets the damage: the user is told once, and
        // the list follows the fallback from then on.
        ClipboardManager& clipboard = ClipboardManager::shared();
        QTRY_COMPARE(alerts.size(), 1);
        QVERIFY(onMainThread);
        QCOMPARE(manager.dbPool().path(), DatabaseManager::fallbackDatabasePath());
        QCOMPARE(alerts.first().title, QString("Database Error"));
        QVERIFY(alerts.first().informativeText.startsWith(
            "Korvinta could not open its database. Data may not be saved.\n\nError: SQLite error 11: "));
        QTRY_COMPARE(listed, 0);

        clipboard.addItem(QString("copied after the damage"), ClipboardItemType::text);
        clipboard.drainWrites();
        QTRY_COMPARE(listed, 1);
        QCOMPARE(manager.dbPool().read([](Database& db) { return db.fetchValue("SELECT content FROM event").toString(); }),
                 QString("copied after the damage"));

        const QStringList kept = DamagedDatabases::keptCopies(QFileInfo(path).absolutePath());
        QCOMPARE(kept.size(), 1);
        QVERIFY(alerts.first().informativeText.contains(kept.first()));
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        QVERIFY(!QFile::exists(path));
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts.size(), 1);
    }
};

ZX_TEST_MAIN(TestDamagedDatabaseLaunch)
#include "TestDamagedDatabaseLaunch.moc"
