// The real settings page in its host under a display: drawn from the
// schema, driven with the keyboard as a person would, its typed rows landing
// in the defaults file, an access row changing grants, a plug-in's rows
// stored under the plug-in's keys, its file row answered through the file
// panel, and awkward texts shown but never run.

#include "Database/Database.h"
#include "Database/DatabaseManager.h"
#include "LogMark.h"
#include "PageEvaluation.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "PluginPages/PluginHostViewController.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/PageReplyScript.h"
#include "SettingsPages/SettingsActions.h"
#include "SettingsPages/SettingsSchema.h"
#include "SettingsPages/SettingsViewController.h"
#include "Kit/HotKeyNames.h"
#include "TestMain.h"

#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QWebEngineView>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

// The stored form of one key in the defaults file itself.
QJsonObject storedInFile(const QString& key)
{
    QFile file(UserDefaults::shared().filePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(key).toObject();
}

const QString awkward = QStringLiteral("it's \\ \u2028 </script><img src=x onerror=\"window.ran=1\">");

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsViewController> m_page;
    QList<QVariantMap> m_changes;
    NotificationCenter::Token m_observer = 0;

    WebHost& host() { return *m_page->webView(); }
    QVariant js(const QString& script) { return evaluateInPage(host(), script); }

    // A script expression for the control labelled `label` in the section
    // headed `section`; null when there is none.
    static QString controlOf(const QString& section, const QString& label)
    {
        return QStringLiteral("(function(){ var sections = document.querySelectorAll(\"section\");"
                              " for (var i = 0; i < sections.length; i++) {"
                              "  if (sections[i].querySelector(\"h2\").textContent !== %1) continue;"
                              "  var labels = sections[i].querySelectorAll(\"label\");"
                              "  for (var j = 0; j < labels.length; j++) {"
                              "   if (labels[j].textContent === %2) return document.getElementById(labels[j].htmlFor); } }"
                              " return null; })()")
            .arg(ScriptText::string(section), ScriptText::string(label));
    }

    // Focuses the control labelled `label` in the section headed `section`.
    void focusControl(const QString& section, const QString& label)
    {
        QCOMPARE(js(QStringLiteral("(function(c){ if (!c) return false; c.focus(); return document.activeElement === c; })(%1)")
                        .arg(controlOf(section, label)))
                     .toBool(),
                 true);
    }

    QWidget* keyTarget() { return host().view()->focusProxy(); }

private slots:
    void initTestCase()
    {
        // A plug-in with rows of every kind the page knows and a few it does not.
        PluginManifest weather;
        weather.id = QStringLiteral("weather");
        weather.name = QStringLiteral("Weather");
        weather.version = QStringLiteral("1.0");
        weather.entry = QStringLiteral("index.html");
        const QString folder = PluginManager::pluginsDirectory() + QStringLiteral("/weather");
        QVERIFY(QDir().mkpath(folder));
        QFile manifest(folder + QStringLiteral("/manifest.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        const QJsonObject settings{
            {"id", "weather"},
            {"settingsIcon", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><circle cx=\"12\" cy=\"12\" r=\"5\"/></svg>"},
            {"settings", QJsonArray{QJsonObject{{"key", "city"}, {"label", "City"}, {"description", "Where"}, {"type", "text"}, {"default", "Oslo"}},
                                    QJsonObject{{"key", "refresh"}, {"label", "Refresh now"}, {"type", "action"}},
                                    QJsonObject{{"key", "cache"}, {"label", "Cache folder"}, {"type", "folder"}},
                                    QJsonObject{{"key", "odd"}, {"label", "<b>Odd</b>"}, {"type", "colour"}},
                                    QJsonObject{{"label", 7}}}}};
        manifest.write(QJsonDocument(settings).toJson());
        manifest.close();
        PluginManager::shared().replaceInstalledManifest(weather);

        UserDefaults::shared().set(QStringLiteral("MicSpeakerLabel"), awkward);
        m_observer = NotificationCenter::shared().addObserver(SettingsViewController::settingsChangedNotification,
                                                              [this](const QVariantMap& info) { m_changes << info; });

        m_page = std::make_unique<SettingsViewController>();
        QVERIFY(!m_page->webView()); // nothing made before the first show
        m_page->show();
        QVERIFY(m_page->webView());
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get(), ZX_TRY_TIMEOUT_MS));
        QTRY_COMPARE_WITH_TIMEOUT(js("document.documentElement.getAttribute('data-values-shown')").toString(),
                                  QStringLiteral("true"), 60000);
    }

    // The page over a host that answers late, as a busy launch does: until
    // it answers, no row shows a value, neither History Size's default of
    // 5000 nor any other default in place of what is stored. Then each row
    // shows the answer: the stored value, else the default.
    void rowsShowNothingUntilTheHostAnswers()
    {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), 1000.0);
        UserDefaults::shared().set(QStringLiteral("clipboardEnabled"), true);
        for (const char* key : {"RecordingMode", "screenshotHotkey", "screenshotModifiers"})
            UserDefaults::shared().remove(QString::fromLatin1(key));
        AccessLevels access(ScopeStore::shared(), [] { return PluginManager::shared().installedManifests(); });
        const std::optional<QByteArray> schema = SettingsSchema::buildDynamicSettingsJSON(
            access, PluginManager::shared().installedManifests(), PluginManager::pluginsDirectory());
        QVERIFY(schema);
        WebHost late(PluginHostViewController::profileName());
        QList<QJsonValue> held;
        late.addMessageHandler(QStringLiteral("settings"), [&held](const QJsonValue& body) { held << body; });
        late.addUserScript(QStringLiteral("window.DYNAMIC_SETTINGS = ") + QString::fromUtf8(*schema) + u';',
                           WebHost::ScriptTime::DocumentStart);
        const QUrl url(QStringLiteral("qrc:/Settings/settings.html"));
        late.setConfinedOrigin(url.adjusted(QUrl::RemovePath));
        late.load(url);
        late.resize(800, 500);
        late.show();
        // The rows are drawn in one go, each asking for its value as drawn.
        const auto askedFor = [&held](const QString& key) {
            return std::any_of(held.cbegin(), held.cend(), [&key](const QJsonValue& body) {
                return body[QStringLiteral("action")] == QStringLiteral("get") && body[QStringLiteral("key")] == key;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(askedFor(QStringLiteral("screenshotHotkey")), 60000);
        const auto page = [&late](const QString& script) { return evaluateInPage(late, script); };
        const QString historySize = controlOf("Clipboard", "History Size");
        const QString enabled = controlOf("Clipboard", "Enabled");
        const QString source = controlOf("Voice", "Recording Source");
        const QString micLabel = controlOf("Voice", "Mic Speaker Label");
        const QString hotkeyText = controlOf("Screenshots", "Screenshot Hotkey") +
                                   QStringLiteral(".parentNode.querySelector('.hotkey-text').textContent");
        QCOMPARE(page(historySize + ".value").toString(), QString());
        QCOMPARE(page(enabled + ".indeterminate").toBool(), true);
        QCOMPARE(page(source + ".selectedIndex").toInt(), -1);
        QCOMPARE(page(micLabel + ".value").toString(), QString());
        QCOMPARE(page(hotkeyText).toString(), QString());
        QCOMPARE(page("document.documentElement.hasAttribute('data-values-shown')").toBool(), false);

        SettingsActions::Hooks hooks;
        hooks.evaluate = [&late](const QString& script) { late.evaluateScript(script); };
        SettingsActions actions(access, std::move(hooks));
        for (const QJsonValue& body : std::exchange(held, {}))
            actions.handle(body);
        QTRY_COMPARE_WITH_TIMEOUT(page("document.documentElement.getAttribute('data-values-shown')").toString(),
                                  QStringLiteral("true"), 20000);
        QCOMPARE(page(historySize + ".value").toString(), QStringLiteral("1000"));
        QCOMPARE(page(enabled + ".indeterminate").toBool(), false);
        QCOMPARE(page(enabled + ".checked").toBool(), true);
        QCOMPARE(page(source + ".value").toString(), QStringLiteral("mic"));
        QCOMPARE(page(micLabel + ".value").toString(), awkward);
        QCOMPARE(page(hotkeyText).toString(), hotkeyDisplayString(122, 131072));
    }

    void cleanupTestCase()
    {
        NotificationCenter::shared().removeObserver(m_observer);
        m_page.reset();
    }

    // Every section of the schema is drawn with its icon as a data: image,
    // and the page's own scripts ran under its content policy.
    void drawsTheSchema()
    {
        QCOMPARE(js("Array.prototype.map.call(document.querySelectorAll('h2'), function(h){return h.textContent}).join('|')")
                     .toString(),
                 QStringLiteral("Plugin Access|Clipboard|Voice|Screenshots|Weather"));
        QCOMPARE(js("Array.prototype.every.call(document.querySelectorAll('h2 img'), function(i){return i.src.indexOf('data:image/svg+xml') === 0})"
                    " && document.querySelectorAll('h2 img').length").toInt(),
                 5);
        QCOMPARE(js("document.querySelector('meta[http-equiv=Content-Security-Policy]') !== null").toBool(), true);
        // Rows of an unknown type show their label as text, never as markup.
        QCOMPARE(js("document.body.innerHTML.indexOf('<b>Odd</b>') < 0 && document.body.textContent.indexOf('<b>Odd</b>') >= 0").toBool(),
                 true);
    }

    // A stored text full of quotes, backslashes, separators and markup comes
    // back through a real "get" and shows as it is, without running.
    void awkwardTextsShownNeverRun()
    {
        focusControl("Voice", "Mic Speaker Label");
        QCOMPARE(js("document.activeElement.value").toString(), awkward);
        // The reply builder's output, evaluated in the page, for a file row.
        const QString path = QStringLiteral("/tmp/a'b\\c\n\u2028</script><img src=y onerror=\"window.ran=2\">");
        host().evaluateScript(PageReplyScript::call("fileSelected", {"plugin.weather.cache", path}));
        QTRY_COMPARE(js("document.querySelector('.path-text').textContent").toString(), path);
        QCOMPARE(js("typeof window.ran").toString(), QStringLiteral("undefined"));
        QCOMPARE(js("document.querySelectorAll('img[src=x], img[src=y]').length").toInt(), 0);
    }

    // Clipboard switched off and a history size typed: a boolean false and
    // the number 2000 in the defaults file, each announced.
    void typedRowsLandInTheDefaultsFile()
    {
        m_changes.clear();
        focusControl("Clipboard", "Enabled");
        QTest::keyClick(keyTarget(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(storedInFile("clipboardEnabled"), QJsonObject({{"type", "bool"}, {"value", false}}), 20000);

        focusControl("Clipboard", "History Size");
        QTest::keyClick(keyTarget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(keyTarget(), QStringLiteral("2000"));
        QTest::keyClick(keyTarget(), Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().optionalDouble("HistorySize"), std::optional<double>(2000), 20000);
        QCOMPARE(storedInFile("HistorySize").value("type").toString(), QStringLiteral("double"));

        // Beyond the maximum: clamped by the page before it is sent.
        focusControl("Clipboard", "History Size");
        QTest::keyClick(keyTarget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(keyTarget(), QStringLiteral("999999"));
        QTest::keyClick(keyTarget(), Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().optionalDouble("HistorySize"), std::optional<double>(50000), 20000);

        // A plug-in's row is stored under the plug-in's key.
        focusControl("Weather", "City");
        QTest::keyClick(keyTarget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(keyTarget(), QStringLiteral("Bergen"));
        QTest::keyClick(keyTarget(), Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().string("plugin.weather.city"), std::optional<QString>("Bergen"), 20000);
        QVERIFY(m_changes.contains(QVariantMap{{"key", "clipboardEnabled"}}));
        QVERIFY(m_changes.contains(QVariantMap{{"key", "HistorySize"}}));
        QVERIFY(m_changes.contains(QVariantMap{{"key", "plugin.weather.city"}}));
        QTRY_COMPARE_WITH_TIMEOUT(js("document.getElementById('status').textContent").toString(),
                                  QStringLiteral("Saved City."), 20000);
    }

    // The MCP client's voice row set to "Read and change" from the keyboard:
    // a write grant on voice.items at once.
    void accessRowGrants()
    {
        const ScopeSubject mcp = ScopeSubject::mcp();
        ScopeStore::shared().revoke(mcp, QStringLiteral("voice"));
        focusControl("Plugin Access", "AI tools (MCP): your voice recordings");
        QTest::keyClick(keyTarget(), Qt::Key_End);
        QTRY_VERIFY_WITH_TIMEOUT(ScopeStore::shared().isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::write), 20000);
        focusControl("Plugin Access", "AI tools (MCP): your voice recordings");
        QTest::keyClick(keyTarget(), Qt::Key_Home);
        QTRY_VERIFY_WITH_TIMEOUT(!ScopeStore::shared().isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::read), 20000);
    }

    // The grants cannot be written (another connection holds the database's
    // write lock until the store gives up): the page never calls the change
    // saved, says it was not, and shows the level still in force; the log
    // does not claim the change either.
    void accessRowNotStoredIsNotCalledSaved()
    {
        const ScopeSubject mcp = ScopeSubject::mcp();
        ScopeStore::shared().revoke(mcp, QStringLiteral("voice"));
        const QString label = QStringLiteral("AI tools (MCP): your voice recordings");
        js("document.getElementById('status').textContent = ''");
        LogMark log;
        {
            Database other(DatabaseManager::shared().dbPool().path(), Database::Mode::ReadWrite);
            other.execute(QStringLiteral("BEGIN IMMEDIATE"));
            focusControl("Plugin Access", label);
            QTest::keyClick(keyTarget(), Qt::Key_End);
            QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains("[Settings] mcp:local voice not set to full: off in force"),
                                     60000);
            other.execute(QStringLiteral("ROLLBACK"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(js("document.getElementById('status').textContent").toString(),
                                  label + QStringLiteral(" was not saved."), 20000);
        QCOMPARE(js(QStringLiteral("%1.value").arg(controlOf("Plugin Access", label))).toString(), QStringLiteral("off"));
        QVERIFY(!ScopeStore::shared().isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::read));
        QVERIFY(log.messages().filter(QStringLiteral("-> full")).isEmpty());

        // With the lock gone the same change is stored, and only then saved.
        focusControl("Plugin Access", label);
        QTest::keyClick(keyTarget(), Qt::Key_Home);
        QTest::keyClick(keyTarget(), Qt::Key_End);
        QTRY_VERIFY_WITH_TIMEOUT(ScopeStore::shared().isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::write), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js("document.getElementById('status').textContent").toString(),
                                  QStringLiteral("Saved ") + label + u'.', 20000);
    }

    // The screenshot row's Record button, then Shift+F2: both integers
    // stored, the row shows the display text, the change is announced.
    void recordsAHotKey()
    {
        m_changes.clear();
        focusControl("Screenshots", "Screenshot Hotkey");
        QTest::keyClick(keyTarget(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(js("document.activeElement.textContent").toString(), QStringLiteral("Press keys…"), 20000);
        QTest::keyClick(keyTarget(), Qt::Key_F2, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().optionalInteger("screenshotHotkey"), std::optional<qint64>(120), 20000);
        QCOMPARE(UserDefaults::shared().integer("screenshotModifiers") & 131072, 131072);
        QVERIFY(m_changes.contains(QVariantMap{{"key", "screenshotHotkey"}}));
        const QString shown = hotkeyDisplayString(120, quint64(UserDefaults::shared().integer("screenshotModifiers")));
        QTRY_COMPARE(js("document.activeElement.parentNode.querySelector('.hotkey-text').textContent").toString(), shown);
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Record"));
    }

    // The voice row with nothing recorded names the default's key by what
    // this display's layout types on it: "`" for the key left of 1 on a US
    // keymap.
    void voiceRowNamesTheDefaultKeyOfThisLayout()
    {
        focusControl("Voice", "Voice Hotkey");
        QTRY_COMPARE(js("document.activeElement.parentNode.querySelector('.hotkey-text').textContent").toString(),
                     QStringLiteral("Ctrl+Shift+`"));
    }

    // While recording, a key no hot key can use is refused on the page and
    // the recorder keeps waiting; so is a keypad key alone, which types a
    // digit, with a word on its row; with Ctrl it is taken as itself.
    void refusesAKeyAndTakesAKeypadKey()
    {
        m_changes.clear();
        focusControl("Voice", "Voice Hotkey");
        QTest::keyClick(keyTarget(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(js("document.activeElement.textContent").toString(), QStringLiteral("Press keys…"), 20000);
        QTest::keyClick(keyTarget(), Qt::Key_Print);
        QTRY_COMPARE_WITH_TIMEOUT(js("document.getElementById('status').textContent").toString(),
                                  QStringLiteral("Print cannot be used as a hot key. Press another key for Voice Hotkey."),
                                  20000);
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Press keys…"));
        QVERIFY(!UserDefaults::shared().optionalInteger("voiceHotkey"));
        QVERIFY(m_changes.isEmpty());
        const QString note = QStringLiteral("document.activeElement.parentNode.querySelector('.hotkey-note').textContent");
        QTest::keyClick(keyTarget(), Qt::Key_5, Qt::KeypadModifier);
        QTRY_COMPARE_WITH_TIMEOUT(js(note).toString(),
                                  QStringLiteral("Keypad 5 types text, so it cannot be a hot key: add Ctrl, Alt or Super."),
                                  20000);
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Press keys…"));
        QVERIFY(!UserDefaults::shared().optionalInteger("voiceHotkey"));
        QTest::keyClick(keyTarget(), Qt::Key_5, Qt::KeypadModifier | Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().optionalInteger("voiceHotkey"), std::optional<qint64>(87), 20000);
        QTRY_COMPARE(js("document.activeElement.parentNode.querySelector('.hotkey-text').textContent").toString(),
                     QStringLiteral("Ctrl+Keypad 5"));
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Record"));
        QCOMPARE(js(note).toString(), QString());
        QVERIFY(m_changes.contains(QVariantMap{{"key", "voiceHotkey"}}));
    }

    // A plug-in's action button announces the action; its folder row opens a
    // window-modal file panel, and the chosen folder is stored and shown.
    void pluginActionAndFolder()
    {
        m_changes.clear();
        QVERIFY(js("(function(){var b=Array.prototype.find.call(document.querySelectorAll('button'),"
                   "function(b){return b.textContent==='Refresh now'}); b.focus(); return document.activeElement===b})()")
                    .toBool());
        QTest::keyClick(keyTarget(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(m_changes.contains(QVariantMap{{"key", "pluginAction"}, {"pluginId", "weather"}, {"actionKey", "refresh"}}),
                                 20000);

        QVERIFY(js("(function(){var b=document.querySelector('.path-text').parentNode.querySelector('button');"
                   " b.focus(); return b.textContent})()").toString() == QStringLiteral("Choose…"));
        QTest::keyClick(keyTarget(), Qt::Key_Space);
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = m_page->window()->findChild<QFileDialog*>()) && dialog->isVisible(), 20000);
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        const QString chosen = QDir::tempPath() + QStringLiteral("/cache's");
        QVERIFY(QDir().mkpath(chosen));
        // Typed into the panel's name field, as a person would.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(chosen);
        QTRY_COMPARE(dialog->selectedFiles(), QStringList(chosen));
        QMetaObject::invokeMethod(dialog, "accept");
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().string("plugin.weather.cache"), std::optional<QString>(chosen), 20000);
        QTRY_COMPARE(js("document.querySelector('.path-text').textContent").toString(), chosen);
    }

    // A recording ends when its window loses the focus and when its page is
    // hidden: the row shows Record again, and Shift+Z typed elsewhere is
    // typed there, not taken as the hot key.
    void recordingEndsWithFocusOrPage()
    {
        m_changes.clear();
        const std::optional<qint64> before = UserDefaults::shared().optionalInteger("voiceHotkey");
        const QString button = controlOf("Voice", "Voice Hotkey") + QStringLiteral(".textContent");
        QLineEdit elsewhere;
        elsewhere.show();
        for (const bool hidePage : {false, true}) {
            m_page->show();
            m_page->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(m_page.get(), ZX_TRY_TIMEOUT_MS));
            focusControl("Voice", "Voice Hotkey");
            QTest::keyClick(keyTarget(), Qt::Key_Space);
            QTRY_COMPARE_WITH_TIMEOUT(js(button).toString(), QStringLiteral("Press keys…"), 20000);
            if (hidePage)
                m_page->hide();
            elsewhere.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&elsewhere, ZX_TRY_TIMEOUT_MS));
            QTRY_COMPARE_WITH_TIMEOUT(js(button).toString(), QStringLiteral("Record"), 20000);
            elsewhere.clear();
            QTest::keyClick(&elsewhere, 'Z', Qt::ShiftModifier);
            QCOMPARE(elsewhere.text(), QStringLiteral("Z"));
        }
        QCOMPARE(UserDefaults::shared().optionalInteger("voiceHotkey"), before);
        QVERIFY(m_changes.isEmpty());
        m_page->show();
    }
};

ZX_TEST_MAIN(TestSettingsPage)
#include "TestSettingsPage.moc"
