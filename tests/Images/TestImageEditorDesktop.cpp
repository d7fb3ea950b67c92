#include "Images/AnnotationView.h"
#include "Images/ImagesViewController.h"
#include "Images/ZoomView.h"
#include "Kit/KeyableWindow.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "OpenboxSession.h"
#include "Platform/UserDefaults.h"
#include "Shell/AppDelegate.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QPushButton>
#include <QStackedWidget>
#include <QWindow>

// The Screenshots tab's editor in the real main window under a window
// manager, with real pointer input: a stroke begun beside the picture, in
// the editing area, draws nothing there and never drags the window, which
// keeps its place on the screen.
class TestImageEditorDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    static bool xdotool(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    static bool pointerTo(QPoint global)
    {
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                        QString::number(global.y())});
    }

    // Where the window manager has the window, as another program sees it.
    static QRect onScreen(const QWidget* window)
    {
        return XdoTool::windowRect(QString::number(window->windowHandle()->winId()));
    }

private slots:
    void initTestCase()
    {
        ZX_START_OPENBOX(m_windowManager);
        UserDefaults::shared().resetForTesting();
        // Within a 1280×1024 screen where the shell places it.
        UserDefaults::shared().set(QStringLiteral("WindowWidth"), 1000.0);
        UserDefaults::shared().set(QStringLiteral("WindowHeight"), 600.0);
    }

    void aStrokeBesideThePictureLeavesTheWindowInPlace()
    {
        AppDelegate delegate;
        delegate.setupWindow();
        delegate.showWindow();
        KeyableWindow* window = delegate.window;
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, ZX_TRY_TIMEOUT_MS));
        QTRY_VERIFY(window->isActiveWindow());
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget());
        QVERIFY(tabs);
        ImagesViewController* page = tabs->imagesViewController;
        QVERIFY(page);
        tabs->selectTab(1);
        QTRY_COMPARE(tabs->tabView->currentWidget(), static_cast<QWidget*>(page));

        // A small picture, as a fresh capture hands it over: shown whole in
        // the middle of the preview, with room below it.
        QImage picture(240, 120, QImage::Format_RGB32);
        picture.fill(QColor(90, 110, 130));
        page->startAnnotation(picture);
        QTRY_VERIFY(page->isAnnotating && page->annotationView);
        page->annotationToolSelected(2); // freehand
        ZoomView* preview = page->previewScrollView;
        QWidget* viewport = preview->viewport();
        const QRectF shown = preview->imageRect();
        QVERIFY(!shown.isEmpty());
        const QPoint from(qRound(shown.center().x()), qRound(shown.bottom()) + 40);
        QVERIFY2(viewport->rect().contains(from + QPoint(100, 50)), "no room below the picture");

        const QRect before = onScreen(window);
        QVERIFY(!before.isEmpty());
        const QPoint start = viewport->mapToGlobal(from);
        QVERIFY(pointerTo(start));
        QVERIFY(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
        // At a person's pace: a move the press started would be under way
        // in the window manager before the pointer goes on.
        QTest::qWait(300);
        constexpr int steps = 10;
        for (int step = 1; step <= steps; ++step) {
            QVERIFY(pointerTo(start + QPoint(100, 50) * step / steps));
            QTest::qWait(30);
        }
        QVERIFY(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));

        // A move the window manager made would have followed the pointer by
        // now; the window is where it was, as the window manager and the
        // application both have it.
        QTest::qWait(500);
        QCOMPARE(onScreen(window), before);
        QVERIFY(page->annotationView);
        QVERIFY(page->annotationView->annotations().isEmpty());
        QVERIFY(page->annotationApplyBtn->isHidden());
        QVERIFY(window->isActiveWindow());
        page->annotationCancel();
    }
};

ZX_TEST_MAIN(TestImageEditorDesktop)
#include "TestImageEditorDesktop.moc"
