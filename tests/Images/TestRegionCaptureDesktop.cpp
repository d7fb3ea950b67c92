#include "BuildTree.h"
#include "LaunchedApp.h"
#include "OpenboxSession.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XdoTool.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

// Region capture in the real binary on an X11 desktop, driven from outside:
// a window of known colours on the screen, the screenshot hot key
// (Shift+F1), a drag over part of it, and the image found on the clipboard
// and in the store is exactly that part; a click copies the colour under
// it; Escape ends a capture while another program has the focus. The
// Screenshots tab's own capture button keeps the main window up, so a drag
// over the window captures the window.
class TestRegionCaptureDesktop : public QObject {
    Q_OBJECT

    static constexpr int timeoutMs = 20000;
    // The colour window: four 200 x 120 quadrants.
    static inline const QRect colours{20, 20, 400, 240};
    static constexpr int tabWidth = 120;
    static constexpr int stripHeight = 40;

    OpenboxSession m_windowManager;
    QProcess m_colourWindow;
    LaunchedApp m_app;

    static QString run(const QStringList& arguments) { return XdoTool::run(QStringLiteral("xdotool"), arguments); }

    static QColor quadrantColour(const QPoint& global)
    {
        const bool right = global.x() >= colours.x() + colours.width() / 2;
        const bool bottom = global.y() >= colours.y() + colours.height() / 2;
        if (bottom)
            return right ? QColor(Qt::yellow) : QColor(Qt::blue);
        return right ? QColor(Qt::green) : QColor(Qt::red);
    }

    static QImage expectedRegion(const QRect& region)
    {
        QImage image(region.size(), QImage::Format_RGB32);
        for (int y = 0; y < region.height(); ++y)
            for (int x = 0; x < region.width(); ++x)
                image.setPixelColor(x, y, quadrantColour(region.topLeft() + QPoint(x, y)));
        return image;
    }

    static QImage screenArea(const QRect& area)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // Whether the screen shows the same in `area` twice in a row; `shown`
    // is the second look.
    static bool settledArea(const QRect& area, QImage* shown)
    {
        const QImage first = screenArea(area);
        *shown = screenArea(area);
        return *shown == first;
    }

    static QColor screenPixel(const QPoint& point) { return screenArea(QRect(point, QSize(1, 1))).pixelColor(0, 0); }

    // The overlay shows the frozen screen dimmed by black at 30 %.
    static bool looksDimmed(const QPoint& point)
    {
        const QColor seen = screenPixel(point);
        const QColor dimmed = QColor(qRound(quadrantColour(point).red() * 0.7), qRound(quadrantColour(point).green() * 0.7),
                                     qRound(quadrantColour(point).blue() * 0.7));
        return qAbs(seen.red() - dimmed.red()) <= 2 && qAbs(seen.green() - dimmed.green()) <= 2
            && qAbs(seen.blue() - dimmed.blue()) <= 2;
    }

    static bool showsColours(const QPoint& point) { return screenPixel(point) == quadrantColour(point); }

    static QByteArray clipboard(const QString& type)
    {
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", type, "-o"});
        if (!xclip.waitForFinished(5000) || xclip.exitCode() != 0) {
            xclip.kill();
            xclip.waitForFinished();
            return {};
        }
        return xclip.readAllStandardOutput();
    }

    static QImage clipboardImage()
    {
        return QImage::fromData(clipboard(QStringLiteral("image/png"))).convertToFormat(QImage::Format_RGB32);
    }

    // The newest image file of the application's store.
    static QImage storedImage(const LaunchedApp& app)
    {
        const QFileInfoList files =
            QDir(app.appFolder() + "/images").entryInfoList({"*.png"}, QDir::Files, QDir::Time);
        return files.isEmpty() ? QImage() : QImage(files.first().filePath()).convertToFormat(QImage::Format_RGB32);
    }

    // Drags from the region's top-left corner to its bottom-right one, in
    // the screen's pixels.
    static void dragOver(const QRect& region)
    {
        run({"mousemove", QString::number(region.left()), QString::number(region.top()), "mousedown", "1"});
        run({"mousemove", QString::number(region.left() + 50), QString::number(region.top() + 30)});
        run({"mousemove", QString::number(region.left() + region.width()),
             QString::number(region.top() + region.height())});
        run({"mouseup", "1"});
    }

    static void launch(LaunchedApp& app, const QStringList& environment = {})
    {
        // The main window sits below the colours.
        app.writeDefaults({{"SetupComplete", QJsonObject{{"type", "bool"}, {"value", true}}},
                           {"WindowWidth", QJsonObject{{"type", "double"}, {"value", 800.0}}},
                           {"WindowHeight", QJsonObject{{"type", "double"}, {"value", 500.0}}}});
        app.start(QStringLiteral("xcb"), environment);
        QVERIFY(app.process.waitForStarted(timeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("Screenshot hotkey registered"), timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), timeoutMs);
    }

    static void pressScreenshotHotKey()
    {
        run({"key", "shift+F1"});
        QTRY_VERIFY_WITH_TIMEOUT(looksDimmed(colours.topLeft() + QPoint(10, 10)), timeoutMs);
    }

    // The Screenshots tab (second in the strip) is selected: it is white.
    bool showsScreenshotsTab() const
    {
        const QRect window = XdoTool::windowGeometry(m_app.process.processId());
        if (window.isEmpty())
            return false;
        const QImage strip = screenArea(QRect(window.topLeft(), QSize(window.width(), stripHeight)));
        return strip.pixelColor(tabWidth + 10, 4) == QColor(Qt::white)
            && strip.pixelColor(10, 4) != QColor(Qt::white);
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);

        m_colourWindow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_colourWindow.start(BuildTree::built(QStringLiteral("tests/Images/zx_colour_window")),
                             {QString::number(colours.x()), QString::number(colours.y()),
                              QString::number(colours.width()), QString::number(colours.height())});
        QVERIFY(m_colourWindow.waitForStarted(timeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(showsColours(colours.topLeft()) && showsColours(colours.bottomRight()), timeoutMs);

        launch(m_app);
    }

    // A test that failed half-way may leave a capture running: it ends, so
    // the next test starts with none.
    void cleanup()
    {
        if (QTest::currentTestFailed())
            run({"key", "Escape"});
    }

    void cleanupTestCase()
    {
        if (m_app.process.state() != QProcess::NotRunning)
            m_app.stop();
        if (m_colourWindow.state() != QProcess::NotRunning) {
            m_colourWindow.kill();
            m_colourWindow.waitForFinished(timeoutMs);
        }
    }

    // The overlay takes the focus from the main window: the window stays
    // (lowered, not hidden), and the picture of a region over it is the
    // window as the user saw it, not what lies behind it.
    void captureButtonCapturesTheWindowItCovers()
    {
        const qint64 pid = m_app.process.processId();
        QTRY_VERIFY_WITH_TIMEOUT(!XdoTool::windowGeometry(pid).isEmpty(), timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), pid, timeoutMs);
        const QString mainWindow = XdoTool::visibleWindows(pid).value(0);
        const QRect window = XdoTool::windowRect(mainWindow);
        run({"mousemove", QString::number(window.x() + tabWidth + 40), QString::number(window.y() + 20), "click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(showsScreenshotsTab(), timeoutMs);

        // The tab strip, as it shows once the pointer rests on the capture
        // button (the page's top bar, at its right end).
        const QPoint captureButton(window.right() - 12 - 12, window.y() + stripHeight + 30);
        run({"mousemove", QString::number(captureButton.x()), QString::number(captureButton.y())});
        const QRect region(window.x() + 10, window.y() + 4, 300, 30);
        QImage expected;
        QTRY_VERIFY_WITH_TIMEOUT(settledArea(region, &expected), timeoutMs);
        // The selected Screenshots tab is in it.
        QCOMPARE(expected.pixelColor(tabWidth, 0), QColor(Qt::white));

        const qsizetype logged = m_app.logMessages().size();
        const auto loggedSince = [&] { return m_app.logMessages().mid(logged); };
        run({"click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(loggedSince().contains("Capture overlays shown on 1 screen(s)"), timeoutMs);
        // The focus went to the overlay, and the window heard of it.
        QTRY_VERIFY_WITH_TIMEOUT(loggedSince().contains("Region capture running, keeping the window visible")
                                     || loggedSince().contains("Window not pinned, hiding on focus loss"),
                                 timeoutMs);
        QVERIFY(XdoTool::visibleWindows(pid).contains(mainWindow));

        dragOver(region);
        QTRY_COMPARE_WITH_TIMEOUT(storedImage(m_app), expected, timeoutMs);
        QCOMPARE(clipboardImage(), expected);
        QVERIFY(XdoTool::visibleWindows(pid).contains(mainWindow));
    }

    void dragCapturesThatRegion()
    {
        pressScreenshotHotKey();
        // Across all four colours, from (120, 80) to (320, 200).
        const QRect region(120, 80, 200, 120);
        dragOver(region);

        const QImage expected = expectedRegion(region);
        QTRY_COMPARE_WITH_TIMEOUT(clipboardImage(), expected, timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(storedImage(m_app), expected, timeoutMs);
        // The overlays are gone, and the main window shows the Screenshots tab.
        QVERIFY(showsColours(colours.topLeft() + QPoint(10, 10)));
        QTRY_VERIFY_WITH_TIMEOUT(showsScreenshotsTab(), timeoutMs);
    }

    void clickCopiesColour()
    {
        pressScreenshotHotKey();
        run({"mousemove", "40", "40", "click", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(clipboard(QStringLiteral("UTF8_STRING"))), QStringLiteral("#FF0000"),
                                  timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(showsColours(colours.topLeft() + QPoint(10, 10)), timeoutMs);

        pressScreenshotHotKey();
        run({"mousemove", "400", "250", "click", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(clipboard(QStringLiteral("UTF8_STRING"))), QStringLiteral("#FFFF00"),
                                  timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(showsColours(colours.topLeft() + QPoint(10, 10)), timeoutMs);
    }

    void escapeEndsCaptureWhileAnotherProgramHasFocus()
    {
        TestWindowProcess other;
        QString error;
        QVERIFY2(other.start(QStringLiteral("Other"), QStringLiteral("OtherProgram"), &error), qPrintable(error));
        const QString id = QString::number(other.windowId());
        run({"windowmove", id, "700", "40"});
        run({"windowactivate", id});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), timeoutMs);

        pressScreenshotHotKey();
        // The other program takes the focus back while the overlays show.
        run({"windowactivate", id});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), timeoutMs);
        QVERIFY(looksDimmed(colours.topLeft() + QPoint(10, 10)));
        run({"key", "Escape"});
        QTRY_VERIFY_WITH_TIMEOUT(showsColours(colours.topLeft() + QPoint(10, 10)), timeoutMs);

        // Ended, not left half-way: the next press starts a new capture, and
        // a second press ends it.
        pressScreenshotHotKey();
        run({"key", "shift+F1"});
        QTRY_VERIFY_WITH_TIMEOUT(showsColours(colours.topLeft() + QPoint(10, 10)), timeoutMs);
    }

    // With Qt scaling by 2 a point is two of the screen's pixels: the region
    // dragged is half as many points, and its image has every pixel.
    void scaledScreenCapturesEveryPixel()
    {
        m_app.stop();
        LaunchedApp scaled;
        launch(scaled, {QStringLiteral("QT_SCALE_FACTOR=2")});
        pressScreenshotHotKey();
        const QRect region(60, 40, 300, 160);
        dragOver(region);

        const QImage expected = expectedRegion(region);
        QTRY_COMPARE_WITH_TIMEOUT(clipboardImage(), expected, timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(storedImage(scaled), expected, timeoutMs);
        scaled.stop();
    }
};

ZX_TEST_MAIN(TestRegionCaptureDesktop)
#include "TestRegionCaptureDesktop.moc"
