#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <sqlite3.h>

// Runs the real application binary and checks what its launch does about the
// clipboard: the stored history size is raised to its minimum, and the poll
// of the system clipboard starts unless the user switched it off, so that a
// copy made by another X11 program lands in the database.
class TestClipboardLaunch : public QObject {
    Q_OBJECT

    static QStringList clipboardContents(const QString& databasePath)
    {
        sqlite3* db = nullptr;
        QStringList values;
        if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT content FROM event WHERE channel = 'clipboard.items'", -1, &statement,
                                   nullptr)
                == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return values;
    }

    struct Launch {
        QTemporaryDir home;
        QProcess process;
        QString appFolder() const { return home.path() + "/data/Quarvelline"; }
        QString logPath() const { return appFolder() + "/Quarvelline_Debug.log"; }
        QString defaultsPath() const { return home.path() + "/config/Zephraxis/defaults.json"; }

        // Settings in their stored form: key -> {"type": ..., "value": ...}.
        void writeDefaults(const QJsonObject& entries)
        {
            QDir().mkpath(home.path() + "/config/Zephraxis");
            QVERIFY(TestFiles::write(defaultsPath(), QJsonDocument(entries).toJson()));
        }

        QJsonObject storedDefaults() const { return QJsonDocument::fromJson(TestFiles::read(defaultsPath())).object(); }

        void start(const QString& platform)
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_DATA_HOME", home.path() + "/data");
            env.insert("XDG_CONFIG_HOME", home.path() + "/config");
            env.insert("TMPDIR", home.path() + "/tmp");
            env.insert("QT_QPA_PLATFORM", platform);
            env.remove("XCTestConfigurationFilePath");
            QDir().mkpath(home.path() + "/tmp");
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.setStandardOutputFile(QProcess::nullDevice());
            process.start(QStringLiteral(ZX_APP_BINARY), {});
        }

        bool launched() const { return TestFiles::readText(logPath()).contains("Complete app setup finished"); }

        void stop()
        {
            process.terminate();
            QVERIFY(process.waitForFinished(20000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
        }
    };

    static QJsonObject integerSetting(qint64 value)
    {
        return {{"type", "integer"}, {"value", QString::number(value)}};
    }

private slots:
    void historySizeAtLaunch_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("absent") << QJsonObject() << qint64(1000) << "HistorySize was 0, enforced minimum 1000";
        QTest::newRow("999") << integerSetting(999) << qint64(1000) << "HistorySize was 999, enforced minimum 1000";
        QTest::newRow("negative") << integerSetting(-3) << qint64(1000) << "HistorySize was -3, enforced minimum 1000";
        QTest::newRow("1000 stays") << integerSetting(1000) << qint64(1000) << "";
        QTest::newRow("larger stays") << integerSetting(5000) << qint64(5000) << "";
    }
    void historySizeAtLaunch()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(qint64, expected);
        QFETCH(QString, logLine);

        Launch app;
        QJsonObject defaults{{"clipboardEnabled", QJsonObject{{"type", "bool"}, {"value", false}}}};
        if (!stored.isEmpty())
            defaults.insert("HistorySize", stored);
        app.writeDefaults(defaults);
        app.start(QStringLiteral("offscreen"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);
        app.stop();

        const QJsonObject historySize = app.storedDefaults().value("HistorySize").toObject();
        QCOMPARE(historySize.value("type").toString(), QStringLiteral("integer"));
        QCOMPARE(historySize.value("value").toString(), QString::number(expected));
        const QString log = TestFiles::readText(app.logPath());
        if (logLine.isEmpty())
            QVERIFY(!log.contains("HistorySize was"));
        else
            QVERIFY(log.contains(logLine));
    }

    void copiesAreCapturedOnlyWhenEnabled_data()
    {
        QTest::addColumn<QJsonObject>("defaults");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("absent means on") << QJsonObject() << true;
        QTest::newRow("on") << QJsonObject{{"clipboardEnabled", QJsonObject{{"type", "bool"}, {"value", true}}}}
                            << true;
        QTest::newRow("off") << QJsonObject{{"clipboardEnabled", QJsonObject{{"type", "bool"}, {"value", false}}}}
                             << false;
    }
    void copiesAreCapturedOnlyWhenEnabled()
    {
        QFETCH(QJsonObject, defaults);
        QFETCH(bool, enabled);
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");

        Launch app;
        if (!defaults.isEmpty())
            app.writeDefaults(defaults);
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);
        const QString disabledLine = QStringLiteral("Clipboard plugin disabled \u2014 monitoring not started");
        QCOMPARE(TestFiles::readText(app.logPath()).contains(disabledLine), !enabled);

        if (enabled) {
            // Another program copies; xclip stays in the foreground (-quiet)
            // so the process we hold is the owner we end.
            const QString text = QStringLiteral("launch copy %1").arg(QTest::currentDataTag());
            QProcess xclip;
            xclip.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard"});
            QVERIFY(xclip.waitForStarted());
            xclip.write(text.toUtf8());
            xclip.closeWriteChannel();
            QTRY_VERIFY_WITH_TIMEOUT(clipboardContents(app.appFolder() + "/quarvelline.sqlite").contains(text), 10000);
            xclip.kill();
            xclip.waitForFinished();
        }
        app.stop();
    }
};

ZX_TEST_MAIN(TestClipboardLaunch)
#include "TestClipboardLaunch.moc"
