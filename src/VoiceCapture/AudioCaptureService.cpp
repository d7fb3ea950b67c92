#include "AudioCaptureService.h"

#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/FileSystemError.h"
#include "Platform/M4AWriter.h"
#include "Platform/PulseAudio.h"
#include "Platform/PulseAudioError.h"
#include "Platform/PulseRecordStream.h"
#include "Platform/UUIDString.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <chrono>
#include <cmath>

AudioCaptureService::AudioCaptureService() = default;

QString AudioCaptureService::temporaryFile(const QString& prefix)
{
    return QDir::tempPath() + u'/' + prefix + UUIDString::newString() + QStringLiteral(".m4a");
}

double AudioCaptureService::secondsSince(const QDateTime& date) { return double(date.msecsTo(Clock::now())) / 1000.0; }

double AudioCaptureService::steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double AudioCaptureService::BlockTimeline::stamp(size_t count)
{
    if (!started) {
        started = true;
        origin = steadySeconds() - double(count) / PulseRecordStream::sampleRate;
    }
    const double at = origin + double(frames) / PulseRecordStream::sampleRate;
    frames += int64_t(count);
    return at;
}

int64_t AudioCaptureService::leadFrames(double blockStart) const
{
    const double lead = blockStart - recordingStartSeconds;
    return lead > 0 ? std::llround(lead * PulseRecordStream::sampleRate) : 0;
}

AudioCaptureService::~AudioCaptureService()
{
    if (serverObserverToken)
        PulseAudio::shared().removeServerObserver(serverObserverToken);
    cancelWatchdog();
    {
        std::unique_lock lock(m_pendingMutex);
        m_pendingChanged.wait(lock, [this] { return m_finishingSegments == 0 && m_openingStreams == 0; });
    }
    writerQueue.sync([this] {
        ++systemGeneration;
        systemStream.reset();
        if (systemAssetWriter)
            systemAssetWriter->cancel();
        systemAssetWriter.reset();
    });
    micStream.reset();
    micQueue.reset();
}

bool AudioCaptureService::isRecording() const
{
    std::lock_guard guard(m_stateLock);
    return m_isRecording;
}

float AudioCaptureService::micLevel() const
{
    std::lock_guard guard(m_stateLock);
    return m_micLevel;
}

float AudioCaptureService::systemLevel() const
{
    std::lock_guard guard(m_stateLock);
    return m_systemLevel;
}

void AudioCaptureService::setSystemLevel(float level)
{
    std::lock_guard guard(m_stateLock);
    m_systemLevel = level;
}

float AudioCaptureService::normalizedLevel(const float* samples, size_t count)
{
    if (!samples || count == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // A broken sample (NaN, infinite) must not turn the meter into NaN.
        const double sample = std::isfinite(samples[i]) ? samples[i] : 0.0;
        sum += sample * sample;
    }
    const double rms = std::sqrt(sum / double(count));
    const double decibels = 20.0 * std::log10(std::max(rms, 1e-7));
    return float(std::clamp((decibels + 50.0) / 50.0, 0.0, 1.0));
}

std::optional<qint64> AudioCaptureService::availableCapacity(const QString& path)
{
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady() || storage.bytesAvailable() < 0)
        return std::nullopt;
    return storage.bytesAvailable();
}

void AudioCaptureService::startRecording(RecordingMode mode, const std::optional<QString>& micURL,
                                         const std::optional<QString>& systemURL)
{
    if (isRecording())
        return;
    currentMode = mode;
    this->micURL = micURL;
    this->systemURL = systemURL;
    recordingStartDate = Clock::now();
    recordingStartSeconds = steadySeconds();
    {
        std::lock_guard guard(m_stateLock);
        m_micLevel = 0;
    }
    setSystemLevel(0);
    writerQueue.sync([this] {
        systemSegments.clear();
        isRotatingWriter = false;
        systemCaptureFailed = false;
        systemTimelineOrigin.reset();
        currentSegmentFirstPTS.reset();
        lastSystemSampleAt.reset();
        lastSystemRestartAt.reset();
        systemRestartCount = 0;
    });

    switch (mode) {
    case RecordingMode::mic:
        if (!micURL)
            throw AudioCaptureError(AudioCaptureError::Kind::missingURL);
        startMicCapture(*micURL);
        break;
    case RecordingMode::system:
        if (!systemURL)
            throw AudioCaptureError(AudioCaptureError::Kind::missingURL);
        startSystemCapture(*systemURL);
        break;
    case RecordingMode::micAndSystem:
        if (!micURL || !systemURL)
            throw AudioCaptureError(AudioCaptureError::Kind::missingURL);
        startMicCapture(*micURL);
        startSystemCapture(*systemURL);
        break;
    }
    std::lock_guard guard(m_stateLock);
    m_isRecording = true;
}

void AudioCaptureService::startMicCapture(const QString& url)
{
    auto writer = std::make_shared<M4AWriter>();
    if (!writer->open(url, 1, captureBitRate))
        throw FileSystemError(writer->errorString(), url);
    auto queue = std::make_unique<SerialQueue>(QStringLiteral("audiocapture.mic"));
    SerialQueue* writing = queue.get();
    QString error;
    auto timeline = std::make_shared<BlockTimeline>();
    auto stream = PulseRecordStream::open(
        QString(),
        [this, writer, writing, timeline](const float* samples, size_t count) {
            const float level = normalizedLevel(samples, count);
            {
                std::lock_guard guard(m_stateLock);
                m_micLevel = level;
            }
            // The server can bring the first block long after the start (a
            // virtual source on an idle sink, rendered seconds ahead, hands
            // out nothing until its next burst): the file keeps that time
            // as silence, so what follows stays where it was heard and the
            // file is as long as the recording.
            const bool first = !timeline->started;
            const double start = timeline->stamp(count);
            const int64_t lead = first ? leadFrames(start) : 0;
            // The encoder runs on the queue, never on the sound server's thread.
            auto block = std::make_shared<std::vector<float>>(samples, samples + count);
            writing->async([writer, block, lead] {
                writer->appendSilence(lead);
                writer->append(*block);
            });
        },
        [](const QString& reason) { LOG(QStringLiteral("[AudioCapture] Mic stream ended: ") + reason); }, &error);
    if (!stream) {
        // Nothing may keep running or stay behind after a failed start.
        writer->cancel();
        throw PulseAudioError(error);
    }
    micWriter = std::move(writer);
    micQueue = std::move(queue);
    micStream = std::move(stream);
    LOG(QStringLiteral("[AudioCapture] Mic capture started: AVAudioRecorder 44100Hz AAC 64kbps + engine metering/buffer"));
}

void AudioCaptureService::stopMicCapture()
{
    micStream.reset(); // no block arrives after this
    if (micQueue)
        micQueue->drain();
    if (micWriter && !micWriter->finish())
        LOG(QStringLiteral("[AudioCapture] Mic writer error: ") + micWriter->errorString());
    micWriter.reset();
    micQueue.reset();
}

AudioCaptureService::RecordingResult AudioCaptureService::stopRecording()
{
    RecordingResult result;
    result.duration = recordingStartDate ? secondsSince(*recordingStartDate) : 0.0;
    if (micWriter)
        stopMicCapture();
    if (systemPathStarted)
        stopSystemCapture();
    {
        std::lock_guard guard(m_stateLock);
        m_isRecording = false;
        m_micLevel = 0;
        m_systemLevel = 0;
    }
    bool captureFailed = false;
    writerQueue.sync([&] { captureFailed = systemCaptureFailed; });

    switch (currentMode) {
    case RecordingMode::mic:
        result.url = micURL;
        result.mode = RecordingMode::mic;
        break;
    case RecordingMode::system:
        result.url = systemURL;
        result.mode = RecordingMode::system;
        break;
    case RecordingMode::micAndSystem: {
        const QString stereoURL = temporaryFile(QStringLiteral("stereo_"));
        if (micURL && systemURL && !captureFailed && mergeToStereo(*micURL, *systemURL, stereoURL)) {
            QFile::remove(*micURL);
            QFile::remove(*systemURL);
            result.url = stereoURL;
            result.mode = RecordingMode::micAndSystem;
            break;
        }
        LOG(QStringLiteral("[AudioCapture] No stereo result (systemCaptureFailed=") +
            (captureFailed ? QStringLiteral("true") : QStringLiteral("false")) +
            QStringLiteral(") - finishing as mic-only"));
        if (systemURL)
            QFile::remove(*systemURL);
        result.url = micURL;
        result.mode = RecordingMode::mic;
        break;
    }
    }
    micURL.reset();
    systemURL.reset();
    recordingStartDate.reset();
    return result;
}
