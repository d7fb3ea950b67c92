#pragma once

#include <QSize>
#include <QString>
#include <QTransform>
#include <QtNumeric>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Writes part of a video file into a new MP4-family file: either a copy of
// the compressed samples of a time range (passthrough: fast and lossless), or
// a re-encoding (H.264 and AAC) of source ranges played one after another,
// each re-timed, with the picture turned upright and optionally cropped.
// Audio keeps its pitch when re-timed. The session knows nothing of who
// asks; one session makes one export.
class VideoExportSession : public std::enable_shared_from_this<VideoExportSession> {
public:
    enum class FileType { mpeg4, appleM4V, quickTimeMovie };
    enum class Status { waiting, exporting, completed, failed, cancelled };
    // The step of a re-encoding that failed: making the timeline's ends
    // (the picture and sound entering and leaving the filter graph), putting
    // the steps together between them, or anything else of the export.
    enum class Failure { exporting, timelineCreation, timelineAssembly };

    // What a file holds, read without decoding.
    struct Asset {
        QString path;
        // The container opened: its duration is known when it declares one.
        bool loaded = false;
        // Its streams could be read as well (what they hold and how).
        bool tracksLoaded = false;
        // The library's text when the file or its streams could not be read.
        QString error;
        // Seconds; NaN when the file declares no duration.
        double duration = qQNaN();
        bool hasVideo = false;
        bool hasAudio = false;
        // Of the first video stream: pixels as stored, the display matrix
        // (x' = m11·x + m21·y + dx) taken to the nearest quarter turn or flip,
        // and the frames per second it declares (0 when none).
        QSize naturalSize;
        QTransform preferredTransform;
        double nominalFrameRate = 0;
    };
    static Asset loadAsset(const QString& path);

    // A source range and how long it lasts in the result (seconds).
    struct Step {
        double sourceStart = 0;
        double sourceEnd = 0;
        double scaledDuration = 0;
        bool operator==(const Step&) const = default;
    };
    // How the stored picture becomes the result's: a transform made of
    // quarter turns, flips and whole-pixel shifts, the size of the result,
    // and its frame rate.
    struct VideoComposition {
        QTransform transform;
        QSize renderSize;
        int frameRate = 30;
    };

    // Null when the file holds no audio or video an MP4-family file can carry
    // as it stands.
    static std::shared_ptr<VideoExportSession> passthrough(const Asset& asset, double start, double end);
    // Null when the file has no video or an encoder is missing. Without a
    // composition the picture is only turned upright by its display matrix.
    static std::shared_ptr<VideoExportSession> reencode(const Asset& asset, std::vector<Step> steps,
                                                        std::optional<VideoComposition> composition);

    // The output file must not exist yet: it is created by the export, and
    // removed again when the export fails.
    void setOutput(const QString& path, FileType type);
    // Runs the export on a worker thread and calls `done` there at its end.
    void exportAsynchronously(std::function<void()> done);
    // Stops the export at its next sample, or before it starts: it ends
    // cancelled, its output file removed. One that has finished stays as it
    // ended. Any thread.
    void cancelExport();

    // 0 to 1, from the time written to the output so far; any thread.
    double progress() const;
    Status status() const;
    // The reason of a failure, and the step that failed.
    QString errorText() const;
    Failure failure() const;

    // The filters that turn a picture of `source` pixels by `transform` into
    // the rectangle from the origin of `renderSize`, as a filter-graph chain;
    // empty when the transform is more than quarter turns, flips and shifts
    // or leaves the picture.
    static QString pictureFilters(const QTransform& transform, QSize source, QSize renderSize);

private:
    VideoExportSession() = default;
    struct Work;
    void run();
    void fail(Failure failure, const QString& text);

    QString m_source;
    bool m_passthrough = false;
    double m_start = 0;
    double m_end = 0;
    std::vector<Step> m_steps;
    QString m_pictureFilters;
    int m_frameRate = 0;
    QString m_output;
    FileType m_type = FileType::mpeg4;
    std::atomic<double> m_progress{0};
    std::atomic<Status> m_status{Status::waiting};
    std::atomic_bool m_cancelRequested{false};
    mutable std::mutex m_mutex;
    QString m_error;
    Failure m_failure = Failure::exporting;
};
