// The X11 desktop classes on the offscreen platform, where most tests and
// the application's own test runs live: no front application, nothing to
// activate, no keystroke, window levels kept as numbers only, and nothing
// crashes. Addresses and programs still open.

#include "Platform/PasteSynthesizer.h"
#include "Platform/Permissions.h"
#include "Platform/WindowLevel.h"
#include "Platform/Workspace.h"
#include "Platform/X11WindowLevel.h"
#include "Platform/X11Workspace.h"
#include "Platform/XTestPasteSynthesizer.h"
#include "TestMain.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

// Receives addresses of a custom scheme inside this process. QDesktopServices finds the slot by
// its name, so it must remain a slot that takes one QUrl. The list keeps repeats, so a test sees
// how often an address came, too.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class TestDesktopOffscreen : public QObject {
    Q_OBJECT

private slots:
    // When initTestCase fails, QtTest runs none of the other cases, so a run on another platform
    // plugin ends here.
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen")); }

    void windowLevelsAreNumbersOnly()
    {
        auto* levels = dynamic_cast<X11WindowLevel*>(&WindowLevel::shared());
        QVERIFY(levels);
        QWidget window;
        // Taken before the first change. Setting window flags in Qt hides a visible window, so the
        // checks for equal flags and visibility at the end belong together.
        const Qt::WindowFlags flags = window.windowFlags();
        QCOMPARE(levels->level(&window), WindowLevel::normal);
        for (const int level : {WindowLevel::floating, WindowLevel::maximum, WindowLevel::normal}) {
            levels->setLevel(&window, level);
            QCOMPARE(levels->level(&window), level);
        }
        levels->setOnAllWorkspaces(&window, true);
        QVERIFY(levels->isOnAllWorkspaces(&window));
        // One level is set while the window is hidden and the next while it is shown, so both
        // states are covered.
        levels->setLevel(&window, WindowLevel::floating);
        window.show();
        levels->setLevel(&window, WindowLevel::maximum);
        levels->setOnAllWorkspaces(&window, false);
        QVERIFY(!levels->isOnAllWorkspaces(&window));
        QVERIFY(window.isVisible());
        QCOMPARE(window.windowFlags(), flags);
        // A null window is accepted, and nothing is remembered for it: the level still reads
        // normal right after floating was asked for.
        levels->setLevel(nullptr, WindowLevel::floating);
        levels->setOnAllWorkspaces(nullptr, true);
        QCOMPARE(levels->level(nullptr), WindowLevel::normal);
    }

    void workspaceHasNoApplications()
    {
        auto* workspace = dynamic_cast<X11Workspace*>(&Workspace::shared());
        QVERIFY(workspace);
        QVERIFY(!workspace->frontmostApplication());
        QVERIFY(workspace->runningApplications(QStringLiteral("Zephraxis")).isEmpty());
        // Filled in with a window and a name, so an empty record cannot be the reason for the
        // refusal.
        RunningApplication someone;
        someone.windowId = 0x400001;
        someone.bundleIdentifier = QStringLiteral("Notepad");
        QVERIFY(!workspace->activate(someone));
        QCOMPARE(workspace->ownBundleIdentifier(), QStringLiteral("Zephraxis"));

        QWidget window;
        // The window was never shown before, so this call has to show it itself.
        workspace->activateOwnWindow(&window);
        QVERIFY(window.isVisible());
        workspace->activateOwnWindow(nullptr);
    }

    void openURL()
    {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("zxtest"), &catcher, "open");
        const QUrl url(QStringLiteral("zxtest://somewhere/page"));
        QVERIFY(Workspace::shared().openURL(url));
        QDesktopServices::unsetUrlHandler(QStringLiteral("zxtest"));
        QCOMPARE(catcher.urls, QList<QUrl>{url});
    }

    void openApplication_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("opens");
        QTest::newRow("a program") << QStandardPaths::findExecutable(QStringLiteral("true")) << true;
        QTest::newRow("missing") << QStringLiteral("/nonexistent/zx-no-such-program") << false;
        // A folder exists and usually has its execute bit set, so neither check alone would tell
        // it from a program.
        QTest::newRow("a folder") << QDir::tempPath() << false;
    }
    void openApplication()
    {
        QFETCH(QString, path);
        QFETCH(bool, opens);
        QVERIFY(!path.isEmpty());
        // Empty until the callback has run; after that an empty text means success. A plain string
        // could not tell "not called yet" from "opened".
        std::optional<QString> error;
        QThread* thread = nullptr;
        Workspace::shared().openApplication(path, [&](const QString& text) {
            error = text;
            thread = QThread::currentThread();
        });
        // Runs the event loop while it waits, which an answer delivered to the main thread needs.
        QTRY_VERIFY(error.has_value());
        QCOMPARE(thread, QCoreApplication::instance()->thread());
        QCOMPARE(error->isEmpty(), opens);
    }

    void noKeystroke()
    {
        QVERIFY(dynamic_cast<XTestPasteSynthesizer*>(&PasteSynthesizer::shared()));
        QVERIFY(!PasteSynthesizer::shared().isAvailable());
        QVERIFY(!PasteSynthesizer::shared().postPaste());
        QVERIFY(!Permissions::isAccessibilityTrusted());
    }
};

ZX_TEST_MAIN(TestDesktopOffscreen)
#include "TestDesktopOffscreen.moc"
