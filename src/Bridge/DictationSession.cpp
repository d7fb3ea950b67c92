/*
 * Runs the life of a dictation recording: microphone permission, opening the recorder, stopping
 * it, and handing the audio to the transcription. The session's fields are touched on the main
 * thread only, while the blocking recorder and file work is queued on one serial queue and its
 * outcome posted back. m_recorder and m_url describe the current recording and change as soon as a
 * start or stop is asked for, ahead of the queued work. Closures hold the recorder strongly but
 * the session weakly, so a session may end while work is pending.
 */
#include "DictationSession.h"

#include "Bridge/DictationTranscription.h"
#include "Kit/AppHost.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/Permissions.h"
#include "Platform/UUIDString.h"
#include "Platform/WavRecorder.h"

#include <QDir>
#include <QFile>

namespace {

// Every session's recorder work, in the order it was asked for. Never
// destroyed: a bridge released at exit still hands its recorder here.
SerialQueue& audioQueue()
{
    static SerialQueue* queue = new SerialQueue(QStringLiteral("claude.dictation"));
    return *queue;
}

// A reply takes an error or a value, never both; answer() and refuse() keep that rule in one
// place.
void answer(const DictationSession::Reply& reply, const QString& text)
{
    reply(std::nullopt, QJsonValue(text));
}

void refuse(const DictationSession::Reply& reply, const QString& error)
{
    reply(error, std::nullopt);
}

} // namespace

const QString DictationSession::recordingPrefix = QStringLiteral("claude_dictation_");

DictationSession::~DictationSession()
{
    if (!m_recorder)
        return;
    // Captures copies, not the session, which is gone when this runs. If the opening is still
    // queued, this comes after it, so a file created by it is removed as well.
    audioQueue().async([recorder = m_recorder, url = m_url] {
        recorder->stop();
        if (url)
            QFile::remove(*url);
    });
}

void DictationSession::start(Reply reply)
{
    switch (Permissions::microphoneAuthorizationStatus()) {
    case Permissions::MicrophoneStatus::authorized:
        beginRecording(std::move(reply));
        return;
    case Permissions::MicrophoneStatus::denied:
    case Permissions::MicrophoneStatus::restricted:
        refuse(reply, Permissions::microphoneMissingReason());
        return;
    case Permissions::MicrophoneStatus::notDetermined:
        requestMicrophoneAccess(std::move(reply));
        return;
    }
}

void DictationSession::requestMicrophoneAccess(Reply reply)
{
    // The main window floats above everything, the prompt included.
    if (AppHost* host = AppHost::current())
        host->temporarilyLowerWindowForPermission();
    // The user may take any time over the prompt, so the callback must not keep the session alive.
    const std::weak_ptr<DictationSession> weakSelf = weak_from_this();
    Permissions::requestMicrophoneAccess([weakSelf, reply = std::move(reply)](bool granted) {
        // Done before the session is checked, so the window level is restored even if the session
        // has ended meanwhile.
        if (AppHost* host = AppHost::current())
            host->restoreWindowLevel();
        const std::shared_ptr<DictationSession> self = weakSelf.lock();
        if (!self)
            return;
        if (granted)
            self->beginRecording(reply);
        else
            refuse(reply, Permissions::microphoneMissingReason());
    });
}

void DictationSession::beginRecording(Reply reply)
{
    // The running recording, if any, is dropped: its own start was answered
    // when it began, and its audio is never transcribed.
    const std::shared_ptr<WavRecorder> abandoned = std::move(m_recorder);
    // A fresh name for each recording keeps the new file apart from that of an abandoned
    // recording, which may still be open.
    const QString url = QDir(AppPaths::temporaryDirectory())
                            .filePath(recordingPrefix + UUIDString::newString() + QStringLiteral(".wav"));
    auto recorder = std::make_shared<WavRecorder>();
    // Held at once, so that a stop asked for while the recorder is still
    // opening is queued behind the opening.
    m_recorder = recorder;
    m_url = url;

    const std::weak_ptr<DictationSession> weakSelf = weak_from_this();
    audioQueue().async([weakSelf, abandoned, recorder, url, reply = std::move(reply)]() mutable {
        // The old recorder is stopped before the new one opens, so the two never record side by
        // side.
        if (abandoned)
            abandoned->stop();
        QString error;
        std::optional<QString> failure;
        if (!recorder->prepare(url, &error))
            failure = QStringLiteral("Failed to create recorder: ") + error;
        else if (!recorder->record(&error)) {
            // This recorder was already prepared, so it is stopped before its partial file is
            // removed below.
            recorder->stop();
            failure = QStringLiteral("Failed to start recording");
        }
        if (failure)
            QFile::remove(url);
        Dispatch::mainAsync([weakSelf, recorder, failure, reply = std::move(reply)] {
            if (failure) {
                // Only the clean-up needs the session; the refusal is sent whether or not it still
                // exists.
                if (const std::shared_ptr<DictationSession> self = weakSelf.lock())
                    self->startFailed(recorder);
                refuse(reply, *failure);
                return;
            }
            answer(reply, QStringLiteral("recording"));
            LOG(QStringLiteral("Claude dictation: started recording"));
        });
    });
}

void DictationSession::startFailed(const std::shared_ptr<WavRecorder>& recorder)
{
    // If recording A fails after B was started, m_recorder is B and must stay. After a stop it is
    // null, and there is nothing to forget either.
    if (m_recorder != recorder)
        return;
    m_recorder.reset();
    m_url.reset();
}

void DictationSession::stop(Reply reply)
{
    if (!m_recorder) {
        answer(reply, QString());
        return;
    }
    // Emptied at once, before the queued work runs: a second stop is then answered with "" and a
    // new start finds nothing to abandon.
    const std::shared_ptr<WavRecorder> recorder = std::move(m_recorder);
    if (!m_url) {
        refuse(reply, QStringLiteral("No recording URL"));
        return;
    }
    const QString url = *std::exchange(m_url, std::nullopt);

    audioQueue().async([recorder, url, reply = std::move(reply)]() mutable {
        // A recorder that failed to open, or whose stream broke, holds no
        // recording to hand on.
        if (!recorder->isRecording()) {
            Dispatch::mainAsync([reply = std::move(reply)] { answer(reply, QString()); });
            return;
        }
        // Stopped before the file is read, so that the recorder no longer writes to it. If the
        // file cannot be opened, the audio stays empty and the stop is answered with "".
        recorder->stop();
        QByteArray audio;
        QFile file(url);
        if (file.open(QIODevice::ReadOnly))
            audio = file.readAll();
        file.close();
        QFile::remove(url);
        Dispatch::mainAsync([audio, reply = std::move(reply)] {
            if (audio.isEmpty()) {
                answer(reply, QString());
                return;
            }
            LOG(QStringLiteral("Claude dictation: stopped, transcribing %1 bytes").arg(audio.size()));
            // From here the transcription owns the reply, and this session can record again
            // meanwhile.
            DictationTranscription::start(audio, reply);
        });
    });
}
