// The settings page's schema as data: the sections and rows the page draws,
// the access rows built from real grants in a real scope store, and the
// plug-in sections read from manifest files that are odd or broken.

#include "BuildTree.h"
#include "Database/DatabasePool.h"
#include "LogMark.h"
#include "Plugins/ScopeStore.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/SettingsSchema.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <memory>

namespace {

// Leaves channels unset, so a test that needs them assigns them to the returned manifest
// afterwards. Version and entry are fixed fillers that no check in these tests reads back.
PluginManifest manifest(const QString& id, const QString& name, const QStringList& permissions = {})
{
    PluginManifest m;
    m.id = id;
    m.name = name;
    m.version = QStringLiteral("1.0");
    m.entry = QStringLiteral("index.html");
    m.permissions = permissions;
    return m;
}

// Returns the first section with this id, or an empty object when there is none. An empty result
// carries on into rowOf and keysOf as no rows, so a missing section shows up as a failed
// comparison and not as a crash.
QJsonObject sectionOf(const QJsonArray& document, const QString& id)
{
    for (const QJsonValue& section : document) {
        if (section[QStringLiteral("id")].toString() == id)
            return section.toObject();
    }
    return {};
}

// A section without a "settings" array yields an empty array here, so the loop does not run and
// the caller gets an empty row, whose fields then read as empty strings.
QJsonObject rowOf(const QJsonObject& section, const QString& key)
{
    for (const QJsonValue& row : section[QStringLiteral("settings")].toArray()) {
        if (row[QStringLiteral("key")].toString() == key)
            return row.toObject();
    }
    return {};
}

// Keeps document order and duplicates, so comparing the result with a list checks order, missing
// rows and surplus rows at once. A row without a key would appear as an empty string.
QStringList keysOf(const QJsonObject& section)
{
    QStringList keys;
    for (const QJsonValue& row : section[QStringLiteral("settings")].toArray())
        keys << row[QStringLiteral("key")].toString();
    return keys;
}

// Flattens a select row's options to text such as "off=Off|read=Read only", so that one comparison
// covers values, labels and their order.
QString optionsText(const QJsonObject& row)
{
    QStringList parts;
    for (const QJsonValue& option : row[QStringLiteral("options")].toArray())
        parts << option[QStringLiteral("value")].toString() + u'=' + option[QStringLiteral("label")].toString();
    return parts.join(u'|');
}

} // namespace

class TestSettingsSchema : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // Declared after the pool it is built on. Members are destroyed in reverse order, so the store
    // goes before the pool; keep this order when adding fields.
    std::unique_ptr<ScopeStore> m_store;
    // Reaches the schema by two routes: passed directly to the builder, and through the callback
    // given to m_access. Both read this one list, so a test changes the installed plug-ins by
    // assigning here.
    QList<PluginManifest> m_manifests;
    std::unique_ptr<AccessLevels> m_access;
    // Stands for the installed plug-ins folder, with one <id>/manifest.json per written plug-in.
    // The directory is removed from disk when this object is replaced or destroyed.
    std::unique_ptr<QTemporaryDir> m_plugins;

    // Builds afresh on each call from the current grants, manifests and files, so a test sets
    // those up first. A document fetched earlier does not follow later changes.
    QJsonArray document() { return SettingsSchema::buildDocument(*m_access, m_manifests, m_plugins->path()); }

    // Writes the bytes unchecked, which lets a test store broken JSON. A failed QVERIFY in here
    // marks the test as failed but returns from this helper alone, so the calling test still runs
    // on.
    void writeManifest(const QString& id, const QByteArray& bytes)
    {
        QDir(m_plugins->path()).mkpath(id);
        QFile file(m_plugins->path() + u'/' + id + QStringLiteral("/manifest.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is closed, and its buffer flushed, when the local QFile goes out of scope, so
        // the content is on disk before the test asks for the document.
        file.write(bytes);
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so grants,
    // manifests and files from one case do not rely on or disturb the members of the next.
    void init()
    {
        // The old store goes first because the next assignment destroys the pool it was built on.
        // On the first run the pointer is null and this does nothing.
        m_store.reset();
        m_pool = TestDatabase::migratedPool(QStringLiteral("schema"));
        m_store = std::make_unique<ScopeStore>(*m_pool);
        m_manifests.clear();
        // The lambda captures this and returns the list as it stands at the time of the call, so
        // tests can replace m_manifests after init without building a new AccessLevels.
        m_access = std::make_unique<AccessLevels>(*m_store, [this] { return m_manifests; });
        m_plugins = std::make_unique<QTemporaryDir>();
    }

    // No plug-ins: the four sections, only the MCP client's access rows, and
    // the whole document in one compact JSON text logged as 4 groups.
    void withoutPlugins()
    {
        LogMark log;
        const std::optional<QByteArray> json =
            SettingsSchema::buildDynamicSettingsJSON(*m_access, m_manifests, m_plugins->path());
        // Must come before the dereferences below: on an empty result the macro returns from the
        // test.
        QVERIFY(json);
        // A line feed inside a JSON string is written as an escape, so a raw one could come only
        // from indented output. Its absence therefore shows the compact form.
        QVERIFY(!json->contains('\n'));
        const QJsonArray sections = QJsonDocument::fromJson(*json).array();
        // Folds id, name and flag into one string per section, such as "voice/Voice/builtIn". A
        // section with the flag missing or false would read "voice/Voice" and fail the comparison.
        QStringList ids;
        for (const QJsonValue& section : sections)
            ids << section[QStringLiteral("id")].toString() + u'/' + section[QStringLiteral("name")].toString() +
                       (section[QStringLiteral("builtIn")].toBool() ? "/builtIn" : "");
        QCOMPARE(ids, QStringList({"permissions/Plugin Access/builtIn", "clipboard/Clipboard/builtIn",
                                   "voice/Voice/builtIn", "images/Screenshots/builtIn"}));
        QVERIFY(log.messages().contains(QStringLiteral("[Settings] Dynamic settings: 4 groups")));

        const QJsonObject permissions = sections.at(0).toObject();
        // These rows exist although nothing is installed and nothing has been granted. There is no
        // images row for the MCP client.
        QCOMPARE(keysOf(permissions), QStringList({"scope.mcp-local.clipboard", "scope.mcp-local.notes",
                                                   "scope.mcp-local.voice"}));
        const QJsonObject voice = rowOf(permissions, QStringLiteral("scope.mcp-local.voice"));
        QCOMPARE(voice[QStringLiteral("label")].toString(), QStringLiteral("AI tools (MCP): your voice recordings"));
        QCOMPARE(voice[QStringLiteral("description")].toString(), QStringLiteral("Channels: voice.items"));
        QCOMPARE(voice[QStringLiteral("type")].toString(), QStringLiteral("select"));
        // "default" carries the level currently held, not a fixed value. Nothing is granted here,
        // so it is "off"; permissionRows shows it as "read" and "full" once grants exist.
        QCOMPARE(voice[QStringLiteral("default")].toString(), QStringLiteral("off"));
        QCOMPARE(optionsText(voice), QStringLiteral("off=No access|read=Read only|full=Read and change"));
    }

    // Every row of the application's own sections, exactly.
    void builtInRows_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("label");
        // Just the beginning of the description is compared, so a row may leave off the tail. The
        // tail of the screenshot key's text is checked in ghostHotKeyIsNamedAsThisDesktopNamesIt.
        QTest::addColumn<QString>("descriptionStart");
        // Held as a QJsonValue so that the JSON type counts too: the number 5000 would not match
        // the string "5000".
        QTest::addColumn<QJsonValue>("defaultValue");
        // Its format follows the row type: options text for select, "min..max" for number,
        // "hotkeyKey+modifiersKey" for hotkey. For bool and text it stays empty and is not
        // compared.
        QTest::addColumn<QString>("extra");

        // Begins with a space because a tab name goes in front: "Show the Clipboard" + tabHelp
        // gives "Show the Clipboard tab. Disable to hide it...". The + binds tighter than <<, so
        // the joined text fills one column.
        const QString tabHelp = QStringLiteral(" tab. Disable to hide it from the window. Restart required.");
        QTest::newRow("1") << "clipboard" << "clipboardEnabled" << "bool" << "Enabled" << "Show the Clipboard" + tabHelp
                           << QJsonValue(true) << "";
        QTest::newRow("2") << "clipboard" << "HistorySize" << "number" << "History Size"
                           << "Maximum number of clipboard items to keep in history." << QJsonValue(5000) << "100..50000";
        QTest::newRow("3") << "voice" << "voiceEnabled" << "bool" << "Enabled" << "Show the Voice" + tabHelp
                           << QJsonValue(true) << "";
        // One hotkey row covers two settings: the key is stored under the row's own key, and the
        // modifiers under the second name given in the last column.
        QTest::newRow("4") << "voice" << "voiceHotkey" << "hotkey" << "Voice Hotkey"
                           << "Global shortcut to start or stop a voice recording. When a recording cannot start, it "
                              "shows the app on the Voice tab with the reason."
                           << QJsonValue("Ctrl+Shift+§")
                           << "voiceHotkey+voiceModifiers";
        QTest::newRow("5") << "voice" << "SpeechEngine" << "select" << "Speech Engine"
                           << "Which engine turns speech into text. On this computer both names load the same on-device "
                              "English recogniser" << QJsonValue("whisper")
                           << "whisper=Whisper|parakeet=Parakeet TDT v3";
        // The order of the seven models is part of the check, since optionsText joins them as they
        // come. The default has to be one of the option values, here "tiny".
        QTest::newRow("6") << "voice" << "WhisperModel" << "select" << "Whisper Model"
                           << "Model for speech-to-text. On this computer every model name loads the same English "
                              "recogniser"
                           << QJsonValue("tiny")
                           << "tiny=Tiny|base=Base|small=Small|medium=Medium|large-v3-turbo=Large v3 Turbo|"
                              "large-v3=Large v3|ifw-large-v3=IFW Large v3";
        QTest::newRow("7") << "voice" << "WhisperLanguage" << "select" << "Speech Language"
                           << "Applies to voice recordings, dictation in the Claude plugin" << QJsonValue("auto")
                           << "auto=Automatic (English)|en=English";
        QTest::newRow("8") << "voice" << "RecordingMode" << "select" << "Recording Source"
                           << "Audio source for voice recordings." << QJsonValue("mic")
                           << "mic=Microphone only|system=System audio only|mic_system=Microphone + System (dual track)";
        // QJsonValue decodes a char literal as UTF-8, so this source has to stay saved as UTF-8
        // for the Cyrillic labels, and the § in the voice hotkey, to match.
        QTest::newRow("9") << "voice" << "MicSpeakerLabel" << "text" << "Mic Speaker Label"
                           << "Label for microphone speaker in dual-track transcription." << QJsonValue("Я") << "";
        QTest::newRow("10") << "voice" << "SystemSpeakerLabel" << "text" << "System Speaker Label"
                            << "Label for system audio speaker in dual-track transcription." << QJsonValue("Собеседник")
                            << "";
        QTest::newRow("11") << "images" << "imagesEnabled" << "bool" << "Enabled" << "Show the Screenshots" + tabHelp
                            << QJsonValue(true) << "";
        QTest::newRow("12") << "images" << "screenshotHotkey" << "hotkey" << "Screenshot Hotkey"
                            << "Global shortcut to capture a screenshot." << QJsonValue("Shift+F1")
                            << "screenshotHotkey+screenshotModifiers";
    }

    void builtInRows()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, type);
        QFETCH(QString, label);
        QFETCH(QString, descriptionStart);
        QFETCH(QJsonValue, defaultValue);
        QFETCH(QString, extra);

        // With a wrong section or key the row is empty, and the type comparison just below fails
        // first, because no expected type is an empty string.
        const QJsonObject row = rowOf(sectionOf(document(), section), key);
        QCOMPARE(row[QStringLiteral("type")].toString(), type);
        QCOMPARE(row[QStringLiteral("label")].toString(), label);
        QVERIFY2(row[QStringLiteral("description")].toString().startsWith(descriptionStart),
                 qPrintable(row[QStringLiteral("description")].toString()));
        QCOMPARE(row[QStringLiteral("default")], defaultValue);
        // Bool and text rows match no branch and end here. A missing bound would read as 0, so a
        // number row without limits gives "0..0" and fails against "100..50000".
        if (type == u"select")
            QCOMPARE(optionsText(row), extra);
        else if (type == u"number")
            QCOMPARE(QString::number(row[QStringLiteral("min")].toInt()) + ".." +
                         QString::number(row[QStringLiteral("max")].toInt()),
                     extra);
        else if (type == u"hotkey")
            QCOMPARE(row[QStringLiteral("hotkeyKey")].toString() + u'+' + row[QStringLiteral("modifiersKey")].toString(),
                     extra);
    }

    // The ghost's click-through key, which has no row of its own, is named
    // beside the screenshot key as this desktop names its keys.
    void ghostHotKeyIsNamedAsThisDesktopNamesIt()
    {
        const QString description =
            rowOf(sectionOf(document(), "images"), "screenshotHotkey")[QStringLiteral("description")].toString();
        // The leading space is deliberate: it shows that this sentence is set apart from the text
        // before it, whose start builtInRows checks.
        QVERIFY2(description.endsWith(" Super+Alt+G turns click-through of an open ghost on and off."),
                 qPrintable(description));
    }

    // Complements builtInRows, which looks rows up by key and so would notice neither a surplus
    // row nor a changed order.
    void sectionsHoldTheirRowsInOrder()
    {
        const QJsonArray doc = document();
        QCOMPARE(keysOf(sectionOf(doc, "clipboard")), QStringList({"clipboardEnabled", "HistorySize"}));
        QCOMPARE(keysOf(sectionOf(doc, "voice")),
                 QStringList({"voiceEnabled", "voiceHotkey", "SpeechEngine", "WhisperModel", "WhisperLanguage",
                              "RecordingMode", "MicSpeakerLabel", "SystemSpeakerLabel"}));
        QCOMPARE(keysOf(sectionOf(doc, "images")), QStringList({"imagesEnabled", "screenshotHotkey"}));
    }

    // The four icons are valid SVG line drawings on a 24 by 24 box, stroked
    // in the current colour with width 2, round ends, no fill.
    void icons()
    {
        const QJsonArray doc = document();
        for (const QString& id : {"permissions", "clipboard", "voice", "images"}) {
            const QString svg = sectionOf(doc, id)[QStringLiteral("icon")].toString();
            // Parsing alone says nothing about style, so the attributes are checked separately
            // below. A missing section or icon gives empty text, which is not valid SVG and fails
            // here.
            QVERIFY2(QSvgRenderer(svg.toUtf8()).isValid(), qPrintable(id));
            // The match is on literal text, so an icon with single quotes or other spacing around
            // an attribute would fail even if it drew the same picture.
            for (const char* attribute : {"viewBox=\"0 0 24 24\"", "fill=\"none\"", "stroke=\"currentColor\"",
                                          "stroke-width=\"2\"", "stroke-linecap=\"round\"", "stroke-linejoin=\"round\""})
                QVERIFY2(svg.contains(QLatin1String(attribute)), qPrintable(id + u' ' + attribute));
        }
    }

    // One section per installed manifest, in list order, with its raw
    // "settings" rows and "settingsIcon" only when the file gives them well
    // formed; missing, broken or odd files still give the tab switch.
    void pluginSections()
    {
        // Six plug-ins are installed but five files are written: "missing" gets none. Tab names
        // come from these manifest objects, not from the files.
        m_manifests = {manifest("weather", "Weather"), manifest("odd", "Odd"), manifest("broken", "Broken"),
                       manifest("missing", "Missing"), manifest("mixed", "Mixed"), manifest("list", "List")};
        writeManifest("weather", R"({"id":"weather","settingsIcon":"<svg/>",
            "settings":[{"key":"city","label":"City","type":"text","default":"Oslo","extra":{"x":1}},
                        {"key":"refresh","label":"Refresh now","type":"action"}]})");
        // Valid JSON with the wrong types: a number for the icon and a string for the rows. Both
        // are ignored.
        writeManifest("odd", R"({"settingsIcon":7,"settings":"none"})");
        // Cut off before the closing bracket and brace, so the whole text fails to parse and the
        // row "a" inside it is not used.
        writeManifest("broken", R"({"settings":[{"key":"a"})");
        // The first element is a proper row and the second is a bare number. The list is dropped
        // as a whole, so "a" does not appear either.
        writeManifest("mixed", R"({"settings":[{"key":"a","type":"bool"}, 3]})");
        // The top level is an array where an object is expected, so nothing is taken from it.
        writeManifest("list", R"([{"settings":[]}])");

        const QJsonArray doc = document();
        // Four application sections plus six plug-ins make 10. The plug-in sections follow the
        // fixed ones, which is why the loop below starts at index 4.
        QCOMPARE(doc.size(), 10);
        for (int index = 0; index < m_manifests.size(); ++index) {
            const QJsonObject section = doc.at(4 + index).toObject();
            QCOMPARE(section[QStringLiteral("id")].toString(), m_manifests[index].id);
            // Compared as a QJsonValue and not through toBool, which would also turn a missing
            // flag into false.
            QCOMPARE(section[QStringLiteral("builtIn")], QJsonValue(false));
            const QJsonObject enabled = section[QStringLiteral("settings")][0].toObject();
            // Whole objects are compared, so an additional field in the tab switch row would fail
            // as well as a missing one.
            QCOMPARE(enabled, QJsonObject({{"key", "enabled"},
                                           {"label", "Enabled"},
                                           {"description", "Show the " + m_manifests[index].name +
                                                               " tab. Disable to hide it from the window. Restart required."},
                                           {"type", "bool"},
                                           {"default", true}}));
        }
        const QJsonObject weather = sectionOf(doc, "weather");
        QCOMPARE(weather[QStringLiteral("icon")].toString(), QStringLiteral("<svg/>"));
        QCOMPARE(keysOf(weather), QStringList({"enabled", "city", "refresh"}));
        // A field the schema has no use for comes through unchanged, nested object included,
        // because plug-in rows are passed on raw.
        QCOMPARE(rowOf(weather, "city")[QStringLiteral("extra")].toObject(), QJsonObject({{"x", 1}}));
        for (const QString& id : {"odd", "broken", "missing", "mixed", "list"}) {
            QVERIFY2(!sectionOf(doc, id).contains(QStringLiteral("icon")), qPrintable(id));
            // This also proves that the section exists. The icon check above would pass on the
            // empty object returned for an unknown id.
            QCOMPARE(keysOf(sectionOf(doc, id)), QStringList({"enabled"}));
        }
    }

    // The access rows: plug-ins sorted by name (ties in installed order),
    // namespaces from requests and grants, sorted; a plug-in asking for and
    // holding nothing has no row; levels from the grants.
    void permissionRows()
    {
        PluginManifest notes = manifest("notes-sync", "Notes Sync", {"clipboard", "helper"});
        // A channel counts under the part before its dot: "notes-sync.items" gives the namespace
        // notes-sync and "voice.items" gives voice. The "helper" permission above leads to no
        // access row.
        notes.channels = ChannelPermissions{QStringList{"notes-sync.items"}, QStringList{"voice.items"}, std::nullopt};
        // Two plug-ins share the name "Zeta". The one with id zeta is installed first, so its row
        // comes first although alpha would win a sort by id.
        m_manifests = {manifest("zeta", "Zeta", {"images"}), notes, manifest("quiet", "Quiet"),
                       manifest("alpha", "Zeta", {"notes"})};
        // Nothing in the manifest asks for this namespace, so its row comes from the grant alone.
        m_store->grant(ScopeSubject::plugin("notes-sync"), "weird.stuff", ScopeMode::read, "user");
        m_store->grant(ScopeSubject::plugin("notes-sync"), "clipboard", ScopeMode::write, "user");
        // The wildcard gets a row of its own, sorted before the letters, and also raises the
        // client's other namespaces: the voice row below reads "read" without a grant of its own.
        m_store->grant(ScopeSubject::mcp(), "*", ScopeMode::read, "user");

        const QJsonObject permissions = document().at(0).toObject();
        QCOMPARE(keysOf(permissions),
                 QStringList({"scope.plugin-notes-sync.clipboard", "scope.plugin-notes-sync.notes-sync",
                              "scope.plugin-notes-sync.voice", "scope.plugin-notes-sync.weird",
                              "scope.plugin-zeta.images", "scope.plugin-alpha.notes", "scope.mcp-local.*",
                              "scope.mcp-local.clipboard", "scope.mcp-local.notes", "scope.mcp-local.voice"}));
        const QJsonObject weird = rowOf(permissions, "scope.plugin-notes-sync.weird");
        QCOMPARE(weird[QStringLiteral("label")].toString(), QStringLiteral("Notes Sync: weird"));
        // With no channel list to show for this namespace, the description is the bare name and
        // lacks the "Channels: " prefix seen on the clipboard row.
        QCOMPARE(weird[QStringLiteral("description")].toString(), QStringLiteral("weird"));
        QCOMPARE(weird[QStringLiteral("default")].toString(), QStringLiteral("read"));
        QCOMPARE(rowOf(permissions, "scope.plugin-notes-sync.clipboard")[QStringLiteral("default")].toString(),
                 QStringLiteral("full"));
        QCOMPARE(rowOf(permissions, "scope.plugin-notes-sync.clipboard")[QStringLiteral("description")].toString(),
                 QStringLiteral("Channels: clipboard"));
        // Asking is not holding: the manifest requests images, but without a grant the level stays
        // "off".
        QCOMPARE(rowOf(permissions, "scope.plugin-zeta.images")[QStringLiteral("default")].toString(),
                 QStringLiteral("off"));
        QCOMPARE(rowOf(permissions, "scope.mcp-local.voice")[QStringLiteral("default")].toString(), QStringLiteral("read"));
    }

    // The shipped video plug-in's own namespace: its row shows the
    // namespace as the description table gives it (none, so the name
    // itself), not the consent alert's words.
    void videoRowShowsTheNamespace()
    {
        PluginManifest video = manifest("video", "Video", {"files"});
        video.channels = ChannelPermissions{QStringList{"video"}, std::nullopt, std::nullopt};
        m_manifests = {video};
        const QJsonObject permissions = document().at(0).toObject();
        QCOMPARE(rowOf(permissions, "scope.plugin-video.video")[QStringLiteral("label")].toString(),
                 QStringLiteral("Video: video"));
        // The contrast to the row above: "files" does have an entry in the description table, so
        // its label shows words instead of the namespace.
        QCOMPARE(rowOf(permissions, "scope.plugin-video.files")[QStringLiteral("label")].toString(),
                 QStringLiteral("Video: file search"));
    }

    // Every level an access row offers takes effect when chosen, as the
    // page's field shows it after a reload: the rows of the shipped plug-ins,
    // a plug-in that asks to read the clipboard only (no "Read and change"
    // there) and the MCP client. A level held through a grant the manifest
    // does not ask for is still shown, and can only be lowered.
    void offeredLevelsTakeEffect()
    {
        // Reads the real manifests from the source tree, so a change to one of these five files
        // can change the rows, and the count of tries, in this test.
        for (const QString& id : {"notes", "claude", "spanish", "files", "video"}) {
            const std::optional<PluginManifest> shipped = PluginManifest::fromJson(
                TestFiles::read(BuildTree::source("resources/plugins/" + id + "/manifest.json")));
            QVERIFY2(shipped, qPrintable(id));
            m_manifests << *shipped;
        }
        m_manifests << manifest("reader", "Reader", {"clipboard"});
        m_manifests << manifest("granted", "Granted", {"notes"});
        m_store->grant(ScopeSubject::plugin("granted"), "voice.items", ScopeMode::write, "user");

        const QJsonObject permissions = document().at(0).toObject();
        QCOMPARE(optionsText(rowOf(permissions, "scope.plugin-reader.clipboard")),
                 QStringLiteral("off=No access|read=Read only"));
        QCOMPARE(optionsText(rowOf(permissions, "scope.plugin-spanish.clipboard")),
                 QStringLiteral("off=No access|read=Read only|full=Read and change"));
        // Holds write on voice without asking for it, so the offer is the held level and "off".
        // "Read only" is left out because the request does not cover it.
        QCOMPARE(optionsText(rowOf(permissions, "scope.plugin-granted.voice")),
                 QStringLiteral("off=No access|full=Read and change"));
        int tried = 0;
        // Walks the rows captured before any change. The document is not rebuilt, so "default"
        // keeps the level held at the start while the loop alters the store.
        for (const QJsonValue& row : permissions[QStringLiteral("settings")].toArray()) {
            const QString key = row[QStringLiteral("key")].toString();
            const std::optional<AccessLevels::ScopeKey> scopeKey = AccessLevels::parseScopeKey(key);
            QVERIFY2(scopeKey, qPrintable(key));
            const QString shown = row[QStringLiteral("default")].toString();
            QStringList levels;
            for (const QJsonValue& option : row[QStringLiteral("options")].toArray())
                levels << option[QStringLiteral("value")].toString();
            QVERIFY2(levels.contains(shown), qPrintable(key));
            // The level already shown is skipped, since applying it first would change nothing. A
            // row with off, read and full that shows "off" is tried with read and then full.
            levels.removeAll(shown);
            for (const QString& level : levels) {
                QVERIFY(m_access->applyAccessLevel(key, level));
                // The row key is appended to both sides so that a failure message names the row it
                // came from.
                QCOMPARE(m_access->level(scopeKey->subject, scopeKey->namespaceName) + u' ' + key, level + u' ' + key);
                ++tried;
            }
        }
        // Guards against a loop that passes by doing nothing. A row with three levels gives two
        // tries, so more than 20 takes at least eleven such rows.
        QVERIFY(tried > 20);
    }

    // The assistant's section: its tab switch, one row per target (the four
    // built-in ones, then every other installed plug-in once), then its own
    // manifest rows.
    void claudeSection()
    {
        // "notes" is already one of the four built-in targets, so installing it adds no second
        // row. Claude gets no access row for itself, which leaves weather as the one extra target.
        m_manifests = {manifest("claude", "Claude"), manifest("weather", "Weather"), manifest("notes", "My Notes")};
        writeManifest("claude", R"({"settings":[{"key":"model","type":"text","label":"Model"}]})");
        // One grant names a single channel and the next a whole namespace; both set the level of
        // their target. Write shows as "full" and read as "read".
        m_store->grant(ScopeSubject::plugin("claude"), "clipboard.items", ScopeMode::write, "user");
        m_store->grant(ScopeSubject::plugin("claude"), "voice", ScopeMode::read, "user");

        const QJsonObject claude = sectionOf(document(), "claude");
        QCOMPARE(keysOf(claude), QStringList({"enabled", "access.clipboard", "access.images", "access.voice",
                                              "access.notes", "access.weather", "model"}));
        const QJsonObject weather = rowOf(claude, "access.weather");
        QCOMPARE(weather[QStringLiteral("label")].toString(), QStringLiteral("Weather access"));
        QCOMPARE(weather[QStringLiteral("description")].toString(),
                 QStringLiteral("What Claude can do with Weather. Off: hidden. Read only: list/query/get. Full: also "
                                "create/update/delete."));
        QCOMPARE(optionsText(weather), QStringLiteral("off=Off|read=Read only|full=Full (read + act)"));
        QCOMPARE(rowOf(claude, "access.clipboard")[QStringLiteral("default")].toString(), QStringLiteral("full"));
        QCOMPARE(rowOf(claude, "access.voice")[QStringLiteral("default")].toString(), QStringLiteral("read"));
        QCOMPARE(rowOf(claude, "access.images")[QStringLiteral("default")].toString(), QStringLiteral("off"));
    }

    void scopeKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("parsed"); // "<subject key> <namespace>" or empty

        QTest::newRow("plug-in") << "scope.plugin-notes.clipboard" << "plugin:notes clipboard";
        // The first dash separates kind from id, so "plugin-my-tool" is kind plugin with id
        // my-tool.
        QTest::newRow("dashed id") << "scope.plugin-my-tool.voice" << "plugin:my-tool voice";
        QTest::newRow("mcp") << "scope.mcp-local.voice" << "mcp:local voice";
        // Whatever follows "mcp-" is replaced by the one local client, so this key does not
        // survive a round trip.
        QTest::newRow("mcp, any rest") << "scope.mcp-x.voice" << "mcp:local voice";
        QTest::newRow("device") << "scope.device-AB12.notes" << "device:AB12 notes";
        // An id may contain dots but a namespace may not: cutting at the last dot gives id "a.b"
        // and namespace "notes".
        QTest::newRow("dotted id: last dot splits") << "scope.plugin-a.b.notes" << "plugin:a.b notes";
        QTest::newRow("other kind") << "scope.user-x.notes" << "";
        QTest::newRow("no dash") << "scope.plugin.notes" << "";
        QTest::newRow("no namespace") << "scope.plugin-x." << "";
        QTest::newRow("no dot") << "scope.plugin-x" << "";
        QTest::newRow("other prefix") << "Scope.plugin-x.notes" << "";
        // Shares the "scope." prefix with the access keys, but "plugins" has no dash and so names
        // no subject. It must not be taken for an access row.
        QTest::newRow("seed record") << "scope.plugins.seeded" << "";
    }

    void scopeKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, parsed);
        const std::optional<AccessLevels::ScopeKey> scopeKey = AccessLevels::parseScopeKey(key);
        // A rejected key gives a null QString, which Qt treats as equal to the empty expected
        // text, so accepted and refused keys share this comparison.
        QCOMPARE(scopeKey ? scopeKey->subject.key() + u' ' + scopeKey->namespaceName : QString(), parsed);
        // Checks that accessKey reverses parseScopeKey. The mcp-x row is left out because it would
        // be rebuilt as "scope.mcp-local.voice".
        if (scopeKey && !key.contains(QStringLiteral("mcp-x")))
            QCOMPARE(AccessLevels::accessKey(scopeKey->subject, scopeKey->namespaceName), key);
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in this .cpp, so its
// generated meta-object code must be compiled here.
ZX_TEST_MAIN(TestSettingsSchema)
#include "TestSettingsSchema.moc"
