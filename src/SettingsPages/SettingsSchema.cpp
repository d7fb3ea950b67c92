/*
 * Builds the JSON that describes the settings page's sections and rows. Small builders stack up:
 * row() makes the common members, boolRow(), selectRow() and hotkeyRow() specialise it, and
 * section() wraps a list of rows. buildDocument() puts the permissions section first, then the
 * three fixed sections, then the plug-ins in the order of the manifest list.
 * buildDynamicSettingsJSON() turns the result into bytes that the settings page injects as a
 * script. No state is kept between calls, so a changed manifest file shows up in the next build.
 */
#include "SettingsSchema.h"

#include "Kit/DefaultHotKeys.h"
#include "Kit/HotKeyNames.h"
#include "Logging/Logger.h"
#include "SettingsPages/AccessLevels.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Wraps bare SVG shapes in the shared frame, which also sets colour and line width. The shapes are
// read as Latin-1 and inserted unescaped, so they must be well-formed SVG elements in that
// character set.
QString icon(const char* shapes)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                          "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
                          "stroke-linejoin=\"round\">") +
           QString::fromLatin1(shapes) + QStringLiteral("</svg>");
}

// These five members are the base of a row; number, select and hotkey rows insert their own
// afterwards. The default is a QJsonValue so that it keeps its JSON type: 5000 stays a number and
// true a boolean.
QJsonObject row(const QString& key, const QString& type, const QString& label, const QString& description,
                const QJsonValue& defaultValue)
{
    return {{QStringLiteral("key"), key},
            {QStringLiteral("type"), type},
            {QStringLiteral("label"), label},
            {QStringLiteral("description"), description},
            {QStringLiteral("default"), defaultValue}};
}

// For a section's on/off switch, hence the fixed label and default. The default agrees with the
// launch code, which counts an absent clipboardEnabled as on; the two have to change together.
QJsonObject boolRow(const QString& key, const QString& description)
{
    return row(key, QStringLiteral("bool"), QStringLiteral("Enabled"), description, true);
}

// Options keep the order of the braced list, as pairs of value and shown text. Nothing here checks
// that defaultValue is one of the values, so the caller keeps them in step.
QJsonObject selectRow(const QString& key, const QString& label, const QString& description,
                      const QString& defaultValue, const QList<std::pair<const char*, const char*>>& options)
{
    QJsonArray list;
    for (const auto& [value, text] : options)
        list.append(QJsonObject{{QStringLiteral("value"), QString::fromUtf8(value)},
                                {QStringLiteral("label"), QString::fromUtf8(text)}});
    QJsonObject object = row(key, QStringLiteral("select"), label, description, defaultValue);
    object.insert(QStringLiteral("options"), list);
    return object;
}

// One row covers two settings: hotkeyKey repeats the row's own key, while modifiersKey names the
// second one, as voiceHotkey goes with voiceModifiers. The default is display text, not a key
// code.
QJsonObject hotkeyRow(const QString& key, const QString& label, const QString& description,
                      const QString& defaultValue, const QString& modifiersKey)
{
    QJsonObject object = row(key, QStringLiteral("hotkey"), label, description, defaultValue);
    object.insert(QStringLiteral("hotkeyKey"), key);
    object.insert(QStringLiteral("modifiersKey"), modifiersKey);
    return object;
}

// For the application's own sections, which have builtIn true and an icon. Plug-in sections are
// put together in buildDocument() instead, since theirs is false and the icon may be absent. The
// parameter hides the icon() helper in here.
QJsonObject section(const QString& id, const QString& name, const QString& icon, const QJsonArray& rows)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("builtIn"), true},
            {QStringLiteral("settings"), rows}};
}

QString enabledDescription(const QString& tab)
{
    return QStringLiteral("Show the ") + tab + QStringLiteral(" tab. Disable to hide it from the window. Restart required.");
}

QJsonObject clipboardSection()
{
    QJsonObject history = row(QStringLiteral("HistorySize"), QStringLiteral("number"), QStringLiteral("History Size"),
                              QStringLiteral("Maximum number of clipboard items to keep in history."), 5000);
    // The bounds are extra members for the page to read; the default of 5000 lies between them.
    // Nothing here looks at the stored value.
    history.insert(QStringLiteral("min"), 100);
    history.insert(QStringLiteral("max"), 50000);
    return section(QStringLiteral("clipboard"), QStringLiteral("Clipboard"), SettingsSchema::clipboardIcon(),
                   {boolRow(QStringLiteral("clipboardEnabled"), enabledDescription(QStringLiteral("Clipboard"))), history});
}

// The option values are also compared outside this function: the launch code picks the engine to
// preload by the text "parakeet" and falls back to "whisper", the default here. A renamed value
// must change there too.
QJsonObject voiceSection()
{
    QJsonArray rows;
    rows.append(boolRow(QStringLiteral("voiceEnabled"), enabledDescription(QStringLiteral("Voice"))));
    rows.append(hotkeyRow(QStringLiteral("voiceHotkey"), QStringLiteral("Voice Hotkey"),
                          QStringLiteral("Global shortcut to start or stop a voice recording. When a recording cannot "
                                         "start, it shows the app on the Voice tab with the reason."),
                          // The default as the current layout labels its key
                          // ("Ctrl+Shift+`" on a US layout).
                          hotkeyDisplayString(DefaultHotKeys::voiceKey, DefaultHotKeys::voiceModifiers),
                          QStringLiteral("voiceModifiers")));
    // One on-device recogniser serves every engine and model name here, and
    // it knows English only: the texts say so rather than compare engines,
    // sizes and languages this computer does not have.
    rows.append(selectRow(
        QStringLiteral("SpeechEngine"), QStringLiteral("Speech Engine"),
        QStringLiteral("Which engine turns speech into text. On this computer both names load the same on-device "
                       "English recogniser, so the choice changes nothing."),
        QStringLiteral("whisper"),
        {{"whisper", "Whisper"}, {"parakeet", "Parakeet TDT v3"}}));
    // The launch code watches for a change of this key and resets the model service's pipe when it
    // comes, so renaming the key here alone would stop that reset.
    rows.append(selectRow(
        QStringLiteral("WhisperModel"), QStringLiteral("Whisper Model"),
        QStringLiteral("Model for speech-to-text. On this computer every model name loads the same English "
                       "recogniser, so the choice changes neither speed nor accuracy."),
        QStringLiteral("tiny"),
        {{"tiny", "Tiny"},
         {"base", "Base"},
         {"small", "Small"},
         {"medium", "Medium"},
         {"large-v3-turbo", "Large v3 Turbo"},
         {"large-v3", "Large v3"},
         {"ifw-large-v3", "IFW Large v3"}}));
    rows.append(selectRow(
        QStringLiteral("WhisperLanguage"), QStringLiteral("Speech Language"),
        QStringLiteral("Applies to voice recordings, dictation in the Claude plugin, and clipboard transcription "
                       "alike. The recogniser on this computer understands English only, so Automatic means English "
                       "too. The Voice tab's own picker writes this same setting."),
        QStringLiteral("auto"),
        {{"auto", "Automatic (English)"}, {"en", "English"}}));
    rows.append(selectRow(QStringLiteral("RecordingMode"), QStringLiteral("Recording Source"),
                          QStringLiteral("Audio source for voice recordings."), QStringLiteral("mic"),
                          {{"mic", "Microphone only"},
                           {"system", "System audio only"},
                           {"mic_system", "Microphone + System (dual track)"}}));
    // The two speaker labels default to Cyrillic text, so the compiler has to read this source as
    // UTF-8.
    rows.append(row(QStringLiteral("MicSpeakerLabel"), QStringLiteral("text"), QStringLiteral("Mic Speaker Label"),
                    QStringLiteral("Label for microphone speaker in dual-track transcription."), QStringLiteral("Я")));
    rows.append(row(QStringLiteral("SystemSpeakerLabel"), QStringLiteral("text"),
                    QStringLiteral("System Speaker Label"),
                    QStringLiteral("Label for system audio speaker in dual-track transcription."),
                    QStringLiteral("Собеседник")));
    return section(QStringLiteral("voice"), QStringLiteral("Voice"), SettingsSchema::microphoneIcon(), rows);
}

// Both shortcut texts are worked out during the call, so a document built later can name the keys
// differently.
QJsonObject imagesSection()
{
    return section(QStringLiteral("images"), QStringLiteral("Screenshots"), SettingsSchema::pictureIcon(),
                   {boolRow(QStringLiteral("imagesEnabled"), enabledDescription(QStringLiteral("Screenshots"))),
                    hotkeyRow(QStringLiteral("screenshotHotkey"), QStringLiteral("Screenshot Hotkey"),
                              // The ghost's fixed key has no row of its own:
                              // it is named here, as this desktop names it.
                              QStringLiteral("Global shortcut to capture a screenshot. %1 turns click-through of "
                                             "an open ghost on and off.")
                                  .arg(hotkeyDisplayString(DefaultHotKeys::ghostKey, DefaultHotKeys::ghostModifiers)),
                              hotkeyDisplayString(DefaultHotKeys::screenshotKey,
                                                  DefaultHotKeys::screenshotModifiers),
                              QStringLiteral("screenshotModifiers"))});
}

// The manifest file's own "settings" rows and "settingsIcon", read raw: they
// belong to this page alone. A file that is missing, malformed or no object
// gives neither; a "settings" that is not a list of objects gives no rows.
std::pair<QJsonArray, std::optional<QString>> manifestExtras(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Bytes that do not parse give a null document, which is no object either, so one test covers
    // a syntax error and a top-level array.
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    QJsonArray rows;
    const QJsonValue settings = object.value(QStringLiteral("settings"));
    if (settings.isArray()) {
        const QJsonArray list = settings.toArray();
        // The list is taken whole or not at all: two objects and the number 3 give no rows. A
        // rejected list does not affect the icon, which is read on its own below.
        if (std::all_of(list.begin(), list.end(), [](const QJsonValue& value) { return value.isObject(); }))
            rows = list;
    }
    std::optional<QString> icon;
    // An empty string still counts as an icon; another type leaves the optional unset.
    if (const QJsonValue value = object.value(QStringLiteral("settingsIcon")); value.isString())
        icon = value.toString();
    return {rows, icon};
}

} // namespace

// One closed outline, from the top at (12,2) through (20,5) to the point at (12,22) and back up
// the mirrored left side.
QString SettingsSchema::shieldIcon()
{
    return icon(R"(<path d="M12 2l8 3v6c0 5-3.4 9.2-8 11-4.6-1.8-8-6-8-11V5z"/>)");
}

QString SettingsSchema::clipboardIcon()
{
    return icon(R"(<rect x="5" y="4" width="14" height="18" rx="2"/><rect x="9" y="2" width="6" height="4" rx="1"/>)");
}

// The arc runs from (5,10) to (19,10) with radius 7, so its lowest point is y 17, where the stem
// starts; the stem ends at y 22 on the foot line. Moving one part means moving the others.
QString SettingsSchema::microphoneIcon()
{
    return icon(R"(<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0"/>)"
                R"(<path d="M12 17v5"/><path d="M8 22h8"/>)");
}

// The slope starts on the frame's right edge at x 21, peaks at (16,11) and ends on the bottom edge
// at y 20, so it changes along with the rectangle.
QString SettingsSchema::pictureIcon()
{
    return icon(R"(<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="8.5" cy="9.5" r="1.5"/>)"
                R"(<path d="M21 16l-5-5L6 20"/>)");
}

// Reads the manifest files on the calling thread. A section's id and name come from the parsed
// PluginManifest and not from the raw file, so an unreadable file still leaves a section with its
// enabled row.
QJsonArray SettingsSchema::buildDocument(const AccessLevels& access, const QList<PluginManifest>& manifests,
                                         const QString& pluginsDirectory)
{
    QJsonArray document;
    document.append(access.buildPermissionsSection(shieldIcon()));
    document.append(clipboardSection());
    document.append(voiceSection());
    document.append(imagesSection());
    for (const PluginManifest& manifest : manifests) {
        // The folder is named after the plug-in's id: "notes" is read from notes/manifest.json
        // under pluginsDirectory.
        const auto [manifestRows, settingsIcon] =
            manifestExtras(pluginsDirectory + u'/' + manifest.id + QStringLiteral("/manifest.json"));
        QJsonArray rows{row(QStringLiteral("enabled"), QStringLiteral("bool"), QStringLiteral("Enabled"),
                            enabledDescription(manifest.name), true)};
        // This one id gets rows from the access levels too, placed between the enabled row and the
        // manifest's own rows.
        if (manifest.id == QStringLiteral("claude")) {
            for (const QJsonValue& accessRow : access.claudeAccessRows())
                rows.append(accessRow);
        }
        for (const QJsonValue& manifestRow : manifestRows)
            rows.append(manifestRow);
        QJsonObject pluginSection{{QStringLiteral("id"), manifest.id},
                                  {QStringLiteral("name"), manifest.name},
                                  {QStringLiteral("builtIn"), false},
                                  {QStringLiteral("settings"), rows}};
        // Without an icon the member is left out, not set to null.
        if (settingsIcon)
            pluginSection.insert(QStringLiteral("icon"), *settingsIcon);
        document.append(pluginSection);
    }
    return document;
}

std::optional<QByteArray> SettingsSchema::buildDynamicSettingsJSON(const AccessLevels& access,
                                                                   const QList<PluginManifest>& manifests,
                                                                   const QString& pluginsDirectory)
{
    const QJsonArray document = buildDocument(access, manifests, pluginsDirectory);
    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    // Even an empty array is written as two characters, so no bytes at all means nothing was
    // serialised. The caller then injects no script.
    if (json.isEmpty()) {
        LOG(QStringLiteral("[Settings] Failed to serialize dynamic settings"));
        return std::nullopt;
    }
    // The count is the four fixed sections plus the plug-ins: three plug-ins give 7.
    LOG(QStringLiteral("[Settings] Dynamic settings: ") + QString::number(document.size()) + QStringLiteral(" groups"));
    return json;
}
