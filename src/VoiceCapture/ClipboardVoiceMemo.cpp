/*
 * Carries a voice memo from the microphone button to a clipboard item and a stored recording.
 * Recording goes to a temporary WAV file, which is read into memory and deleted when recording
 * stops. The bytes then travel with their placeholder item through model loading and recognition,
 * as arguments and captures instead of members, so several transcriptions can overlap. What
 * overlapping memos do share is the held status and the count of running transcriptions. Slow
 * recognition runs on a pool thread, while its continuations come back to this object's thread to
 * touch items and display hooks.
 */
#include "ClipboardVoiceMemo.h"

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Kit/AppHost.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/ExceptionText.h"
#include "Platform/Permissions.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Platform/WavRecorder.h"
#include "Service/SyncConfiguration.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceCapture/VoiceRecording.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtConcurrent>

namespace {

const QString placeholderText = QStringLiteral("Transcribing...");
const QString noSpeech = QStringLiteral("(no speech detected)");

QString temporaryPath(const QString& prefix)
{
    return QDir(AppPaths::temporaryDirectory()).filePath(prefix + UUIDString::newString() + QStringLiteral(".wav"));
}

} // namespace

ClipboardVoiceMemo::ClipboardVoiceMemo(ClipboardManager& manager, DatabasePool& db, QObject* parent)
    : QObject(parent), m_manager(manager), m_db(db)
{
    m_meteringTimer.setSingleShot(false);
    connect(&m_meteringTimer, &QTimer::timeout, this, &ClipboardVoiceMemo::meterTick);
}

ClipboardVoiceMemo::~ClipboardVoiceMemo()
{
    // A memo still recording when the view goes leaves no file behind.
    if (m_audioRecorder)
        m_audioRecorder->stop();
    // Only a memo that was never handed on still has a path here, because stopVoiceRecording()
    // clears it after reading the file.
    if (m_recordingURL)
        QFile::remove(*m_recordingURL);
}

void ClipboardVoiceMemo::micButtonClicked()
{
    if (m_isVoiceRecording)
        stopVoiceRecording();
    else
        startVoiceRecording();
}

void ClipboardVoiceMemo::startVoiceRecording()
{
    switch (Permissions::microphoneAuthorizationStatus()) {
    case Permissions::MicrophoneStatus::authorized:
        beginVoiceRecording();
        return;
    case Permissions::MicrophoneStatus::denied:
    case Permissions::MicrophoneStatus::restricted:
        LOG(Permissions::microphoneMissingReason());
        return;
    case Permissions::MicrophoneStatus::notDetermined:
        break;
    }
    // The window is lowered before the request and raised again first thing in the reply, so
    // refusal restores it too, even if this memo is gone by then.
    if (AppHost* host = AppHost::current())
        host->temporarilyLowerWindowForPermission();
    // The reply can arrive after the memo is destroyed; the guarded pointer then turns null and no
    // recording starts.
    QPointer<ClipboardVoiceMemo> self(this);
    Permissions::requestMicrophoneAccess([self](bool granted) {
        if (AppHost* host = AppHost::current())
            host->restoreWindowLevel();
        if (!granted)
            LOG(Permissions::microphoneMissingReason());
        else if (self)
            self->beginVoiceRecording();
    });
}

void ClipboardVoiceMemo::beginVoiceRecording()
{
    const QString url = temporaryPath(QStringLiteral("clipboard_rec_"));
    m_recordingURL = url;
    auto recorder = std::make_unique<WavRecorder>();
    QString error;
    // The path is already stored in the member at this point, so both failure branches delete the
    // file and clear the path.
    if (!recorder->prepare(url, &error)) {
        LOG(QStringLiteral("Clipboard: failed to create recorder: ") + error);
        QFile::remove(url);
        m_recordingURL.reset();
        return;
    }
    if (!recorder->record(&error)) {
        recorder->stop();
        QFile::remove(url);
        m_recordingURL.reset();
        return;
    }
    // The member takes the recorder only once recording has started, and the flag is set before
    // the hooks so that a button redraw can read the new state.
    m_audioRecorder = std::move(recorder);
    m_isVoiceRecording = true;
    m_recordingStartTime = QDateTime::currentDateTimeUtc();
    call(display.updateMicButton);
    call(display.showAudioLevelMeter);
    m_meteringTimer.start(meterIntervalMs);
    LOG(QStringLiteral("Clipboard: started voice recording"));
}

double ClipboardVoiceMemo::levelFromPower(float decibels)
{
    // Negated so that NaN lands here as well: NaN gives 0, while 0 dB and above give 1. Below
    // zero, -25 gives (-25 + 50) / 50 = 0.5, and -80 is first raised to -50 and gives 0.
    if (!(decibels < 0))
        return std::isnan(decibels) ? 0.0 : 1.0;
    return (std::max(double(decibels), -50.0) + 50.0) / 50.0;
}

double ClipboardVoiceMemo::barHeight(int index, double level, double random)
{
    static constexpr double factors[] = {0.6, 0.8, 1.0, 0.8, 0.6};
    // An index outside the five bars gets 0.7. For bar 2 at level 0.5 and random 0.8 the height is
    // 1.0 * 10 * 0.8 = 8; bar 0 at level 0.1 and random 0.7 comes to 0.84 and is lifted to 3.
    const double factor = index >= 0 && index < 5 ? factors[index] : 0.7;
    const double scaled = level * 20.0;
    return std::max(3.0, factor * scaled * random);
}

void ClipboardVoiceMemo::meterTick()
{
    if (!m_audioRecorder || !m_audioRecorder->isRecording())
        return;
    const double level = levelFromPower(m_audioRecorder->averagePower());
    if (display.updateAudioLevelBars)
        display.updateAudioLevelBars(level);
}

void ClipboardVoiceMemo::stopVoiceRecording()
{
    if (!m_audioRecorder || !m_audioRecorder->isRecording())
        return;
    // Metering ends before the recorder is released, and the recorder must stop before the file is
    // read below, or the last block would be missing.
    m_meteringTimer.stop();
    call(display.hideAudioLevelMeter);
    // Finishing the file is a short wait for its last block.
    m_audioRecorder->stop();
    m_audioRecorder.reset();
    m_isVoiceRecording = false;
    call(display.updateMicButton);

    // Wall-clock time since recording began, not a length taken from the audio: 1300 ms gives 1.3.
    // It is measured after the recorder has stopped, so that wait counts too.
    const double duration =
        m_recordingStartTime ? double(m_recordingStartTime->msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0 : 0.0;
    LOG(QStringLiteral("Clipboard: stopped recording - %1s").arg(duration, 0, 'f', 1));
    if (!m_recordingURL)
        return;

    QByteArray bytes;
    QFile file(*m_recordingURL);
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else
        LOG(QStringLiteral("Clipboard: failed to read recording: ") + file.errorString());
    file.close();
    // From here the memo lives only in bytes. Clearing the path keeps the destructor from acting
    // on it later.
    QFile::remove(*m_recordingURL);
    m_recordingURL.reset();
    m_recordingStartTime.reset();

    // Exactly half a second is still discarded. A file that could not be read also ends here, with
    // empty bytes, before any placeholder is added.
    if (duration <= 0.5 || bytes.isEmpty()) {
        LOG(QStringLiteral("Clipboard: recording too short, discarding"));
        return;
    }
    // The placeholder is the item this add made, never an equal item that
    // was already kept: the transcript would overwrite that one.
    const ClipboardItemPtr placeholder = m_manager.addItem(placeholderText, ClipboardItemType::text);
    call(display.reloadAndSelectFirst);
    startTranscription(bytes, duration, placeholder);
}

void ClipboardVoiceMemo::startTranscription(const QByteArray& data, double duration,
                                            const ClipboardItemPtr& placeholderItem)
{
    WhisperModelService& whisper = WhisperModelService::shared();
    // Warm means that a model is loaded and that it is the selected one; after a change of
    // selection the loaded model does not count.
    const bool warm = whisper.pipe() && whisper.loadedModel() == WhisperModelService::selectedModel();
    // Set before the transcription starts, because that call can fail at once and its failure
    // status must not be overwritten.
    holdStatus(warm ? placeholderText : QStringLiteral("Downloading model..."));
    transcribeAndInsert(data, duration, placeholderItem);
}

DecodingOptions ClipboardVoiceMemo::decodingOptions()
{
    DecodingOptions options;
    options.task = DecodingTask::transcribe;
    const QString language = UserDefaults::shared().string(QStringLiteral("WhisperLanguage")).value_or(QStringLiteral("auto"));
    if (language != QStringLiteral("auto"))
        options.language = language;
    // Detection is on exactly when no language was set: a missing preference counts as "auto" and
    // detects, while "de" sets the language and turns detection off.
    options.detectLanguage = !options.language.has_value();
    options.temperature = 0.0f;
    options.suppressBlank = false;
    options.wordTimestamps = false;
    options.withoutTimestamps = false;
    options.noSpeechThreshold = 0.6f;
    return options;
}

void ClipboardVoiceMemo::transcribeAndInsert(const QByteArray& data, double duration,
                                             const ClipboardItemPtr& placeholderItem)
{
    // Counted before anything can fail. Each handled outcome must reach endTranscription() once,
    // either through fail or at the end of the success path.
    ++m_transcriptionsRunning;
    const QString path = temporaryPath(QStringLiteral("whisper_clip_"));
    // Holds the placeholder by value, since the lambda is copied into continuations that run after
    // this function has returned.
    auto fail = [this, placeholderItem](const QString& error) {
        LOG(QStringLiteral("Clipboard: transcription failed: ") + error);
        handleTranscriptionFailure(placeholderItem);
        endTranscription();
    };
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
            const QString error = file.errorString();
            file.close();
            fail(error);
            return;
        }
    }
    // Taking the future instead of its value lets the continuation run after a failure too;
    // result() then rethrows the error inside the try. With this object as context, it runs on
    // this object's thread.
    WhisperModelService::shared().ensureReady().then(this, [this, path, data, duration, placeholderItem,
                                                             fail](QFuture<WhisperModelService::Recognizer> ready) {
        WhisperModelService::Recognizer pipe;
        try {
            pipe = ready.result();
        } catch (...) {
            QFile::remove(path);
            fail(exceptionText(std::current_exception()));
            return;
        }
        holdStatus(placeholderText);
        const DecodingOptions options = decodingOptions();
        // The worker captures only the recogniser, the path and the options, so it touches no
        // member from the pool thread. The options were read just before, on this object's thread.
        QtConcurrent::run([pipe, path, options] { return pipe->transcribe(path, options); })
            .then(this, [this, path, data, duration, placeholderItem,
                         fail](QFuture<std::vector<TranscriptionResult>> outcome) {
                std::vector<TranscriptionResult> results;
                try {
                    results = outcome.result();
                } catch (...) {
                    QFile::remove(path);
                    fail(exceptionText(std::current_exception()));
                    return;
                }
                QStringList texts;
                for (const TranscriptionResult& result : results)
                    texts << result.text;
                // Trimming after the join makes a result of only blank pieces empty, which is then
                // handled as no speech.
                applyTranscription(texts.join(QLatin1Char(' ')).trimmed(), placeholderItem, data, duration);
                QFile::remove(path);
                // Comes last, so listeners to the signal find the item and the status already
                // updated; the database write may still be queued.
                endTranscription();
            });
    });
}

void ClipboardVoiceMemo::applyTranscription(const QString& text, const ClipboardItemPtr& placeholderItem,
                                            const QByteArray& audioData, double duration)
{
    // Silence leaves nothing behind: the placeholder goes, and neither audio nor a recording is
    // stored.
    if (text.isEmpty() || text == noSpeech) {
        if (placeholderItem) {
            m_manager.deleteItem(placeholderItem);
            call(display.reloadList);
        }
        holdStatus(std::nullopt);
        return;
    }
    // Without a placeholder to overwrite, the transcript is added as an item of its own.
    if (placeholderItem)
        m_manager.updateItemContent(placeholderItem, text, std::nullopt);
    else
        m_manager.addItem(text, ClipboardItemType::text);
    call(display.reloadAndSelectFirst);

    VoiceRecording recording(text, audioData, duration, RecordingMode::mic);
    // The audio file is named after the recording's id, and the same name goes into the stored
    // event, which ties the two together.
    const QString fileName = UUIDString::string(recording.id) + QStringLiteral(".m4a");
    if (!audioData.isEmpty()) {
        // The memo keeps its WAV bytes under the library's usual name; the
        // library's readers tell the format from the content.
        QDir().mkpath(VoicePersistence::audioDirectory());
        // The file appears under its final name only on commit(); after a short write the commit
        // is skipped and the partial data is dropped.
        QSaveFile file(QDir(VoicePersistence::audioDirectory()).filePath(fileName));
        if (file.open(QIODevice::WriteOnly) && file.write(audioData) == audioData.size())
            file.commit();
    }
    const EventRecord event = recording.toEventRecord(fileName, SyncConfiguration::deviceID());
    // Through the pool's queue for main-thread writes: a memo that ends while
    // the database moves to another file is stored once the move is over,
    // instead of leaving its audio file without a recording.
    m_db.writeSoon(
        this, [event](Database& db) { Records::save(db, event); },
        [](std::exception_ptr failure) {
            if (failure)
                LOG(QStringLiteral("Clipboard: could not store the voice recording: ") + exceptionText(failure));
        });
    holdStatus(std::nullopt);
}

void ClipboardVoiceMemo::handleTranscriptionFailure(const ClipboardItemPtr& placeholderItem)
{
    if (placeholderItem) {
        m_manager.deleteItem(placeholderItem);
        call(display.reloadList);
    }
    const QString failed = QStringLiteral("Transcription failed");
    // The failure text stays for failureStatusMs and is cleared only if it is still the one shown.
    // The running count is left to the caller.
    holdStatus(failed);
    QPointer<ClipboardVoiceMemo> self(this);
    QTimer::singleShot(failureStatusMs, this, [self, failed] {
        // A later memo's status stays.
        if (self && self->m_heldStatus == failed)
            self->holdStatus(std::nullopt);
    });
}

void ClipboardVoiceMemo::holdStatus(const std::optional<QString>& text)
{
    // Stored before the hook runs, because the label's redraw reads the held status; no value
    // brings back the item count.
    m_heldStatus = text;
    call(display.updateStatusLabel);
}

void ClipboardVoiceMemo::endTranscription()
{
    // Lowered before the signal, so a listener reading the count sees only the other
    // transcriptions still running.
    --m_transcriptionsRunning;
    emit transcriptionEnded();
}
