/*
 * Drives the shared GhostOverlayController through its own methods, its palette widgets and
 * synthetic mouse and key events, then compares three places that must agree: the controller's
 * state, the windows on show, and the values GhostStore keeps in the defaults. Since the
 * controller and the defaults are shared by all tests in the process, init puts both back before
 * each one. One test starts this same program again to check what a new process reads, and in that
 * copy the resetting is skipped.
 */
#include "Images/GhostOverlayController.h"
#include "Images/GhostStore.h"
#include "Platform/UserDefaults.h"
#include "RecordingWindowLevel.h"
#include "TestMain.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>

namespace {
// Saved state is kept per image id, so two different ids show what belongs to one image and what
// carries over to the next.
const QString firstId = QStringLiteral("0F8E4B2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B");
const QString secondId = QStringLiteral("11111111-2222-3333-4444-555555555555");

// At scale 1 the ghost's panel has the size of its picture, so the sizes passed here are the ones
// later compared. The fill is needed because a new QImage starts with undefined pixels.
QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
}
} // namespace

// The ghost overlay offscreen: what opening, closing and reopening a ghost
// shows and keeps, the palette's controls, its keys and drags.
class TestGhostOverlayController : public QObject {
    Q_OBJECT

    RecordingWindowLevel m_levels;
    // Made on first use, so a restarted copy of this test can point the
    // defaults at the first copy's folder before they are read.
    GhostOverlayController& ghost() { return GhostOverlayController::shared(); }

    // Set in the copy that stateSurvivesARestart starts: the first copy's
    // settings folder.
    static QString firstRunConfig() { return qEnvironmentVariable("ZX_GHOST_FIRST_RUN_CONFIG"); }

    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // A mouse drag on a widget by `by`, in global places.
    static void drag(QWidget* widget, const QPoint& by)
    {
        // The local position stays (5, 5) for all three events and only the global one moves. A
        // widget that followed local positions would see no movement, and the drag tests would
        // fail.
        const QPointF local(5, 5);
        QPointF global = widget->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        global += by;
        // A move names no button as its cause but lists the left one as held; the release below
        // does the reverse. sendEvent delivers at once, so callers can compare positions right
        // after the drag.
        QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
    }

private slots:
    // Qt Test calls this ahead of init and of the tests. In the restarted copy nothing has touched
    // ghost() by then, so the folder is in place when the controller is first made.
    void initTestCase()
    {
        if (!firstRunConfig().isEmpty())
            qputenv("XDG_CONFIG_HOME", firstRunConfig().toUtf8());
    }

    // The copy returns early because resetting would wipe the very settings it was started to
    // read. Otherwise the ghost is closed first and the rest cleared by hand: closing leaves state
    // and imageId as they were, and blinking outlives a ghost, so each would leak into the next
    // test.
    void init()
    {
        if (!firstRunConfig().isEmpty())
            return;
        ghost().close();
        ghost().state = GhostState();
        ghost().imageId.clear();
        ghost().blinking = false;
        UserDefaults::shared().resetForTesting();
        // Objects given to deleteLater normally wait for the event loop. Deleting them here keeps
        // the windows of one test from lingering into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The shared controller outlives this test object, so the last ghost's windows are closed
    // here.
    void cleanupTestCase() { ghost().close(); }

    // A new process reads the settings file afresh: the ghost reopens where
    // and as it was left, but not click-through.
    void stateSurvivesARestart()
    {
        // This branch runs in the copy. Its controller is new, so the values compared can only
        // come from the settings file: 100 x 80 at scale 3 gives 300 x 240. The return matters, as
        // going on would start yet another copy.
        if (!firstRunConfig().isEmpty()) {
            ghost().show(picture(100, 80), firstId);
            QCOMPARE(ghost().imagePanel->pos(), QPoint(333, 222));
            QCOMPARE(ghost().imagePanel->size(), QSize(300, 240));
            QCOMPARE(ghost().state.opacity, 0.35);
            QCOMPARE(ghost().state.locked, true);
            QCOMPARE(ghost().state.clickThrough, false);
            return;
        }
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(333, 222));
        ghost().opacitySlider->setValue(35);
        // Setting a field of the state changes no window; apply() has to follow to carry it over.
        ghost().state.scale = 3;
        ghost().apply();
        ghost().lockClicked();
        // Click-through is switched on just before closing so that the copy can show it is off
        // after reopening, while the lock set the line before is kept.
        ghost().ghostClicked();
        ghost().close();

        QProcess restarted;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The folder travels in a variable of its own, which also tells the copy that it is the
        // copy; initTestCase puts it back into XDG_CONFIG_HOME.
        environment.insert(QStringLiteral("ZX_GHOST_FIRST_RUN_CONFIG"), qEnvironmentVariable("XDG_CONFIG_HOME"));
        restarted.setProcessEnvironment(environment);
        restarted.setProcessChannelMode(QProcess::ForwardedChannels);
        // A test function's name as argument makes Qt Test run just that one, along with
        // initTestCase and init.
        restarted.start(QCoreApplication::applicationFilePath(), {QStringLiteral("stateSurvivesARestart")});
        // The result is also false if the program could not start. Exit status comes before exit
        // code, since the code means nothing after a crash; Qt Test returns a nonzero code when a
        // check failed.
        QVERIFY(restarted.waitForFinished(60000));
        QCOMPARE(restarted.exitStatus(), QProcess::NormalExit);
        QCOMPARE(restarted.exitCode(), 0);
    }

    void opensCentredAsAFloatingPanelThatTakesNoKeys()
    {
        ghost().show(picture(400, 300), firstId);

        QVERIFY(ghost().imagePanel && ghost().palette && ghost().imageView);
        QWidget* panel = ghost().imagePanel;
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->size(), QSize(400, 300));
        QCOMPARE(panel->geometry().center(), available().center());
        // Opacity is held in the state, as the view's alpha and as whole percents on the slider,
        // so all three are compared.
        QCOMPARE(ghost().state.opacity, 0.5);
        QCOMPARE(ghost().imageView->alpha, 0.5);
        QCOMPARE(ghost().opacitySlider->value(), 50);
        const Qt::WindowFlags flags = panel->windowFlags();
        QVERIFY(flags.testFlag(Qt::Tool));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(!flags.testFlag(Qt::WindowTransparentForInput));
        QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        // The palette must be able to take focus, because the keys for the ghost arrive through
        // it. Like the panel, it is shown without activating.
        QVERIFY(!ghost().palette->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(ghost().palette->testAttribute(Qt::WA_ShowWithoutActivating));
        // The list needs elements of one type, hence data() to get a plain pointer from the
        // palette.
        for (QWidget* window : {panel, ghost().palette.data()}) {
            QCOMPARE(m_levels.level(window), WindowLevel::floating);
            QVERIFY(m_levels.isOnAllWorkspaces(window));
        }
        // The palette 6 above the ghost, centred on it.
        QCOMPARE(ghost().palette->geometry().bottom() + 1 + 6, panel->geometry().top());
        QCOMPARE(ghost().palette->geometry().center().x(), panel->geometry().center().x());
        QCOMPARE(ghost().readout->text(), QStringLiteral("x %1  y %2   50%   scale 100%")
                                            .arg(panel->x())
                                            .arg(panel->y()));
        // QRect::bottom() is the last row inside the rectangle, top + height - 1, so being less
        // than the height means the readout fits. The gap check above adds 1 for the same reason.
        QVERIFY(ghost().readout->geometry().bottom() < ghost().palette->height());
    }

    void reopeningRestoresPlaceOpacityScaleAndLockButNotClickThrough()
    {
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(300, 200));
        ghost().opacitySlider->setValue(30);
        ghost().state.scale = 2;
        ghost().apply();
        ghost().lockClicked();
        ghost().ghostClicked();
        // The controller's own pointers move on to the new windows at the next show, so the old
        // ones are watched here; a QPointer turns null once its widget is deleted.
        QPointer<QWidget> first = ghost().imagePanel;
        QPointer<QWidget> firstPalette = ghost().palette;

        ghost().show(picture(50, 50), secondId);
        QVERIFY(first.isNull() || !first->isVisible());
        QVERIFY(firstPalette.isNull() || !firstPalette->isVisible());
        // The old windows must be out of sight at once, but they may be deleted later. QTRY_VERIFY
        // keeps the event loop running until that has happened or its time is up.
        QTRY_VERIFY(first.isNull() && firstPalette.isNull());
        QVERIFY(ghost().imagePanel->isVisible());
        // The opacity last set carries to an image without its own.
        QCOMPARE(ghost().state.opacity, 0.3);
        QCOMPARE(ghost().state.locked, false);
        QCOMPARE(ghost().imagePanel->size(), QSize(50, 50));

        ghost().show(picture(100, 80), firstId);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(300, 200));
        // The picture's 100 x 80 at the stored scale of 2, although the second ghost was shown at
        // scale 1 in between.
        QCOMPARE(ghost().imagePanel->size(), QSize(200, 160));
        QCOMPARE(ghost().state.opacity, 0.3);
        QCOMPARE(ghost().imageView->alpha, 0.3);
        QCOMPARE(ghost().state.scale, 2.0);
        QCOMPARE(ghost().state.locked, true);
        QVERIFY(ghost().lockButton->isChecked());
        QCOMPARE(ghost().state.clickThrough, false);
        QVERIFY(!ghost().ghostButton->isChecked());
        QVERIFY(!ghost().imagePanel->windowFlags().testFlag(Qt::WindowTransparentForInput));
    }

    void closingKeepsStateAndClearsPanels()
    {
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(10, 20));
        QPointer<QWidget> panel = ghost().imagePanel;
        ghost().closeClicked();

        // Every pointer into the closed windows has to be null, since the other methods can still
        // be called without a ghost, as happens below.
        QVERIFY(!ghost().imagePanel && !ghost().palette && !ghost().imageView && !ghost().opacitySlider &&
                !ghost().ghostButton && !ghost().lockButton && !ghost().readout);
        QVERIFY(panel.isNull() || !panel->isVisible());
        QCOMPARE(ghost().imageId, firstId);
        QCOMPARE(ghost().state.origin, std::optional<QPointF>(QPointF(10, 20)));

        // Without a ghost: nothing to make click-through, and nothing saved.
        ghost().ghostClicked();
        QCOMPARE(ghost().state.clickThrough, false);
        ghost().lockClicked();
        QCOMPARE(ghost().state.locked, true);
        // Read straight from the defaults: the state says locked by now and imageId is still
        // firstId, so a save would show up here as true.
        QCOMPARE(GhostStore(UserDefaults::shared()).load(firstId).locked, false);
    }

    void clickThroughKeepsThePanelInPlace()
    {
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(250, 260));

        // As the shell's hot key does it.
        ghost().state.clickThrough = !ghost().state.clickThrough;
        ghost().apply();
        // Changing the flags of a Qt window hides it, so it has to be shown again and keep its
        // place; visibility and position are therefore checked after both switches.
        QVERIFY(ghost().imagePanel->windowFlags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(ghost().imagePanel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(ghost().imagePanel->isVisible());
        QCOMPARE(ghost().imagePanel->pos(), QPoint(250, 260));
        QVERIFY(ghost().ghostButton->isChecked());
        QVERIFY(ghost().imageView->showsBorder);
        QVERIFY(!ghost().imageView->isDraggable);
        QCOMPARE(ghost().readout->text(), QStringLiteral("x 250  y 260   50%   scale 100%   click-through"));

        // Going back through the real button also proves that it is connected and toggles the same
        // state as the direct change above.
        ghost().ghostButton->click();
        QCOMPARE(ghost().state.clickThrough, false);
        QVERIFY(!ghost().imagePanel->windowFlags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(ghost().imagePanel->isVisible());
        QCOMPARE(ghost().imagePanel->pos(), QPoint(250, 260));
        QVERIFY(!ghost().imageView->showsBorder);
        QVERIFY(ghost().imageView->isDraggable);
    }

    void resetScaleKeepsTheTopLeftCorner()
    {
        // Opacity, scale, two flags that are both off, and the place. The scale of 10 is more than
        // a ghost may have and is cut to 4 on opening, which makes 400 x 320.
        GhostStore(UserDefaults::shared()).save({0.5, 10, false, false, QPointF(40, 50)}, firstId);
        ghost().show(picture(100, 80), firstId);
        QCOMPARE(ghost().state.scale, 4.0);
        QCOMPARE(ghost().imagePanel->size(), QSize(400, 320));

        ghost().resetScale();
        QCOMPARE(ghost().imagePanel->size(), QSize(100, 80));
        QCOMPARE(ghost().imagePanel->pos(), QPoint(40, 50));
        // The defaults held 10 before, so 1 here means that the reset was also saved.
        QCOMPARE(UserDefaults::shared().optionalDouble(GhostStore::key(firstId, "scale")), 1.0);
    }

    void farOffStoredPlaceComesOntoTheScreen()
    {
        GhostStore(UserDefaults::shared()).save({0.5, 1, false, false, QPointF(1e6, -1e6)}, firstId);
        ghost().show(picture(100, 80), firstId);
        // The whole panel has to lie inside the available area, not just its corner.
        QVERIFY(available().contains(ghost().imagePanel->geometry()));
    }

    void dragsMoveAnUnlockedGhost()
    {
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(200, 300));

        drag(ghost().imageView, QPoint(15, -5));
        QCOMPARE(ghost().imagePanel->pos(), QPoint(215, 295));
        // A drag is also saved, without closing the ghost first: 200 + 15 = 215.
        QCOMPARE(UserDefaults::shared().optionalDouble(GhostStore::key(firstId, "x")), 215.0);

        // The grip moves the ghost also when it lets the mouse through.
        ghost().ghostClicked();
        // The grip lies over its mark.
        auto* grip = dynamic_cast<GhostImageView*>(ghost().palette->childAt(17, 17));
        // The cast gives null if some other child lies at that point. The pointer is used again
        // after further clicks, so the palette must not be rebuilt by switching click-through or
        // the lock.
        QVERIFY(grip);
        drag(grip, QPoint(-10, 10));
        QCOMPARE(ghost().imagePanel->pos(), QPoint(205, 305));
        QCOMPARE(ghost().palette->geometry().center().x(), ghost().imagePanel->geometry().center().x());
        // Click-through is switched off again before locking. Left on, it would by itself stop the
        // image from being dragged, and the lock would go untested.
        ghost().ghostClicked();

        ghost().lockClicked();
        drag(ghost().imageView, QPoint(30, 30));
        drag(grip, QPoint(30, 30));
        QCOMPARE(ghost().imagePanel->pos(), QPoint(205, 305));
    }

    void paletteKeysNudgeBlinkAndClose()
    {
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(200, 300));
        QSlider* slider = ghost().opacitySlider;

        // An arrow moves the ghost by 1, with Shift by 10 and with Alt by 0.5, whichever palette
        // control has the focus.
        QTest::keyClick(slider, Qt::Key_Right);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(201, 300));
        QTest::keyClick(slider, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(201, 310));
        QTest::keyClick(ghost().lockButton, Qt::Key_Left, Qt::AltModifier);
        // A window sits on whole points, so the half step is visible only in the state. The second
        // half step gives 200.5 - 0.5 = 200, which shows that the fraction was not lost.
        QCOMPARE(ghost().state.origin, std::optional<QPointF>(QPointF(200.5, 310)));
        QTest::keyClick(ghost().lockButton, Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(200, 310));
        // The slider still stands at 50, so the arrow sent to it moved the ghost and was not
        // handled twice.
        QCOMPARE(slider->value(), 50);

        // Locked, the arrows reach the focused control.
        ghost().lockClicked();
        QTest::keyClick(slider, Qt::Key_Right);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(200, 310));
        QCOMPARE(slider->value(), 51);
        QCOMPARE(ghost().state.opacity, 0.51);

        // Space, also on a button, switches full opacity; the slider ends it.
        QTest::keyClick(ghost().lockButton, Qt::Key_Space);
        QVERIFY(ghost().blinking);
        QCOMPARE(ghost().imageView->alpha, 1.0);
        // Space would normally press the focused lock button; the lock being unchanged shows that
        // the key was taken before the button saw it. The opacity is kept beside the full alpha,
        // ready for when blinking ends.
        QCOMPARE(ghost().state.locked, true);
        QCOMPARE(ghost().state.opacity, 0.51);
        slider->setValue(40);
        QVERIFY(!ghost().blinking);
        QCOMPARE(ghost().imageView->alpha, 0.4);
        QTest::keyClick(slider, Qt::Key_Space);
        QVERIFY(ghost().blinking);

        QTest::keyClick(ghost().palette, Qt::Key_Escape);
        QVERIFY(!ghost().imagePanel);
        // Blinking outlives the ghost: the next one opens fully opaque.
        ghost().show(picture(100, 80), secondId);
        QCOMPARE(ghost().imageView->alpha, 1.0);
    }

    void keysOfOtherWindowsAreLeftAlone()
    {
        QLineEdit field;
        field.show();
        ghost().show(picture(100, 80), firstId);
        ghost().moveGhost(QPointF(200, 300));

        // Space, Left and Escape would blink, nudge and close if they came through the palette.
        // Here the field must get them: three characters typed, and the cursor back from 3 to 2.
        QTest::keyClicks(&field, QStringLiteral("a b"));
        QTest::keyClick(&field, Qt::Key_Left);
        QTest::keyClick(&field, Qt::Key_Escape);
        QCOMPARE(field.text(), QStringLiteral("a b"));
        QCOMPARE(field.cursorPosition(), 2);
        QVERIFY(ghost().imagePanel);
        QVERIFY(!ghost().blinking);
        QCOMPARE(ghost().imagePanel->pos(), QPoint(200, 300));
    }
};

ZX_TEST_MAIN(TestGhostOverlayController)
#include "TestGhostOverlayController.moc"
