/*
 * Runs a recording from the button or hotkey press to the hand-over for transcription. Starting
 * checks permissions and disk space, starts the capture and puts a placeholder recording at the
 * top of the list. Stopping a capture and reading its file happen on captureControlQueue, and the
 * outcome comes back to the main thread, where the recording is kept or discarded. A change of
 * capture settings closes the running capture as a segment and opens a new one, and the closed
 * segments travel with the recording that is finally kept. Between a stop and its outcome
 * isFinishingRecording is set, and a record press in that time is only remembered until endStop
 * acts on it.
 */
#include "RecordingControl.h"

#include "Kit/AppHost.h"
#include "Kit/SystemDialogGuard.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Clock.h"
#include "Platform/ExceptionText.h"
#include "Platform/Permissions.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/RecordingIndicator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <algorithm>

namespace {

const QString recordingModeKey = QStringLiteral("RecordingMode");
const QString transcribingText = QStringLiteral("Transcribing...");

struct CaptureURLs {
    std::optional<QString> mic;
    std::optional<QString> system;
};

// Files in the temporary folder for the sources the mode captures, and only
// for those.
CaptureURLs captureURLs(RecordingMode mode, const QString& micName, const QString& systemName)
{
    // A source the mode leaves out stays without a path: mic mode yields only the mic file, system
    // mode only the system file, and a mode that is neither of these yields both.
    CaptureURLs urls;
    if (mode != RecordingMode::system)
        urls.mic = QDir::tempPath() + u'/' + micName;
    if (mode != RecordingMode::mic)
        urls.system = QDir::tempPath() + u'/' + systemName;
    return urls;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The limit is exclusive, so a capture of exactly the minimum length is dropped. An unreadable
// file (no bytes at all) and an empty one are treated alike.
bool isKept(double duration, const std::optional<QByteArray>& audioData)
{
    return duration > RecordingControl::minimumRecordingSeconds && audioData && !audioData->isEmpty();
}

// Deletes the files without checking the outcome, so one that is already gone does no harm.
void removeSegmentFiles(const RecordedSegmentList& segments)
{
    for (const RecordedSegment& segment : segments)
        QFile::remove(segment.url);
}

} // namespace

RecordingControl::RecordingControl(QObject* parent) : QObject(parent) {}

RecordingControl::~RecordingControl()
{
    // Set before anything else: tasks on captureControlQueue test this flag and return before they
    // touch the capture service.
    m_released = true;
    if (m_hotkeyObserver)
        NotificationCenter::shared().removeObserver(m_hotkeyObserver);
    if (m_settingsObserver)
        NotificationCenter::shared().removeObserver(m_settingsObserver);
}

void RecordingControl::observeNotifications()
{
    // The hotkey observer stands for both registrations, so a second call adds no duplicates and
    // one press is not handled twice.
    if (m_hotkeyObserver)
        return;
    QPointer<RecordingControl> self(this);
    m_hotkeyObserver = NotificationCenter::shared().addObserver(QStringLiteral("VoiceHotkeyStartRecord"),
                                                                [self](const QVariantMap&) {
                                                                    if (self)
                                                                        self->handleVoiceHotkeyRecord();
                                                                });
    m_settingsObserver = NotificationCenter::shared().addObserver(QStringLiteral("RecordingCaptureSettingsChanged"),
                                                                  [self](const QVariantMap&) {
                                                                      if (self)
                                                                          self->handleCaptureSettingsChanged();
                                                                  });
}

RecordingMode RecordingControl::recordingModeSetting()
{
    // A setting that was never stored and one with an unknown value both fall back to the
    // microphone.
    return recordingModeFromRawValue(UserDefaults::shared().string(recordingModeKey).value_or(QString()))
        .value_or(RecordingMode::mic);
}

// The index counts in the filtered list the user sees, not in voiceRecordings. No value means the
// recording is hidden by the filter or there is no list.
std::optional<int> RecordingControl::filteredRow(const QUuid& id) const
{
    if (!filteredRecordings)
        return std::nullopt;
    const auto found = std::find_if(filteredRecordings->begin(), filteredRecordings->end(),
                                    [&](const VoiceRecordingPtr& recording) { return recording && recording->id == id; });
    if (found == filteredRecordings->end())
        return std::nullopt;
    return int(found - filteredRecordings->begin());
}

void RecordingControl::reloadRowOf(const VoiceRecordingPtr& recording)
{
    if (const std::optional<int> row = filteredRow(recording->id); row && reloadRow)
        reloadRow(*row);
}

QString RecordingControl::cannotStartText(const QString& reason)
{
    // Read on after the colon, as the playback's "Cannot play" is.
    QString why = reason.trimmed();
    // Lowers the first letter only when the second is lowercase, so that "No device found"
    // continues the sentence as "no device found" while an acronym such as "USB" keeps its
    // capitals.
    if (why.size() > 1 && why[0].isUpper() && why[1].isLower())
        why[0] = why[0].toLower();
    return QStringLiteral("Cannot start the recording: ") +
           (why.isEmpty() ? QStringLiteral("the microphone is not available") : why);
}

void RecordingControl::setStartFailure(const QString& text)
{
    // Listeners hear about real changes only; clearing a message that is already empty stays
    // silent.
    if (startFailure == text)
        return;
    startFailure = text;
    if (startFailureChanged)
        startFailureChanged();
}

void RecordingControl::failStart(const QString& reason)
{
    LOG(reason);
    setStartFailure(cannotStartText(reason));
}

// isRecording drops as soon as a stop begins, so a press while that stop is still finishing takes
// the start branch, and beginRecording turns it into a pending start.
void RecordingControl::handleVoiceHotkeyRecord()
{
    if (isRecording)
        stopRecording();
    else
        startRecording();
}

// ---- start ----------------------------------------------------------------

void RecordingControl::startRecording()
{
    // The message of an earlier failed attempt goes away before the new attempt can set its own.
    setStartFailure(QString());
    if (recordingModeSetting() == RecordingMode::system) {
        beginRecording(); // no microphone is used
        return;
    }
    switch (Permissions::microphoneAuthorizationStatus()) {
    case Permissions::MicrophoneStatus::authorized:
        beginRecording();
        return;
    case Permissions::MicrophoneStatus::denied:
    case Permissions::MicrophoneStatus::restricted:
        // There is no permission to refuse here: the device or the sound
        // server is missing.
        failStart(Permissions::microphoneMissingReason());
        return;
    case Permissions::MicrophoneStatus::notDetermined:
        break;
    }
    // The window is lowered while the permission request is open; the callback restores it.
    if (AppHost* host = AppHost::current())
        host->temporarilyLowerWindowForPermission();
    QPointer<RecordingControl> self(this);
    Permissions::requestMicrophoneAccess([self](bool granted) {
        // Comes before the check on self, so the window level is restored even if this object was
        // destroyed while the request was open.
        if (AppHost* host = AppHost::current())
            host->restoreWindowLevel();
        if (!self)
            return;
        if (granted)
            self->beginRecording();
        else
            self->failStart(Permissions::microphoneMissingReason());
    });
}

bool RecordingControl::askSystemAudioAlert()
{
    const QString reason = QStringLiteral("system audio permission");
    // begin and end must enclose the modal call with the same reason text.
    SystemDialogGuard::shared().begin(reason);
    // There is no settings pane to send the user to here: the choice is the
    // microphone alone or nothing, and Escape answers nothing too.
    const int answer = AlertPresenter::runModal(
        {QStringLiteral("System audio is not available"),
         QStringLiteral("Recording the other side of a call needs the screen and the system audio to be readable, "
                        "and they are not. Record the microphone only for now, or cancel."),
         AlertPresenter::Style::Informational,
         {QStringLiteral("Record Microphone Only"), QStringLiteral("Cancel")},
         1});
    SystemDialogGuard::shared().end(reason);
    return answer == 0;
}

bool RecordingControl::askLowDiskAlert(qint64 availableBytes)
{
    // Bytes are shown as decimal gigabytes: 1,500,000,000 free bytes read as "1.5 GB free". Only
    // the first button, answer 0, lets the recording go on.
    const int answer = AlertPresenter::runModal(
        {QStringLiteral("Low disk space"),
         QString::asprintf("%.1f GB free. The recording may stop mid-way when the disk fills up and the "
                           "transcription may fail. Free some space first, or record anyway.",
                           double(availableBytes) / 1'000'000'000.0),
         AlertPresenter::Style::Warning,
         {QStringLiteral("Record Anyway"), QStringLiteral("Cancel")},
         1});
    return answer == 0;
}

// Does the actual start, once the microphone question is settled. Each check that stops it hides
// the indicator again, and the recording state changes only after the capture has really started,
// so an abandoned start has no list entry or timers to undo.
void RecordingControl::beginRecording()
{
    // The previous capture is still being finalised, so nothing may start yet. The press flips the
    // pending flag: one press asks for a start after the stop, a second takes it back, a third
    // asks again.
    if (isFinishingRecording) {
        // A second press in the same stop tail withdraws the first.
        pendingRecordStart = !pendingRecordStart;
        LOG(QStringLiteral("[Stop] Record press during the stop tail - pending start: ") + boolText(pendingRecordStart));
        return;
    }
    // Segments and their running total belong to one recording, so a new one starts with neither.
    recordingSegments.clear();
    segmentsElapsed = 0;

    // Up before the checks, so that it shows while their alerts are up.
    RecordingIndicator& indicator = RecordingIndicator::shared();
    indicator.show();

    const QString fileId = UUIDString::newString();
    RecordingMode mode = recordingModeSetting();
    if (mode != RecordingMode::mic && !Permissions::preflightScreenCaptureAccess()) {
        if (!askSystemAudioAlert()) {
            indicator.hide();
            return;
        }
        // Changes this recording only. The stored setting stays as it was, so the next start in
        // that mode asks again if the access is still missing.
        mode = RecordingMode::mic;
    }
    const CaptureURLs urls = captureURLs(mode, QStringLiteral("recording_") + fileId + QStringLiteral(".m4a"),
                                         QStringLiteral("recording_") + fileId + QStringLiteral("_system.m4a"));

    // The conditions run left to right: without a capacity callback, without an answer from it, or
    // with enough space, the alert never appears and recording goes ahead.
    if (const std::optional<qint64> capacity = availableCapacity ? availableCapacity(QDir::tempPath()) : std::nullopt;
        capacity && *capacity < lowDiskThresholdBytes && !askLowDiskAlert(*capacity)) {
        indicator.hide();
        return;
    }

    // The capture service reports a failed start by throwing. Nothing but the indicator has to be
    // taken back here, because isRecording, the timers and the placeholder come later.
    try {
        audioCaptureService.startRecording(mode, urls.mic, urls.system);
    } catch (...) {
        const QString reason = exceptionText(std::current_exception());
        LOG(QStringLiteral("Failed to start recording: ") + reason);
        indicator.hide();
        setStartFailure(cannotStartText(reason));
        return;
    }

    setStartFailure(QString());
    isRecording = true;
    recordingStartTime = Clock::now();
    feedback.updateRecordButton();
    if (setAttachButtonHidden)
        setAttachButtonHidden(true);
    feedback.showAudioLevelMeter();
    feedback.startMeteringTimer();
    feedback.startReminderTimers();

    // Its own id: the file names' UUID is not the recording's.
    auto placeholder = std::make_shared<VoiceRecording>(QUuid::createUuid(), QStringLiteral("Recording…"),
                                                        std::nullopt, Clock::now(), 0.0, mode);
    // The placeholder has no audio and a duration of 0 until the stop fills it in; keep finds it
    // again through activeRecording.
    placeholder->isTranscribing = true;
    activeRecording = placeholder;
    if (voiceRecordings)
        voiceRecordings->insert(voiceRecordings->begin(), placeholder);
    if (applyFilter)
        applyFilter();
    // Asked after applyFilter has rebuilt the list. If the filter hides the new entry, the first
    // row is some other recording, and the user's selection must not jump to it.
    if (filteredRow(placeholder->id)) {
        if (selectFirstRow)
            selectFirstRow();
        if (showPreview)
            showPreview(placeholder);
    }
    LOG(QStringLiteral("Started recording (") + rawValue(mode) + QStringLiteral("): 44100Hz AAC 64kbps mono M4A"));
}

// ---- stop -----------------------------------------------------------------

std::optional<QByteArray> RecordingControl::takeCaptureFile(const QString& path)
{
    std::optional<QByteArray> bytes;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else
        LOG(QStringLiteral("Failed to read recording: ") + file.errorString());
    file.close();
    QFile::remove(path);
    return bytes;
}

void RecordingControl::stopRecording()
{
    // Both flags must say no. If only the service is still capturing, the stop goes on, without a
    // placeholder.
    if (!isRecording && !audioCaptureService.isRecording()) {
        LOG(QStringLiteral("No active recording to stop"));
        RecordingIndicator::shared().hide();
        return;
    }
    // Otherwise a capture runs that this object had lost track of: stop it.
    if (isFinishingRecording) {
        LOG(QStringLiteral("[Stop] Already finishing the previous stop"));
        return;
    }
    // Raised before the work is queued and lowered only when the outcome is handled on the main
    // thread, which is the whole time in which beginRecording must not start a capture.
    isFinishingRecording = true;
    feedback.stopMeteringTimer();
    feedback.stopMetering();
    feedback.stopReminderTimers();
    RecordingIndicator::shared().showTranscribing();
    isRecording = false;
    feedback.updateRecordButton();
    if (setAttachButtonHidden)
        setAttachButtonHidden(false);
    // The placeholder moves into this stop's own chain of callbacks, so activeRecording is free
    // again for the next start.
    const VoiceRecordingPtr placeholder = std::exchange(activeRecording, nullptr);
    recordingStartTime.reset();
    capsuleRecordingId = placeholder ? std::optional(placeholder->id) : std::nullopt;

    QElapsedTimer sinceStop;
    sinceStop.start();
    QPointer<RecordingControl> self(this);
    // Finalising the capture and reading its file can take a while, so both leave the main thread.
    // The task uses this on the queue, after the flag check, and tests the QPointer only back on
    // the main thread, where the object lives.
    captureControlQueue.async([this, self, placeholder, sinceStop] {
        if (m_released)
            return;
        const AudioCaptureService::RecordingResult result = audioCaptureService.stopRecording();
        std::optional<QByteArray> bytes;
        // A capture without a file leaves the bytes unset, which isKept later treats as nothing
        // recorded.
        if (result.url)
            bytes = takeCaptureFile(*result.url);
        Dispatch::mainAsync([self, placeholder, result, bytes, sinceStop] {
            if (!self)
                return;
            LOG(QString::asprintf("[Stop] Capture finalized in %.2fs off the main thread",
                                  double(sinceStop.elapsed()) / 1000.0));
            self->finishStop(placeholder, result, bytes);
        });
    });
}

// Decides what a stop yields. A usable last capture is kept along with the earlier segments, an
// unusable one with earlier segments falls back to the last of them, and an unusable one without
// any is discarded.
void RecordingControl::finishStop(const VoiceRecordingPtr& recording, const AudioCaptureService::RecordingResult& result,
                                  const std::optional<QByteArray>& audioData)
{
    const QString mode = rawValue(result.mode);
    LOG(QStringLiteral("Stopped recording (") + mode + QStringLiteral(") - Duration: ") +
        QString::asprintf("%.1f", result.duration) + QStringLiteral("s"));
    if (audioData && !audioData->isEmpty())
        LOG(QStringLiteral("Audio data: ") + QString::number(audioData->size()) + QStringLiteral(" bytes (") + mode +
            QStringLiteral(")"));

    if (!isKept(result.duration, audioData) && !recordingSegments.empty()) {
        // The stop tail lasts until that segment has been read.
        keepFromLastSegment(recording);
        return;
    }
    // Must be lowered before endStop: with the flag still up, the pending start would reach
    // beginRecording and only flip the pending flag again.
    isFinishingRecording = false;
    if (isKept(result.duration, audioData))
        keep(recording, *audioData, result.duration, result.mode, takeSegments());
    else
        discard(recording);
    endStop();
}

// The last capture was too short or empty, but the recording has earlier
// segments: the last of them becomes its audio rather than losing them all.
void RecordingControl::keepFromLastSegment(const VoiceRecordingPtr& recording)
{
    // Read before takeSegments sets the total to zero. With closed segments of 40 s and 25 s this
    // is 65: the 25 s one becomes the audio, and the 40 s one stays as the earlier segment.
    const double duration = segmentsElapsed;
    RecordedSegmentList earlier = takeSegments();
    const RecordedSegment last = earlier.back();
    earlier.pop_back();
    LOG(QStringLiteral("[Segments] Last capture discarded - segment ") + QString::number(earlier.size() + 1) +
        QStringLiteral(" becomes the recording's audio"));
    QPointer<RecordingControl> self(this);
    captureControlQueue.async([this, self, recording, last, earlier, duration] {
        if (m_released)
            return;
        const std::optional<QByteArray> bytes = takeCaptureFile(last.url);
        Dispatch::mainAsync([self, recording, last, earlier, duration, bytes] {
            // With the object gone nobody will transcribe the earlier segments, so their files are
            // deleted here; the last one's file went when it was read.
            if (!self) {
                removeSegmentFiles(earlier);
                return;
            }
            self->isFinishingRecording = false;
            // Tests the summed length of the segments, not just the last one's, together with the
            // bytes that were read.
            if (isKept(duration, bytes)) {
                self->keep(recording, *bytes, duration, last.mode, earlier);
            } else {
                // Taken from this object: nothing else would ever use them.
                removeSegmentFiles(earlier);
                self->discard(recording);
            }
            self->endStop();
        });
    });
}

// The earlier segments go to the one recording whose stop closed them, once.
RecordedSegmentList RecordingControl::takeSegments()
{
    segmentsElapsed = 0;
    // Leaves an empty list behind, so the same files cannot be handed out a second time.
    return std::exchange(recordingSegments, {});
}

// Removes the placeholder by its id and rebuilds the filtered list. Without a placeholder there is
// no entry to remove, and only the indicator and the capsule's id are cleared.
void RecordingControl::discard(const VoiceRecordingPtr& placeholder)
{
    if (placeholder && voiceRecordings) {
        std::erase_if(*voiceRecordings, [&](const VoiceRecordingPtr& recording) {
            return recording && recording->id == placeholder->id;
        });
        if (applyFilter)
            applyFilter();
    }
    LOG(QStringLiteral("Recording too short or empty, discarding"));
    capsuleRecordingId.reset();
    RecordingIndicator& indicator = RecordingIndicator::shared();
    // Hides the indicator only while it shows the transcribing look that stopRecording gave it; a
    // panel in another mode is left alone.
    if (indicator.state().hasPanel() && indicator.state().panelMode() == RecordingIndicator::PanelMode::transcribing)
        indicator.hide();
}

// Stores the audio in the recording, saves and publishes it, then passes it on for transcription.
// Usually the placeholder already in the list is filled in; a capture stopped without one gets a
// new recording at the top of the list instead.
void RecordingControl::keep(const VoiceRecordingPtr& placeholder, const QByteArray& audioData, double duration,
                            RecordingMode mode, RecordedSegmentList earlierSegments)
{
    VoiceRecordingPtr recording = placeholder;
    const QString bytesText = QString::number(audioData.size()) + QStringLiteral(" bytes");
    if (recording) {
        recording->transcription = transcribingText;
        recording->setAudioData(audioData);
        recording->duration = duration;
        recording->recordingMode = mode;
        recording->isTranscribing = true;
        reloadRowOf(recording);
        if (refreshRecording)
            refreshRecording(recording);
        LOG(QStringLiteral("Recording finalized (") + rawValue(mode) + QStringLiteral(") - ") + bytesText);
    } else {
        recording = std::make_shared<VoiceRecording>(QUuid::createUuid(), transcribingText, audioData, Clock::now(),
                                                     duration, mode);
        recording->isTranscribing = true;
        if (voiceRecordings)
            voiceRecordings->insert(voiceRecordings->begin(), recording);
        if (applyFilter)
            applyFilter();
        // Same care as at the start: select and preview only if the filter lets the new recording
        // through.
        if (filteredRow(recording->id)) {
            if (selectFirstRow)
                selectFirstRow();
            if (showPreview)
                showPreview(recording);
        }
        LOG(QStringLiteral("Recording saved (") + rawValue(mode) + QStringLiteral(") - ") + bytesText);
    }

    // Marks the save as this object's own. The flag stays up for the rest of this turn and is
    // lowered by a block queued on the main thread, so it also covers the publishing below.
    if (setHandlingLocalRecording)
        setHandlingLocalRecording(true);
    if (saveVoiceRecordings)
        saveVoiceRecordings();
    SyncService::shared().publishVoiceTranscription(*recording);
    QPointer<RecordingControl> self(this);
    Dispatch::mainAsync([self] {
        if (self && self->setHandlingLocalRecording)
            self->setHandlingLocalRecording(false);
    });
    capsuleRecordingId = recording->id;
    // The indicator keeps its transcribing look; the pipeline hides it.
    if (transcribeRecording)
        transcribeRecording(recording, std::nullopt, std::move(earlierSegments));
}

void RecordingControl::endStop()
{
    // Runs after the recording has been kept or discarded. The flag is cleared before the start so
    // that one press leads to one recording, and going through startRecording repeats the
    // permission check and reads the mode anew.
    if (!pendingRecordStart)
        return;
    pendingRecordStart = false;
    startRecording();
}

// ---- segments -------------------------------------------------------------

void RecordingControl::handleCaptureSettingsChanged()
{
    // With nothing being recorded there is nothing to split; the next start reads the settings
    // itself.
    if (isRecording)
        rollSegment();
}

// Ends the running capture and starts the next with the current mode, as one task on the capture
// queue. isRecording stays true throughout, so to the user it remains one recording.
void RecordingControl::rollSegment()
{
    if (!isRecording)
        return;
    // Mode and file names are fixed here on the main thread, before the task is queued. A fresh id
    // for each roll keeps the new capture from overwriting the closed segment's file.
    const RecordingMode mode = recordingModeSetting();
    const QString fileId = UUIDString::newString();
    // A roll names its system file differently from a start.
    const CaptureURLs urls = captureURLs(mode, QStringLiteral("recording_") + fileId + QStringLiteral(".m4a"),
                                         QStringLiteral("system_") + fileId + QStringLiteral(".m4a"));
    QPointer<RecordingControl> self(this);
    captureControlQueue.async([this, self, mode, urls] {
        if (m_released)
            return;
        const AudioCaptureService::RecordingResult result = audioCaptureService.stopRecording();
        try {
            audioCaptureService.startRecording(mode, urls.mic, urls.system);
            LOG(QStringLiteral("[Segments] Continuing in ") + rawValue(mode));
        } catch (...) {
            LOG(QStringLiteral("[Segments] Could not continue after a settings change: ") +
                exceptionText(std::current_exception()));
        }
        // Placed after the catch, so the capture that was just closed is recorded as a segment
        // even when the next one fails to start.
        Dispatch::mainAsync([self, result] {
            if (self)
                self->closeSegment(result);
        });
    });
}

// Files a closed capture under the recording in progress. One without a file is ignored, and one
// no longer than the minimum is deleted and adds nothing to the elapsed time.
void RecordingControl::closeSegment(const AudioCaptureService::RecordingResult& result)
{
    if (!result.url)
        return;
    if (result.duration <= minimumSegmentSeconds) {
        QFile::remove(*result.url);
        return;
    }
    // The total is stored before this segment is added to it, so it is the segment's start offset:
    // captures of 12 s and then 8 s get offsets 0 and 12 and leave a total of 20.
    recordingSegments.push_back({*result.url, result.mode, segmentsElapsed, result.duration});
    segmentsElapsed += result.duration;
    LOG(QStringLiteral("[Segments] Closed segment ") + QString::number(recordingSegments.size()) + QStringLiteral(" (") +
        rawValue(result.mode) + QStringLiteral(", ") + QString::asprintf("%.1f", result.duration) +
        QStringLiteral("s)"));
}
