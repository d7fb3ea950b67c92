#pragma once

#include "Platform/VideoExportSession.h"
#include "VideoTrimRequest.h"

#include <QSize>
#include <QString>
#include <QTransform>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

// Carries out one validated trim request on a video file: a plain trim copies
// the samples of the range; a crop or a speed change re-encodes. The result
// goes beside the source (name.trimmed.ext, name.edited.ext) or replaces it,
// the first replaced source kept as path + ".bak". One trimmer, one request;
// the caller keeps it until the completion arrives.
class VideoTrimmer {
public:
    struct Outcome {
        QString outputPath;
        std::optional<QString> backupPath;
        VideoTrimRequest::Mode mode = VideoTrimRequest::Mode::copy;
        bool operator==(const Outcome&) const = default;
    };
    struct SpeedSegment {
        double start = 0;
        double end = 0;
        double speed = 1;
        bool operator==(const SpeedSegment&) const = default;
    };
    // A source range and its length in the result, in 1/600 s.
    struct CompositionStep {
        int64_t sourceStart = 0;
        int64_t sourceEnd = 0;
        int64_t scaledDuration = 0;
        bool operator==(const CompositionStep&) const = default;
    };
    struct CropResult {
        QTransform transform;
        QSize renderSize;
    };

    static constexpr int timescale = 600;
    static constexpr int minimumCropPixels = 64;

    using Progress = std::function<void(double)>;
    using Completion = std::function<void(const std::variant<Outcome, QString>&)>;
    // Moves a file over whatever is at the destination.
    using Rename = std::function<std::error_code(const QString& from, const QString& to)>;

    VideoTrimmer();
    // `rename` replaces the file system's rename (tests make it fail).
    explicit VideoTrimmer(Rename rename);
    ~VideoTrimmer();
    VideoTrimmer(const VideoTrimmer&) = delete;
    VideoTrimmer& operator=(const VideoTrimmer&) = delete;

    // Starts the work and returns at once; `progress` (0 to 1, every 0.25 s
    // while the export runs) and `completion` (once) arrive on the main
    // thread. A trimmer destroyed before the end reports nothing.
    void trim(const VideoTrimRequest& request, Progress progress, Completion completion);
    // Cancels the export: the completion says "Export was cancelled" and
    // what the export wrote is gone, the source untouched. Asked while the
    // file is still being read, the export ends so as soon as it starts; a
    // request that fails before exporting, or an export that has finished,
    // reports as it would have. Main thread.
    void cancel();

    // The completion's text for an export that failed at `failure`, with
    // the media library's reason (empty when it gave none).
    static QString exportFailureText(VideoExportSession::Failure failure, const QString& reason);

    static std::optional<VideoExportSession::FileType> fileType(const QString& extension);

    // The arithmetic of the timeline and the crop.
    static std::vector<SpeedSegment> speedSegments(const std::optional<VideoSpeedMap>& speed, double start,
                                                   double end);
    static std::vector<CompositionStep> compositionSteps(const std::optional<VideoSpeedMap>& speed, double start,
                                                         double end);
    // The transform from stored pixels to the cropped upright picture and the
    // result's size; nullopt when the crop is smaller than 64 × 64 pixels.
    static std::optional<CropResult> cropTransform(QSizeF naturalSize, const QTransform& preferredTransform,
                                                   const VideoCropRect& crop);
    // The crop in pixels of a W × H upright picture; nullopt when too small.
    static std::optional<QRect> cropPixelRect(double width, double height, const VideoCropRect& crop);

private:
    struct State;
    std::shared_ptr<State> d;
};
