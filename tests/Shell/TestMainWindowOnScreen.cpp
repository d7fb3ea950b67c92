#include "LaunchedApp.h"
#include "OpenboxSession.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

// The real binary's first window on an X11 desktop of the size this run's
// display has (1920x1080, 1366x768 or 2560x1440): all of it on the screen,
// as the window manager sees it.
class TestMainWindowOnScreen : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    // A launch on a loaded machine, with other tests starting web engines.
    static constexpr int launchTimeoutMs = 60000;

    static QJsonObject settings(const QJsonObject& extra)
    {
        QJsonObject entries{{"SetupComplete", boolSetting(true)},
                            {"plugin.notes.enabled", boolSetting(false)},
                            {"plugin.claude.enabled", boolSetting(false)},
                            {"plugin.spanish.enabled", boolSetting(false)},
                            {"plugin.files.enabled", boolSetting(false)},
                            {"plugin.video.enabled", boolSetting(false)}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            entries.insert(it.key(), it.value());
        return entries;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);
    }

    // The default size, then a stored one larger than any of the screens:
    // shrunk to the screen, while the stored size stays for a larger one.
    void firstWindowLiesInsideTheScreen_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::newRow("default size") << QJsonObject();
        QTest::newRow("stored size larger than the screen")
            << QJsonObject{{"WindowWidth", doubleSetting(3000)}, {"WindowHeight", doubleSetting(2000)}};
    }
    void firstWindowLiesInsideTheScreen()
    {
        QFETCH(QJsonObject, stored);
        LaunchedApp app;
        app.writeDefaults(settings(stored));
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        const qint64 pid = app.process.processId();
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), pid, launchTimeoutMs);

        // Active before xdotool lists it as visible, on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(!XdoTool::windowGeometry(pid).isEmpty(), launchTimeoutMs);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect window = XdoTool::windowGeometry(pid);
        QVERIFY2(available.contains(window), qPrintable(QStringLiteral("window %1,%2 %3x%4 on %5x%6")
                                                            .arg(window.x()).arg(window.y())
                                                            .arg(window.width()).arg(window.height())
                                                            .arg(available.width()).arg(available.height())));
        // As large as the screen allows, centred where it is narrower.
        const QSize wanted = stored.isEmpty() ? QSize(1920, 1024) : QSize(3000, 2000);
        QCOMPARE(window.size(), wanted.boundedTo(available.size()));
        if (window.width() < available.width())
            QCOMPARE(window.center().x(), available.center().x());
        if (!stored.isEmpty())
            QCOMPARE(app.storedDefaults().value("WindowWidth").toObject().value("value").toDouble(), 3000.0);
    }
};

ZX_TEST_MAIN(TestMainWindowOnScreen)
#include "TestMainWindowOnScreen.moc"
