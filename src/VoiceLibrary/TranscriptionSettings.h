#pragma once

#include "Platform/SpeechRecognizer.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The Voice tab's transcription settings: what the pipeline reads (model,
// language, task, decoding temperature, no-speech threshold, word time
// stamps, engine), their user-defaults keys, and the behaviour of the
// controls that change them (the toolbar's language and model pop-ups, the
// gear button's panel and its cloud API-key row). Every change is written
// through to the user defaults at once; there is no Apply.
//
// Plain and main-thread only: the page's widgets call the actions with what
// the user chose and show the state read back here (the *Index, *Text and
// apiKey* members); `displayChanged` tells them to do so when the change
// comes from elsewhere (loading, the engine's key row, the connection test).
class TranscriptionSettings {
public:
    enum class StatusColour { secondary, green, red };

    struct Language {
        QString title;
        // Absent for automatic detection ("Auto").
        std::optional<QString> code;
    };

    static inline const QString modelKey = QStringLiteral("WhisperModel");
    static inline const QString languageKey = QStringLiteral("WhisperLanguage");
    static inline const QString translateKey = QStringLiteral("WhisperTranslate");
    static inline const QString temperatureKey = QStringLiteral("WhisperTemperature");
    static inline const QString silenceThresholdKey = QStringLiteral("WhisperSilenceThreshold");
    static inline const QString wordTimestampsKey = QStringLiteral("WhisperWordTimestamps");
    static inline const QString engineKey = QStringLiteral("WhisperEngine");
    static inline const QString autoLanguage = QStringLiteral("auto");
    static inline const QString localEngine = QStringLiteral("local");
    static inline const QString cloudEngine = QStringLiteral("groq");
    static inline const QString savedKeyPlaceholder = QStringLiteral("saved — type to replace");

    // The pop-ups' entries, in their order.
    static const QList<Language>& languages();
    static const QStringList& models();

    // Heights of the status bar that holds the panel.
    static constexpr int collapsedHeight = 24;
    static constexpr int expandedHeight = 70;
    static constexpr int expandedCloudHeight = 96;

    TranscriptionSettings();
    TranscriptionSettings(const TranscriptionSettings&) = delete;
    TranscriptionSettings& operator=(const TranscriptionSettings&) = delete;

    // What the transcription pipeline reads.
    std::optional<QString> selectedLanguage;
    QString selectedModel = QStringLiteral("tiny");
    DecodingTask selectedTask = DecodingTask::transcribe;
    float temperature = 0.0f;
    float noSpeechThreshold = 0.6f;
    bool wordTimestamps = false;
    // Only "groq" selects the cloud; any other name counts as on-device.
    QString selectedEngine = localEngine;
    bool settingsExpanded = false;

    // What the pop-ups select: -1 for nothing (a stored model name outside
    // the list). A stored language code outside the table leaves the
    // language pop-up where it was.
    int languagePopupIndex = 0;
    int modelPopupIndex = 0;
    // The API-key row's placeholder and status line.
    QString apiKeyPlaceholder;
    QString apiKeyStatus;
    StatusColour apiKeyStatusColour = StatusColour::secondary;

    // Copies the stored settings into the properties and controls; then
    // shows whether a key is stored, and the key row for the engine.
    void loadTranscriptionSettings();
    // Writes all seven keys.
    void saveTranscriptionSettings() const;

    // The actions of the controls.
    void toggleSettings();
    void languageChanged(const QString& title);
    void modelChanged(const QString& title);
    void cancelDownload();
    void taskChanged(int segment);
    void temperatureChanged(double value);
    void silenceChanged(double value);
    void wordTimestampsChanged(bool on);
    void engineChanged(int segment);
    // The typed key, as the field holds it; true when it was stored (the
    // field is then to be cleared). Empty text changes nothing.
    bool apiKeyCommitted(const QString& typed);
    // Stores a typed key first (true as above), then tests the stored key
    // with the cloud service; the outcome arrives through `displayChanged`.
    bool testGroqConnection(const QString& typed);
    void updateAPIKeyRowVisibility();

    // What the controls show.
    bool isCloudEngine() const { return selectedEngine == cloudEngine; }
    int taskSegment() const { return selectedTask == DecodingTask::translate ? 1 : 0; }
    int engineSegment() const { return isCloudEngine() ? 1 : 0; }
    bool isAPIKeyRowVisible() const { return isCloudEngine(); }
    int statusBarHeight() const;
    QString gearSymbol() const;
    QString temperatureText() const { return valueText(temperature); }
    QString silenceText() const { return valueText(noSpeechThreshold); }
    // A slider's value as its label shows it: one decimal.
    static QString valueText(double value);

    // Calls out to the rest of the tab; unset ones are skipped.
    // Runs the selected recording again with the settings now in force.
    std::function<void()> retranscribe;
    // Cancels the running transcription job, if any, and forgets it.
    std::function<void()> cancelActiveTranscription;
    // Puts the progress area back to rest: container hidden, bar stopped,
    // spinner stopped and hidden (the finished variant's effects).
    std::function<void(bool cancelled)> endTranscriptionProgress;
    // The key row and the open panel's height are to follow the engine
    // (updateAPIKeyRowVisibility), or the connection test's outcome arrived.
    std::function<void()> displayChanged;

private:
    void setStatus(const QString& text, StatusColour colour);
    bool storeTypedKey(const QString& typed);
    void notifyDisplay();

    // Holds the connection test's continuation: gone with this object, so a
    // late answer shows nothing.
    QObject m_context;
};
