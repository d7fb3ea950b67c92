/*
 * Holds the Voice tab's transcription choices in plain members and mirrors them in the user
 * defaults. Loading fills the members from the store; after that, the action behind each choice
 * changes its member and has saveTranscriptionSettings rewrite the full set. A new language or
 * model also calls the retranscribe hook, while the other choices wait for a later run. The API
 * key goes to GroqService instead, and only its placeholder and status text are kept here.
 */
#include "VoiceLibrary/TranscriptionSettings.h"

#include "Logging/Logger.h"
#include "Platform/ExceptionText.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/GroqService.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QFuture>

namespace {

// The key field's placeholder before a key is stored: the form of the
// service's keys.
const QString keyFormatPlaceholder = QStringLiteral("gsk_...");

// A stored number (whole or not); none when absent or of another type.
std::optional<double> storedNumber(const QString& key)
{
    if (const auto whole = UserDefaults::shared().optionalInteger(key))
        return double(*whole);
    return UserDefaults::shared().optionalDouble(key);
}

} // namespace

// Entry 0 has to stay the automatic one: loading and languageChanged both set the pop-up index to
// 0 when no language is chosen.
const QList<TranscriptionSettings::Language>& TranscriptionSettings::languages()
{
    // Only what the recogniser on this computer understands: it knows
    // English alone, and any other language fails every transcription. A
    // code stored before stays in force (as a code outside the table does).
    static const QList<Language> table = {
        {QStringLiteral("Auto"), std::nullopt},
        {QStringLiteral("English"), QStringLiteral("en")},
    };
    return table;
}

const QStringList& TranscriptionSettings::models()
{
    static const QStringList list = {
        QStringLiteral("tiny"),   QStringLiteral("tiny.en"),   QStringLiteral("base"),
        QStringLiteral("base.en"), QStringLiteral("small"),    QStringLiteral("small.en"),
        QStringLiteral("medium"), QStringLiteral("medium.en"), QStringLiteral("large-v3"),
        QStringLiteral("large-v3-turbo"), QStringLiteral("ifw-large-v3"),
    };
    return list;
}

TranscriptionSettings::TranscriptionSettings()
    : apiKeyPlaceholder(keyFormatPlaceholder)
{
}

// One decimal also hides the float's rounding: 0.6f widens to about 0.60000002 and still reads
// 0.6.
QString TranscriptionSettings::valueText(double value)
{
    return QString::asprintf("%.1f", value);
}

int TranscriptionSettings::statusBarHeight() const
{
    // The engine counts only while the panel is open: closed is 24 for both, open is 70 on-device
    // and 96 with the key row.
    if (!settingsExpanded)
        return collapsedHeight;
    return isCloudEngine() ? expandedCloudHeight : expandedHeight;
}

QString TranscriptionSettings::gearSymbol() const
{
    return settingsExpanded ? QStringLiteral("gearshape.fill") : QStringLiteral("gearshape");
}

void TranscriptionSettings::saveTranscriptionSettings() const
{
    UserDefaults& defaults = UserDefaults::shared();
    defaults.set(modelKey, selectedModel);
    // No language is written as the word auto, which loading turns back into an empty selection.
    defaults.set(languageKey, selectedLanguage.value_or(autoLanguage));
    defaults.set(translateKey, selectedTask == DecodingTask::translate);
    // Widening to double loses nothing, and the narrowing on load gives back the same float.
    defaults.set(temperatureKey, double(temperature));
    defaults.set(silenceThresholdKey, double(noSpeechThreshold));
    defaults.set(wordTimestampsKey, wordTimestamps);
    defaults.set(engineKey, selectedEngine);
}

void TranscriptionSettings::loadTranscriptionSettings()
{
    const UserDefaults& defaults = UserDefaults::shared();
    if (const auto model = defaults.string(modelKey)) {
        selectedModel = *model;
        modelPopupIndex = int(models().indexOf(*model));
    }

    const auto language = defaults.string(languageKey);
    if (language && *language != autoLanguage) {
        selectedLanguage = *language;
        for (qsizetype index = 0; index < languages().size(); ++index) {
            // Auto's absent code equals no string, so a match is always an entry with a code. A
            // stored code such as de matches nothing and still stays selected.
            if (languages()[index].code == *language)
                languagePopupIndex = int(index);
        }
    } else {
        selectedLanguage.reset();
        languagePopupIndex = 0;
    }

    if (defaults.boolValue(translateKey))
        selectedTask = DecodingTask::translate;
    if (const auto stored = storedNumber(temperatureKey))
        temperature = float(*stored);
    if (const auto stored = storedNumber(silenceThresholdKey))
        noSpeechThreshold = float(*stored);
    wordTimestamps = defaults.boolValue(wordTimestampsKey);
    if (const auto engine = defaults.string(engineKey))
        selectedEngine = *engine;

    if (GroqService::shared().hasAPIKey()) {
        apiKeyPlaceholder = savedKeyPlaceholder;
        setStatus(QStringLiteral("✓ key in the keyring"), StatusColour::secondary);
    }
    // Comes last, because the page reads the members back when it is called.
    updateAPIKeyRowVisibility();
}

void TranscriptionSettings::toggleSettings()
{
    // Neither stored nor announced: a new object starts closed, and the page reads the height and
    // the gear symbol back after its call.
    settingsExpanded = !settingsExpanded;
}

void TranscriptionSettings::updateAPIKeyRowVisibility()
{
    // The row's visibility and the open panel's height follow the engine
    // (isAPIKeyRowVisible, statusBarHeight); the page shows them at once.
    notifyDisplay();
}

void TranscriptionSettings::languageChanged(const QString& title)
{
    const QString chosen = title.isEmpty() ? QStringLiteral("Auto") : title;
    // Reset first, so a title outside the table ends as automatic detection. Choosing the current
    // language again is not filtered out: it saves and retranscribes too.
    selectedLanguage.reset();
    languagePopupIndex = 0;
    for (qsizetype index = 0; index < languages().size(); ++index) {
        if (languages()[index].title == chosen) {
            selectedLanguage = languages()[index].code;
            languagePopupIndex = int(index);
        }
    }
    saveTranscriptionSettings();
    LOG("Language changed to: " + selectedLanguage.value_or(QStringLiteral("auto-detect")));
    if (retranscribe)
        retranscribe();
}

void TranscriptionSettings::modelChanged(const QString& title)
{
    const QString model = title.isEmpty() ? QStringLiteral("tiny") : title;
    // Leaves before cancelDownload, so choosing the current model again does not stop a running
    // job.
    if (model == selectedModel)
        return;
    // The old model's work is stopped before the name changes and the loaded model is dropped.
    // Saving comes before the hook, so the new run finds the new model in the member and the store
    // alike.
    cancelDownload();
    selectedModel = model;
    modelPopupIndex = int(models().indexOf(model));
    // The next transcription loads (and if needed downloads) the new model.
    WhisperModelService::shared().clearPipe();
    saveTranscriptionSettings();
    LOG("Model changed to: " + model + " (will download on next transcription)");
    if (retranscribe)
        retranscribe();
}

void TranscriptionSettings::cancelDownload()
{
    WhisperModelService::shared().setCancelled(true);
    if (cancelActiveTranscription)
        cancelActiveTranscription();
    if (endTranscriptionProgress)
        endTranscriptionProgress(false);
}

void TranscriptionSettings::taskChanged(int segment)
{
    selectedTask = segment != 0 ? DecodingTask::translate : DecodingTask::transcribe;
    saveTranscriptionSettings();
    LOG(QStringLiteral("Task changed to: ")
        + (selectedTask == DecodingTask::translate ? QStringLiteral("translate") : QStringLiteral("transcribe")));
}

void TranscriptionSettings::temperatureChanged(double value)
{
    temperature = float(value);
    saveTranscriptionSettings();
}

void TranscriptionSettings::silenceChanged(double value)
{
    noSpeechThreshold = float(value);
    saveTranscriptionSettings();
}

void TranscriptionSettings::wordTimestampsChanged(bool on)
{
    wordTimestamps = on;
    saveTranscriptionSettings();
    LOG(QStringLiteral("Word timestamps: ") + (on ? QStringLiteral("true") : QStringLiteral("false")));
}

void TranscriptionSettings::engineChanged(int segment)
{
    // Any segment but 1 means on-device. The comparison is by name, so with an unknown stored
    // engine, choosing segment 0 still replaces it with local.
    const QString engine = segment == 1 ? cloudEngine : localEngine;
    if (engine == selectedEngine)
        return;
    selectedEngine = engine;
    saveTranscriptionSettings();
    updateAPIKeyRowVisibility();
    LOG("Transcription engine changed to: " + engine);
}

bool TranscriptionSettings::storeTypedKey(const QString& typed)
{
    // Trimming drops the spaces or line break a pasted key may bring. Blank input returns before
    // setAPIKey, so a key already stored survives.
    const QString key = typed.trimmed();
    if (key.isEmpty())
        return false;
    GroqService::shared().setAPIKey(key);
    apiKeyPlaceholder = savedKeyPlaceholder;
    return true;
}

bool TranscriptionSettings::apiKeyCommitted(const QString& typed)
{
    if (!storeTypedKey(typed))
        return false;
    setStatus(QStringLiteral("✓ saved to the keyring"), StatusColour::secondary);
    LOG(QStringLiteral("Groq API key saved to Keychain"));
    return true;
}

bool TranscriptionSettings::testGroqConnection(const QString& typed)
{
    // Storing comes first, so the test below runs with the key just typed. With an empty field it
    // tests the one stored earlier.
    const bool stored = storeTypedKey(typed);
    if (!GroqService::shared().hasAPIKey()) {
        setStatus(QStringLiteral("✗ enter a key first"), StatusColour::red);
        return stored;
    }
    setStatus(QStringLiteral("testing…"), StatusColour::secondary);
    GroqService::shared().testConnection().then(&m_context, [this](QFuture<void> test) {
        try {
            // The future is already finished here, so this does not block; it rethrows the
            // service's error into the catch below.
            test.waitForFinished();
            setStatus(QStringLiteral("✓ valid"), StatusColour::green);
        } catch (...) {
            // The service's errors carry their user-facing text.
            setStatus("✗ " + exceptionText(std::current_exception()), StatusColour::red);
        }
        // The action has returned by now, so the page has to be told to read the outcome.
        notifyDisplay();
    });
    return stored;
}

void TranscriptionSettings::setStatus(const QString& text, StatusColour colour)
{
    apiKeyStatus = text;
    apiKeyStatusColour = colour;
}

void TranscriptionSettings::notifyDisplay()
{
    if (displayChanged)
        displayChanged();
}
