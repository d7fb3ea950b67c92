#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <memory>

// The main window's X window while its first web page (the Settings page)
// starts: the same window, mapped the whole time, so that it neither
// flickers away nor reaches the window manager as a new window.
class TestMainWindowSurface : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingWindowLevel> m_levels;
    std::unique_ptr<RecordingWorkspace> m_workspace;
    std::unique_ptr<RecordingPasteSynthesizer> m_paste;
    std::unique_ptr<AppDelegate> m_delegate;

    // The map state as the X server tells it ("IsViewable" when shown);
    // empty when there is no such window.
    static QString mapState(WId id)
    {
        const QString info = XdoTool::run("xwininfo", {"-id", QString::number(id)});
        for (const QString& line : info.split('\n')) {
            if (line.trimmed().startsWith("Map State:"))
                return line.section(':', 1).trimmed();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        UserDefaults::shared().resetForTesting();
        m_levels = std::make_unique<RecordingWindowLevel>();
        m_workspace = std::make_unique<RecordingWorkspace>();
        m_paste = std::make_unique<RecordingPasteSynthesizer>();
        m_delegate = std::make_unique<AppDelegate>();
    }

    void cleanupTestCase()
    {
        m_delegate.reset();
        m_paste.reset();
        m_workspace.reset();
        m_levels.reset();
    }

    void firstWebPageKeepsTheWindow()
    {
        m_delegate->setupWindow();
        KeyableWindow* window = m_delegate->window;
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget());
        QVERIFY(tabs);
        m_delegate->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window, ZX_TRY_TIMEOUT_MS));
        const WId id = window->winId();
        QTRY_COMPARE(mapState(id), QStringLiteral("IsViewable"));

        // Looked at on every poll while the engine starts and the page
        // loads, then once more after.
        QStringList seen;
        const auto look = [&] {
            const QString state = mapState(id);
            if (window->winId() != id || state != QLatin1String("IsViewable"))
                seen << QStringLiteral("window %1, map state \"%2\"").arg(window->winId()).arg(state);
        };
        m_delegate->showSettings();
        // The page is made as it is first shown; it loads once back in the
        // event loop.
        auto* page = tabs->settingsTabViewItem()->findChild<WebHost*>();
        QVERIFY(page);
        QSignalSpy loaded(page, &WebHost::loadFinished);
        look();
        QTRY_VERIFY_WITH_TIMEOUT((look(), !loaded.isEmpty()), 60000);
        look();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join("; ")));
        QCOMPARE(window->winId(), id);
    }
};

ZX_TEST_MAIN(TestMainWindowSurface)
#include "TestMainWindowSurface.moc"
