#include "../Database/DamagedDatabases.h"
#include "Database/DamagedDatabase.h"
#include "Database/DatabaseManager.h"
#include "Shell/SalvageNoticeWindow.h"
#include "TestMain.h"

#include <QDir>
#include <QWindow>

namespace {

QList<SalvageNoticeWindow*> visibleNotices()
{
    QList<SalvageNoticeWindow*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* notice = qobject_cast<SalvageNoticeWindow*>(widget); notice && notice->isVisible())
            shown << notice;
    }
    return shown;
}

} // namespace

// A launch that reads a damaged database into a new one runs that work
// before any other window, for up to the salvage's time limit: the window
// the shell installs for it is on screen, saying so, while the work runs,
// and gone when it is over. A launch with nothing to salvage shows none.
class TestSalvageNoticeWindow : public QObject {
    Q_OBJECT

    int m_case = 0;

private slots:
    void windowShowsWhileADamagedDatabaseIsRead_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("damaged header") << true;
        QTest::newRow("healthy database") << false;
    }
    void windowShowsWhileADamagedDatabaseIsRead()
    {
        QFETCH(bool, damaged);
        const QString base = TestEnvironment::root() + QString("/case-%1").arg(m_case++);
        QVERIFY(QDir().mkpath(base + "/data") && QDir().mkpath(base + "/tmp"));
        qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
        qputenv("TMPDIR", (base + "/tmp").toUtf8());
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        if (damaged)
            QVERIFY(DamagedDatabases::damageHeader(path));

        // What was on screen when the salvage's work began, as the shell's
        // notice left it.
        SalvageNoticeWindow::install();
        const DatabaseManager::SalvageNotice shellNotice = DatabaseManager::salvageNotice();
        QVERIFY(shellNotice);
        QStringList onScreen;
        int notices = 0;
        DatabaseManager::setSalvageNotice([&](bool running) {
            shellNotice(running);
            ++notices;
            if (!running)
                return;
            for (SalvageNoticeWindow* notice : visibleNotices()) {
                if (notice->windowHandle() && notice->windowHandle()->isExposed())
                    onScreen << notice->windowTitle() + ": " + notice->text();
            }
        });
        const auto reset = qScopeGuard([] { DatabaseManager::setSalvageNotice({}); });

        DatabaseManager::PoolResult launch = DatabaseManager::createDatabasePool();
        QCOMPARE(bool(launch.salvage), damaged);
        QCOMPARE(notices, damaged ? 2 : 0);
        if (damaged) {
            QCOMPARE(onScreen, QStringList({QString("Reading a Damaged History: A damaged history is being read. This can "
                                                    "take up to %1 minutes.")
                                                .arg(DamagedDatabase::salvageSeconds / 60)}));
        } else {
            QVERIFY(onScreen.isEmpty());
        }
        QVERIFY(visibleNotices().isEmpty());
        QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    }
};

ZX_TEST_MAIN(TestSalvageNoticeWindow)
#include "TestSalvageNoticeWindow.moc"
