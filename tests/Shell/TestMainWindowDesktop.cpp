#include "KeyboardGrabWatch.h"
#include "LaunchedApp.h"
#include "OpenboxSession.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>

// The main window of the real binary on an X11 desktop with a window
// manager, looked at and used from outside as a person would: its strip of
// tabs with the gear and the pin, the strip's empty part dragged to move the
// window, Ctrl+2, a tab dragged past its neighbour
// that keeps its place at the next launch, and a page switched off in the
// settings file that loses its tab.
class TestMainWindowDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    // A launch on a loaded machine, with other tests starting web engines.
    static constexpr int launchTimeoutMs = 60000;
    static constexpr int stripHeight = 40;
    static constexpr int tabWidth = 120;

    static QString run(const QString& program, const QStringList& arguments) { return XdoTool::run(program, arguments); }
    static qint64 activeWindowPid() { return XdoTool::activeWindowPid(); }

    static QRect windowGeometry(qint64 pid) { return XdoTool::windowGeometry(pid); }

    // What the screen shows of the window's strip.
    static QImage stripImage(const QRect& window)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, window.x(), window.y(), window.width(), stripHeight)
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The selected tab is white; the others show the strip's grey.
    static bool tabLooksSelected(const QImage& strip, int position)
    {
        return strip.pixelColor(position * tabWidth + 10, 4) == QColor(Qt::white);
    }

    // Whether anything but the strip's background is drawn in the rectangle.
    static bool drawsIn(const QImage& strip, const QRect& area)
    {
        const QColor background = strip.pixelColor(area.x(), 2);
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (strip.pixelColor(x, y) != background)
                    return true;
        return false;
    }


    static void launch(LaunchedApp& app)
    {
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), app.process.processId(), launchTimeoutMs);
    }

    static QStringList storedTabOrder(const LaunchedApp& app)
    {
        QStringList order;
        for (const QJsonValue& id : app.storedDefaults().value("TabOrder").toObject().value("value").toArray())
            order << id.toObject().value("value").toString();
        return order;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);
    }

    void stripTabsShortcutDragAndPageSwitch()
    {
        LaunchedApp app;
        // The strip of the application's own tabs: the built-in plug-ins'
        // tabs are switched off, so the drag starts on empty strip.
        app.writeDefaults({{"SetupComplete", boolSetting(true)},
                           {"WindowWidth", doubleSetting(1000)},
                           {"WindowHeight", doubleSetting(600)},
                           {"plugin.notes.enabled", boolSetting(false)},
                           {"plugin.claude.enabled", boolSetting(false)},
                           {"plugin.spanish.enabled", boolSetting(false)},
                           {"plugin.files.enabled", boolSetting(false)},
                           {"plugin.video.enabled", boolSetting(false)}});
        launch(app);
        const QRect placed = windowGeometry(app.process.processId());
        QCOMPARE(placed.size(), QSize(1000, 600));

        // A click on the strip where no control is, as quick as a touchpad
        // tap (press and release at once), moves nothing: neither then nor
        // with the pointer moving after it. Keys still reach the window
        // (a window manager moving a window holds them): Ctrl+2 selects
        // Screenshots, and the window is where it was.
        const QString emptyX = QString::number(placed.x() + 600);
        const QString emptyY = QString::number(placed.y() + 20);
        run("xdotool", {"mousemove", emptyX, emptyY, "mousedown", "1", "mouseup", "1"});
        for (int step = 1; step <= 5; ++step)
            run("xdotool", {"mousemove", QString::number(placed.x() + 600 + 10 * step),
                            QString::number(placed.y() + 20 + 8 * step)});
        run("xdotool", {"key", "ctrl+2"});
        QTRY_VERIFY(tabLooksSelected(stripImage(placed), 1));
        QCOMPARE(windowGeometry(app.process.processId()), placed);
        run("xdotool", {"key", "ctrl+1"});
        QTRY_VERIFY(tabLooksSelected(stripImage(placed), 0));

        // Dragged there, the window moves, and stays up while the button is
        // held (the window manager holds the keyboard meanwhile). The move
        // starts once the pointer has gone the drag distance with the button
        // down; the window manager has taken it when the window sees its
        // keyboard taken by a grab: on a busy machine, moves and even the
        // release made before then reach the application first and the drag
        // is lost.
        KeyboardGrabWatch keyboard(XdoTool::visibleWindows(app.process.processId()).value(0));
        QVERIFY(keyboard.isWatching());
        run("xdotool", {"mousemove", emptyX, emptyY, "mousedown", "1"});
        run("xdotool", {"mousemove", QString::number(placed.x() + 610), QString::number(placed.y() + 28)});
        QTRY_VERIFY(keyboard.grabbed());
        for (int step = 2; step <= 5; ++step)
            run("xdotool", {"mousemove", QString::number(placed.x() + 600 + 10 * step),
                            QString::number(placed.y() + 20 + 8 * step)});
        run("xdotool", {"mouseup", "1"});
        const auto movedBy = [&] { return windowGeometry(app.process.processId()).topLeft() - placed.topLeft(); };
        QTRY_VERIFY(movedBy().x() >= 10 && movedBy().y() >= 8);
        QTRY_VERIFY(movedBy().x() <= 50 && movedBy().y() <= 40 && movedBy().x() * 4 == movedBy().y() * 5);
        const QRect window = windowGeometry(app.process.processId());

        // The strip: Clipboard selected, Screenshots, Voice, "+" (40 wide);
        // the capsule, pin, gear and close at the right end.
        QTRY_VERIFY(tabLooksSelected(stripImage(window), 0));
        QImage strip = stripImage(window);
        QVERIFY(!tabLooksSelected(strip, 1));
        QVERIFY(!tabLooksSelected(strip, 2));
        QVERIFY(drawsIn(strip, QRect(3 * tabWidth + 5, 8, 30, 24)));                  // "+"
        QVERIFY(!drawsIn(strip, QRect(3 * tabWidth + 45, 8, 30, 24)));                // nothing after it
        QVERIFY(drawsIn(strip, QRect(window.width() - 10 - 30, 5, 30, 30)));          // close
        QVERIFY(drawsIn(strip, QRect(window.width() - 10 - 30 - 5 - 30, 5, 30, 30))); // gear
        QVERIFY(drawsIn(strip, QRect(window.width() - 10 - 3 * 30 - 2 * 5, 5, 30, 30))); // pin
        const QString log = TestFiles::readText(app.logPath());
        QVERIFY(log.contains("Tab bar created and added to view"));
        QVERIFY(log.contains("MainTabViewControllerV2 created - with draggable tabs"));

        // Ctrl+2 selects Screenshots.
        run("xdotool", {"key", "ctrl+2"});
        QTRY_VERIFY(tabLooksSelected(stripImage(window), 1));
        QVERIFY(!tabLooksSelected(stripImage(window), 0));

        // The pin and the gear answer a click.
        const int pinX = window.x() + window.width() - 10 - 3 * 30 - 2 * 5 + 15;
        run("xdotool", {"mousemove", QString::number(pinX), QString::number(window.y() + 20), "click", "1"});
        QTRY_VERIFY(TestFiles::readText(app.logPath()).contains("Window lock state changed to: locked"));
        run("xdotool", {"mousemove", QString::number(pinX + 35), QString::number(window.y() + 20), "click", "1"});
        QTRY_VERIFY(TestFiles::readText(app.logPath()).contains("Settings button clicked"));
        // No tray here: the gear opens the application's menu, its second
        // entry "Settings...".
        QTRY_VERIFY(XdoTool::visibleWindows(app.process.processId()).size() > 1);
        run("xdotool", {"key", "Down", "Down", "Return"});
        // Settings shows: no tab looks selected.
        QTRY_VERIFY(!tabLooksSelected(stripImage(window), 1));

        // Clipboard dragged past Screenshots. While the settings page's web
        // engine starts, the GUI thread can be busy long enough for X to hand
        // all the moves over as one; a drag is only armed by the move that
        // crosses the threshold, so that one move moves nothing and the order
        // stays. A person then drags again, and so does the test.
        const int y = window.y() + 20;
        const auto moved = [&] { return TestFiles::readText(app.logPath()).contains("Moved tab from 0 to 1"); };
        for (int attempt = 0; attempt < 3; ++attempt) {
            run("xdotool", {"mousemove", QString::number(window.x() + 60), QString::number(y), "mousedown", "1"});
            for (int x = 70; x <= 180; x += 10) {
                QTest::qWait(30);
                run("xdotool", {"mousemove", QString::number(window.x() + x), QString::number(y)});
            }
            run("xdotool", {"mouseup", "1"});
            // Only a drag that never arrives is made again: one that is
            // merely late would otherwise be undone by the next.
            if (QTest::qWaitFor(moved, ZX_TRY_TIMEOUT_MS))
                break;
        }
        QVERIFY(moved());
        QTRY_COMPARE(storedTabOrder(app), (QStringList{"images", "clipboard", "voice"}));
        // The moved tab is selected, in its new place.
        QTRY_VERIFY(tabLooksSelected(stripImage(window), 1));
        app.stop();

        // The next launch keeps the order.
        launch(app);
        QTRY_VERIFY(
            TestFiles::readText(app.logPath()).contains("Loaded tab order: [\"images\", \"clipboard\", \"voice\"]"));
        QTRY_VERIFY(tabLooksSelected(stripImage(windowGeometry(app.process.processId())), 0));
        app.stop();

        // Screenshots switched off in the settings file: its tab is gone at
        // the next launch, and "+" follows Voice.
        QJsonObject defaults = app.storedDefaults();
        defaults.insert("imagesEnabled", boolSetting(false));
        app.writeDefaults(defaults);
        launch(app);
        QTRY_VERIFY(
            TestFiles::readText(app.logPath()).contains("Loaded tab order: [\"clipboard\", \"voice\"]"));
        const QRect again = windowGeometry(app.process.processId());
        QTRY_VERIFY(tabLooksSelected(stripImage(again), 0));
        strip = stripImage(again);
        QVERIFY(drawsIn(strip, QRect(2 * tabWidth + 5, 8, 30, 24)));  // "+"
        QVERIFY(!drawsIn(strip, QRect(2 * tabWidth + 45, 8, 80, 24))); // no third tab
        // Nothing was moved or removed, so the stored order keeps "images".
        QCOMPARE(storedTabOrder(app), (QStringList{"images", "clipboard", "voice"}));
        app.stop();
    }
};

ZX_TEST_MAIN(TestMainWindowDesktop)
#include "TestMainWindowDesktop.moc"
