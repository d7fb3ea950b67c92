#include "LaunchedApp.h"
#include "TestMain.h"
#include "XclipOwners.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QJsonObject>
#include <QProcess>
#include <unistd.h>

// Runs the real application binary and checks what its launch does about the
// clipboard: the stored history size is raised to its minimum, and the poll
// of the system clipboard starts unless the user switched it off, so that a
// copy made by another X11 program lands in the database.
class TestClipboardLaunch : public QObject {
    Q_OBJECT

    static QStringList clipboardContents(const QString& databasePath)
    {
        return LaunchedApp::queryColumn(databasePath, "SELECT content FROM event WHERE channel = 'clipboard.items'");
    }

    // Whether a window whose title matches the pattern is on the display.
    static bool windowShown(const QString& titlePattern)
    {
        QProcess search;
        search.setStandardOutputFile(QProcess::nullDevice());
        search.start(QStringLiteral("xdotool"), {"search", "--name", titlePattern});
        return search.waitForFinished() && search.exitCode() == 0;
    }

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

        LaunchedApp app;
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

        LaunchedApp app;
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

    // A copy made just before the application is told to quit (SIGTERM, as
    // at logout) is still being encoded and stored when the quit arrives;
    // termination waits for it, so it is in the store after the exit.
    void copyRightBeforeQuitIsStored()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");

        LaunchedApp app;
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);

        // A large screenshot: encoding and storing it takes a good while.
        QImage screenshot(3840, 2160, QImage::Format_RGB32);
        QLinearGradient gradient(0, 0, 3840, 2160);
        gradient.setColorAt(0, QColor(30, 60, 120));
        gradient.setColorAt(1, QColor(160, 90, 40));
        QPainter painter(&screenshot);
        painter.fillRect(screenshot.rect(), gradient);
        for (int index = 0; index < 4000; ++index)
            painter.fillRect(QRect((index * 997) % 3800, (index * 613) % 2140, 9 + index % 31, 5 + index % 17),
                             QColor::fromRgb(quint32(index) * 2654435761u));
        painter.end();
        const QString file = app.home.path() + "/screenshot.png";
        QVERIFY(screenshot.save(file));

        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file});
        QVERIFY(xclip.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("New item type: image, size: 3840x2160"),
                                 10000);
        app.stop();
        xclip.kill();
        xclip.waitForFinished();

        const QString database = app.appFolder() + "/quarvelline.sqlite";
        const QStringList paths = LaunchedApp::queryColumn(
            database, "SELECT contentPath FROM event WHERE channel = 'clipboard.items' AND type = 'image'");
        QCOMPARE(paths.size(), 1);
        QCOMPARE(QImage(paths.front()).size(), QSize(3840, 2160));
    }

    // Data folders a user or an older version left odd: the images folder
    // moved to another disk behind a link (with other files of the user's
    // beside ours), and a database file that is no database. The launch
    // keeps the user's files, and what the session copies is stored (in the
    // temporary fallback, with the alert on screen, for the broken file).
    void copiesAreStoredAfterAnOddStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("images folder is a link") << "imagesLink";
        QTest::newRow("database is not a database") << "notADatabase";
    }
    void copiesAreStoredAfterAnOddStart()
    {
        QFETCH(QString, kind);
        ZX_REQUIRE_X11_CLIPBOARD();

        LaunchedApp app;
        QVERIFY(QDir().mkpath(app.appFolder()));
        QString database = app.appFolder() + "/quarvelline.sqlite";
        const QString elsewhere = app.home.path() + "/other-disk/images";
        if (kind == "imagesLink") {
            QVERIFY(QDir().mkpath(elsewhere + "/holiday"));
            QVERIFY(TestFiles::write(elsewhere + "/notes.txt", "the user's own file"));
            QVERIFY(TestFiles::write(elsewhere + "/holiday/beach.jpg", "the user's own picture"));
            QVERIFY(TestFiles::write(elsewhere + "/0A1B2C3D-0000-4000-8000-0000000000F1.png.txt", "not ours"));
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(),
                               QFile::encodeName(app.appFolder() + "/images").constData()),
                     0);
        } else {
            QVERIFY(TestFiles::write(database, QByteArray("Somebody's notes, not a database.\n").repeated(200)));
            database = app.home.path() + "/tmp/zephraxis-" + QString::number(::getuid()) + "/quarvelline_fallback.sqlite";
        }

        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);
        if (kind == "notADatabase") {
            QTRY_VERIFY_WITH_TIMEOUT(windowShown(QStringLiteral("^Database Error$")), 10000);
        }

        XclipOwners owners;
        const QString text = QStringLiteral("copied after an odd start");
        QVERIFY(owners.copy({}, text.toUtf8()));
        QTRY_VERIFY_WITH_TIMEOUT(clipboardContents(database).contains(text), 10000);
        if (kind == "imagesLink") {
            const QString picture = app.home.path() + "/copied.png";
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(QColor(20, 140, 90));
            QVERIFY(image.save(picture));
            QVERIFY(owners.copy({"-t", "image/png", "-i", picture}));
            QTRY_COMPARE_WITH_TIMEOUT(
                LaunchedApp::queryColumn(database, "SELECT COUNT(*) FROM event WHERE type = 'image'"),
                QStringList{"1"}, 10000);
        }
        owners.endAll();
        app.stop();

        if (kind == "imagesLink") {
            // Nothing of the user's was touched; our image went through the link.
            QCOMPARE(TestFiles::readText(elsewhere + "/notes.txt"), QStringLiteral("the user's own file"));
            QCOMPARE(TestFiles::readText(elsewhere + "/holiday/beach.jpg"), QStringLiteral("the user's own picture"));
            QVERIFY(QFile::exists(elsewhere + "/0A1B2C3D-0000-4000-8000-0000000000F1.png.txt"));
            const QStringList paths = LaunchedApp::queryColumn(
                database, "SELECT contentPath FROM event WHERE channel = 'clipboard.items' AND type = 'image'");
            QCOMPARE(paths.size(), 1);
            QCOMPARE(QImage(QFileInfo(paths.front()).canonicalFilePath()).size(), QSize(64, 48));
            QCOMPARE(QFileInfo(paths.front()).canonicalPath(), QFileInfo(elsewhere).canonicalFilePath());
        }
    }
};

ZX_TEST_MAIN(TestClipboardLaunch)
#include "TestClipboardLaunch.moc"
