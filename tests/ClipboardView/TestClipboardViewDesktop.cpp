#include "../Shell/LaunchedApp.h"
#include "OpenboxSession.h"
#include "Platform/KeyCodes.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XclipOwners.h"
#include "XdoTool.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>

// The road the Clipboard tab exists for, driven from outside on an X11
// desktop with a window manager: copy in other programs, press the hot key
// over another application's text field, type a few letters, press Return,
// and the chosen text lands in that field.
using XdoTool::activeWindowPid;
using XdoTool::run;

class TestClipboardViewDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    static bool hasVisibleWindow(qint64 pid)
    {
        return !run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).isEmpty();
    }

    static void activate(qint64 pid)
    {
        const QString window =
            run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).section('\n', 0, 0);
        run("xdotool", {"windowactivate", "--sync", window});
    }


    static QStringList storedTexts(const LaunchedApp& app)
    {
        return LaunchedApp::queryColumn(app.appFolder() + "/quarvelline.sqlite",
                                        "SELECT content FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0");
    }

private slots:
    void initTestCase()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        ZX_START_OPENBOX(m_windowManager);
    }

    void searchAndReturnPastesTheChosenTextWhereTheUserWasTyping()
    {
        LaunchedApp app;
        // Command+Shift+G as stored is Ctrl+Shift+G here.
        app.writeDefaults({{"SetupComplete", boolSetting(true)},
                           {"GlobalHotkey", integerSetting(5)},
                           {"GlobalHotkeyModifiers", integerSetting(ModifierFlags::command | ModifierFlags::shift)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        const qint64 pid = app.process.processId();
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);

        TestWindowProcess notes;
        QString whyNot;
        QVERIFY2(notes.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        activate(notes.processId());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), notes.processId(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);

        // Three copies in another program, each taken in by the poll before
        // the next one replaces it.
        XclipOwners clipboard;
        const QStringList copies{QStringLiteral("invoice 2024 for the harbour office"),
                                 QStringLiteral("meeting notes: tuesday"),
                                 QStringLiteral("deploy the release branch")};
        for (const QString& text : copies) {
            QVERIFY(clipboard.copy({}, text.toUtf8()));
            QTRY_VERIFY_WITH_TIMEOUT(storedTexts(app).contains(text), 15000);
        }

        run("xdotool", {"key", "ctrl+shift+g"});
        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 10000);

        // The search field has the keys as the page appears.
        run("xdotool", {"type", "--delay", "30", "harbour"});
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("applyFilter(async search): items=1"),
                                 10000);
        run("xdotool", {"key", "Return"});

        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(notes.text(), copies.first(), 15000);
        app.stop();
    }
};

ZX_TEST_MAIN(TestClipboardViewDesktop)
#include "TestClipboardViewDesktop.moc"
