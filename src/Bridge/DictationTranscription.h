#pragma once

#include "Bridge/PluginBridge.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <memory>

// One dictation's audio turned into text by the on-device engine the voice
// settings name (`SpeechEngine`: exactly "parakeet" for Parakeet, anything
// else for the Whisper family, in the language of `WhisperLanguage`), and
// answered once: the text, "" when no speech was found, or "Transcription
// failed: " + reason. Logs how long loading and decoding took.
//
// Every step after the copy is written runs on the main thread, between the
// recognisers' own asynchronous work; nothing waits there. The task keeps
// itself alive until it has answered, independent of the session that
// started it, so a new dictation may start meanwhile.
class DictationTranscription : public std::enable_shared_from_this<DictationTranscription> {
public:
    using Reply = PluginBridge::Completion;

    // `audio` is the whole recording, a WAV file of 16-bit mono samples at
    // 44,100 Hz. Main thread.
    static void start(const QByteArray& audio, Reply reply);

    // The temporary copy's prefix.
    static const QString copyPrefix;

    // The timing line: `audioSeconds` of audio, load and decode times in
    // nanoseconds.
    static QString timingLine(double audioSeconds, qint64 loadNs, qint64 decodeNs, const QString& engine,
                              const QString& language);

    DictationTranscription(qint64 audioBytes, Reply reply);

private:
    void copied(const QString& path, const std::optional<QString>& error);
    void transcribeWithParakeet();
    void transcribeWithWhisper();
    // Both engines' texts end here: the timing line, then the answer.
    void finish(const QString& text);
    void fail(const QString& error);
    void removeCopy();

    const qint64 m_audioBytes;
    const Reply m_reply;
    QString m_copyPath;
    QString m_engine;
    QString m_language;
    QElapsedTimer m_clock;
    qint64 m_loadNs = 0;
};
