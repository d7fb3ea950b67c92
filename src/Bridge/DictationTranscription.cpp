/*
 * Writes a recording to a temporary copy, has the chosen speech engine transcribe it, and answers
 * with the text or an error. Control runs from start() to copied(), then through one of the two
 * engine paths, and ends in finish() or fail(), which both answer and remove the copy. Each
 * asynchronous step holds a shared pointer to the task, which is what keeps it alive. The fields
 * are used on the main thread only; pool work gets copies of what it needs.
 */
#include "DictationTranscription.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/ExceptionText.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Platform/WavRecorder.h"
#include "VoiceCapture/ClipboardVoiceMemo.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

// Compared as a whole, so only a text that is exactly this marker counts as silence.
const QString noSpeech = QStringLiteral("(no speech detected)");
// What the recorder writes per second: 44,100 samples of two bytes.
constexpr double recordedBytesPerSecond = WavRecorder::sampleRate * 2.0;

// Where the recognisers' answers are taken up: the main thread.
QObject* mainContext()
{
    // A continuation given this object as its context runs on the thread the object lives in.
    return QCoreApplication::instance();
}

} // namespace

const QString DictationTranscription::copyPrefix = QStringLiteral("whisper_claude_");

DictationTranscription::DictationTranscription(qint64 audioBytes, Reply reply)
    : m_audioBytes(audioBytes), m_reply(std::move(reply))
{
}

void DictationTranscription::start(const QByteArray& audio, Reply reply)
{
    // Must be owned by a shared pointer, since the later steps call shared_from_this().
    auto task = std::make_shared<DictationTranscription>(audio.size(), std::move(reply));
    const QString path =
        QDir(AppPaths::temporaryDirectory()).filePath(copyPrefix + UUIDString::newString() + QStringLiteral(".wav"));
    Dispatch::globalAsync([task, audio, path]() mutable {
        std::optional<QString> error;
        QFile file(path);
        // NewOnly refuses to overwrite an existing file, and the flush brings out write errors
        // that buffering would otherwise hide, such as a full disk.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(audio) != audio.size() ||
            !file.flush()) {
            // The text is taken before close(), which can reset the error.
            error = file.errorString();
            file.close();
            QFile::remove(path);
        }
        // The task is moved, not copied, so the pool thread keeps no reference and the task is
        // released on the main thread.
        Dispatch::mainAsync([task = std::move(task), path, error] { task->copied(path, error); });
    });
}

void DictationTranscription::copied(const QString& path, const std::optional<QString>& error)
{
    // The partial file is already removed and m_copyPath is still empty, so fail() has no copy to
    // delete.
    if (error) {
        fail(*error);
        return;
    }
    m_copyPath = path;
    m_engine = UserDefaults::shared().string(QStringLiteral("SpeechEngine")).value_or(QStringLiteral("whisper"));
    m_language = UserDefaults::shared().string(QStringLiteral("WhisperLanguage")).value_or(QStringLiteral("auto"));
    // Started after the copy is written, so the load time covers only the wait for the engine.
    m_clock.start();
    if (m_engine == u"parakeet")
        transcribeWithParakeet();
    else
        transcribeWithWhisper();
}

void DictationTranscription::transcribeWithParakeet()
{
    const std::shared_ptr<DictationTranscription> self = shared_from_this();
    // The continuation takes the future instead of its value, so that a failed load arrives here
    // and is answered; one taking the value would be skipped on an exception.
    ParakeetService::shared().ensureReady().then(mainContext(), [self](QFuture<ParakeetService::Recognizer> ready) {
        try {
            // The recogniser itself is not needed; result() is called because it rethrows a load
            // failure.
            ready.result();
        } catch (...) {
            self->fail(exceptionText(std::current_exception()));
            return;
        }
        self->m_loadNs = self->m_clock.nsecsElapsed();
        ParakeetService::shared().transcribe(self->m_copyPath).then(mainContext(), [self](QFuture<QString> outcome) {
            QString text;
            try {
                text = outcome.result();
            } catch (...) {
                self->fail(exceptionText(std::current_exception()));
                return;
            }
            self->finish(text);
        });
    });
}

void DictationTranscription::transcribeWithWhisper()
{
    const std::shared_ptr<DictationTranscription> self = shared_from_this();
    WhisperModelService::shared().ensureReady().then(
        mainContext(), [self](QFuture<WhisperModelService::Recognizer> ready) {
            WhisperModelService::Recognizer recognizer;
            try {
                recognizer = ready.result();
            } catch (...) {
                self->fail(exceptionText(std::current_exception()));
                return;
            }
            self->m_loadNs = self->m_clock.nsecsElapsed();
            // The voice memo's options: only the language follows the settings.
            const DecodingOptions options = ClipboardVoiceMemo::decodingOptions();
            const QString path = self->m_copyPath;
            // Decoded on the pool; the task itself is released on the main
            // thread only, where it answers.
            Dispatch::globalAsync([self, recognizer, path, options]() mutable {
                QStringList texts;
                // An exception must not leave the pool's closure, so it is carried to the main
                // thread as a pointer. Texts gathered before it are then dropped.
                std::exception_ptr error;
                try {
                    for (const TranscriptionResult& result : recognizer->transcribe(path, options))
                        texts << result.text;
                } catch (...) {
                    error = std::current_exception();
                }
                Dispatch::mainAsync([self = std::move(self), texts, error] {
                    if (error)
                        self->fail(exceptionText(error));
                    else
                        self->finish(texts.join(u' ').trimmed());
                });
            });
        });
}

QString DictationTranscription::timingLine(double audioSeconds, qint64 loadNs, qint64 decodeNs,
                                           const QString& engine, const QString& language)
{
    // The factor is decoding time over audio time, so 5 s for 10 s of audio gives 0.5x, and below
    // 1 is faster than realtime. The audio length must not be zero; DictationSession answers empty
    // recordings before they get here. Milliseconds are cut off, not rounded.
    const double decodeSeconds = double(decodeNs) / 1e9;
    return QStringLiteral("Claude dictation: %1s audio, load %2ms, decode %3ms (%4x realtime), engine %5, language %6")
        .arg(audioSeconds, 0, 'f', 1)
        .arg(loadNs / 1000000)
        .arg(decodeNs / 1000000)
        .arg(decodeSeconds / audioSeconds, 0, 'f', 1)
        .arg(engine, language);
}

void DictationTranscription::finish(const QString& text)
{
    // The clock has run since before the load, so that part is subtracted: 2.0 s in total with 1.2
    // s of loading leaves 0.8 s of decoding.
    const qint64 decodeNs = m_clock.nsecsElapsed() - m_loadNs;
    LOG(timingLine(double(m_audioBytes) / recordedBytesPerSecond, m_loadNs, decodeNs, m_engine, m_language));
    if (text.isEmpty() || text == noSpeech) {
        m_reply(std::nullopt, QJsonValue(QString()));
        LOG(QStringLiteral("Claude dictation: no speech detected"));
    } else {
        m_reply(std::nullopt, QJsonValue(text));
        LOG(QStringLiteral("Claude dictation: transcribed: ") + text.left(50) + QStringLiteral("..."));
    }
    removeCopy();
}

void DictationTranscription::fail(const QString& error)
{
    removeCopy();
    m_reply(QStringLiteral("Transcription failed: ") + error, std::nullopt);
    LOG(QStringLiteral("Claude dictation: transcription error: ") + error);
}

void DictationTranscription::removeCopy()
{
    // The path is empty when the copy was never completed.
    if (!m_copyPath.isEmpty())
        QFile::remove(m_copyPath);
}
