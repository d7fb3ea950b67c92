#include "../Shell/LaunchedApp.h"
#include "DevToolsPage.h"
#include "FakeService.h"
#include "LogMark.h"
#include "OpenboxSession.h"
#include "PixelCounts.h"
#include "SettingsPages/LogLineDelegate.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XdoTool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QRectF>
#include <QScreen>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>

namespace {

void xdo(const QStringList& arguments) { XdoTool::run(QStringLiteral("xdotool"), arguments); }

void clickAt(const QPoint& point)
{
    xdo({"mousemove", QString::number(point.x()), QString::number(point.y())});
    xdo({"click", "1"});
}

QImage screenArea(const QRect& area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Pixels of the area that are not `background`.
int pixelsOtherThan(const QImage& image, const QRect& area, const QColor& background)
{
    return PixelCounts::pixelsLike(image, area, [&](QColor seen) { return seen.rgb() != background.rgb(); });
}

// The capture overlay shows the frozen screen dimmed by black at 30 %.
bool dimmedFrom(const QColor& seen, const QColor& before)
{
    return qAbs(seen.red() - qRound(before.red() * 0.7)) <= 2 && qAbs(seen.green() - qRound(before.green() * 0.7)) <= 2
        && qAbs(seen.blue() - qRound(before.blue() * 0.7)) <= 2;
}

// A private session bus with gnome-keyring's Secret Service on it and its
// login collection unlocked, as a desktop session has: the application keeps
// its tokens and keys there. The bus and the keyring end when the session's
// standard input closes.
class PrivateSecretService {
public:
    ~PrivateSecretService()
    {
        if (m_session.state() == QProcess::NotRunning)
            return;
        m_session.closeWriteChannel();
        if (!m_session.waitForFinished(10000)) {
            m_session.kill();
            m_session.waitForFinished(10000);
        }
    }

    // The bus's address; empty, with the reason in `error`, when it did not
    // come up.
    QString start(QString* error)
    {
        QDir().mkpath(m_home.path() + "/data");
        QDir().mkpath(m_home.path() + "/runtime");
        QFile::setPermissions(m_home.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", m_home.path() + "/runtime");
        environment.insert("XDG_DATA_HOME", m_home.path() + "/data");
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        m_session.setProcessEnvironment(environment);
        m_session.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_session.start("dbus-run-session",
                        {"--", "sh", "-c",
                         "printf %s zx-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                         " || exit 1; echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"});
        if (!QTest::qWaitFor([&] { return m_session.canReadLine() || m_session.state() == QProcess::NotRunning; }, 30000)
            || !m_session.canReadLine()) {
            *error = QStringLiteral("no Secret Service: %1").arg(m_session.errorString());
            return {};
        }
        return QString::fromUtf8(m_session.readLine()).trimmed();
    }

private:
    QTemporaryDir m_home;
    QProcess m_session;
};

} // namespace

// The settings, account and log pages of the real binary on an X11 desktop
// with a window manager, reached and used from outside as a person would
// (the strip's gear, capsule and bell; clicks and keys through xdotool):
// typed rows land in the settings file, a switched-off Clipboard loses its
// tab at the next launch, a recorded screenshot hot key works at once from
// another program while the old one no longer does, a line logged shows up
// in the open log viewer, and signing in against the fake service shows the
// user and the sync status. Web pages are read through the web engine's
// debugging port, the log viewer from the screen.
class TestSettingsPagesDesktop : public QObject {
    Q_OBJECT

    // Under `ctest -j8` the binary and its web engine start slowly; these
    // bound only the waits.
    static constexpr int launchMs = 60000;
    static constexpr int pageMs = 30000;
    // Signing in derives the key with the product's full PBKDF2 work.
    static constexpr int signInMs = 120000;

    static constexpr int stripHeight = 40;
    static constexpr int bottomBarHeight = 24;
    static constexpr int tabWidth = 120;
    static constexpr int windowWidth = 1000;
    static constexpr int windowHeight = 600;

    const QString settingsTitle = QStringLiteral("Settings");
    const QString accountTitle = QStringLiteral("Cloud Sync");
    const QString user = QStringLiteral("desk-ann");
    const QString password = QStringLiteral("desk-pass-4711");

    OpenboxSession m_windowManager;
    PrivateSecretService m_secretService;
    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<LaunchedApp> m_app;
    std::unique_ptr<DevToolsPage> m_pages;
    quint16 m_debugPort = 0;

    QStringList logMessages() const { return m_app->logMessages(); }
    // The main window: of the application's visible windows (a capture's
    // overlays, a tray icon …) the one of the size it was given.
    QString mainWindow() const
    {
        for (const QString& id : XdoTool::visibleWindows(m_app->process.processId()))
            if (XdoTool::windowRect(id).size() == QSize(windowWidth, windowHeight))
                return id;
        return {};
    }
    QRect window() const
    {
        const QString id = mainWindow();
        return id.isEmpty() ? QRect() : XdoTool::windowRect(id);
    }
    QString js(const QString& title, const QString& expression) { return m_pages->evaluate(title, expression); }

    void launch()
    {
        m_app->start(QStringLiteral("xcb"),
                     {DevToolsPage::environment(m_debugPort)});
        QVERIFY(m_app->process.waitForStarted(launchMs));
        QTRY_VERIFY_WITH_TIMEOUT(m_app->launched(), launchMs);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), launchMs);
        QTRY_COMPARE_WITH_TIMEOUT(window().size(), QSize(windowWidth, windowHeight), launchMs);
    }

    QImage stripImage() const { return screenArea(QRect(window().topLeft(), QSize(windowWidth, stripHeight))); }

    // Whether the strip draws anything but its background in the area.
    static bool drawsIn(const QImage& strip, const QRect& area)
    {
        return pixelsOtherThan(strip, area, strip.pixelColor(area.x(), 2)) > 0;
    }

    // The strip's controls at its right end: close, gear, pin (30 wide,
    // 5 apart, 10 from the edge), then the capsule 6 to the left of the pin;
    // the bell in the bar at the bottom, 8 from the edge.
    QPoint gear() const { return window().topLeft() + QPoint(windowWidth - 10 - 30 - 5 - 15, stripHeight / 2); }
    QPoint pin() const { return window().topLeft() + QPoint(windowWidth - 10 - 3 * 30 - 2 * 5 + 15, stripHeight / 2); }
    QPoint capsule() const { return window().topLeft() + QPoint(windowWidth - 10 - 3 * 30 - 2 * 5 - 6 - 12, stripHeight / 2); }
    QPoint bell() const { return window().topLeft() + QPoint(windowWidth - 8 - 12, windowHeight - bottomBarHeight / 2); }

    // Where the element `expression` names is on the screen, after scrolling
    // it into view; the page fills the window between the strip and the
    // bell's bar.
    QPoint elementCentre(const QString& title, const QString& expression)
    {
        const QString script = QStringLiteral("(function () { var e = %1; if (!e) return '';"
                                              " e.scrollIntoView({block: 'center'});"
                                              " var r = e.getBoundingClientRect();"
                                              " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2,"
                                              "                        window.innerWidth, window.innerHeight]); })()")
                                   .arg(expression);
        QString answer;
        if (!QTest::qWaitFor([&] { return !(answer = js(title, script)).isEmpty(); }, pageMs))
            return {};
        const QJsonArray values = QJsonDocument::fromJson(answer.toUtf8()).array();
        if (values.at(2).toInt() != windowWidth || values.at(3).toInt() != windowHeight - stripHeight - bottomBarHeight) {
            qWarning("the page is not where it was expected: %s", qPrintable(answer));
            return {};
        }
        return window().topLeft() + QPoint(0, stripHeight) + QPointF(values.at(0).toDouble(), values.at(1).toDouble()).toPoint();
    }

    // The control a settings row's label names, in the section so headed.
    static QString settingsControl(const QString& section, const QString& label)
    {
        return QStringLiteral("(function () { var sections = document.querySelectorAll('section');"
                              " for (var i = 0; i < sections.length; i++) {"
                              "  if (sections[i].querySelector('h2').textContent !== %1) continue;"
                              "  var labels = sections[i].querySelectorAll('label');"
                              "  for (var j = 0; j < labels.length; j++)"
                              "   if (labels[j].textContent === %2) return document.getElementById(labels[j].htmlFor); }"
                              " return null; })()")
            .arg(DevToolsPage::quoted(section), DevToolsPage::quoted(label));
    }

    // Whether a window of the application other than the main one shows
    // (a menu, an alert).
    bool otherWindowShown() const
    {
        const QString main = mainWindow();
        for (const QString& id : XdoTool::visibleWindows(m_app->process.processId()))
            if (id != main)
                return true;
        return false;
    }

    // No tray here: the gear opens the application's menu, whose second
    // entry, "Settings...", shows the settings page.
    void openSettingsFromTheGear()
    {
        const qsizetype before = logMessages().size();
        clickAt(gear());
        QTRY_VERIFY_WITH_TIMEOUT(logMessages().mid(before).contains(QStringLiteral("Settings button clicked")), pageMs);
        QTRY_VERIFY_WITH_TIMEOUT(otherWindowShown(), pageMs);
        xdo({"key", "Down", "Down", "Return"});
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, "document.visibilityState"), QStringLiteral("visible"), launchMs);
    }

    void clickElement(const QString& title, const QString& expression)
    {
        const QPoint point = elementCentre(title, expression);
        QVERIFY2(!point.isNull(), qPrintable(title + ": " + expression));
        clickAt(point);
    }
    void clickSetting(const QString& section, const QString& label)
    {
        clickElement(settingsTitle, settingsControl(section, label));
    }

    QJsonObject stored(const QString& key) const { return m_app->storedDefaults().value(key).toObject(); }

    // The list of the log viewer: right of the categories (at most 300
    // wide), under the header (60), its line, the filter bar (28) and its
    // line; the first rows.
    QRect logRows() const
    {
        const QRect frame = window();
        return QRect(frame.x() + 310, frame.y() + stripHeight + 60 + 1 + 28 + 1 + 2, windowWidth - 340, 60);
    }
    int logRowPixels() const
    {
        const QRect area = logRows();
        const QImage image = screenArea(area);
        return pixelsOtherThan(image, image.rect(), LogLineDelegate::background());
    }

public:
    // The steps share one application and the web engine starts slowly
    // under load: the whole run may take longer than Qt Test's default
    // bound for a function (the test's own CTest time-out still holds).
    TestSettingsPagesDesktop()
    {
        if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
            qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);

        // The application finds the bus in the environment it inherits.
        QString error;
        const QString bus = m_secretService.start(&error);
        QVERIFY2(!bus.isEmpty(), qPrintable(error));
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.toUtf8());

        m_service = std::make_unique<FakeService>();
        m_service->addAccount(user, password, 41);
        m_debugPort = DevToolsPage::freePort();
        m_pages = std::make_unique<DevToolsPage>(m_debugPort);

        // The application's own tabs only (the built-in plug-ins' switched
        // off), and the fake service as the sync server.
        m_app = std::make_unique<LaunchedApp>();
        m_app->writeDefaults({{"SetupComplete", boolSetting(true)},
                              {"WindowWidth", doubleSetting(windowWidth)},
                              {"WindowHeight", doubleSetting(windowHeight)},
                              {"plugin.notes.enabled", boolSetting(false)},
                              {"plugin.claude.enabled", boolSetting(false)},
                              {"plugin.spanish.enabled", boolSetting(false)},
                              {"plugin.files.enabled", boolSetting(false)},
                              {"plugin.video.enabled", boolSetting(false)},
                              {"SyncServerURL", stringSetting(m_service->baseURL().toString())}});
        launch();
        QVERIFY(logMessages().contains(QStringLiteral("Screenshot hotkey registered: keyCode=122, modifiers=512")));
        // Clipboard, Screenshots, Voice, then "+".
        QTRY_VERIFY_WITH_TIMEOUT(drawsIn(stripImage(), QRect(3 * tabWidth + 5, 8, 30, 24)), pageMs);
    }

    // What the application logged last, to tell why a step failed.
    void cleanup()
    {
        if (!QTest::currentTestFailed() || !m_app)
            return;
        const QStringList lines = TestFiles::readText(m_app->logPath()).split('\n');
        qInfo("%s", qPrintable(lines.mid(qMax(0, int(lines.size()) - 40)).join('\n')));
        if (m_app->process.state() == QProcess::NotRunning)
            qInfo("the application ended: status %d, exit code %d", int(m_app->process.exitStatus()), m_app->process.exitCode());
    }

    void cleanupTestCase()
    {
        if (m_app && m_app->process.state() != QProcess::NotRunning)
            m_app->stop();
    }

    // The gear's menu shows the settings page; Clipboard switched off with a click
    // is a boolean false in the settings file, "History Size" typed as 2000
    // a number.
    void typedRowsLandInTheSettingsFile()
    {
        openSettingsFromTheGear();
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, "document.documentElement.getAttribute('data-values-shown')"),
                                  QStringLiteral("true"), launchMs);
        QCOMPARE(js(settingsTitle, settingsControl("Clipboard", "Enabled") + ".checked"), QStringLiteral("[true]"));

        clickSetting("Clipboard", "Enabled");
        QTRY_COMPARE_WITH_TIMEOUT(stored("clipboardEnabled"), boolSetting(false), pageMs);

        clickSetting("Clipboard", "History Size");
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, "document.activeElement.id"),
                                  js(settingsTitle, settingsControl("Clipboard", "History Size") + ".id"), pageMs);
        xdo({"key", "ctrl+a"});
        xdo({"type", "2000"});
        xdo({"key", "Tab"});
        QTRY_COMPARE_WITH_TIMEOUT(stored("HistorySize"), doubleSetting(2000), pageMs);
        QVERIFY(stored("HistorySize").value("value").isDouble());
    }

    // The screenshot row's Record button, then Shift+F2: the pair is in the
    // settings file and registered at once. Pressed while another program
    // has the focus, Shift+F2 starts a region capture; Shift+F1, the old
    // pair, pressed first, does nothing.
    void recordedHotKeyWorksFromAnotherProgram()
    {
        clickSetting("Screenshots", "Screenshot Hotkey");
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, settingsControl("Screenshots", "Screenshot Hotkey") + ".textContent"),
                                  QStringLiteral("Press keys…"), pageMs);
        const qsizetype before = logMessages().size();
        xdo({"key", "shift+F2"});
        // Integers in their stored form; Shift, and no other of the
        // modifier word's bits.
        QTRY_COMPARE_WITH_TIMEOUT(stored("screenshotHotkey"), integerSetting(120), pageMs);
        QTRY_COMPARE_WITH_TIMEOUT(stored("screenshotModifiers").value("type").toString(), QStringLiteral("integer"), pageMs);
        QCOMPARE(stored("screenshotModifiers").value("value").toString().toLongLong() & (1048576 | 524288 | 262144 | 131072),
                 qint64(131072));
        QTRY_VERIFY_WITH_TIMEOUT(logMessages().mid(before).contains(QStringLiteral("Screenshot hotkey re-registered from settings")),
                                 pageMs);
        QVERIFY(logMessages().mid(before).contains(QStringLiteral("Screenshot hotkey registered: keyCode=120, modifiers=512")));
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, settingsControl("Screenshots", "Screenshot Hotkey") + ".textContent"),
                                  QStringLiteral("Record"), pageMs);

        // The window hides when it loses the focus unless it is pinned: the
        // pin keeps it up for the steps after this one.
        clickAt(pin());
        QTRY_VERIFY_WITH_TIMEOUT(logMessages().mid(before).contains(QStringLiteral("Window lock state changed to: locked")),
                                 pageMs);

        // Another program, away from the main window, has the focus.
        TestWindowProcess other;
        QString error;
        QVERIFY2(other.start(QStringLiteral("Elsewhere"), QStringLiteral("Elsewhere"), &error), qPrintable(error));
        const QString id = QString::number(other.windowId());
        xdo({"windowmove", id, "40", "880"});
        xdo({"windowactivate", id});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), pageMs);
        QTRY_VERIFY_WITH_TIMEOUT(XdoTool::windowRect(id).top() >= 800, pageMs);
        // A point of its own background, away from its field.
        const QPoint probe = XdoTool::windowRect(id).topLeft() + QPoint(3, 3);
        const QColor undimmed = screenArea(QRect(probe, QSize(1, 1))).pixelColor(0, 0);
        QVERIFY(!dimmedFrom(undimmed, undimmed)); // not black: a dimmed copy differs

        const qsizetype pressed = logMessages().size();
        xdo({"key", "shift+F1"});
        xdo({"key", "shift+F2"});
        QTRY_VERIFY_WITH_TIMEOUT(dimmedFrom(screenArea(QRect(probe, QSize(1, 1))).pixelColor(0, 0), undimmed), pageMs);
        QTRY_VERIFY_WITH_TIMEOUT(logMessages().mid(pressed).contains(QStringLiteral("Capture overlays shown on 1 screen(s)")),
                                 pageMs);
        // One press was the application's, the second; the first went on
        // to the program with the focus.
        QCOMPARE(logMessages().mid(pressed).count(QStringLiteral("Screenshot hotkey detected globally!")), 1);

        xdo({"windowactivate", id});
        xdo({"key", "Escape"});
        QTRY_COMPARE_WITH_TIMEOUT(screenArea(QRect(probe, QSize(1, 1))).pixelColor(0, 0), undimmed, pageMs);
        QCOMPARE(logMessages().mid(pressed).count(QStringLiteral("Screenshot hotkey detected globally!")), 1);
    }

    // Record armed on the screenshot row, then the Clipboard tab and "zebra"
    // typed into its search field: the recording ended with its page, so
    // the word arrives whole in the field and the hot key stays the one
    // recorded before (Shift+F2). Armed again, the window losing the focus
    // to another program ends it too.
    void recordingEndsWithItsPage()
    {
        xdo({"windowactivate", "--sync", mainWindow()});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), pageMs);
        openSettingsFromTheGear();
        const QString record = settingsControl("Screenshots", "Screenshot Hotkey") + ".textContent";
        const QJsonObject hotkey = stored("screenshotHotkey");
        const QJsonObject modifiers = stored("screenshotModifiers");
        QCOMPARE(hotkey, integerSetting(120));
        const qsizetype before = logMessages().size();
        clickSetting("Screenshots", "Screenshot Hotkey");
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, record), QStringLiteral("Press keys…"), pageMs);

        // The Clipboard tab, first in the strip; it puts the focus in its
        // search field.
        clickAt(window().topLeft() + QPoint(tabWidth / 2, stripHeight / 2));
        const QString ended = QStringLiteral("[Settings] Hotkey recording ended for screenshotHotkey");
        // Typed once the page is gone (a recording kept armed never ends).
        QTest::qWaitFor([&] { return logMessages().mid(before).contains(ended); }, pageMs);
        xdo({"type", "zebra"});
        // The field's text, copied out with the Edit menu's keys.
        QGuiApplication::clipboard()->clear();
        xdo({"key", "ctrl+a"});
        xdo({"key", "ctrl+c"});
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("zebra"), pageMs);
        QVERIFY(logMessages().mid(before).contains(ended));
        QCOMPARE(js(settingsTitle, record), QStringLiteral("Record"));
        QCOMPARE(stored("screenshotHotkey"), hotkey);
        QCOMPARE(stored("screenshotModifiers"), modifiers);
        QVERIFY(logMessages().mid(before).filter(QStringLiteral("Hotkey recorded")).isEmpty());

        // Armed again; another program takes the focus.
        openSettingsFromTheGear();
        const qsizetype again = logMessages().size();
        clickSetting("Screenshots", "Screenshot Hotkey");
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, record), QStringLiteral("Press keys…"), pageMs);
        TestWindowProcess other;
        QString error;
        QVERIFY2(other.start(QStringLiteral("Elsewhere"), QStringLiteral("Elsewhere"), &error), qPrintable(error));
        xdo({"windowactivate", QString::number(other.windowId())});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), pageMs);
        QTRY_COMPARE_WITH_TIMEOUT(js(settingsTitle, record), QStringLiteral("Record"), pageMs);
        QVERIFY(logMessages().mid(again).contains(QStringLiteral("[Settings] Hotkey recording ended for screenshotHotkey")));
        QCOMPARE(stored("screenshotHotkey"), hotkey);
    }

    // The bell shows the log viewer; with a word typed into its search the
    // list is empty, and a line carrying the word, logged by a settings
    // write from outside, shows up as a row.
    void loggedLineShowsInTheOpenViewer()
    {
        const QString marker = QStringLiteral("desk-marker-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        xdo({"windowactivate", "--sync", mainWindow()});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), pageMs);
        clickAt(bell());
        // The viewer's dark list, full of rows.
        QTRY_VERIFY_WITH_TIMEOUT(logRowPixels() > 0 && screenArea(logRows()).pixelColor(logRows().width() - 2, 0).rgb()
                                                           == LogLineDelegate::background().rgb(),
                                 pageMs);

        // Its search field, under the strip beside the magnifier.
        clickAt(window().topLeft() + QPoint(200, stripHeight + 30));
        xdo({"type", marker});
        QTRY_COMPARE_WITH_TIMEOUT(logRowPixels(), 0, pageMs);

        const qsizetype before = logMessages().size();
        QCOMPARE(js(settingsTitle, QStringLiteral("window.webkit.messageHandlers.settings.postMessage("
                                                  "{action: 'set', key: 'desktopMarker', value: %1}); 'sent'")
                                       .arg(DevToolsPage::quoted(marker))),
                 QStringLiteral("sent"));
        QElapsedTimer sinceSent;
        sinceSent.start();
        QTRY_VERIFY_WITH_TIMEOUT(logRowPixels() > 0, pageMs);
        qInfo("the logged line showed in the viewer %lld ms after the write was sent", sinceSent.elapsed());
        QVERIFY(logMessages().mid(before).contains(QStringLiteral("[Settings] Set desktopMarker = ") + marker));
        QCOMPARE(stored("desktopMarker"), stringSetting(marker));
    }

    // The capsule shows the account page; signing in there against the fake
    // service shows the user and the sync engine's status.
    void signInShowsTheUserAndSyncStatus()
    {
        xdo({"windowactivate", "--sync", mainWindow()});
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), pageMs);
        clickAt(capsule());
        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.getElementById('signin-server').value"),
                                  m_service->baseURL().toString(), launchMs);

        clickElement(accountTitle, "document.getElementById('signin-username')");
        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.activeElement.id"), QStringLiteral("signin-username"), pageMs);
        xdo({"type", user});
        clickElement(accountTitle, "document.getElementById('signin-password')");
        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.activeElement.id"), QStringLiteral("signin-password"), pageMs);
        xdo({"type", password});
        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.getElementById('signin-password').value.length"),
                                  QStringLiteral("[%1]").arg(password.size()), pageMs);
        xdo({"key", "Return"});

        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.getElementById('account').hidden"), QStringLiteral("[false]"),
                                  signInMs);
        QCOMPARE(js(accountTitle, "document.getElementById('signin').hidden"), QStringLiteral("[true]"));
        QCOMPARE(js(accountTitle, "document.getElementById('username').textContent"), user);
        // The engine joins the fake service: the page follows it to online.
        QTRY_COMPARE_WITH_TIMEOUT(js(accountTitle, "document.getElementById('sync-label').textContent"),
                                  QStringLiteral("Online"), signInMs);
        QCOMPARE(js(accountTitle, "document.getElementById('sync-dot').className"), QStringLiteral("dot online"));
        QVERIFY(logMessages().contains(QStringLiteral("[CloudSync] Login success")));
        QVERIFY(!m_service->requests(QStringLiteral("/api/auth/login/")).isEmpty());
        for (const QString& message : logMessages())
            QVERIFY2(!message.contains(password), qPrintable(message));
    }

    // At the next launch the switched-off Clipboard has no tab: Screenshots,
    // Voice and "+" only.
    void switchedOffClipboardHasNoTabAtNextLaunch()
    {
        m_app->stop();
        QCOMPARE(stored("clipboardEnabled"), boolSetting(false));
        launch();
        // Each launch starts a log of its own.
        QTRY_VERIFY_WITH_TIMEOUT(logMessages().contains(QStringLiteral("Clipboard plugin disabled — monitoring not started")),
                                 pageMs);
        QTRY_VERIFY_WITH_TIMEOUT(drawsIn(stripImage(), QRect(2 * tabWidth + 5, 8, 30, 24)), pageMs); // "+"
        QVERIFY(!drawsIn(stripImage(), QRect(2 * tabWidth + 45, 8, 80, 24)));                      // no third tab
        // The recorded hot key is the one registered at launch.
        QVERIFY(logMessages().contains(QStringLiteral("Screenshot hotkey registered: keyCode=120, modifiers=512")));
    }
};

ZX_TEST_MAIN(TestSettingsPagesDesktop)
#include "TestSettingsPagesDesktop.moc"
