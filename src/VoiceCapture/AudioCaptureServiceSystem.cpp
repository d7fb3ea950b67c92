// What the computer plays: a record stream on the default sink's monitor,
// written in segments on the writer queue, with a watchdog that restarts a
// stalled or ended stream.

#include "AudioCaptureService.h"

#include "Logging/Logger.h"
#include "Platform/AudioFileReader.h"
#include "Platform/Clock.h"
#include "Platform/FileSystemError.h"
#include "Platform/M4AWriter.h"
#include "Platform/PulseAudio.h"
#include "Platform/PulseRecordStream.h"
#include "Platform/UUIDString.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>

void AudioCaptureService::startSystemCapture(const QString& url)
{
    systemPathStarted = true;
    bool made = false;
    uint64_t generation = 0;
    writerQueue.sync([&] {
        try {
            makeSystemWriter(url);
            made = true;
        } catch (const FileSystemError& error) {
            LOG(QStringLiteral("[AudioCapture] Failed to create the system writer: ") + error.localizedDescription());
            systemCaptureFailed = true;
            return;
        }
        segmentStartDate = Clock::now();
        generation = systemGeneration;
        systemWanted = true;
        systemOpening = true;
    });
    if (!made)
        return;
    if (!serverObserverToken)
        serverObserverToken = PulseAudio::shared().addServerObserver([this](PulseAudio::ServerEvent event) {
            if (event == PulseAudio::ServerEvent::defaultSinkChanged)
                writerQueue.async([this] { systemStreamStopped(systemStreamId, QStringLiteral("default sink changed")); });
        });
    {
        std::lock_guard guard(m_pendingMutex);
        ++m_openingStreams;
    }
    Dispatch::globalAsync([this, generation] { openSystemStream(QStringLiteral("start"), true, generation); });
}

void AudioCaptureService::makeSystemWriter(const QString& url)
{
    auto writer = std::make_shared<M4AWriter>();
    if (!writer->open(url, 1, captureBitRate))
        throw FileSystemError(writer->errorString(), url);
    systemAssetWriter = std::move(writer);
    systemURL = url;
    systemStartTime.reset();
}

void AudioCaptureService::openSystemStream(const QString& reason, bool markFailureOnError, uint64_t generation)
{
    // `problem` is what the user is told while the recording goes on
    // without system audio; the watchdog tries again.
    auto fail = [&](const QString& line, const QString& problem) {
        LOG(line);
        writerQueue.sync([&] {
            systemOpening = false;
            if (markFailureOnError)
                systemCaptureFailed = true;
            if (generation == systemGeneration && systemWanted) {
                systemStreamLost = true;
                setInterruption(false, problem);
            }
        });
    };
    auto finished = [this] {
        std::lock_guard guard(m_pendingMutex);
        --m_openingStreams;
        m_pendingChanged.notify_all();
    };

    PulseAudio& pulse = PulseAudio::shared();
    if (!pulse.ensureConnected()) {
        fail(QStringLiteral("[AudioCapture] Failed to start system audio (") + reason +
                 QStringLiteral("): no sound server"),
             QStringLiteral("no sound server"));
        return finished();
    }
    const QString monitor = pulse.defaultSinkMonitorName();
    if (monitor.isEmpty()) {
        fail(QStringLiteral("[AudioCapture] No display found for system audio (") + reason + u')',
             QStringLiteral("no sound output to record"));
        return finished();
    }

    auto timeline = std::make_shared<BlockTimeline>();
    uint64_t streamId = 0;
    writerQueue.sync([&] { streamId = nextStreamId++; });
    QString error;
    auto stream = PulseRecordStream::open(
        monitor,
        [this, timeline, streamId](const float* samples, size_t count) {
            setSystemLevel(normalizedLevel(samples, count));
            const double pts = timeline->stamp(count);
            auto block = std::make_shared<std::vector<float>>(samples, samples + count);
            // Handed on, not waited for: the server's thread must never wait
            // on the writer queue, which calls into the server itself.
            writerQueue.async([this, streamId, pts, block] { handleSystemSample(streamId, pts, block); });
        },
        [this, streamId](const QString& reason) {
            writerQueue.async([this, streamId, reason] { systemStreamStopped(streamId, reason); });
        },
        &error);
    if (!stream) {
        fail(QStringLiteral("[AudioCapture] Failed to start system audio (") + reason + QStringLiteral("): ") + error,
             QStringLiteral("the sound output cannot be read"));
        return finished();
    }

    bool registered = false;
    writerQueue.sync([&] {
        systemOpening = false;
        // A stop (or a newer opening) came first: this stream is not wanted.
        if (generation != systemGeneration || systemStream)
            return;
        systemStream = std::move(stream);
        systemStreamId = streamId;
        lastSystemSampleAt = Clock::now();
        registered = true;
        // A first opening that failed is made good by this one.
        systemCaptureFailed = false;
        systemStreamLost = false;
        setInterruption(false, std::nullopt);
    });
    if (registered)
        LOG(QStringLiteral("[AudioCapture] System audio capture started (ScreenCaptureKit, segmented, ") + reason +
            u')');
    stream.reset();
    finished();
}

void AudioCaptureService::handleSystemSample(uint64_t streamId, double pts,
                                             const std::shared_ptr<std::vector<float>>& samples)
{
    // Blocks still queued from a stream that was dropped belong to no segment.
    if (streamId != systemStreamId || isRotatingWriter)
        return;
    lastSystemSampleAt = Clock::now();
    if (!systemAssetWriter)
        return; // the last segment writer could not be made
    if (!systemStartTime) {
        double first = pts;
        if (!systemTimelineOrigin) {
            // The recording's first system block: as for the microphone, the
            // time since the start is silence at the head of the first
            // segment, whose file (and the recording's timeline) then
            // begins at the start.
            const int64_t lead = leadFrames(pts);
            systemAssetWriter->appendSilence(lead);
            first = pts - double(lead) / PulseRecordStream::sampleRate;
            systemTimelineOrigin = first;
        }
        systemStartTime = first;
        currentSegmentFirstPTS = first;
    }
    systemAssetWriter->append(*samples);
    if (segmentStartDate && secondsSince(*segmentStartDate) >= segmentDuration)
        rotateSystemWriter(QStringLiteral("5 minutes"));
}

double AudioCaptureService::currentSegmentOffset() const
{
    if (!systemTimelineOrigin || !currentSegmentFirstPTS)
        return 0;
    return std::max(0.0, *currentSegmentFirstPTS - *systemTimelineOrigin);
}

void AudioCaptureService::rotateSystemWriter(const QString& reason)
{
    if (isRotatingWriter)
        return;
    isRotatingWriter = true;
    std::shared_ptr<M4AWriter> oldWriter = std::move(systemAssetWriter);
    const std::optional<QString> oldURL = systemURL;
    const double offset = currentSegmentOffset();
    const bool hadSample = currentSegmentFirstPTS.has_value();
    const QString newURL = temporaryFile(QStringLiteral("system_seg_"));

    if (!hadSample) {
        if (oldWriter)
            oldWriter->cancel(); // deletes its file
    } else if (oldWriter && oldURL) {
        {
            std::lock_guard guard(m_pendingMutex);
            ++m_finishingSegments;
        }
        const QString url = *oldURL;
        Dispatch::globalAsync([this, oldWriter, url, offset] {
            const bool finished = oldWriter->finish();
            if (!finished)
                LOG(QStringLiteral("[AudioCapture] Segment writer error: ") + oldWriter->errorString());
            writerQueue.async([this, url, offset, finished] {
                // A writer that failed leaves no file: there is nothing to join.
                if (finished || QFile::exists(url)) {
                    systemSegments.push_back(SystemSegment{url, offset});
                    LOG(QStringLiteral("[AudioCapture] Segment finalized: ") + QFileInfo(url).fileName() +
                        QStringLiteral(" at ") + QString::number(offset, 'f', 1) + QStringLiteral("s (total: ") +
                        QString::number(systemSegments.size()) + QStringLiteral(")"));
                }
                std::lock_guard guard(m_pendingMutex);
                --m_finishingSegments;
                m_pendingChanged.notify_all();
            });
        });
    }

    try {
        makeSystemWriter(newURL);
        segmentStartDate = Clock::now();
        currentSegmentFirstPTS.reset();
        LOG(QStringLiteral("[AudioCapture] New segment started: ") + QFileInfo(newURL).fileName() +
            QStringLiteral(" (") + reason + u')');
    } catch (const FileSystemError& error) {
        LOG(QStringLiteral("[AudioCapture] Failed to create new segment writer: ") + error.localizedDescription());
        // The old writer is finished or cancelled and its segment, if any,
        // is on its way into the list: nothing may point at it any more, so
        // that no later change finishes it twice or counts it again.
        systemURL.reset();
        systemStartTime.reset();
        currentSegmentFirstPTS.reset();
    }
    isRotatingWriter = false;
}

void AudioCaptureService::startWatchdog()
{
    cancelWatchdog();
    std::lock_guard guard(m_watchdogMutex);
    m_watchdogCancelled = false;
    const auto interval = std::chrono::duration<double>(watchdogInterval);
    m_watchdogThread = std::thread([this, interval] {
        std::unique_lock lock(m_watchdogMutex);
        while (!m_watchdogWake.wait_for(lock, interval, [this] { return m_watchdogCancelled; }))
            writerQueue.async([this] { watchdogTick(); });
    });
}

void AudioCaptureService::cancelWatchdog()
{
    {
        std::lock_guard guard(m_watchdogMutex);
        m_watchdogCancelled = true;
    }
    m_watchdogWake.notify_all();
    if (m_watchdogThread.joinable())
        m_watchdogThread.join();
}

void AudioCaptureService::watchdogTick()
{
    if (!isRecording())
        return;
    // A source without a stream (the sound server went away, or was not
    // there at the start) is tried again as long as the recording runs, at
    // most once per cool-down.
    if (micWanted && !micStream && !micOpening)
        restartMicCapture(QStringLiteral("no stream"));
    if (systemWanted && !systemStream && !systemOpening)
        restartSystemCapture(QStringLiteral("no stream"));
    if (!systemStream || !lastSystemSampleAt)
        return;
    const double silence = secondsSince(*lastSystemSampleAt);
    if (silence < watchdog.stallAfter)
        return;
    if (lastSystemRestartAt && secondsSince(*lastSystemRestartAt) < watchdog.restartCooldown)
        return;
    restartSystemCapture(QStringLiteral("no samples for %1s").arg(silence, 0, 'f', 0));
}

void AudioCaptureService::systemStreamStopped(uint64_t streamId, const QString& error)
{
    if (!isRecording() || !systemStream || streamId != systemStreamId)
        return;
    LOG(QStringLiteral("[AudioCapture] System stream stopped by the system: ") +
        (error.isEmpty() ? QStringLiteral("no error") : error));
    // Dropped at once, so that a restart the cool-down holds back is made up
    // by the watchdog rather than left on a stream that ended.
    systemStream.reset();
    systemStreamId = 0;
    systemStreamLost = true;
    restartSystemCapture(QStringLiteral("stream stopped"));
}

void AudioCaptureService::restartSystemCapture(const QString& reason)
{
    if (lastSystemRestartAt && secondsSince(*lastSystemRestartAt) < watchdog.restartCooldown)
        return;
    lastSystemRestartAt = Clock::now();
    ++systemRestartCount;
    LOG(QStringLiteral("[AudioCapture] Restarting system capture (") + reason + QStringLiteral(", attempt ") +
        QString::number(systemRestartCount) + u')');
    systemStream.reset();
    systemStreamId = 0;
    systemStreamLost = true;
    setSystemLevel(0);
    // An empty segment stays open for the next stream: closing it would
    // only drop its file and open the same again, at every try of an outage.
    if (currentSegmentFirstPTS || !systemAssetWriter)
        rotateSystemWriter(reason);
    systemOpening = true;
    {
        std::lock_guard guard(m_pendingMutex);
        ++m_openingStreams;
    }
    const uint64_t generation = systemGeneration;
    Dispatch::globalAsync([this, reason, generation] { openSystemStream(reason, false, generation); });
}

void AudioCaptureService::stopSystemCapture()
{
    cancelWatchdog();
    std::shared_ptr<M4AWriter> writer;
    double offset = 0;
    bool hadSamples = false;
    writerQueue.sync([&] {
        ++systemGeneration; // an opening still in flight is dropped when it lands
        systemWanted = false;
        systemStream.reset();
        systemStreamId = 0;
        offset = currentSegmentOffset();
        hadSamples = currentSegmentFirstPTS.has_value();
        writer = std::move(systemAssetWriter);
    });
    if (writer) {
        if (!hadSamples)
            writer->cancel();
        else if (!writer->finish())
            LOG(QStringLiteral("[AudioCapture] System writer error: ") + writer->errorString());
    }
    // Closed segments whose writers are still finishing belong to this
    // recording too; and no opening may land after the state is cleared.
    {
        std::unique_lock lock(m_pendingMutex);
        m_pendingChanged.wait(lock, [this] { return m_finishingSegments == 0 && m_openingStreams == 0; });
    }
    std::vector<SystemSegment> segments;
    std::optional<QString> currentURL;
    writerQueue.sync([&] {
        segments = systemSegments;
        currentURL = systemURL;
    });
    if (currentURL && hadSamples && QFile::exists(*currentURL)) // a failed writer leaves no file
        segments.push_back(SystemSegment{*currentURL, offset});
    std::stable_sort(segments.begin(), segments.end(),
                     [](const SystemSegment& a, const SystemSegment& b) { return a.offset < b.offset; });

    std::optional<QString> finalURL = currentURL;
    bool failed = false;
    if (segments.size() > 1 || (segments.size() == 1 && segments[0].offset > 0)) {
        const QString outputURL = temporaryFile(QStringLiteral("system_concat_"));
        int restarts = 0;
        writerQueue.sync([&] { restarts = systemRestartCount; });
        if (stitch(segments, outputURL)) {
            for (const SystemSegment& segment : segments)
                QFile::remove(segment.url);
            finalURL = outputURL;
            LOG(QStringLiteral("[AudioCapture] Stitched ") + QString::number(segments.size()) +
                QStringLiteral(" segments (") + QString::number(restarts) + QStringLiteral(" restarts) → ") +
                QFileInfo(outputURL).fileName());
        } else {
            LOG(QStringLiteral("[AudioCapture] Segment stitch failed, using the longest segment"));
            size_t longest = 0;
            double longestDuration = -1;
            for (size_t i = 0; i < segments.size(); ++i) {
                const double duration = AudioFileReader::duration(segments[i].url).value_or(0);
                if (duration > longestDuration) {
                    longestDuration = duration;
                    longest = i;
                }
            }
            for (size_t i = 0; i < segments.size(); ++i)
                if (segments[i].url != segments[longest].url)
                    QFile::remove(segments[i].url);
            finalURL = segments[longest].url;
        }
    } else if (segments.size() == 1) {
        // One segment at the start: it is the system file, also when it is
        // an earlier segment and the writer in progress got nothing.
        finalURL = segments[0].url;
    } else {
        if (currentURL)
            QFile::remove(*currentURL);
        failed = true;
    }

    writerQueue.sync([&] {
        systemURL = finalURL;
        if (failed)
            systemCaptureFailed = true;
        systemSegments.clear();
        currentSegmentFirstPTS.reset();
        systemTimelineOrigin.reset();
        systemStartTime.reset();
        segmentStartDate.reset();
    });
    systemPathStarted = false;
}
