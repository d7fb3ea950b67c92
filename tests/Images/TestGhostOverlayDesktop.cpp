#include "Images/GhostOverlayController.h"
#include "OpenboxSession.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11Connection.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace {
const QString imageId = QStringLiteral("0F8E4B2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B");

// Counts the presses and releases of the mouse that reach a widget.
class PressCounter : public QObject {
public:
    int presses = 0;
    int releases = 0;

    void reset() { presses = releases = 0; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt makes a second press at the same place soon after a first one a
        // double click.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            ++presses;
        if (event->type() == QEvent::MouseButtonRelease)
            ++releases;
        return false;
    }
};

// A click of XTest's at a global place, as another program makes it.
void clickAt(const QPoint& place)
{
    XdoTool::run(QStringLiteral("xdotool"),
                 {QStringLiteral("mousemove"), QString::number(place.x()), QString::number(place.y()),
                  QStringLiteral("click"), QStringLiteral("1")});
}

void typeKeys(const QStringList& keys)
{
    XdoTool::run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys);
}

// A round trip on Qt's own connection: the X server has carried out every
// request the application made so far, before another program clicks.
void syncWithServer()
{
    QVERIFY(X11Connection::exists(X11Connection::root()));
}

QColor screenPixel(const QPoint& place)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, place.x(), place.y(), 1, 1).toImage().pixelColor(0, 0);
}

quint64 activeWindow()
{
    return XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).toULongLong();
}
} // namespace

// The ghost on a real X11 desktop with a window manager: mouse clicks go
// through it only in click-through mode, it never takes the keyboard from
// the window the user types in, and its keys act only in its palette.
class TestGhostOverlayDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_openbox;
    GhostOverlayController& ghost = GhostOverlayController::shared();
    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_field = nullptr;
    PressCounter m_windowPresses;
    PressCounter m_ghostPresses;

    // The main window: a field to type in over a large area to click on.
    void showWindow()
    {
        m_window = std::make_unique<QWidget>();
        m_window->setWindowTitle(QStringLiteral("Beneath the ghost"));
        auto* layout = new QVBoxLayout(m_window.get());
        m_field = new QLineEdit;
        layout->addWidget(m_field);
        layout->addStretch();
        m_window->setGeometry(100, 100, 600, 500);
        m_window->installEventFilter(&m_windowPresses);
        m_window->show();
        QVERIFY(OpenboxSession::activate(*m_window));
        m_field->setFocus();
        QTRY_COMPARE(activeWindow(), quint64(m_window->winId()));
        // Without a compositor the ghost keeps the screen as it was when it
        // appeared: the window must be on the screen by then, as it is when
        // a person calls the ghost up over it.
        QTRY_COMPARE(screenPixel(m_window->mapToGlobal(QPoint(300, 300))), m_window->palette().color(QPalette::Window));
    }

    // The ghost over the middle of the window's empty area.
    void showGhost()
    {
        QImage image(120, 90, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        ghost.show(image, imageId);
        const QPoint middle = m_window->mapToGlobal(QPoint(300, 300));
        ghost.moveGhost(middle - QPoint(60, 45));
        QVERIFY(QTest::qWaitForWindowExposed(ghost.imagePanel, ZX_TRY_TIMEOUT_MS));
        QVERIFY(QTest::qWaitForWindowExposed(ghost.palette, ZX_TRY_TIMEOUT_MS));
        ghost.imageView->installEventFilter(&m_ghostPresses);
    }

    QPoint ghostMiddle() const { return ghost.imagePanel->geometry().center(); }

private slots:
    void initTestCase() { ZX_START_OPENBOX(m_openbox); }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        ghost.state = GhostState();
        ghost.blinking = false;
        m_windowPresses.reset();
        m_ghostPresses.reset();
        showWindow();
        showGhost();
    }

    void cleanup()
    {
        ghost.close();
        m_window.reset();
    }

    void clicksGoThroughOnlyInClickThroughMode()
    {
        clickAt(ghostMiddle());
        QTRY_COMPARE(m_ghostPresses.releases, 1);
        QCOMPARE(m_ghostPresses.presses, 1);
        QCOMPARE(m_windowPresses.presses, 0);

        // As the shell's hot key does it.
        ghost.state.clickThrough = true;
        ghost.apply();
        syncWithServer();
        clickAt(ghostMiddle());
        QTRY_COMPARE(m_windowPresses.presses, 1);
        QCOMPARE(m_ghostPresses.presses, 1);

        ghost.ghostButton->click();
        syncWithServer();
        clickAt(ghostMiddle());
        QTRY_COMPARE(m_ghostPresses.presses, 2);
        QCOMPARE(m_windowPresses.presses, 1);
    }

    // No compositing manager runs here: the ghost shows the window beneath
    // through itself all the same.
    void theGhostIsTranslucentWithoutACompositor()
    {
        const QColor beneath = screenPixel(ghostMiddle() + QPoint(100, 0));
        QTRY_VERIFY(screenPixel(ghostMiddle()) != beneath);
        const QColor shown = screenPixel(ghostMiddle());
        QVERIFY2(qAbs(shown.red() - beneath.red() / 2) <= 2 && qAbs(shown.green() - beneath.green() / 2) <= 2 &&
                     qAbs(shown.blue() - (255 + beneath.blue()) / 2) <= 2,
                 qPrintable(shown.name() + " over " + beneath.name()));

        ghost.opacitySlider->setValue(100);
        QTRY_COMPARE(screenPixel(ghostMiddle()), QColor(Qt::blue));
    }

    void theGhostNeverTakesTheKeyboard()
    {
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
        // A click on the ghost leaves the keyboard where it was.
        clickAt(ghostMiddle());
        QTRY_COMPARE(m_ghostPresses.presses, 1);
        typeKeys({QStringLiteral("x")});
        QTRY_COMPARE(m_field->text(), QStringLiteral("x"));
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
        QVERIFY(m_window->isActiveWindow());
    }

    void keysTypedIntoTheMainWindowAreNotSwallowed()
    {
        const QPoint place = ghost.imagePanel->pos();
        typeKeys({QStringLiteral("a"), QStringLiteral("space"), QStringLiteral("b"), QStringLiteral("Left"),
                  QStringLiteral("Left"), QStringLiteral("c")});
        QTRY_COMPARE(m_field->text(), QStringLiteral("ac b"));
        QVERIFY(!ghost.blinking);
        QCOMPARE(ghost.imagePanel->pos(), place);
        QVERIFY(ghost.imagePanel);
    }

    void keysTypedIntoThePaletteMoveTheGhost()
    {
        const QPoint place = ghost.imagePanel->pos();
        clickAt(ghost.palette->mapToGlobal(QPoint(6 + 11, 6 + 11)));
        QTRY_VERIFY(ghost.palette->isActiveWindow());
        typeKeys({QStringLiteral("Right"), QStringLiteral("shift+Down")});
        QTRY_COMPARE(ghost.imagePanel->pos(), place + QPoint(1, 10));
        QCOMPARE(m_field->text(), QString());
        typeKeys({QStringLiteral("Escape")});
        QTRY_VERIFY(!ghost.imagePanel);
    }
};

ZX_TEST_MAIN(TestGhostOverlayDesktop)
#include "TestGhostOverlayDesktop.moc"
