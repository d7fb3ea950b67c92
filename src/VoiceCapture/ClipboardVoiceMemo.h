#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class ClipboardManager;
class DatabasePool;
class WavRecorder;
struct DecodingOptions;

// The Clipboard tab's voice memo: the microphone button records a short memo
// from the default source, the on-device recogniser turns it into text, the
// text becomes a clipboard item and, with its audio, a voice recording.
// Main thread only. The clipboard view wires the display hooks.
class ClipboardVoiceMemo : public QObject {
    Q_OBJECT
public:
    ClipboardVoiceMemo(ClipboardManager& manager, DatabasePool& db, QObject* parent = nullptr);
    ~ClipboardVoiceMemo() override;

    void micButtonClicked();
    void startVoiceRecording();
    void beginVoiceRecording();
    void stopVoiceRecording();
    void startTranscription(const QByteArray& data, double duration, const ClipboardItemPtr& placeholderItem);
    void applyTranscription(const QString& text, const ClipboardItemPtr& placeholderItem, const QByteArray& audioData,
                            double duration);
    void handleTranscriptionFailure(const ClipboardItemPtr& placeholderItem);
    void meterTick();

    bool isVoiceRecording() const { return m_isVoiceRecording; }
    std::optional<QString> recordingURL() const { return m_recordingURL; }
    int transcriptionsRunning() const { return m_transcriptionsRunning; }
    // What the status label shows instead of the item count while a memo
    // is transcribed, and for a while after one failed; the list's own
    // reloads must not wipe it.
    std::optional<QString> heldStatus() const { return m_heldStatus; }

    // 0 for -50 dBFS and below, 1 for full scale, linear in between.
    static double levelFromPower(float decibels);
    // The height of meter bar `index` for `level` (0...1) and a random
    // factor in [0.7, 1]: the middle bars swing most, never below 3.
    static double barHeight(int index, double level, double random);
    // The memo's fixed options: only the language follows `WhisperLanguage`.
    static DecodingOptions decodingOptions();

    // What the clipboard view does for the memo.
    struct Display {
        std::function<void()> updateMicButton;
        std::function<void()> showAudioLevelMeter;
        std::function<void()> hideAudioLevelMeter;
        std::function<void(double level)> updateAudioLevelBars;
        // The history snapshot and the filter again, then row 0 selected
        // and scrolled to when there is one, and the preview.
        std::function<void()> reloadAndSelectFirst;
        // The history snapshot and the filter again.
        std::function<void()> reloadList;
        // The status label again: the held status below, else the count.
        std::function<void()> updateStatusLabel;
    } display;

    int meterIntervalMs = 50;
    int failureStatusMs = 3000;

signals:
    void transcriptionEnded();

private:
    void transcribeAndInsert(const QByteArray& data, double duration, const ClipboardItemPtr& placeholderItem);
    void endTranscription();
    void holdStatus(const std::optional<QString>& text);
    static void call(const std::function<void()>& hook)
    {
        if (hook)
            hook();
    }

    ClipboardManager& m_manager;
    DatabasePool& m_db;
    std::unique_ptr<WavRecorder> m_audioRecorder;
    std::optional<QString> m_recordingURL;
    bool m_isVoiceRecording = false;
    std::optional<QDateTime> m_recordingStartTime;
    QTimer m_meteringTimer;
    int m_transcriptionsRunning = 0;
    std::optional<QString> m_heldStatus;
};
