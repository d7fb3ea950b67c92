/*
 * Runs AppDelegate::autostartHelper against made-up helper folders and checks which application it
 * asks the workspace to open and what it logs. Each data row names the folders to create, the
 * error the recording workspace reports, and the expected opens and log lines. The folders and
 * helperLocations must be in place before the call, since the outcome is read right after it.
 */
#include "LogMark.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "TestMain.h"

#include <QDir>
#include <QTemporaryDir>

// Starting the companion helper application a while after launch: the first
// installed location is opened, nothing happens when none is installed, and
// the outcome is logged.
class TestHelperAutostart : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;

    QString location(const QString& name) const { return m_folder.filePath(name); }

private slots:
    void autostart_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("openError");
        QTest::addColumn<QStringList>("opened");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("none installed") << QStringList{} << QString() << QStringList{} << QStringList{};
        QTest::newRow("second location") << QStringList{"QuarvellineHelper.app"} << QString()
                                         << QStringList{"QuarvellineHelper.app"} << QStringList{"Helper autostart launched"};
        QTest::newRow("first wins") << QStringList{"ZephraxisHelper.app", "QuarvellineHelper.app"} << QString()
                                    << QStringList{"ZephraxisHelper.app"} << QStringList{"Helper autostart launched"};
        // A failed open still counts as an attempt, so the location is expected among the opened
        // ones.
        QTest::newRow("open fails") << QStringList{"ZephraxisHelper.app"} << QStringLiteral("not executable")
                                    << QStringList{"ZephraxisHelper.app"}
                                    << QStringList{"Helper autostart failed: not executable"};
    }
    void autostart()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, openError);
        QFETCH(QStringList, opened);
        QFETCH(QStringList, lines);
        // The folder belongs to the test object and outlives a row, so helpers created for an
        // earlier row would still look installed. Removing it takes the folder itself too, hence
        // the mkpath.
        QDir(m_folder.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_folder.path()));
        for (const QString& name : installed)
            QVERIFY(QDir().mkpath(location(name)));

        RecordingWorkspace workspace;
        workspace.openApplicationError = openError;
        AppDelegate delegate;
        delegate.helperLocations = {location("ZephraxisHelper.app"), location("QuarvellineHelper.app")};
        LogMark log;
        delegate.autostartHelper();

        QStringList expected;
        for (const QString& name : opened)
            expected << location(name);
        QCOMPARE(workspace.openedApplications, expected);
        QCOMPARE(log.messages(), lines);
    }
};

ZX_TEST_MAIN(TestHelperAutostart)
#include "TestHelperAutostart.moc"
