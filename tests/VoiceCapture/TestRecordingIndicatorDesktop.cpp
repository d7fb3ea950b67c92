/*
 * Drives the recording panel on a live X11 desktop: xdotool sends the clicks and keys, and the
 * outcome is read back from the active window, a pixel of the screen, a count of presses and the
 * field's text. Before a test, init puts a main window at the highest level, moves the pointer and
 * then shows the panel over it. Afterwards cleanup hides the panel, waits for its deletion and
 * then drops the window. The tests share one RecordingIndicator, so a panel left behind would
 * carry over into the next test.
 */
#include "OpenboxSession.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "Platform/X11Connection.h"
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceCapture/RecordingIndicatorPanel.h"
#include "XdoTool.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Counts the presses of the mouse that reach a widget.
class PressCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt reports the second press of a quick pair as a double click instead of a press, so
        // both types are counted.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            ++presses;
        // False lets the event go on to the widget, so counting does not alter how the window
        // reacts.
        return false;
    }
};

void clickAt(const QPoint& place)
{
    XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(place.x()),
                                             QString::number(place.y()), QStringLiteral("click"), QStringLiteral("1")});
}

void typeKeys(const QStringList& keys)
{
    XdoTool::run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys);
}

// Text that is not a number converts to 0, which matches no real window id, so a failed query
// makes the comparison fail.
quint64 activeWindow()
{
    return XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).toULongLong();
}

// The X server has carried out every request made so far.
void syncWithServer()
{
    // The query needs an answer, and an X server handles the requests of one connection in order,
    // so earlier ones are done once it arrives.
    QVERIFY(X11Connection::exists(X11Connection::root()));
}

QColor pixelAt(const QPoint& place)
{
    // Window 0 is the whole screen, so the colour comes from whatever is stacked on top at that
    // point.
    return QGuiApplication::primaryScreen()->grabWindow(0, place.x(), place.y(), 1, 1).toImage().pixelColor(0, 0);
}

} // namespace

// The recording panel on a real X11 desktop with a window manager: it stays
// above the main window, which sits at the highest level, and the keyboard
// stays where the user types, also when the panel's buttons are clicked.
class TestRecordingIndicatorDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_openbox;
    RecordingIndicator& indicator = RecordingIndicator::shared();
    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_field = nullptr;
    PressCounter m_windowPresses;
    NotificationCenter::Token m_stopToken = 0;
    int m_stopPosts = 0;

    RecordingIndicatorPanel* panel() const { return indicator.panel(); }

    // The main window at the highest level, covering the place where the
    // panel shows, with the keyboard in its field.
    void showMainWindow()
    {
        m_window = std::make_unique<QWidget>();
        m_window->setWindowTitle(QStringLiteral("Main window"));
        auto* layout = new QVBoxLayout(m_window.get());
        m_field = new QLineEdit;
        layout->addWidget(m_field);
        layout->addStretch();
        m_window->setStyleSheet(QStringLiteral("background: #f0f0f0;"));
        // The bottom edge moves up by just 20, so a panel placed 72 above the visible bottom still
        // lies wholly inside the window.
        m_window->setGeometry(QGuiApplication::primaryScreen()->availableGeometry().adjusted(40, 40, -40, -20));
        // The filter sits on the window itself, so a press on the empty stretch under the field is
        // counted.
        m_window->installEventFilter(&m_windowPresses);
        WindowLevel::shared().setLevel(m_window.get(), WindowLevel::maximum);
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_field->setFocus();
        // Qt's view of the active window can run ahead of the desktop's, so this also waits until
        // xdotool names the window.
        QTRY_COMPARE(activeWindow(), quint64(m_window->winId()));
    }

    void showPanel()
    {
        indicator.show();
        QVERIFY(QTest::qWaitForWindowExposed(panel()));
        // A panel still fading in would mix with the light window behind it and spoil the colour
        // check, so full opacity is awaited.
        QTRY_COMPARE(panel()->windowOpacity(), 1.0);
        syncWithServer();
    }

    QPoint panelCentre() const { return panel()->geometry().center(); }

    // The panel's dark capsule is what the screen shows at its middle.
    bool panelIsOnTop() const
    {
        // The middle row of a panel 40 high is (0 + 39) / 2 = 19, and 12 above it is row 7. That
        // clears the stop button from row 9, a bar 18 tall from row 11 and the clock from row 13.
        const QColor shown = pixelAt(panelCentre() + QPoint(0, -12));
        // The main window's #f0f0f0 has a lightness of 240, far from the limit of 60, so the two
        // cannot be confused.
        return shown.lightness() < 60;
    }

    // The text is sent as an xdotool key name, so it must be a key whose name equals the character
    // it types, such as "a". Comparing with the earlier content lets one test type several times.
    void typeIntoTheField(const QString& text)
    {
        const QString before = m_field->text();
        typeKeys({text});
        QTRY_COMPARE(m_field->text(), before + text);
    }

private slots:
    void initTestCase()
    {
        ZX_START_OPENBOX(m_openbox);
        m_stopToken = NotificationCenter::shared().addObserver(QStringLiteral("VoiceHotkeyStartRecord"),
                                                               [this](const QVariantMap&) { ++m_stopPosts; });
    }

    // The observer captures this object, so it has to be removed before the object goes away.
    void cleanupTestCase() { NotificationCenter::shared().removeObserver(m_stopToken); }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        m_stopPosts = 0;
        m_windowPresses.presses = 0;
        showMainWindow();
        // Where the pointer is, the panel shows: on the one screen.
        XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
        showPanel();
    }

    void cleanup()
    {
        // The pointer turns null when the panel is deleted, which may be some time after hide
        // returns.
        QPointer<RecordingIndicatorPanel> old = panel();
        indicator.hide();
        if (old)
            QTRY_VERIFY(!old);
        m_window.reset();
    }

    void staysAboveTheMainWindowWithoutTakingTheKeyboard()
    {
        // Without this overlap the stacking checks below would prove nothing.
        QVERIFY(m_window->geometry().contains(panel()->geometry()));
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
        QTRY_VERIFY(panelIsOnTop());
        typeIntoTheField(QStringLiteral("a"));

        // The main window raised and activated again stays below the panel.
        XdoTool::run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(m_window->winId())});
        XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), QString::number(m_window->winId())});
        syncWithServer();
        // Polling would succeed at once on the old stacking, so the window manager gets a fixed
        // time to restack before a single check.
        QTest::qWait(200);
        QVERIFY(panelIsOnTop());
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
    }

    void theStopButtonStopsWithoutTakingTheKeyboard()
    {
        clickAt(panel()->mapToGlobal(panel()->stop->geometry().center()));
        QTRY_COMPARE(m_stopPosts, 1);
        // The post has arrived by now, so a count of zero shows that the click did not also reach
        // the window underneath.
        QCOMPARE(m_windowPresses.presses, 0);
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
        typeIntoTheField(QStringLiteral("b"));
        QVERIFY(m_window->isActiveWindow());
    }

    void theChevronOpensTheMenuBelowIt()
    {
        const QPoint chevron = panel()->mapToGlobal(panel()->chevron->geometry().topLeft());
        clickAt(panel()->mapToGlobal(panel()->chevron->geometry().center()));
        QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Что записывать"));
        // Six below the chevron's bottom, at its left edge; a screen edge
        // may push it up or aside.
        const int below = chevron.y() + panel()->chevron->height() + 6;
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (below + menu->height() <= screen.bottom())
            QCOMPARE(menu->pos(), QPoint(chevron.x(), below));
        // Escape closes the menu without picking an item; the typing below then shows that the
        // keyboard is back in the field.
        typeKeys({QStringLiteral("Escape")});
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
        typeIntoTheField(QStringLiteral("c"));
    }

    void theTranscribingPanelLetsClicksThrough()
    {
        indicator.showTranscribing();
        QVERIFY(QTest::qWaitForWindowExposed(panel()));
        syncWithServer();
        QTRY_VERIFY(panelIsOnTop());
        // The same kind of click that the recording panel keeps to itself must here land on the
        // main window, raising its count from 0 to 1.
        clickAt(panelCentre());
        QTRY_COMPARE(m_windowPresses.presses, 1);
        QCOMPARE(activeWindow(), quint64(m_window->winId()));
    }
};

ZX_TEST_MAIN(TestRecordingIndicatorDesktop)
#include "TestRecordingIndicatorDesktop.moc"
