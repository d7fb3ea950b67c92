/*
 * Trims, crops or re-times a video file and writes the result beside the source or over it. trim()
 * checks the file and has a worker load it; exportAsset() then chooses between copying the tracks
 * and encoding them again, picks the output path and starts the session. completeExport() puts the
 * result in place, and finish() reports it on the main thread. These steps share one State that
 * can outlive the trimmer, so blocks on the main thread check `released` before they touch the
 * callbacks, session or timer.
 */
#include "VideoTrimmer.h"

#include "Platform/Dispatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// The default rename step. It reports failure as a code instead of throwing, and on POSIX systems
// it replaces an existing target in one step, which completeExport() relies on when it moves the
// result over the source.
std::error_code fileSystemRename(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    return error;
}

// Rounds to the nearest whole unit. With a timescale of 600, for example, 1.001 s is 600.6 units
// and becomes 601.
int64_t toTimescale(double seconds)
{
    return std::llround(seconds * VideoTrimmer::timescale);
}

double fromTimescale(int64_t value)
{
    return double(value) / VideoTrimmer::timescale;
}

} // namespace

// What the work shares with the trimmer: the worker threads hold it while
// they run, the trimmer's end only silences it.
struct VideoTrimmer::State {
    Rename rename;
    VideoTrimRequest request;
    Progress progress;
    Completion completion;
    // Main thread only.
    bool released = false;
    // Set on the main thread, read where the export is started too.
    std::atomic_bool cancelRequested{false};
    // Set on the main thread once the export has been prepared; empty before that, which is why
    // cancel() also leaves a flag.
    std::shared_ptr<VideoExportSession> session;
    // Created and dropped on the main thread, as a QTimer belongs to the thread that made it.
    std::unique_ptr<QTimer> progressTimer;

    static void finish(const std::shared_ptr<State>& state, std::variant<Outcome, QString> result);
    static void exportAsset(const std::shared_ptr<State>& state, const VideoExportSession::Asset& asset);
    static void completeExport(const std::shared_ptr<State>& state, const QString& outputPath,
                               VideoExportSession& session);
    void startProgressTimer();
};

VideoTrimmer::VideoTrimmer() : VideoTrimmer(fileSystemRename) {}

VideoTrimmer::VideoTrimmer(Rename rename) : d(std::make_shared<State>())
{
    d->rename = std::move(rename);
}

// Does not cancel a running export: its worker holds the State and carries on to the end, in
// overwrite mode up to replacing the source. Only the callbacks are cut off. If the file is still
// being loaded, the State goes away here and no export starts.
VideoTrimmer::~VideoTrimmer()
{
    d->released = true;
    d->progressTimer.reset();
    d->progress = nullptr;
    d->completion = nullptr;
}

// The flag covers the time before the session is known here; exportAsset() looks at it when the
// session is ready. A session already stored is cancelled directly.
void VideoTrimmer::cancel()
{
    d->cancelRequested = true;
    if (d->session)
        d->session->cancelExport();
}

// A reason is added where there is one, except for timelineCreation, whose text is fixed.
// `exporting` leaves the switch and gets the general text below.
QString VideoTrimmer::exportFailureText(VideoExportSession::Failure failure, const QString& reason)
{
    switch (failure) {
    case VideoExportSession::Failure::timelineCreation:
        return QStringLiteral("Could not create the export timeline");
    case VideoExportSession::Failure::timelineAssembly:
        return reason.isEmpty() ? QStringLiteral("Could not assemble the export timeline")
                                : QStringLiteral("Could not assemble the export timeline: ") + reason;
    case VideoExportSession::Failure::exporting:
        break;
    }
    return QStringLiteral("Export failed: ") + (reason.isEmpty() ? QStringLiteral("unknown error") : reason);
}

// The extensions must match VideoTrimRequest::supportedExtensions(): one added only there would
// pass the parser and then be refused by trim().
std::optional<VideoExportSession::FileType> VideoTrimmer::fileType(const QString& extension)
{
    const QString lower = extension.toLower();
    if (lower == QStringLiteral("mp4"))
        return VideoExportSession::FileType::mpeg4;
    if (lower == QStringLiteral("m4v"))
        return VideoExportSession::FileType::appleM4V;
    if (lower == QStringLiteral("mov"))
        return VideoExportSession::FileType::quickTimeMovie;
    return std::nullopt;
}

// Pairs each speed with its stretch of the source. Start 2, end 10, a marker at 5 and speeds 1 and
// 2 give 2 to 5 at speed 1 and 5 to 10 at speed 2. Without a map the whole range is one segment at
// speed 1.
std::vector<VideoTrimmer::SpeedSegment> VideoTrimmer::speedSegments(const std::optional<VideoSpeedMap>& speed,
                                                                    double start, double end)
{
    if (!speed || speed->speeds.empty())
        return {{start, end, 1.0}};
    std::vector<double> bounds{start};
    bounds.insert(bounds.end(), speed->markers.begin(), speed->markers.end());
    bounds.push_back(end);
    std::vector<SpeedSegment> segments;
    // Stops at the shorter of the two lists, so a map whose counts do not match is not read past
    // its end.
    for (size_t k = 0; k + 1 < bounds.size() && k < speed->speeds.size(); ++k)
        segments.push_back({bounds[k], bounds[k + 1], speed->speeds[k]});
    return segments;
}

// Gives each segment's source bounds and its new length in whole units. Neighbours share a bound
// and round it alike, so no gap or overlap arises between them.
std::vector<VideoTrimmer::CompositionStep> VideoTrimmer::compositionSteps(const std::optional<VideoSpeedMap>& speed,
                                                                          double start, double end)
{
    std::vector<CompositionStep> steps;
    for (const SpeedSegment& segment : speedSegments(speed, start, end)) {
        CompositionStep step{toTimescale(segment.start), toTimescale(segment.end), 0};
        const int64_t duration = step.sourceEnd - step.sourceStart;
        // 3000 units at speed 2 last 1500, at speed 0.25 they last 12000. Speed 1 keeps the exact
        // count.
        step.scaledDuration = segment.speed == 1 ? duration : std::llround(double(duration) * (1.0 / segment.speed));
        steps.push_back(step);
    }
    return steps;
}

// Turns fractions into pixels, with the size rounded down to even numbers, which 4:2:0 video
// needs: a width of 1000 and w 0.333 give 332. Gives nothing when either side falls below the
// minimum.
std::optional<QRect> VideoTrimmer::cropPixelRect(double width, double height, const VideoCropRect& crop)
{
    const int cropWidth = std::max(0, 2 * int(std::floor(width * crop.w / 2)));
    const int cropHeight = std::max(0, 2 * int(std::floor(height * crop.h / 2)));
    if (cropWidth < minimumCropPixels || cropHeight < minimumCropPixels)
        return std::nullopt;
    long x = std::lround(crop.x * width);
    long y = std::lround(crop.y * height);
    // Rounding can push the crop over the edge. In a picture 100.5 wide, a crop 50 wide at x 51
    // would end at 101, so x moves back to 100 - 50 = 50.
    if (x + cropWidth > width)
        x = std::max(0L, long(width) - cropWidth);
    if (y + cropHeight > height)
        y = std::max(0L, long(height) - cropHeight);
    return QRect(int(x), int(y), cropWidth, cropHeight);
}

// The crop refers to the picture as displayed, so the stored frame is first turned upright and
// then shifted by the crop's corner. QTransform applies the left factor first, so the order of the
// products matters.
std::optional<VideoTrimmer::CropResult> VideoTrimmer::cropTransform(QSizeF naturalSize,
                                                                    const QTransform& preferredTransform,
                                                                    const VideoCropRect& crop)
{
    const QRectF shown = preferredTransform.mapRect(QRectF(QPointF(0, 0), naturalSize));
    // A rotation may move the picture off the origin: 1920x1080 turned by 90 degrees can land with
    // its left edge at -1080. This shift brings its corner back to 0,0.
    const QTransform orientation = preferredTransform * QTransform::fromTranslate(-shown.left(), -shown.top());
    const auto rect = cropPixelRect(std::abs(shown.width()), std::abs(shown.height()), crop);
    if (!rect)
        return std::nullopt;
    return CropResult{orientation * QTransform::fromTranslate(-rect->x(), -rect->y()), rect->size()};
}

// Checks what can be told without opening the video and leaves the rest to a worker. Refusals go
// through finish() too, so the completion gets them the same way as later results.
void VideoTrimmer::trim(const VideoTrimRequest& request, Progress progress, Completion completion)
{
    d->request = request;
    d->progress = std::move(progress);
    d->completion = std::move(completion);
    const QFileInfo file(request.path);
    if (!file.exists())
        return State::finish(d, QStringLiteral("File not found: ") + request.path);
    if (!file.isReadable())
        return State::finish(
            d, QStringLiteral("The app cannot read this file. Use Choose Folder to grant access to its folder first."));
    // Both modes write their output into the source's own folder, so reading rights alone are not
    // enough.
    if (!QFileInfo(file.absolutePath()).isWritable())
        return State::finish(
            d, QStringLiteral("The app cannot write into this folder. Use Choose Folder to grant access first."));
    if (!fileType(file.suffix()))
        return State::finish(d, QStringLiteral("Unsupported container .") + file.suffix());
    // Held weakly, so that loading does not keep the State alive: if the trimmer is gone by the
    // time the file is read, the lock fails and nothing is exported.
    std::weak_ptr<State> weak = d;
    const QString path = request.path;
    Dispatch::globalAsync([weak, path] {
        const VideoExportSession::Asset asset = VideoExportSession::loadAsset(path);
        if (auto state = weak.lock())
            State::exportAsset(state, asset);
    });
}

void VideoTrimmer::State::exportAsset(const std::shared_ptr<State>& state, const VideoExportSession::Asset& asset)
{
    const VideoTrimRequest& request = state->request;
    const QString reason = asset.error.isEmpty() ? QStringLiteral("unknown format") : asset.error;
    const bool passthrough = !request.crop && !request.speed;
    // A plain trim copies the tracks as they are: tracks that cannot be read
    // leave it nothing to copy, and the file counts as unreadable.
    if (!asset.loaded || (passthrough && !asset.tracksLoaded))
        return finish(state, QStringLiteral("The system media engine cannot read this file: ") + reason);
    if (!std::isfinite(asset.duration) || asset.duration <= 0)
        return finish(state, QStringLiteral("The file has no readable duration"));
    if (asset.duration <= request.start)
        return finish(state, QString::asprintf("start (%.2fs) is beyond the end of the video (%.2fs)", request.start,
                                               asset.duration));
    // An end past the video is cut back to its length. For a 10 s video, start 9.95 and end 12
    // leave 0.05 s, which the next check refuses.
    const double end = request.end ? std::min(asset.duration, *request.end) : asset.duration;
    if (end - request.start < VideoTrimRequest::minimumRange)
        return finish(state, QStringLiteral("Selected range is beyond the end of the video"));

    std::shared_ptr<VideoExportSession> session;
    QString suffix;
    if (passthrough) {
        // Going to units and back puts both bounds on whole units, as compositionSteps() does for
        // the other branch.
        session = VideoExportSession::passthrough(asset, fromTimescale(toTimescale(request.start)),
                                                  fromTimescale(toTimescale(end)));
        if (!session)
            return finish(state, QStringLiteral("The system media engine cannot export this file (passthrough "
                                                "unsupported for its codecs)"));
        suffix = QStringLiteral("trimmed");
    } else {
        if (!asset.tracksLoaded)
            return finish(state, QStringLiteral("The system media engine cannot read this file's tracks: ") + reason);
        if (!asset.hasVideo)
            return finish(state, QStringLiteral("The file has no video track to edit"));
        if (request.speed) {
            // The parser may not have known the end, or was given one past the video. A marker at
            // 9.9 accepted without an end is too close to the end of a 10 s video.
            if (auto error = VideoSpeedMap::validateSegments(request.speed->markers, request.start, end))
                return finish(state, *error);
        }
        std::vector<VideoExportSession::Step> steps;
        for (const CompositionStep& step : compositionSteps(request.speed, request.start, end))
            steps.push_back({fromTimescale(step.sourceStart), fromTimescale(step.sourceEnd),
                             fromTimescale(step.scaledDuration)});
        std::optional<VideoExportSession::VideoComposition> composition;
        if (request.crop) {
            const auto crop = cropTransform(QSizeF(asset.naturalSize), asset.preferredTransform, *request.crop);
            if (!crop)
                return finish(state, QStringLiteral("Crop area is smaller than %1x%1 pixels").arg(minimumCropPixels));
            // Falls back to 30 when the file states no frame rate. The rate is then rounded, 29.97
            // to 30, and kept at 1 or more because a very low rate would round to 0.
            const double nominal = asset.nominalFrameRate > 0 ? asset.nominalFrameRate : 30;
            composition = VideoExportSession::VideoComposition{crop->transform, crop->renderSize,
                                                               std::max(1, int(std::lround(nominal)))};
        }
        session = VideoExportSession::reencode(asset, std::move(steps), composition);
        if (!session)
            return finish(state, QStringLiteral("The system media engine cannot re-encode this file (its codecs are "
                                                "not supported for export)"));
        suffix = QStringLiteral("edited");
    }

    const QFileInfo source(request.path);
    const QDir folder = source.absoluteDir();
    const QString extension = source.suffix();
    const auto type = fileType(extension);
    QString outputPath;
    if (request.mode == VideoTrimRequest::Mode::copy) {
        // For "clip.mp4" this gives "clip.trimmed.mp4", then "clip.trimmed-2.mp4" and so on until
        // a name is free, so an existing file is not chosen as the output.
        const QString base = source.completeBaseName() + QLatin1Char('.') + suffix;
        outputPath = folder.filePath(base + QLatin1Char('.') + extension);
        for (int counter = 2; QFileInfo::exists(outputPath); ++counter)
            outputPath = folder.filePath(base + QStringLiteral("-%1.").arg(counter) + extension);
    } else {
        // A hidden file in the same folder, such as ".clip.mp4.trimtmp.mp4", so the later rename
        // stays within one folder. One left from an earlier run is removed first.
        outputPath = folder.filePath(QLatin1Char('.') + source.fileName() + QStringLiteral(".trimtmp.") + extension);
        QFile::remove(outputPath);
    }
    // The type has a value here: trim() has already refused suffixes that fileType() does not
    // know.
    session->setOutput(outputPath, *type);
    // A cancel asked while the file was read; one asked from now on reaches
    // the session through the main thread, where it is kept below.
    if (state->cancelRequested)
        session->cancelExport();
    // Posted before the export starts, so it is queued ahead of the block from finish() that
    // clears the session and timer again.
    Dispatch::mainAsync([state, session] {
        if (state->released)
            return;
        state->session = session;
        // Asked again because cancel() may have run after the check above, while the State had no
        // session yet.
        if (state->cancelRequested)
            session->cancelExport();
        state->startProgressTimer();
    });
    // The callback holds the session and the State, which keeps both alive until the export has
    // ended.
    session->exportAsynchronously([state, outputPath, session] { completeExport(state, outputPath, *session); });
}

// Asks the session for its progress four times a second. The timer holds the session weakly so as
// not to prolong its life, and may use `this` because the State owns the timer.
void VideoTrimmer::State::startProgressTimer()
{
    progressTimer = std::make_unique<QTimer>();
    progressTimer->setInterval(250);
    std::weak_ptr<VideoExportSession> weakSession = session;
    QObject::connect(progressTimer.get(), &QTimer::timeout, [this, weakSession] {
        const auto running = weakSession.lock();
        if (running && progress)
            progress(running->progress());
    });
    progressTimer->start();
}

void VideoTrimmer::State::completeExport(const std::shared_ptr<State>& state, const QString& outputPath,
                                         VideoExportSession& session)
{
    // A failed or cancelled export has removed what it wrote.
    if (session.status() == VideoExportSession::Status::cancelled) {
        QFile::remove(outputPath);
        return finish(state, QStringLiteral("Export was cancelled"));
    }
    if (session.status() != VideoExportSession::Status::completed)
        return finish(state, exportFailureText(session.failure(), session.errorText()));
    const VideoTrimRequest& request = state->request;
    // A copy was written under its final name, so nothing is left to move.
    if (request.mode == VideoTrimRequest::Mode::copy)
        return finish(state, Outcome{outputPath, std::nullopt, VideoTrimRequest::Mode::copy});

    // The source is never deleted: the result is renamed over it, so a failed
    // step leaves the source (or, at a first overwrite, its backup put back).
    const QString source = request.path;
    const QString backup = source + QStringLiteral(".bak");
    std::error_code error;
    // The backup is made only at the first overwrite. Later ones find "clip.mp4.bak" in place and
    // leave it, so it keeps the oldest source and not the previous result.
    if (!QFileInfo::exists(backup)) {
        error = state->rename(source, backup);
        if (!error) {
            error = state->rename(outputPath, source);
            // `error` still holds the failed replacement, so that is what gets reported, not the
            // outcome of putting the backup back.
            if (error)
                state->rename(backup, source);
        }
    } else {
        error = state->rename(outputPath, source);
    }
    if (error) {
        QFile::remove(outputPath);
        return finish(state, QStringLiteral("Export succeeded but replacing the file failed: ")
                                 + QString::fromStdString(error.message()));
    }
    finish(state, Outcome{source, backup, VideoTrimRequest::Mode::overwrite});
}

// The one way out for success and failure, usable from the main thread and from workers. The
// result is dropped without a call when the trimmer has ended.
void VideoTrimmer::State::finish(const std::shared_ptr<State>& state, std::variant<Outcome, QString> result)
{
    Dispatch::mainAsync([state, result = std::move(result)] {
        if (state->released)
            return;
        state->progressTimer.reset();
        state->session.reset();
        // Taken out of the State before the call, so it runs once, and a callback that starts
        // another trim() or destroys the trimmer does not disturb the function being run.
        Completion completion = std::move(state->completion);
        state->completion = nullptr;
        if (completion)
            completion(result);
    });
}
