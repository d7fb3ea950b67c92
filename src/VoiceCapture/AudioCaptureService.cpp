/*
 * Records the microphone, the system's sound or both, and at the stop returns a file with its mode
 * and length. Starting resets the state left by the last recording, opens the sources the mode
 * asks for and then starts a watchdog. Microphone blocks are placed in time, padded with silence
 * and encoded on a queue of their own; a lost stream is reopened in the background and goes on in
 * the same file. Stream ownership, ids and generations change on writerQueue, while m_stateLock
 * guards the levels, the interruption texts and the recording flag.
 */
#include "AudioCaptureService.h"

#include "Logging/Logger.h"
#include "Platform/AudioFileReader.h"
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

// Monotonic, so a change of the system's date does not move audio blocks. Only differences between
// two readings mean anything.
double AudioCaptureService::steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns when a block began, in steady seconds. The first block is taken to have ended just now;
// later ones are placed by the frames counted before them, so uneven delivery does not shift them.
// At 44100 frames a second, a first block of 4410 frames arriving at 10.0 began at 9.9, and the
// next one is stamped 9.9 + 0.1 = 10.0 whenever it arrives.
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

// Frames between the recording's start and the block's, or 0 for a block that began earlier. At
// 44100 frames a second, a start at 100.0 and a block at 102.5 give 110250.
int64_t AudioCaptureService::leadFrames(double blockStart) const
{
    const double lead = blockStart - recordingStartSeconds;
    return lead > 0 ? std::llround(lead * PulseRecordStream::sampleRate) : 0;
}

// The order matters: first the sources of new work are cut off, then work in flight is awaited,
// and only then are the streams and writers taken down.
AudioCaptureService::~AudioCaptureService()
{
    if (serverObserverToken)
        PulseAudio::shared().removeServerObserver(serverObserverToken);
    cancelWatchdog();
    {
        std::unique_lock lock(m_pendingMutex);
        // Background work holds a plain pointer to this object, so destruction has to wait until
        // both counts are zero.
        m_pendingChanged.wait(lock, [this] { return m_finishingSegments == 0 && m_openingStreams == 0; });
    }
    std::unique_ptr<PulseRecordStream> mic;
    writerQueue.sync([&] {
        ++systemGeneration;
        ++micGeneration;
        systemStream.reset();
        mic = std::move(micStream);
        if (systemAssetWriter)
            systemAssetWriter->cancel();
        systemAssetWriter.reset();
    });
    // Closed before micQueue goes, because the stream's block callback holds a raw pointer to that
    // queue.
    mic.reset();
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

std::optional<QString> AudioCaptureService::captureInterruption() const
{
    // When both sources are interrupted, the microphone's reason is the one reported.
    std::lock_guard guard(m_stateLock);
    return m_micInterruption ? m_micInterruption : m_systemInterruption;
}

// No reason means the source is back: the text is cleared and the level is left for the next block
// to set.
void AudioCaptureService::setInterruption(bool microphone, const std::optional<QString>& reason)
{
    std::lock_guard guard(m_stateLock);
    (microphone ? m_micInterruption : m_systemInterruption) = reason;
    // A source without a stream is silent, whatever it last measured.
    if (reason)
        (microphone ? m_micLevel : m_systemLevel) = 0;
}

// Maps loudness from -50 dB to 0 dB onto 0 to 1. An RMS of 1.0 is 0 dB and gives 1; 0.1 is -20 dB
// and gives (-20 + 50) / 50 = 0.6; anything at or below -50 dB gives 0.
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
    // The floor keeps log10 away from zero: pure silence becomes -140 dB, which the clamp turns
    // into 0.
    const double decibels = 20.0 * std::log10(std::max(rms, 1e-7));
    return float(std::clamp((decibels + 50.0) / 50.0, 0.0, 1.0));
}

// No value means the free space is unknown, which a caller must not confuse with 0 bytes left.
std::optional<qint64> AudioCaptureService::availableCapacity(const QString& path)
{
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady() || storage.bytesAvailable() < 0)
        return std::nullopt;
    return storage.bytesAvailable();
}

// Does nothing while a recording runs. Throws when a path the mode needs is missing or a source
// cannot start; the recording flag is set only after the sources have started, so it stays false
// then.
void AudioCaptureService::startRecording(RecordingMode mode, const std::optional<QString>& micURL,
                                         const std::optional<QString>& systemURL)
{
    if (isRecording())
        return;
    currentMode = mode;
    this->micURL = micURL;
    this->systemURL = systemURL;
    recordingStartDate = Clock::now();
    // Taken before any stream opens, since leadFrames() measures from here and the wait for the
    // first block must show up as silence.
    recordingStartSeconds = steadySeconds();
    {
        std::lock_guard guard(m_stateLock);
        m_micLevel = 0;
        m_micInterruption.reset();
        m_systemInterruption.reset();
    }
    setSystemLevel(0);
    // Waits for the queue, so the reset is complete before a new stream can report anything there.
    writerQueue.sync([this] {
        lastMicRestartAt.reset();
        micRestartCount = 0;
        micStreamLost = false;
        systemStreamLost = false;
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
        // Both paths are checked before either source starts, so a missing one leaves nothing
        // opened.
        if (!micURL || !systemURL)
            throw AudioCaptureError(AudioCaptureError::Kind::missingURL);
        startMicCapture(*micURL);
        startSystemCapture(*systemURL);
        break;
    }
    {
        std::lock_guard guard(m_stateLock);
        m_isRecording = true;
    }
    // Reopens what a sound-server outage took, for either source.
    startWatchdog();
}

void AudioCaptureService::startMicCapture(const QString& url)
{
    auto writer = std::make_shared<M4AWriter>();
    // Opened ahead of the stream, whose blocks go straight to this writer.
    if (!writer->open(url, 1, captureBitRate))
        throw FileSystemError(writer->errorString(), url);
    micWriter = writer;
    // Counts the frames in the file, silence included. It is shared by every stream of this
    // recording, so a reopened one knows where the file ends.
    micFramesWritten = std::make_shared<int64_t>(0);
    micQueue = std::make_unique<SerialQueue>(QStringLiteral("audiocapture.mic"));
    uint64_t streamId = 0;
    writerQueue.sync([&] { streamId = nextStreamId++; });
    QString error;
    auto stream = openMicStream(streamId, &error);
    if (!stream) {
        // Nothing may keep running or stay behind after a failed start.
        writer->cancel();
        micWriter.reset();
        micFramesWritten.reset();
        micQueue.reset();
        throw PulseAudioError(error);
    }
    writerQueue.sync([&] {
        micStream = std::move(stream);
        micStreamId = streamId;
        micWanted = true;
        micOpening = false;
    });
    LOG(QStringLiteral("[AudioCapture] Mic capture started: AVAudioRecorder 44100Hz AAC 64kbps + engine metering/buffer"));
}

// The callbacks share ownership of the writer and the frame count but hold the queue as a raw
// pointer, so the stream must be closed before micQueue is reset. Each opening gets a fresh
// timeline, while the frame count carries over.
std::unique_ptr<PulseRecordStream> AudioCaptureService::openMicStream(uint64_t streamId, QString* error)
{
    const std::shared_ptr<M4AWriter> writer = micWriter;
    const std::shared_ptr<int64_t> written = micFramesWritten;
    SerialQueue* writing = micQueue.get();
    auto timeline = std::make_shared<BlockTimeline>();
    return PulseRecordStream::open(
        QString(),
        [this, writer, written, writing, timeline](const float* samples, size_t count) {
            const float level = normalizedLevel(samples, count);
            {
                std::lock_guard guard(m_stateLock);
                m_micLevel = level;
            }
            // The server can bring a stream's first block long after the
            // start (a virtual source on an idle sink, rendered seconds
            // ahead, hands out nothing until its next burst), and a stream
            // reopened after an outage begins after a gap: the file keeps
            // that time as silence, so what follows stays where it was heard
            // and the file is as long as the recording.
            const bool first = !timeline->started;
            const double start = timeline->stamp(count);
            // The encoder runs on the queue, never on the sound server's thread.
            auto block = std::make_shared<std::vector<float>>(samples, samples + count);
            writing->async([this, writer, written, block, first, start] {
                if (first) {
                    // Pads only what the file still lacks. At 44100 frames a second, a stream that
                    // resumes 5.0 s into the recording with 3.0 s written adds 220500 - 132300 =
                    // 88200 silent frames; if the file already reaches that far, nothing is added.
                    const int64_t lead = leadFrames(start) - *written;
                    if (lead > 0) {
                        writer->appendSilence(lead);
                        *written += lead;
                    }
                }
                writer->append(*block);
                *written += int64_t(block->size());
            });
        },
        [this, streamId](const QString& reason) {
            // Handed to writerQueue because the stream is owned there; the id tells which stream
            // the notice is about.
            writerQueue.async([this, streamId, reason] { micStreamStopped(streamId, reason); });
        },
        error);
}

void AudioCaptureService::micStreamStopped(uint64_t streamId, const QString& error)
{
    // A late notice from a stream that has been replaced or closed carries an old id and must not
    // take down the current one.
    if (streamId != micStreamId || !micStream)
        return;
    LOG(QStringLiteral("[AudioCapture] Mic stream ended: ") + error);
    // Dropped at once, so that a restart the cool-down holds back is made
    // up by the watchdog.
    micStream.reset();
    micStreamId = 0;
    // Stays set until a reopening succeeds; stopRecording() reads it to decide whether the file's
    // own length has to be asked.
    micStreamLost = true;
    {
        std::lock_guard guard(m_stateLock);
        m_micLevel = 0;
    }
    if (isRecording())
        restartMicCapture(QStringLiteral("stream stopped"));
}

// Must run on writerQueue. Declines when no microphone is wanted, when an opening is already under
// way or during the cool-down, which counts from the last attempt whether or not that one
// succeeded.
void AudioCaptureService::restartMicCapture(const QString& reason)
{
    if (!micWanted || micOpening ||
        (lastMicRestartAt && secondsSince(*lastMicRestartAt) < watchdog.restartCooldown))
        return;
    lastMicRestartAt = Clock::now();
    ++micRestartCount;
    LOG(QStringLiteral("[AudioCapture] Restarting microphone capture (") + reason + QStringLiteral(", attempt ") +
        QString::number(micRestartCount) + u')');
    micStream.reset();
    micStreamId = 0;
    micOpening = true;
    {
        std::lock_guard guard(m_pendingMutex);
        // Counted before the task is queued; otherwise a stop could see zero and tear down the
        // writer while the reopening is still to come.
        ++m_openingStreams;
    }
    const uint64_t generation = micGeneration;
    Dispatch::globalAsync([this, reason, generation] { reopenMicStream(reason, generation); });
}

// Connects and opens away from writerQueue, then goes back to it to decide whether the new stream
// is still wanted. The generation is the one current when the restart was asked for, so a stop in
// between shows as a mismatch.
void AudioCaptureService::reopenMicStream(const QString& reason, uint64_t generation)
{
    uint64_t streamId = 0;
    writerQueue.sync([&] { streamId = nextStreamId++; });
    QString error;
    std::unique_ptr<PulseRecordStream> stream;
    const bool server = PulseAudio::shared().ensureConnected();
    if (server)
        stream = openMicStream(streamId, &error);
    bool registered = false;
    writerQueue.sync([&] {
        // Cleared on every outcome, or no later restart would get past its check.
        micOpening = false;
        // A stop came first: this stream is not wanted.
        if (generation != micGeneration || !micWanted)
            return;
        if (!stream) {
            LOG(QStringLiteral("[AudioCapture] Failed to reopen the microphone (") + reason + QStringLiteral("): ") +
                (server ? error : QStringLiteral("no sound server")));
            setInterruption(true, server ? QStringLiteral("the microphone cannot be read")
                                         : QStringLiteral("no sound server"));
            return;
        }
        micStream = std::move(stream);
        micStreamId = streamId;
        micStreamLost = false;
        registered = true;
        setInterruption(true, std::nullopt);
    });
    if (registered)
        LOG(QStringLiteral("[AudioCapture] Mic capture resumed (") + reason + u')');
    stream.reset(); // one nobody wants, closed off the writer queue
    // Comes last: once the count falls, a waiting stop or destructor may go on, so nothing after
    // this block may touch the object.
    std::lock_guard guard(m_pendingMutex);
    --m_openingStreams;
    m_pendingChanged.notify_all();
}

// Ends the sources of blocks first, then lets the queued blocks reach the writer, and only then
// closes the file. Finishing earlier would cut off the tail of the recording.
void AudioCaptureService::stopMicCapture()
{
    std::unique_ptr<PulseRecordStream> stream;
    writerQueue.sync([&] {
        ++micGeneration; // a reopening still in flight is dropped when it lands
        micWanted = false;
        stream = std::move(micStream);
        micStreamId = 0;
    });
    stream.reset(); // no block arrives from it after this
    {
        // Nor from a reopened one: each ends before its opening counts down.
        std::unique_lock lock(m_pendingMutex);
        m_pendingChanged.wait(lock, [this] { return m_openingStreams == 0; });
    }
    // The encoder runs behind the stream, so blocks accepted before the close may still be waiting
    // here.
    if (micQueue)
        micQueue->drain();
    if (micWriter && !micWriter->finish())
        LOG(QStringLiteral("[AudioCapture] Mic writer error: ") + micWriter->errorString());
    micWriter.reset();
    micFramesWritten.reset();
    micQueue.reset();
}

// Stops whatever was started and returns the file to keep. A recording of both sources falls back
// to the microphone's file when no stereo file can be made, and the mode returned says so.
AudioCaptureService::RecordingResult AudioCaptureService::stopRecording()
{
    RecordingResult result;
    // Read before anything is stopped, so draining and finishing the files do not lengthen the
    // recording.
    const double recordedSeconds = recordingStartDate ? secondsSince(*recordingStartDate) : 0.0;
    cancelWatchdog();
    bool streamLost = false;
    writerQueue.sync([&] { streamLost = micStreamLost || systemStreamLost; });
    if (micWriter)
        stopMicCapture();
    if (systemPathStarted)
        stopSystemCapture();
    {
        std::lock_guard guard(m_stateLock);
        m_isRecording = false;
        m_micLevel = 0;
        m_systemLevel = 0;
        m_micInterruption.reset();
        m_systemInterruption.reset();
    }
    bool captureFailed = false;
    // Read after the system capture has stopped, so that a failure noted while it was finishing
    // counts too.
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
        // The two source files are removed only once the merge has succeeded; until then they are
        // the only copies of the audio.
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
    // The recording lasts as long as its audio. Sources that deliver up to
    // the stop fill the file to the time recorded (silence where a stream
    // was reopened after a gap); one that lost its stream and got none back
    // leaves a shorter file, or none: then the file says how long it is.
    result.duration = recordedSeconds;
    if (streamLost) {
        // With 60 s recorded and 42.5 s of audio in the file, the result is 42.5; a file that is
        // missing or gives no length results in 0. The minimum keeps the file from claiming more
        // than the time recorded.
        const std::optional<double> audioSeconds = result.url ? AudioFileReader::duration(*result.url) : std::nullopt;
        result.duration = audioSeconds ? std::min(recordedSeconds, *audioSeconds) : 0.0;
    }
    micURL.reset();
    systemURL.reset();
    recordingStartDate.reset();
    return result;
}
