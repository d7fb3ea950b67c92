// The X11 desktop layer under Xvfb with openbox: window levels become the
// window manager's above and sticky states, the active application is read
// and changed through _NET_ACTIVE_WINDOW, and the paste keystroke lands in
// another program's focused field. What the window manager did is read back
// with xprop, independently of the code under test.

#include "OpenboxSession.h"
#include "Platform/PasteSynthesizer.h"
#include "Platform/Permissions.h"
#include "Platform/WindowLevel.h"
#include "Platform/Workspace.h"
#include "Platform/X11WindowLevel.h"
#include "Platform/X11Workspace.h"
#include "Platform/XTestPasteSynthesizer.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XclipOwners.h"

#include <QSignalSpy>
#include <QWidget>

namespace {

// Limit for running xprop and for the polled checks. The window manager acts on requests in its
// own time, so its results are waited for rather than read once.
constexpr int timeoutMs = 15000;

// Blocks until xprop ends. If it cannot be started the result is empty, which the callers below
// read as a property without values.
QString xprop(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xprop"), arguments);
    process.waitForFinished(timeoutMs);
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList windowArguments(quint64 window, const char* property)
{
    return {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(property)};
}

// The values after "=" of a property xprop prints as a list.
QStringList listValues(const QString& output)
{
    // For a property that is not set xprop prints a message without "=", which gives an empty list
    // here.
    const int equals = output.indexOf(QLatin1Char('='));
    if (equals < 0)
        return {};
    // For example, `= "notes", "Notepad"` gives notes and Notepad. The split knows nothing of
    // quotes, so a value must not contain a comma itself.
    QStringList values;
    for (const QString& value : output.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        values.append(value.trimmed().remove(QLatin1Char('"')));
    return values;
}

bool isAbove(quint64 window)
{
    // The property can hold several states at once, so the one for above is looked up and not
    // compared with the whole list.
    return listValues(xprop(windowArguments(window, "_NET_WM_STATE"))).contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
}

// On every desktop as openbox shows it (it keeps no sticky state of its own).
bool isOnAllDesktops(quint64 window)
{
    // 4294967295 is 0xFFFFFFFF, the desktop number that the EWMH standard uses for all desktops.
    return listValues(xprop(windowArguments(window, "_NET_WM_DESKTOP"))) == QStringList{QStringLiteral("4294967295")};
}

// Window ids xprop prints after "window id #".
QList<quint64> rootWindows(const char* property)
{
    const QString output = xprop({QStringLiteral("-root"), QString::fromLatin1(property)});
    // "# 0x1400003, 0x1600007" gives two ids; the conversion in base 16 accepts the 0x prefix.
    // Without a "#" the property is not set and the list stays empty.
    const int hash = output.indexOf(QLatin1Char('#'));
    QList<quint64> windows;
    if (hash < 0)
        return windows;
    for (const QString& value : output.mid(hash + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        windows.append(value.trimmed().toULongLong(nullptr, 16));
    return windows;
}

quint64 activeWindow()
{
    // 0 stands for no active window, as no real window has that id.
    return rootWindows("_NET_ACTIVE_WINDOW").value(0);
}

bool isManaged(quint64 window)
{
    // The window manager keeps this list itself, so it tells when a window has really been taken
    // over or let go, which Qt's own visible flag does not.
    return rootWindows("_NET_CLIENT_LIST").contains(window);
}

} // namespace

// One window manager, one foreign program and one set of clipboard owners serve all the tests. The
// window manager starts before the program, so that the program's window is managed from the
// beginning, and cleanup ends them in the reverse order.
class TestX11Desktop : public QObject {
    Q_OBJECT

    OpenboxSession m_openbox;
    // A process of its own, so that activating it really moves the focus away from this
    // application and the keystroke crosses a process border.
    TestWindowProcess m_notepad;
    XclipOwners m_owners;

    // Only the window id is filled in, so activate() has to find the window by that alone.
    RunningApplication notepad() const
    {
        RunningApplication app;
        app.windowId = m_notepad.windowId();
        return app;
    }

private slots:
    void initTestCase()
    {
        // Under another platform plugin the window ids would not be X11 windows. Skipping here
        // skips every test of the class.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
        ZX_START_OPENBOX(m_openbox);
        QString whyNot;
        QVERIFY2(m_notepad.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
    }

    void cleanupTestCase()
    {
        m_owners.endAll();
        m_notepad.stop();
        m_openbox.stop();
    }

    void sharedDefaults()
    {
        // A dynamic_cast of a pointer gives null for any other class, so these lines check which
        // implementation was chosen for this platform.
        QVERIFY(dynamic_cast<X11WindowLevel*>(&WindowLevel::shared()));
        QVERIFY(dynamic_cast<X11Workspace*>(&Workspace::shared()));
        QVERIFY(dynamic_cast<XTestPasteSynthesizer*>(&PasteSynthesizer::shared()));
        QVERIFY(PasteSynthesizer::shared().isAvailable());
        QVERIFY(Permissions::isAccessibilityTrusted());
    }

    void windowLevels_data()
    {
        // The first two columns are the state the window is first shown with, `when` is the moment
        // of the change, and the last two are the state wanted afterwards. Rows that go back to
        // normal start floating, so they test that a state is removed and not merely absent.
        QTest::addColumn<int>("startLevel");
        QTest::addColumn<bool>("startSticky");
        // "shown": changed while mapped; "mapping": shown again and changed
        // before the window manager mapped it; "hidden": hidden, changed,
        // shown again; "reshown": changed while mapped, then hidden and shown.
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("sticky");

        const int normal = WindowLevel::normal;
        const int floating = WindowLevel::floating;
        QTest::newRow("shown: normal to floating") << normal << false << "shown" << floating << false;
        QTest::newRow("shown: normal to maximum") << normal << false << "shown" << WindowLevel::maximum << false;
        QTest::newRow("shown: floating back to normal") << floating << false << "shown" << normal << false;
        QTest::newRow("shown: onto all workspaces") << normal << false << "shown" << normal << true;
        QTest::newRow("shown: off all workspaces") << floating << true << "shown" << floating << false;
        QTest::newRow("mapping: floating and sticky") << normal << false << "mapping" << floating << true;
        QTest::newRow("mapping: back to normal") << floating << true << "mapping" << normal << false;
        QTest::newRow("hidden: floating and sticky") << normal << false << "hidden" << floating << true;
        QTest::newRow("hidden: back to normal") << floating << true << "hidden" << normal << false;
        QTest::newRow("reshown: floating and sticky") << normal << false << "reshown" << floating << true;
        QTest::newRow("reshown: back to normal") << floating << true << "reshown" << normal << false;
    }
    void windowLevels()
    {
        QFETCH(int, startLevel);
        QFETCH(bool, startSticky);
        QFETCH(QString, when);
        QFETCH(int, level);
        QFETCH(bool, sticky);
        WindowLevel& levels = WindowLevel::shared();

        QWidget window;
        window.resize(240, 120);
        // Set before the first show(), so the starting state has to be applied as the window is
        // mapped.
        levels.setLevel(&window, startLevel);
        levels.setOnAllWorkspaces(&window, startSticky);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, ZX_TRY_TIMEOUT_MS));
        const quint64 id = window.winId();
        // Every level from floating upwards counts as above, so "maximum" expects the same state
        // as "floating".
        QTRY_COMPARE_WITH_TIMEOUT(isAbove(id), startLevel >= WindowLevel::floating, timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(isOnAllDesktops(id), startSticky, timeoutMs);

        const auto hideAndWait = [&] {
            window.hide();
            // Waits until the window manager has let go of the window; a change made sooner could
            // still be handled as one to a managed window.
            QTRY_VERIFY_WITH_TIMEOUT(!isManaged(id), timeoutMs);
        };
        const auto showAndWait = [&] {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, ZX_TRY_TIMEOUT_MS));
            QTRY_VERIFY_WITH_TIMEOUT(isManaged(id), timeoutMs);
        };
        if (when == QLatin1String("hidden") || when == QLatin1String("mapping"))
            hideAndWait();
        // Shown without waiting, so the change below is made while the window manager may not have
        // mapped the window yet.
        if (when == QLatin1String("mapping"))
            window.show();
        levels.setLevel(&window, level);
        levels.setOnAllWorkspaces(&window, sticky);
        // Read back at once, without a retry: level() must give the new value before the window
        // manager has acted on it.
        QCOMPARE(levels.level(&window), level);
        // For "mapping" the window is already shown and the second show() changes nothing; what
        // counts is the wait until it is managed.
        if (when == QLatin1String("hidden") || when == QLatin1String("mapping"))
            showAndWait();
        // Changed in place: neither hidden nor made anew.
        QVERIFY(window.isVisible());
        QCOMPARE(quint64(window.winId()), id);
        QTRY_COMPARE_WITH_TIMEOUT(isAbove(id), level >= WindowLevel::floating, timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(isOnAllDesktops(id), sticky, timeoutMs);
        // Nothing is set again in this case, so the states must survive the hiding. They are
        // compared without retries: they have to be in place once the window is managed again.
        if (when == QLatin1String("reshown")) {
            hideAndWait();
            showAndWait();
            QCOMPARE(isAbove(id), level >= WindowLevel::floating);
            QCOMPARE(isOnAllDesktops(id), sticky);
        }
    }

    void frontmostApplication()
    {
        Workspace& workspace = Workspace::shared();
        QVERIFY(workspace.activate(notepad()));
        // activate() returning true does not mean that the focus has moved yet, so the root
        // window's property is polled.
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), m_notepad.windowId(), timeoutMs);

        const std::optional<RunningApplication> front = workspace.frontmostApplication();
        QVERIFY(front);
        QCOMPARE(front->windowId, m_notepad.windowId());
        // notepad() carried no process id or names, so these values were looked up from the window
        // itself.
        QCOMPARE(front->processIdentifier, m_notepad.processId());
        QCOMPARE(front->bundleIdentifier, QStringLiteral("Notepad"));
        QCOMPARE(front->localizedName, QStringLiteral("Notepad"));

        const QList<RunningApplication> running = workspace.runningApplications(QStringLiteral("Notepad"));
        QCOMPARE(running.size(), 1);
        QCOMPARE(running.first().windowId, m_notepad.windowId());
        QVERIFY(workspace.runningApplications(QStringLiteral("NoSuchApplication")).isEmpty());
    }

    // Our window takes the focus from another application and gives it back,
    // and every change of the active window is announced.
    void activation()
    {
        Workspace& workspace = Workspace::shared();
        QVERIFY(workspace.activate(notepad()));
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), m_notepad.windowId(), timeoutMs);
        QSignalSpy activated(&workspace, &Workspace::didActivateApplication);
        // The application the latest announcement names.
        const auto announced = [&activated] {
            // Until something is announced this gives an empty application, so it can be polled
            // without calling last() on an empty list.
            return activated.isEmpty() ? RunningApplication() : activated.last().at(0).value<RunningApplication>();
        };

        // Held by pointer so that the window can be destroyed before the test ends, for the check
        // of a window that is gone.
        auto window = std::make_unique<QWidget>();
        QWidget& own = *window;
        own.resize(320, 200);
        WindowLevel::shared().setLevel(&own, WindowLevel::floating);
        for (int round = 0; round < 2; ++round) {
            // The first round shows the window, the second finds it shown.
            workspace.activateOwnWindow(&own);
            // Three views of the same change are waited for one by one, as they need not agree at
            // the same moment: the X server's property, Qt's active window and the signal of the
            // workspace.
            QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), quint64(own.winId()), timeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &own, timeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(announced().windowId, quint64(own.winId()), timeoutMs);
            QCOMPARE(announced().processIdentifier, QCoreApplication::applicationPid());
            QCOMPARE(announced().bundleIdentifier, workspace.ownBundleIdentifier());

            QVERIFY(workspace.activate(notepad()));
            QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), m_notepad.windowId(), timeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(announced().windowId, m_notepad.windowId(), timeoutMs);
            QCOMPARE(announced().bundleIdentifier, QStringLiteral("Notepad"));
        }
        // One announcement per change: ours, theirs, ours, theirs (after
        // the one for the first activation, which may still have been on
        // its way when the spy started).
        QList<quint64> windows;
        for (const QList<QVariant>& arguments : std::as_const(activated))
            windows.append(arguments.at(0).value<RunningApplication>().windowId);
        // The loop activates our window first, so a leading Notepad entry can only be the late
        // one: theirs, ours, theirs, ours, theirs becomes the expected four.
        if (windows.value(0) == m_notepad.windowId())
            windows.removeFirst();
        const quint64 ownId = own.winId();
        QCOMPARE(windows, (QList<quint64>{ownId, m_notepad.windowId(), ownId, m_notepad.windowId()}));
        // What Qt wrote into our window's WM_CLASS.
        QCOMPARE(listValues(xprop(windowArguments(own.winId(), "WM_CLASS"))).value(1), workspace.ownBundleIdentifier());

        RunningApplication gone;
        // The id is copied while the window still exists. After reset() it names no window, and
        // activate() must report that, just as for an application without any window id.
        gone.windowId = own.winId();
        window.reset();
        QVERIFY(!workspace.activate(gone));
        QVERIFY(!workspace.activate(RunningApplication()));
    }

    void pasteKeystroke()
    {
        const QString text = QStringLiteral("pasted through XTest");
        // The text must be on the clipboard before the keystroke, because the other program
        // fetches it when it handles the paste.
        QVERIFY(m_owners.copy({}, text.toUtf8()));
        QVERIFY(Workspace::shared().activate(notepad()));
        // XTest keys go to whatever has the focus, so the keystroke has to wait until Notepad is
        // active.
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), m_notepad.windowId(), timeoutMs);
        QVERIFY(PasteSynthesizer::shared().postPaste());
        // postPaste() can tell only that the keys were sent; that the paste worked shows in the
        // other program's field, a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(m_notepad.text(), text, timeoutMs);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the code moc generates is included after it.
ZX_TEST_MAIN(TestX11Desktop)
#include "TestX11Desktop.moc"
