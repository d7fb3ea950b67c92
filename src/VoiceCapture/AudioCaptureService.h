#pragma once

#include "AudioCaptureError.h"
#include "Platform/Dispatch.h"
#include "RecordingMode.h"
#include "SystemSegment.h"

#include <QDateTime>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class M4AWriter;
class PulseRecordStream;

// Records one voice recording at a time from the microphone (the default
// PulseAudio source), the system's audio output (the default sink's monitor)
// or both, into temporary files the caller names, and hands back one
// finished file at stop. Publishes a live level per source.
class AudioCaptureService {
public:
    // What stop hands back.
    struct RecordingResult {
        // The finished recording; absent when the file the mode needs was
        // never given.
        std::optional<QString> url;
        // Wall-clock seconds from start to stop.
        double duration = 0;
        // What the file really holds: `mic` when both were asked for but no
        // stereo file could be made.
        RecordingMode mode = RecordingMode::mic;
    };

    // Seconds without a system sample that count as a stall, and the least
    // time between two stream restarts.
    struct CaptureWatchdog {
        double stallAfter = 3.0;
        double restartCooldown = 5.0;
    };

    AudioCaptureService();
    ~AudioCaptureService();
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    // ---- Capture (AudioCaptureService.cpp, AudioCaptureServiceSystem.cpp) ----
    // Throws AudioCaptureError (missingURL) or the platform's error of the
    // microphone (FileSystemError, PulseAudioError); a failed start leaves
    // nothing running and no microphone file behind.
    void startRecording(RecordingMode mode, const std::optional<QString>& micURL,
                        const std::optional<QString>& systemURL);
    // Blocks until every file is finished, joined and merged: never on the
    // main thread or the writer queue.
    RecordingResult stopRecording();

    bool isRecording() const;
    float micLevel() const;
    float systemLevel() const;
    // Why the running recording hears nothing at the moment, in words for
    // the user ("no sound server"): a source it records has lost its stream,
    // or never had one, and the last try to open one failed. None while
    // every source delivers or is still opening. The capture keeps trying
    // at the watchdog's pace as long as the recording runs.
    std::optional<QString> captureInterruption() const;

    // Bytes available to us on the volume of the path; none when unreadable.
    static std::optional<qint64> availableCapacity(const QString& path);
    // 0 for silence (−50 dBFS and below) to 1 for full scale, linear in dB.
    // Samples that are not finite count as silence.
    static float normalizedLevel(const float* samples, size_t count);

    // ---- system audio: intervals tests may shorten ----
    double segmentDuration = 300.0;
    double watchdogInterval = 2.0;
    CaptureWatchdog watchdog;
    // ---- end of Capture ----

    // ---- Files (AudioCaptureServiceFiles.cpp) ----
    // Finishing a recording's files. Both block the calling thread (never the
    // main thread) until the output is complete, write a new file only (an
    // existing output is never written over) and report success alone;
    // failures are logged, and a failed output leaves no file behind.

    // The AAC bit rates of the files made here, in bits per second: the
    // stereo merge, and each channel of a joined system file (as the
    // segments themselves are written).
    static constexpr int stereoBitRate = 128000;
    static constexpr int stitchBitRatePerChannel = 64000;

    // Joins system segment files into one M4A file in which each segment
    // starts at its offset, or right after the segment before it where the
    // two would overlap; the time between segments is silent. A lone
    // segment at offset 0 (or earlier) is copied as it is. A segment without
    // audio is left out. False for an empty list.
    bool stitch(const std::vector<SystemSegment>& segments, const QString& outputURL);

    // One stereo AAC file (128 kb/s, 44,100 Hz): microphone left, system
    // audio right, both sample-aligned from their first sample; the shorter
    // track is padded with silence at its end.
    bool mergeToStereo(const QString& micURL, const QString& systemURL, const QString& outputURL);

    // ---- end of Files ----

private:
    // Both sources' files: AAC, mono, 44,100 Hz at this bit rate.
    static constexpr int captureBitRate = 64000;
    // A new file in the temporary folder: prefix + UUID + ".m4a".
    static QString temporaryFile(const QString& prefix);
    static double secondsSince(const QDateTime& date);
    // Seconds on one steady timeline for every stream of the process, so
    // that offsets across restarts keep the real time between them.
    static double steadySeconds();
    // Frames of silence that put a first block stamped `blockStart` where
    // it belongs after the recording's start; 0 when it is not late.
    int64_t leadFrames(double blockStart) const;

    // Where a stream's blocks lie on the steady timeline: the first from
    // its arrival less its own length, each later one right after the
    // frames counted before it.
    struct BlockTimeline {
        bool started = false;
        double origin = 0;
        int64_t frames = 0;
        // The time of the first frame of a block of `count` frames that has
        // just come; on the sound server's thread.
        double stamp(size_t count);
    };

    // ---- microphone ----
    void startMicCapture(const QString& url);
    void stopMicCapture();
    // A stream on the default source feeding the microphone's writer; its
    // first block is placed where it was heard, after what was written.
    std::unique_ptr<PulseRecordStream> openMicStream(uint64_t streamId, QString* error);
    void reopenMicStream(const QString& reason, uint64_t generation); // a pool thread
    void micStreamStopped(uint64_t streamId, const QString& error);  // writer queue
    void restartMicCapture(const QString& reason);                    // writer queue
    void setInterruption(bool microphone, const std::optional<QString>& reason);

    // ---- system audio (writer queue unless said otherwise) ----
    void startSystemCapture(const QString& url);                 // caller's thread
    void openSystemStream(const QString& reason, bool markFailureOnError, uint64_t generation); // a pool thread
    void makeSystemWriter(const QString& url);                   // throws FileSystemError
    void handleSystemSample(uint64_t streamId, double pts, const std::shared_ptr<std::vector<float>>& samples);
    double currentSegmentOffset() const;
    void rotateSystemWriter(const QString& reason);
    void systemStreamStopped(uint64_t streamId, const QString& error);
    void restartSystemCapture(const QString& reason);
    void startWatchdog();                                        // caller's thread
    void cancelWatchdog();                                       // caller's thread
    void watchdogTick();
    void stopSystemCapture();                                    // caller's thread
    void setSystemLevel(float level);

    // capture flag and live levels
    mutable std::mutex m_stateLock;
    bool m_isRecording = false;
    float m_micLevel = 0;
    float m_systemLevel = 0;
    std::optional<QString> m_micInterruption;
    std::optional<QString> m_systemInterruption;

    RecordingMode currentMode = RecordingMode::mic;
    bool systemCaptureFailed = false;
    std::optional<QDateTime> recordingStartDate;
    // The same moment on the steady timeline, where the files begin.
    double recordingStartSeconds = 0;
    std::optional<QString> micURL;
    std::optional<QString> systemURL;
    bool systemPathStarted = false;

    // microphone: the stream hands blocks to the queue, which alone writes
    // (and counts the frames written); the stream itself and its reopening
    // belong to the writer queue
    std::shared_ptr<M4AWriter> micWriter;
    std::shared_ptr<int64_t> micFramesWritten;
    std::unique_ptr<SerialQueue> micQueue;
    std::unique_ptr<PulseRecordStream> micStream;
    uint64_t micStreamId = 0;          // 0: no stream
    uint64_t micGeneration = 0;        // bumped by stop: late openings are dropped
    bool micWanted = false;
    bool micOpening = false;
    // A stream of the source ended or could not be opened, and none runs
    // since: its file stops short of the recording's end.
    bool micStreamLost = false;
    std::optional<QDateTime> lastMicRestartAt;
    int micRestartCount = 0;

    // system audio, on the writer queue
    SerialQueue writerQueue{QStringLiteral("audiocapture.writer")};
    std::unique_ptr<PulseRecordStream> systemStream;
    uint64_t systemStreamId = 0;       // 0: no stream
    uint64_t nextStreamId = 1;
    uint64_t systemGeneration = 0;     // bumped by stop: late openings are dropped
    bool systemWanted = false;         // the path runs and reopens its stream
    bool systemOpening = false;
    bool systemStreamLost = false;     // as micStreamLost
    std::shared_ptr<M4AWriter> systemAssetWriter;
    std::optional<double> systemStartTime;
    std::optional<QDateTime> segmentStartDate;
    std::vector<SystemSegment> systemSegments;
    bool isRotatingWriter = false;
    std::optional<double> systemTimelineOrigin;
    std::optional<double> currentSegmentFirstPTS;
    std::optional<QDateTime> lastSystemSampleAt;
    std::optional<QDateTime> lastSystemRestartAt;
    int systemRestartCount = 0;
    int serverObserverToken = 0;

    // closed segments whose writers are still finishing, and openings in
    // flight; stop and the destructor wait for them
    std::mutex m_pendingMutex;
    std::condition_variable m_pendingChanged;
    int m_finishingSegments = 0;
    int m_openingStreams = 0;

    // the watchdog's own timer thread
    std::thread m_watchdogThread;
    std::mutex m_watchdogMutex;
    std::condition_variable m_watchdogWake;
    bool m_watchdogCancelled = false;
};
