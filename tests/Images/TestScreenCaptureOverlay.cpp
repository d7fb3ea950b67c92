#include "Clipboard/ClipboardManager.h"
#include "Images/GhostOverlayController.h"
#include "Images/ImagesViewController.h"
#include "Images/ScreenCaptureManager.h"
#include "Images/ScreenCaptureOverlayView.h"
#include "Images/ScreenCaptureOverlayWindow.h"
#include "Images/AnnotationView.h"
#include "Images/ImagesListModel.h"
#include "Images/ZoomView.h"
#include "Kit/TabItem.h"
#include "ImageFileLimit.h"
#include "LogMark.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"
#include "RecordingWindowLevel.h"
#include "ScriptedAlerts.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>

namespace {
// Left half red, right half blue; the top row green, so that the pixel
// under a point in row 0 or 1 tells the rows apart.
QImage pattern(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::red);
    painter.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), Qt::blue);
    painter.fillRect(QRect(0, 0, size.width(), 1), Qt::green);
    return image;
}

void wheel(QWidget& widget, const QPoint& angleDelta)
{
    QWheelEvent event(QPointF(10, 10), QPointF(widget.mapToGlobal(QPoint(10, 10))), QPoint(), angleDelta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &event);
}

int visibleOverlays()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<ScreenCaptureOverlayWindow*>(widget) && widget->isVisible())
            ++count;
    return count;
}
} // namespace

// The capture overlay's view offscreen (selection, colour pick, zoom, what
// it paints) and the capture manager on a shell with its main window.
class TestScreenCaptureOverlay : public QObject {
    Q_OBJECT

    // A view as its own window placed away from the origin, so global and
    // view coordinates differ.
    struct PlacedView {
        PlacedView(const QImage& snapshot = pattern(QSize(400, 300)))
        {
            view.screenSnapshot = snapshot;
            view.setGeometry(300, 200, 400, 300);
            view.onSelectionComplete = [this](const QRectF& rect) { selections << rect; };
            view.onCancel = [this] { ++cancels; };
            view.show();
        }
        ScreenCaptureOverlayView view;
        QList<QRectF> selections;
        int cancels = 0;
    };

    // The shell: delegate, its floating main window with the real tabs.
    struct Shell {
        Shell()
        {
            delegate.setupWindow();
            levels.setLevel(delegate.window, WindowLevel::floating);
            levels.changes.clear();
            delegate.activationPolicy = AppDelegate::ActivationPolicy::Accessory;
            delegate.window->show();
        }
        ~Shell()
        {
            ScreenCaptureManager::shared().endCapture();
            delete delegate.window;
            delegate.window = nullptr;
        }
        RecordingWindowLevel levels;
        AppDelegate delegate;
    };

    // The delayed step's time passes; while a capture runs, that step is
    // the overlays coming up, which a busy machine may take longer over.
    static void settle()
    {
        QTest::qWait(30);
        if (ScreenCaptureManager::shared().isCapturing())
            (void)QTest::qWaitFor([] { return visibleOverlays() == int(QGuiApplication::screens().size()); },
                                  ZX_TRY_TIMEOUT_MS);
    }

private slots:
    void initTestCase()
    {
        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.overlayDelayIntervalMs = 5;
        manager.tabSelectionIntervalMs = 1;
        manager.annotationIntervalMs = 1;
    }

    void cleanup()
    {
        Permissions::setScreenCaptureAnswer(std::nullopt);
        ScreenCaptureManager::shared().endCapture();
    }

    void dragEmitsGlobalRegion_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::newRow("down and right") << QPoint(50, 40) << QPoint(150, 90);
        QTest::newRow("up and left") << QPoint(150, 90) << QPoint(50, 40);
        QTest::newRow("down and left") << QPoint(150, 40) << QPoint(50, 90);
        QTest::newRow("up and right") << QPoint(50, 90) << QPoint(150, 40);
    }
    void dragEmitsGlobalRegion()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        PlacedView placed;
        QTest::mousePress(&placed.view, Qt::LeftButton, {}, from);
        QTest::mouseMove(&placed.view, (from + to) / 2);
        QTest::mouseMove(&placed.view, to);
        QCOMPARE(placed.view.selectionRect, QRectF(50, 40, 100, 50));
        QTest::mouseRelease(&placed.view, Qt::LeftButton, {}, to);
        QCOMPARE(placed.selections, QList<QRectF>{QRectF(350, 240, 100, 50)});
        QCOMPARE(placed.cancels, 0);
        // Handed over: the selection stays, the magnifier goes.
        QVERIFY(placed.view.selectionRect);
        QVERIFY(!placed.view.currentMouseLocation);
    }

    // Up to 5 points in either direction is a click at the press point.
    void smallDragPicksColour_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<QString>("colour");
        QTest::newRow("click on red") << QPoint(20, 20) << QPoint(20, 20) << "#FF0000";
        QTest::newRow("click on blue") << QPoint(380, 200) << QPoint(380, 200) << "#0000FF";
        QTest::newRow("top row, y = 0") << QPoint(20, 0) << QPoint(20, 0) << "#00FF00";
        QTest::newRow("the row under the top one") << QPoint(20, 1) << QPoint(20, 1) << "#FF0000";
        QTest::newRow("5 wide: the press point counts") << QPoint(197, 50) << QPoint(202, 100) << "#FF0000";
        QTest::newRow("5 high") << QPoint(250, 50) << QPoint(100, 55) << "#0000FF";
    }
    void smallDragPicksColour()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QString, colour);
        Pasteboard::general().writeString(QStringLiteral("before"));
        PlacedView placed;
        QTest::mousePress(&placed.view, Qt::LeftButton, {}, from);
        QTest::mouseMove(&placed.view, to);
        QTest::mouseRelease(&placed.view, Qt::LeftButton, {}, to);
        QCOMPARE(Pasteboard::general().string(), std::optional<QString>(colour));
        QCOMPARE(placed.cancels, 1);
        QVERIFY(placed.selections.isEmpty());
        QVERIFY(!placed.view.selectionRect);
    }

    void clickWithoutSnapshotPicksNothing()
    {
        Pasteboard::general().writeString(QStringLiteral("before"));
        PlacedView placed{QImage()};
        QTest::mouseClick(&placed.view, Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(Pasteboard::general().string(), std::optional<QString>(QStringLiteral("before")));
        QCOMPARE(placed.cancels, 0);
        QVERIFY(!placed.view.selectionRect);
        // Selecting still works.
        QTest::mousePress(&placed.view, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseMove(&placed.view, QPoint(30, 30));
        QTest::mouseRelease(&placed.view, Qt::LeftButton, {}, QPoint(30, 30));
        QCOMPARE(placed.selections.size(), 1);
    }

    void pixelColourOnRetinaSnapshot()
    {
        // Twice the pixels of the view: a point reads the pixel it covers.
        QImage snapshot = pattern(QSize(800, 600));
        snapshot.setDevicePixelRatio(2);
        PlacedView placed{snapshot};
        QCOMPARE(placed.view.pixelColor(QPointF(10, 0)), std::optional<QColor>(QColor(Qt::green)));
        QCOMPARE(placed.view.pixelColor(QPointF(10, 0.5)), std::optional<QColor>(QColor(Qt::red)));
        QCOMPARE(placed.view.pixelColor(QPointF(399, 299)), std::optional<QColor>(QColor(Qt::blue)));
        QCOMPARE(placed.view.pixelColor(QPointF(400, 10)), std::nullopt);
        QCOMPARE(placed.view.pixelColor(QPointF(10, -1)), std::nullopt);
    }

    void wheelZoomStaysWithinLimits()
    {
        PlacedView placed;
        QCOMPARE(placed.view.zoomFactor, 8.0);
        wheel(placed.view, QPoint(0, 120));
        QCOMPARE(placed.view.zoomFactor, 7.5);
        for (int i = 0; i < 40; ++i)
            wheel(placed.view, QPoint(0, 120));
        QCOMPARE(placed.view.zoomFactor, 1.0);
        for (int i = 0; i < 60; ++i)
            wheel(placed.view, QPoint(0, -120));
        QCOMPARE(placed.view.zoomFactor, 20.0);
        wheel(placed.view, QPoint(120, 0));
        QCOMPARE(placed.view.zoomFactor, 20.0);
        wheel(placed.view, QPoint(-120, 0));
        QCOMPARE(placed.view.zoomFactor, 19.5);
    }

    // The frozen screen dimmed, the selection as the screen shows it, the
    // magnifier beside the pointer.
    void paintsDimmedSnapshotAndClearSelection()
    {
        PlacedView placed;
        QTest::mousePress(&placed.view, Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseMove(&placed.view, QPoint(120, 120));
        const QImage shown = placed.view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor dimmedRed(qRound(255 * 0.7), 0, 0);
        auto near = [](const QColor& a, const QColor& b) {
            return qAbs(a.red() - b.red()) <= 1 && qAbs(a.green() - b.green()) <= 1 && qAbs(a.blue() - b.blue()) <= 1;
        };
        QVERIFY2(near(shown.pixelColor(10, 150), dimmedRed), qPrintable(shown.pixelColor(10, 150).name()));
        QCOMPARE(shown.pixelColor(60, 60), QColor(Qt::red));
        // The magnifier's middle shows the red under the pointer, undimmed.
        const QRectF magnifier = QRectF(140, 140, 120, 120);
        QCOMPARE(shown.pixelColor(magnifier.center().toPoint() + QPoint(5, 5)), QColor(Qt::red));
    }

    void escapeCancels()
    {
        PlacedView placed;
        QTest::keyClick(&placed.view, Qt::Key_A);
        QCOMPARE(placed.cancels, 0);
        QTest::keyClick(&placed.view, Qt::Key_Escape);
        QCOMPARE(placed.cancels, 1);
    }

    // Each step: "press" (the hot key), "escape" (typed into the main
    // window), "settle" (the delayed step's time passes).
    void captureSequence_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<bool>("overlays");
        QTest::addColumn<QList<int>>("levels");
        QTest::newRow("started") << QStringList{"press", "settle"} << true << true << QList<int>{WindowLevel::normal};
        QTest::newRow("double press") << QStringList{"press", "press", "settle"} << false << false
                                      << QList<int>{WindowLevel::normal, WindowLevel::floating};
        QTest::newRow("press, overlays, press") << QStringList{"press", "settle", "press", "settle"} << false << false
                                                << QList<int>{WindowLevel::normal, WindowLevel::floating};
        QTest::newRow("Escape before the overlays")
            << QStringList{"press", "escape", "settle"} << false << false
            << QList<int>{WindowLevel::normal, WindowLevel::floating};
        QTest::newRow("Escape twice") << QStringList{"press", "settle", "escape", "escape", "settle"} << false << false
                                      << QList<int>{WindowLevel::normal, WindowLevel::floating};
        QTest::newRow("ended and started again")
            << QStringList{"press", "press", "press", "settle"} << true << true
            << QList<int>{WindowLevel::normal, WindowLevel::floating, WindowLevel::normal};
    }
    void captureSequence()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, capturing);
        QFETCH(bool, overlays);
        QFETCH(QList<int>, levels);
        Shell shell;
        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        for (const QString& step : steps) {
            if (step == "press")
                manager.startCapture();
            else if (step == "escape")
                QTest::keyClick(shell.delegate.window, Qt::Key_Escape);
            else
                settle();
        }
        QCOMPARE(manager.isCapturing(), capturing);
        // Overlays due appear after their short delay, however busy the
        // machine; none may appear otherwise.
        if (overlays)
            QTRY_COMPARE(visibleOverlays(), int(QGuiApplication::screens().size()));
        QCOMPARE(visibleOverlays(), overlays ? int(QGuiApplication::screens().size()) : 0);
        QCOMPARE(shell.levels.levelsOf(shell.delegate.window), levels);
        QCOMPARE(shell.delegate.activationPolicy,
                 capturing ? AppDelegate::ActivationPolicy::Regular : AppDelegate::ActivationPolicy::Accessory);
        QCOMPARE(bool(manager.localEscMonitor), capturing);
        if (overlays) {
            // The first overlay covers its screen and has the focus.
            ScreenCaptureOverlayWindow* first = manager.overlayWindows.first();
            QCOMPARE(first->geometry(), QGuiApplication::screens().first()->geometry());
            QCOMPARE(first->focusWidget(), first->overlayView());
        }
    }

    // There is no settings pane to open here: the alert only says so.
    void refusedPermission_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("OK") << 0;
        QTest::newRow("Escape") << int(AlertPresenter::dismissed);
    }
    void refusedPermission()
    {
        QFETCH(int, answer);
        Shell shell;
        LogMark log;
        QWidget ghost;
        ghost.show();
        GhostOverlayController::shared().imagePanel = &ghost;
        Permissions::setScreenCaptureAnswer(false);
        ScriptedAlerts alerts({answer});
        bool ghostShownDuringAlert = true;
        alerts.onAlert = [&](const AlertPresenter::Alert&) { ghostShownDuringAlert = ghost.isVisible(); };
        ScreenCaptureManager::shared().startCapture();
        settle();
        GhostOverlayController::shared().imagePanel = nullptr;

        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].title, QStringLiteral("Screen Capture Unavailable"));
        QCOMPARE(alerts.asked[0].informativeText,
                 QStringLiteral("The screen cannot be read on this display, so no screenshot can be taken."));
        QCOMPARE(alerts.asked[0].buttons, QStringList{"OK"});
        QVERIFY(!log.messages().join(u'\n').contains("No System Settings here"));
        QVERIFY(!ghostShownDuringAlert);
        QVERIFY(ghost.isVisible());
        QVERIFY(!ScreenCaptureManager::shared().isCapturing());
        QCOMPARE(visibleOverlays(), 0);
        // The main window kept its level and the policy stayed.
        QVERIFY(shell.levels.changes.isEmpty());
        QCOMPARE(shell.delegate.activationPolicy, AppDelegate::ActivationPolicy::Accessory);
    }

    void ghostHiddenWhileCapturing()
    {
        Shell shell;
        QWidget ghost;
        QWidget palette;
        ghost.show();
        palette.show();
        GhostOverlayController::shared().imagePanel = &ghost;
        GhostOverlayController::shared().palette = &palette;
        ScreenCaptureManager::shared().startCapture();
        QVERIFY(!ghost.isVisible());
        QVERIFY(!palette.isVisible());
        settle();
        QVERIFY(!ghost.isVisible());
        ScreenCaptureManager::shared().startCapture();
        QVERIFY(ghost.isVisible());
        QVERIFY(palette.isVisible());
        GhostOverlayController::shared().imagePanel = nullptr;
        GhostOverlayController::shared().palette = nullptr;
    }

    // Offscreen there is no screen to read: the capture ends and says so.
    void unreadableRegionEndsWithAlert()
    {
        Shell shell;
        ScriptedAlerts alerts({1});
        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.startCapture();
        QTRY_VERIFY(!manager.overlayWindows.isEmpty());
        ScreenCaptureOverlayWindow* overlay = manager.overlayWindows.first();
        overlay->captureDelayIntervalMs = 1;
        ScreenCaptureOverlayView* view = overlay->overlayView();
        QTest::mousePress(view, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseMove(view, QPoint(60, 60));
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(60, 60));
        // Every overlay is hidden before the screen is read.
        QCOMPARE(visibleOverlays(), 0);
        QTRY_COMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].title, QStringLiteral("Screen Capture Unavailable"));
        QCOMPARE(alerts.asked[0].informativeText,
                 QStringLiteral("The screen could not be read, so no screenshot was taken. Please try again."));
        QCOMPARE(alerts.asked[0].buttons, QStringList{"OK"});
        QVERIFY(!manager.isCapturing());
        QCOMPARE(shell.levels.levelsOf(shell.delegate.window), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
    }

    // The image is stored and on the clipboard; the main window shows the
    // Screenshots tab, found by its identifier wherever it stands, and the
    // image open for annotation.
    void finishedCaptureOpensForAnnotation()
    {
        Shell shell;
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(shell.delegate.window->contentWidget());
        QVERIFY(tabs);
        tabs->moveTab(tabs->tabList.indexOf(TabItem::imagesIdentifier), 2);
        const int imagesIndex = tabs->tabList.indexOf(TabItem::imagesIdentifier);
        QCOMPARE(imagesIndex, 2);

        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.startCapture();
        settle();
        QImage captured(120, 80, QImage::Format_RGB32);
        captured.fill(QColor(10, 200, 30));
        manager.finishCapture(captured);
        QVERIFY(!manager.isCapturing());
        QCOMPARE(visibleOverlays(), 0);

        QTRY_COMPARE(tabs->selectedTabIndex, imagesIndex);
        ImagesViewController* images = tabs->imagesViewController;
        QVERIFY(images);
        QTRY_VERIFY(images->annotationView);
        // Once the list has reloaded, the preview shows the item as stored:
        // the same pixels, read back with an alpha channel.
        QCOMPARE(images->previewScrollView->image().convertToFormat(captured.format()), captured);

        ClipboardManager::shared().drainWrites();
        const std::vector<ClipboardItemPtr> history = ClipboardManager::shared().historySnapshot();
        QVERIFY(!history.empty());
        QCOMPARE(history.front()->type, ClipboardItemType::image);
        QCOMPARE(Pasteboard::general().image().convertToFormat(QImage::Format_RGB32), captured);
        // Lowered for the capture, restored, then raised by showing it.
        QCOMPARE(shell.levels.levelsOf(shell.delegate.window),
                 (QList<int>{WindowLevel::normal, WindowLevel::floating, WindowLevel::maximum}));
        QVERIFY(shell.delegate.window->isVisible());
    }

    // A capture whose picture is over the image file limit is not kept: the
    // user is told why, and the window does not come up to show it on the
    // Screenshots tab as one of its pictures. It is on the clipboard still.
    void aCaptureOverTheImageFileLimitIsNotKept()
    {
        Shell shell;
        ClipboardManager& clipboard = ClipboardManager::shared();
        clipboard.drainWrites();
        const std::vector<ClipboardItemPtr> before = clipboard.historySnapshot();
        ScriptedAlerts alerts;
        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.startCapture();
        settle();
        const QImage captured = ImageFileLimit::noisyPicture(ImageFileLimit::noisyBytesOverTheLimit);

        manager.finishCapture(captured);
        QVERIFY(!manager.isCapturing());
        // Lowered for the capture and restored, never raised to show it.
        QCOMPARE(shell.levels.levelsOf(shell.delegate.window), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
        QTRY_COMPARE(alerts.titles(), QStringList{"Picture Not Kept"});
        QVERIFY(alerts.asked[0].informativeText.contains("10 MB"));
        clipboard.drainWrites();
        const std::vector<ClipboardItemPtr> after = clipboard.historySnapshot();
        QCOMPARE(after.size(), before.size());
        QVERIFY(after.empty() || after.front() == before.front());
        QCOMPARE(Pasteboard::general().image().size(), captured.size());
    }

    // The selection shows the snapshot the overlay paints: the picture is
    // cut from it, every pixel of it at any pixel ratio, without reading
    // the screen again (offscreen there is no screen to read).
    void aRegionIsCutFromTheSnapshotShown_data()
    {
        QTest::addColumn<int>("ratio");
        QTest::newRow("ratio 1") << 1;
        QTest::newRow("ratio 2") << 2;
    }
    void aRegionIsCutFromTheSnapshotShown()
    {
        QFETCH(int, ratio);
        QScreen* screen = QGuiApplication::primaryScreen();
        ScriptedAlerts alerts({0});
        ScreenCaptureOverlayWindow overlay(screen, [] {});
        QImage snapshot = pattern(screen->geometry().size() * ratio);
        snapshot.setDevicePixelRatio(ratio);
        overlay.overlayView()->screenSnapshot = snapshot;
        QList<QImage> captured;
        overlay.onCaptureComplete = [&](const QImage& image) { captured << image; };
        overlay.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        ScreenCaptureOverlayView* view = overlay.overlayView();
        // Over the red and blue halves and the green top row.
        const QRect region(view->width() / 2 - 30, 0, 60, 40);
        QTest::mousePress(view, Qt::LeftButton, {}, region.topLeft());
        const QPoint end = region.topLeft() + QPoint(region.width(), region.height());
        QTest::mouseMove(view, region.center());
        QTest::mouseMove(view, end);
        QTest::mouseRelease(view, Qt::LeftButton, {}, end);

        QTRY_COMPARE(captured.size(), 1);
        const QImage expected =
            snapshot.copy(QRect(region.topLeft() * ratio, region.size() * ratio)).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(captured[0].convertToFormat(QImage::Format_RGB32), expected);
        QCOMPARE(captured[0].devicePixelRatio(), double(ratio));
        QVERIFY(alerts.asked.isEmpty());
    }

    // The overlay takes the focus: while a capture runs, losing it does not
    // hide the window, which is lowered instead; afterwards it does again.
    void theWindowStaysWhileACaptureRuns()
    {
        Shell shell;
        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.startCapture();
        settle();
        shell.delegate.windowDidResignMain();
        QVERIFY(shell.delegate.window->isVisible());
        manager.endCapture();
        shell.delegate.windowDidResignMain();
        QVERIFY(!shell.delegate.window->isVisible());
    }

    // After a capture the Screenshots tab's selection is on the captured
    // item, the one the preview shows, once the list holds it, and on no
    // older item meanwhile; the drawing over it stays.
    void theFrameFollowsTheCapturedItem_data()
    {
        QTest::addColumn<bool>("screenshotsShown");
        QTest::addColumn<bool>("samePicture");
        QTest::newRow("from another tab") << false << false;
        QTest::newRow("from the Screenshots tab") << true << false;
        QTest::newRow("a picture stored before") << true << true;
    }
    void theFrameFollowsTheCapturedItem()
    {
        QFETCH(bool, screenshotsShown);
        QFETCH(bool, samePicture);
        static int pictures = 0;
        ++pictures;
        ClipboardManager& clipboard = ClipboardManager::shared();
        QImage older(90, 60, QImage::Format_RGB32);
        older.fill(QColor(200, 40, 10 * pictures));
        const ClipboardItemPtr olderItem = clipboard.addItem(older, ClipboardItemType::image);
        QVERIFY(olderItem);
        clipboard.drainWrites();

        Shell shell;
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(shell.delegate.window->contentWidget());
        QVERIFY(tabs);
        ImagesViewController* images = tabs->imagesViewController;
        QVERIFY(images);
        const auto selectedId = [images] {
            const ClipboardItemPtr item = images->selectedImageItem();
            return item ? item->id : QUuid();
        };
        if (screenshotsShown) {
            QVERIFY(tabs->selectPage(TabItem::imagesIdentifier));
            QTRY_COMPARE(selectedId(), olderItem->id);
        }

        ScreenCaptureManager& manager = ScreenCaptureManager::shared();
        manager.startCapture();
        settle();
        QImage captured = older;
        if (!samePicture)
            captured.fill(QColor(20, 90, 10 * pictures));
        manager.finishCapture(captured);
        QTRY_VERIFY(images->annotationView);
        clipboard.drainWrites();
        const QUuid capturedId = samePicture ? olderItem->id : clipboard.historySnapshot().front()->id;
        if (!samePicture)
            QVERIFY(selectedId() != olderItem->id);

        QTRY_VERIFY(images->listModel->rowOfItem(capturedId) >= 0);
        QTRY_COMPARE(selectedId(), capturedId);
        QCOMPARE(images->previewItemId, std::optional<QUuid>(capturedId));
        QCOMPARE(images->previewScrollView->image().convertToFormat(QImage::Format_RGB32), captured);
        QVERIFY(images->annotationView);
        QCOMPARE(images->annotationView->image().convertToFormat(QImage::Format_RGB32), captured);
    }
};

ZX_TEST_MAIN(TestScreenCaptureOverlay)
#include "TestScreenCaptureOverlay.moc"
