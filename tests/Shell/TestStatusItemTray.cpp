/*
 * Checks StatusItem against the X11 system tray protocol, with and without a tray on the display.
 * A FakeTray claims the tray selection over its own X connection, the item then shows its icon
 * window, and trayWidget() finds that window so that a test can click it. Each FakeTray lives as
 * long as its test function, and the test without a tray relies on the display having none of its
 * own.
 */
#include "Platform/StatusItem.h"
#include "Platform/StatusItemIcon.h"
#include "TestMain.h"

#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <X11/Xlib.h>

namespace {
// The smallest tray a desktop can have: a window owning the screen's tray
// selection, announced as trays announce themselves. It embeds nothing, so
// the item's own window stays where the test can click it.
class FakeTray {
public:
    // If no display can be opened, m_display stays null and m_window 0; isRunning() then returns
    // false and the destructor does nothing.
    FakeTray() : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        const Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        // The selection name ends in the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(m_display));
        const Atom selection = XInternAtom(m_display, name.constData(), False);
        // Ownership comes before the announcement, because a client that hears of a new tray looks
        // up the selection's owner.
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = long(selection);
        manager.xclient.data.l[2] = long(m_window);
        // Sent to the root window with this mask, the message reaches the clients that listen for
        // structure changes there, which is how they notice a new tray.
        XSendEvent(m_display, root, False, StructureNotifyMask, &manager);
        // Waits until the server has handled the requests. Qt asks over a different connection and
        // could otherwise still find no tray.
        XSync(m_display, False);
    }
    // Destroying the owner window also clears the selection, so the next test starts without this
    // tray.
    ~FakeTray()
    {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    bool isRunning() const { return m_display; }

private:
    Display* m_display;
    Window m_window = 0;
};

// The item's own window in the tray.
QWidget* trayWidget()
{
    // The window's class is private to Qt, so it is recognised by its class name. The first
    // visible match is enough, as each test has a single item.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0 && widget->isVisible())
            return widget;
    return nullptr;
}
} // namespace

// The item in a real X11 tray: shown with its title's picture, a click
// opens its menu (or reports the click), the context click opens it too.
class TestStatusItemTray : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
    }

    // The item still keeps its menu when there is no tray to show it in.
    void withoutTrayNothingIsShown()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        StatusItem item;
        item.setTitle(QStringLiteral(u"\U0001F4CB"));
        QMenu menu;
        item.setMenu(&menu);
        QVERIFY(!item.isVisibleInTray());
        QCOMPARE(item.menu(), &menu);
        QCOMPARE(trayWidget(), nullptr);
    }

    void trayShowsTheTitlesPicture()
    {
        FakeTray tray;
        QVERIFY(tray.isRunning());
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        StatusItem item;
        const QString title = QStringLiteral(u"\U0001F4CB");
        item.setTitle(title);
        QVERIFY(item.isVisibleInTray());
        QTRY_VERIFY(trayWidget());
        auto* icon = item.findChild<QSystemTrayIcon*>();
        QVERIFY(icon);
        const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
        // Both sides are rendered for 22 logical pixels at the screen's ratio, then compared as
        // images because pixmaps have no comparison of their own.
        QCOMPARE(icon->icon().pixmap(QSize(22, 22), ratio).toImage(),
                 StatusItemIcon::pixmap(title, 22, ratio).toImage());
    }

    // A left click is reported only when there is no menu to open, so just one row expects a
    // signal. A context click is never reported.
    void clicks_data()
    {
        QTest::addColumn<bool>("withMenu");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("opensMenu");
        QTest::addColumn<int>("clicks");
        QTest::newRow("click, menu") << true << Qt::LeftButton << true << 0;
        QTest::newRow("click, no menu") << false << Qt::LeftButton << false << 1;
        QTest::newRow("context click, menu") << true << Qt::RightButton << true << 0;
        QTest::newRow("context click, no menu") << false << Qt::RightButton << false << 0;
    }

    void clicks()
    {
        QFETCH(bool, withMenu);
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, opensMenu);
        QFETCH(int, clicks);
        FakeTray tray;
        StatusItem item;
        item.setTitle(QStringLiteral("Z"));
        QMenu menu;
        menu.addAction(QStringLiteral("entry"));
        if (withMenu)
            item.setMenu(&menu);
        QSignalSpy clicked(&item, &StatusItem::clicked);
        QWidget* widget = nullptr;
        // The assignment sits inside the polled condition, so the pointer found by the last try is
        // the one clicked below.
        QTRY_VERIFY((widget = trayWidget()));

        QTest::mouseClick(widget, button);

        // A menu may take a moment to appear, so only the rows that expect one wait for it; the
        // others are checked straight after the click.
        if (opensMenu)
            QTRY_VERIFY(menu.isVisible());
        QCOMPARE(menu.isVisible(), opensMenu);
        QCOMPARE(clicked.count(), clicks);
        menu.close();
    }
};

ZX_TEST_MAIN(TestStatusItemTray)
#include "TestStatusItemTray.moc"
