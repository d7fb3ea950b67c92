/*
 * Exports part of a media file, or a re-timed sequence of its parts, to a new file through FFmpeg,
 * with both files read and written by way of QFile. loadAsset probes a source, and its result goes
 * to one of two factories: passthrough copies the stored packets, reencode decodes, filters and
 * encodes them again; each gives nullptr when it cannot serve that source. The caller then sets
 * the output and starts the export, and run() does the work on the thread Dispatch gives it.
 * Callers meanwhile read the status, the progress and the error, the last kept under a mutex,
 * while cancelling only raises a flag that the loops look at before each packet.
 */
#include "VideoExportSession.h"

#include "Dispatch.h"
#include "FFmpegIO.h"

#include <QFile>
#include <QRectF>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace {

// The short name by which FFmpeg finds the muxer; "ipod" is its name for the M4V flavour of MP4.
const char* muxerName(VideoExportSession::FileType type)
{
    switch (type) {
    case VideoExportSession::FileType::mpeg4: return "mp4";
    case VideoExportSession::FileType::appleM4V: return "ipod";
    case VideoExportSession::FileType::quickTimeMovie: return "mov";
    }
    // Reached only by a value that is none of the enumerators.
    return "mp4";
}

// An input file read through a QFile, recognised by its content alone.
struct Input {
    QFile file;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;

    // The demuxer goes first because it still points at `io`. With the custom I/O flag set,
    // closing it leaves that context alone, so it has to be freed here; the QFile under both
    // outlives them as a member.
    ~Input()
    {
        avformat_close_input(&format);
        FFmpegIO::freeContext(&io);
    }

    // The library's text on failure, empty on success; `containerOnly` tells
    // whether the container opened and only its streams could not be read.
    QString open(const QString& path, bool* containerOnly = nullptr)
    {
        FFmpegIO::quietLogging();
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly))
            return file.errorString();
        io = FFmpegIO::makeContext(&file, false);
        format = avformat_alloc_context();
        if (!io || !format)
            return FFmpegIO::errorText(AVERROR(ENOMEM));
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // No name is passed, so no file extension can sway the probing.
        int code = avformat_open_input(&format, nullptr, nullptr, nullptr);
        if (code < 0) {
            format = nullptr; // freed by the failed open
            return FFmpegIO::errorText(code);
        }
        // A failure here leaves `format` open, which is how loadAsset can still read the duration
        // of a container whose streams are unreadable.
        code = avformat_find_stream_info(format, nullptr);
        if (containerOnly)
            *containerOnly = code < 0;
        return code < 0 ? FFmpegIO::errorText(code) : QString();
    }

    // Cover art is stored as a video stream too; skipping attached pictures keeps a song with a
    // cover from counting as a video. Gives -1 when there is no such stream, and needs a
    // successful open() first.
    int firstStream(AVMediaType type) const
    {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream* stream = format->streams[i];
            if (stream->codecpar->codec_type == type && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
                return int(i);
        }
        return -1;
    }
};

// The output file, created by us and removed again unless finished.
struct Output {
    QFile file;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    bool headerWritten = false;
    bool finished = false;

    // The muxer and its I/O context are released before the file they write to is closed. A file
    // that never opened is not touched, so a path that was already taken keeps its old content.
    ~Output()
    {
        if (format)
            avformat_free_context(format);
        FFmpegIO::freeContext(&io);
        if (file.isOpen()) {
            file.close();
            if (!finished)
                file.remove();
        }
    }

    QString open(const QString& path, VideoExportSession::FileType type)
    {
        file.setFileName(path);
        // NewOnly makes the open fail when the path exists, so what the destructor removes can
        // only be a file this object created.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.errorString();
        io = FFmpegIO::makeContext(&file, true);
        const int code = avformat_alloc_output_context2(&format, nullptr, muxerName(type), nullptr);
        if (code < 0 || !io)
            return FFmpegIO::errorText(code < 0 ? code : AVERROR(ENOMEM));
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        return {};
    }

    // Every stream must have been added before this. The muxer may replace a stream's time base
    // while writing the header, so packets are rescaled to the stream's time base as it stands
    // afterwards.
    QString writeHeader()
    {
        const int code = avformat_write_header(format, nullptr);
        headerWritten = code >= 0;
        return code < 0 ? FFmpegIO::errorText(code) : QString();
    }

    // Writes the trailer, then empties FFmpeg's buffer into the QFile and the QFile's buffer into
    // the system. `finished` is set only after all of that, so a trailer or flush that fails
    // leaves the file to be removed by the destructor.
    QString finish()
    {
        int code = av_write_trailer(format);
        avio_flush(io);
        if (code >= 0 && !file.flush())
            return file.errorString();
        finished = code >= 0;
        return code < 0 ? FFmpegIO::errorText(code) : QString();
    }
};

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own parameter. Freeing a packet or frame also drops its reference to the data.
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct GraphDeleter {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;

// A missing timestamp becomes NaN, which compares false with any limit: such a packet is never
// taken to lie past the end, and reportTime ignores it. Otherwise 45000 in a 1/90000 time base
// gives 0.5.
double seconds(int64_t timestamp, AVRational timeBase)
{
    return timestamp == AV_NOPTS_VALUE ? qQNaN() : double(timestamp) * av_q2d(timeBase);
}

// Goes by way of whole microseconds: 1.5 seconds becomes 1500000, and in a 1/90000 time base
// 135000.
int64_t timestamp(double seconds, AVRational timeBase)
{
    return av_rescale_q(std::llround(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, timeBase);
}

// A filter option value: numbers in the C notation the parser reads.
QString value(double number)
{
    // 17 significant digits carry a double through text unchanged. QString::number writes a dot
    // whatever the locale; a decimal comma would be read as the end of the filter.
    return QString::number(number, 'g', 17);
}

// The one of the eight quarter turns and flips that the 2×2 part is, each
// entry -1, 0 or 1; nullopt for anything else.
std::optional<QTransform> quarterTurn(double m11, double m12, double m21, double m22)
{
    // Rounding first absorbs small fixed-point errors, so 0.99998 counts as 1. A turn by 45
    // degrees has about 0.71 in all four places, rounds to 1 or -1 everywhere, and is neither
    // straight nor turned.
    const auto unit = [](double v) { return double(std::lround(v)); };
    const double a = unit(m11), b = unit(m12), c = unit(m21), d = unit(m22);
    const bool straight = std::abs(a) == 1 && std::abs(d) == 1 && b == 0 && c == 0;
    const bool turned = std::abs(b) == 1 && std::abs(c) == 1 && a == 0 && d == 0;
    if (!straight && !turned)
        return std::nullopt;
    // The shift is left at zero; both callers work out the offset themselves.
    return QTransform(a, b, c, d, 0, 0);
}

} // namespace

// Fills in as much as the file gives. `loaded` alone means the container opened but its streams
// could not be read; `tracksLoaded` means the stream facts hold as well, and both factories insist
// on it.
VideoExportSession::Asset VideoExportSession::loadAsset(const QString& path)
{
    Asset asset;
    asset.path = path;
    Input input;
    bool containerOnly = false;
    asset.error = input.open(path, &containerOnly);
    asset.loaded = asset.error.isEmpty() || containerOnly;
    // The container counts in microseconds: 2500000 is 2.5 seconds. An unknown duration leaves the
    // field at its default.
    if (asset.loaded && input.format->duration != AV_NOPTS_VALUE)
        asset.duration = double(input.format->duration) / AV_TIME_BASE;
    if (!asset.error.isEmpty())
        return asset;
    asset.tracksLoaded = true;
    asset.hasAudio = input.firstStream(AVMEDIA_TYPE_AUDIO) >= 0;
    const int videoIndex = input.firstStream(AVMEDIA_TYPE_VIDEO);
    asset.hasVideo = videoIndex >= 0;
    if (!asset.hasVideo)
        return asset;
    const AVStream* stream = input.format->streams[videoIndex];
    asset.naturalSize = QSize(stream->codecpar->width, stream->codecpar->height);
    AVRational rate = stream->avg_frame_rate;
    // The average rate can be unset, as 0/0; then the stream's base rate stands in, and if that is
    // unset too the result is 0. 30000/1001 gives about 29.97.
    if (rate.num <= 0 || rate.den <= 0)
        rate = stream->r_frame_rate;
    asset.nominalFrameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    size_t size = 0;
    const auto* matrix = reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (matrix && size >= 9 * sizeof(int32_t)) {
        // 16.16 fixed point; the linear part normalised by its scale.
        const auto fixed = [](int32_t v) { return double(v) / 65536.0; };
        // The scale is the length of the first column, so a matrix that also enlarges is still
        // recognised as a turn. Entries 0, 1, 3 and 4 are m11, m12, m21 and m22, and 6 and 7 the
        // shift: a quarter turn clockwise has 0, 1, -1, 0 there and a scale of 1. A scale of zero
        // could not be divided by and leaves the default transform.
        const double scale = std::hypot(fixed(matrix[0]), fixed(matrix[3]));
        if (scale > 0) {
            if (auto turn = quarterTurn(fixed(matrix[0]) / scale, fixed(matrix[1]) / scale,
                                        fixed(matrix[3]) / scale, fixed(matrix[4]) / scale)) {
                asset.preferredTransform = QTransform(turn->m11(), turn->m12(), turn->m21(), turn->m22(),
                                                      fixed(matrix[6]), fixed(matrix[7]));
            }
        }
    }
    return asset;
}

// Turns the transform into a filter chain: first the turn or flip, then a crop in the coordinates
// of the turned picture. An empty string means it cannot be done this way, either because the
// transform is no quarter turn or flip, a size is empty, or the crop would leave the picture.
QString VideoExportSession::pictureFilters(const QTransform& transform, QSize source, QSize renderSize)
{
    const auto turn = quarterTurn(transform.m11(), transform.m12(), transform.m21(), transform.m22());
    if (!turn || source.isEmpty() || renderSize.isEmpty())
        return {};
    QString filters;
    const bool swapped = turn->m11() == 0;
    // After an exchange of x and y, the new x follows m21 and the new y m12.
    const bool mirrorX = swapped ? turn->m21() < 0 : turn->m11() < 0;
    const bool mirrorY = swapped ? turn->m12() < 0 : turn->m22() < 0;
    if (swapped) {
        // Indexed by mirrorX, then mirrorY. With m12 = 1 and m21 = -1 only x is mirrored, which
        // picks "clock"; with neither mirrored, "cclock_flip" is the plain exchange of x and y.
        static const char* const directions[2][2] = {{"cclock_flip", "cclock"}, {"clock", "clock_flip"}};
        filters = QStringLiteral("transpose=dir=%1").arg(QLatin1String(directions[mirrorX][mirrorY]));
    } else if (mirrorX || mirrorY) {
        filters = mirrorX && mirrorY ? QStringLiteral("hflip,vflip")
                                     : QLatin1String(mirrorX ? "hflip" : "vflip");
    }
    // The upright picture sits at the origin; what the transform shifts
    // beyond that is the crop's origin.
    const QRectF upright = turn->mapRect(QRectF(QPointF(0, 0), QSizeF(source)));
    // A 1920×1080 picture turned clockwise covers x from -1080 to 0. A shift of 1080 brings it
    // exactly back to the origin, so x is 0; a shift of 980 leaves 100 columns left of the origin,
    // and the crop starts at x = 100.
    const long x = std::lround(-(transform.dx() + upright.left()));
    const long y = std::lround(-(transform.dy() + upright.top()));
    // The half pixel of slack allows for fractions in the mapped size; a crop reaching further out
    // is refused.
    if (x < 0 || y < 0 || x + renderSize.width() > upright.width() + 0.5
        || y + renderSize.height() > upright.height() + 0.5)
        return {};
    if (x != 0 || y != 0 || renderSize != upright.size().toSize()) {
        if (!filters.isEmpty())
            filters += QLatin1Char(',');
        // exact=1 keeps odd sizes and offsets as given; by default the crop filter rounds them
        // down for formats with subsampled colour.
        filters += QStringLiteral("crop=w=%1:h=%2:x=%3:y=%4:exact=1")
                       .arg(renderSize.width())
                       .arg(renderSize.height())
                       .arg(x)
                       .arg(y);
    }
    // "null" is the filter that passes frames on unchanged. It keeps "nothing to do" apart from
    // the empty string, which means failure.
    return filters.isEmpty() ? QStringLiteral("null") : filters;
}

// Opens the file once more to ask whether its codecs can be stored as they are. A nullptr tells
// the caller that copying is not possible for this source.
std::shared_ptr<VideoExportSession> VideoExportSession::passthrough(const Asset& asset, double start, double end)
{
    if (!asset.tracksLoaded || (!asset.hasVideo && !asset.hasAudio))
        return nullptr;
    Input input;
    if (!input.open(asset.path).isEmpty())
        return nullptr;
    const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        const AVCodecParameters* parameters = input.format->streams[i]->codecpar;
        const bool carried = parameters->codec_type == AVMEDIA_TYPE_VIDEO
                             || parameters->codec_type == AVMEDIA_TYPE_AUDIO;
        // The query gives 1 for a codec the muxer can store, 0 for one it cannot and a negative
        // code when it does not know; only a clear yes is accepted.
        if (carried && avformat_query_codec(mov, parameters->codec_id, FF_COMPLIANCE_NORMAL) != 1)
            return nullptr;
    }
    std::shared_ptr<VideoExportSession> session(new VideoExportSession);
    session->m_source = asset.path;
    session->m_passthrough = true;
    session->m_start = start;
    session->m_end = end;
    return session;
}

// Both encoders are looked up here, so a missing one shows as nullptr before any output is
// created. The AAC encoder is required even when the source has no sound.
std::shared_ptr<VideoExportSession> VideoExportSession::reencode(const Asset& asset, std::vector<Step> steps,
                                                                 std::optional<VideoComposition> composition)
{
    if (!asset.tracksLoaded || !asset.hasVideo || steps.empty() || !avcodec_find_encoder_by_name("libx264")
        || !avcodec_find_encoder(AV_CODEC_ID_AAC))
        return nullptr;
    std::shared_ptr<VideoExportSession> session(new VideoExportSession);
    session->m_source = asset.path;
    session->m_steps = std::move(steps);
    if (composition) {
        // An empty result is not refused here; the session is still handed out, and its run fails
        // with a text saying so.
        session->m_pictureFilters = pictureFilters(composition->transform, asset.naturalSize, composition->renderSize);
        session->m_frameRate = composition->frameRate;
    } else {
        // Upright, as the display matrix shows it; the matrix itself is not
        // written out, the picture is turned.
        const QRectF upright = asset.preferredTransform.mapRect(QRectF(QPointF(0, 0), QSizeF(asset.naturalSize)));
        // The transform may leave the picture off the origin: a clockwise turn without a shift
        // puts 1920×1080 at x = -1080. Moving it by +1080 makes the upright picture start at 0,0,
        // so pictureFilters finds the whole frame wanted and adds no crop.
        const QTransform toOrigin = asset.preferredTransform * QTransform::fromTranslate(-upright.left(), -upright.top());
        session->m_pictureFilters = pictureFilters(toOrigin, asset.naturalSize, upright.size().toSize());
    }
    return session;
}

// To be called before exportAsynchronously, as the run reads both values without a lock.
void VideoExportSession::setOutput(const QString& path, FileType type)
{
    m_output = path;
    m_type = type;
}

// The status changes before the work is queued, so a caller sees `exporting` as soon as this
// returns. `done` is called on the worker's thread, whether the run completed, failed or was
// cancelled.
void VideoExportSession::exportAsynchronously(std::function<void()> done)
{
    m_status = Status::exporting;
    // The captured pointer keeps the session alive until `done` has returned, even if the caller
    // lets go of it.
    Dispatch::globalAsync([self = shared_from_this(), done = std::move(done)] {
        self->run();
        if (done)
            done();
    });
}

// Returns at once; the status becomes `cancelled` only when the run notices. A request that comes
// after the last packet was read no longer stops the run, which then completes.
void VideoExportSession::cancelExport()
{
    m_cancelRequested = true;
}

double VideoExportSession::progress() const
{
    return m_progress.load();
}

VideoExportSession::Status VideoExportSession::status() const
{
    return m_status.load();
}

// A QString cannot be read while another thread assigns it, hence the lock, where status and
// progress need none.
QString VideoExportSession::errorText() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

VideoExportSession::Failure VideoExportSession::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

// The text and the kind are stored before the status changes, so whoever sees `failed` finds both
// already set.
void VideoExportSession::fail(Failure failure, const QString& text)
{
    {
        std::lock_guard lock(m_mutex);
        m_error = text;
        m_failure = failure;
    }
    m_status = Status::failed;
}

// The state of one run, released in reverse order of its members.
struct VideoExportSession::Work {
    VideoExportSession& session;
    Input input;
    Output output;
    double total = 0;
    // What a failure's text is of, and whether the run stopped on a cancel.
    Failure failure = Failure::exporting;
    bool cancelled = false;

    explicit Work(VideoExportSession& owner) : session(owner) {}

    // Checked at every sample: true once a cancel was asked for.
    bool stopping()
    {
        // Once seen, the cancel stays recorded here. run() goes by this flag and not by the
        // "cancelled" text that the loops return.
        cancelled = cancelled || session.m_cancelRequested.load();
        return cancelled;
    }
    // The text a step of the timeline fails with.
    QString timelineFailure(Failure step, int code)
    {
        // Every other failure keeps the default kind, `exporting`; run() passes the kind on to
        // fail().
        failure = step;
        return FFmpegIO::errorText(code);
    }

    // With a total of 20 seconds, a packet at 5 gives 0.25, and one at a negative time, from
    // before the start, gives 0. Loading and storing separately is enough, because only the
    // running thread writes the progress.
    void reportTime(double outputSeconds)
    {
        // Audio and video packets arrive interleaved, each stream a little
        // behind or ahead of the other: progress only ever moves forward.
        if (total > 0 && std::isfinite(outputSeconds))
            session.m_progress = std::max(session.m_progress.load(), std::clamp(outputSeconds / total, 0.0, 1.0));
    }

    QString passthrough();
    QString reencode();
};

// Copies packets without decoding them, so a cut can begin only at a key frame, and frames around
// the end are sorted out by decode time and shown time.
QString VideoExportSession::Work::passthrough()
{
    const double start = session.m_start;
    const double end = session.m_end;
    total = end - start;
    // From input stream index to output stream index; -1 marks a stream that is left out.
    std::vector<int> map(input.format->nb_streams, -1);
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        AVStream* in = input.format->streams[i];
        const AVMediaType type = in->codecpar->codec_type;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || (in->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        AVStream* out = avformat_new_stream(output.format, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
            return FFmpegIO::errorText(AVERROR(ENOMEM));
        // Keep the stored codec tag only where the container knows it for
        // this codec; else the muxer picks its own.
        unsigned tag = 0;
        const AVCodecTag* const* tags = output.format->oformat->codec_tag;
        if (tags && av_codec_get_id(tags, in->codecpar->codec_tag) != in->codecpar->codec_id
            && av_codec_get_tag2(tags, in->codecpar->codec_id, &tag))
            out->codecpar->codec_tag = 0;
        // Only a wish: the muxer may settle on another time base when the header is written, which
        // is why write() rescales each packet.
        out->time_base = in->time_base;
        // The display matrix travels with the untouched samples.
        for (int s = 0; s < in->nb_side_data; ++s) {
            const AVPacketSideData& side = in->side_data[s];
            uint8_t* copy = av_stream_new_side_data(out, side.type, side.size);
            if (copy)
                memcpy(copy, side.data, side.size);
        }
        map[i] = out->index;
    }
    QString error = output.writeHeader();
    if (!error.isEmpty())
        return error;

    // From the key frame at or before the start: the frames before the start
    // get negative times, which the container's edit list hides, so the
    // result plays from the start and its first frames still decode.
    if (start > 0) {
        // Stream -1 means the time is in microseconds. With a start of 2.5 and key frames at 0 and
        // 2, reading resumes at 2, and that key frame is written at -0.5.
        const int code = av_seek_frame(input.format, -1, std::llround(start * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
        if (code < 0)
            return FFmpegIO::errorText(code);
    }
    std::vector<bool> done(input.format->nb_streams, false);
    // Video frames shown at or after the end but decoded before it: written
    // only when a frame shown before the end follows (it may refer to them).
    std::vector<Packet> held;
    // Moves a packet onto the output's clock and hands it to the muxer, which takes over its data
    // and leaves it blank. At a start of 2 seconds and a time base of 1/15360 the offset is 30720,
    // so a pts of 46080 becomes 15360, one second in.
    const auto write = [&](AVPacket* packet) {
        const int index = packet->stream_index;
        AVStream* in = input.format->streams[index];
        AVStream* out = output.format->streams[map[index]];
        const int64_t offset = timestamp(start, in->time_base);
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts -= offset;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts -= offset;
        // The offset is in the input's time base, so it has to be taken off before this
        // conversion.
        av_packet_rescale_ts(packet, in->time_base, out->time_base);
        packet->stream_index = map[index];
        packet->pos = -1;
        // Reported before the write, because the packet has no timestamps left afterwards.
        reportTime(seconds(packet->dts, out->time_base));
        return av_interleaved_write_frame(output.format, packet);
    };
    for (;;) {
        if (stopping())
            return QStringLiteral("cancelled");
        Packet packet(av_packet_alloc());
        int code = av_read_frame(input.format, packet.get());
        if (code == AVERROR_EOF)
            break;
        if (code < 0)
            return FFmpegIO::errorText(code);
        const int index = packet->stream_index;
        if (map[index] < 0 || done[index])
            continue;
        const AVStream* in = input.format->streams[index];
        const bool video = in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const double shown = seconds(packet->pts, in->time_base);
        // Packets come in decode order, so a video stream is finished once a decode time reaches
        // the end: a frame is never shown before it is decoded, so nothing later can be shown in
        // time. Sound, and video without a decode time, goes by the shown time.
        const double decoded = video && packet->dts != AV_NOPTS_VALUE ? seconds(packet->dts, in->time_base) : shown;
        if (decoded >= end) {
            done[index] = true;
            bool all = true;
            // A stream that is left out counts as done, or the loop would read on to the end of
            // the file.
            for (size_t i = 0; i < map.size(); ++i)
                all = all && (map[i] < 0 || done[i]);
            if (all)
                break;
            continue;
        }
        // With an end of 2.0, a frame shown at 2.04 may be decoded before one shown at 1.96 that
        // refers to it. The first is held; when the second arrives, both are written in decode
        // order. If no such frame follows, the held one is dropped.
        if (video && shown >= end) {
            held.push_back(std::move(packet));
            continue;
        }
        if (video) {
            for (Packet& earlier : held) {
                if ((code = write(earlier.get())) < 0)
                    return FFmpegIO::errorText(code);
            }
            held.clear();
        }
        if ((code = write(packet.get())) < 0)
            return FFmpegIO::errorText(code);
    }
    // Packets still held at this point are freed unwritten, as no frame shown before the end needs
    // them.
    return output.finish();
}

namespace {

// A decoder, the graph's source it feeds, the sink after it and the encoder
// and output stream the sink feeds.
struct Lane {
    // Stays -1 when the file has no such stream; for sound it is set back to -1 when the decoder
    // cannot be opened.
    int input = -1;
    Codec decoder;
    // Source and sink belong to the filter graph and are freed with it, so the lane must not free
    // them.
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    Codec encoder;
    AVStream* stream = nullptr;
    // Set when the graph wants no more frames or has been told that none will come; `sinkEnded` is
    // set when the graph has given its last frame and the encoder has been told to flush.
    bool sourceClosed = false;
    bool sinkEnded = false;
};

QString openDecoder(Lane& lane, AVStream* stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return QStringLiteral("no decoder for ") + QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id));
    lane.decoder.reset(avcodec_alloc_context3(codec));
    int code = avcodec_parameters_to_context(lane.decoder.get(), stream->codecpar);
    if (code >= 0) {
        // Tells the decoder what unit the packets' timestamps are in. A thread count of 0 lets
        // FFmpeg choose one to suit the processor.
        lane.decoder->pkt_timebase = stream->time_base;
        lane.decoder->thread_count = 0;
        code = avcodec_open2(lane.decoder.get(), codec, nullptr);
    }
    return code < 0 ? FFmpegIO::errorText(code) : QString();
}

// The atempo filter takes 0.5 to 100 at a time: slower speeds are a chain.
QString tempoFilters(double speed)
{
    // Each link starts with a comma because the chain is appended to another filter. A speed of
    // 0.2 gives 0.5, 0.5 and 0.8, whose product is 0.2 again; a speed of 1 adds nothing. The speed
    // must be above zero, or the loop would not end.
    QString chain;
    while (speed < 0.5) {
        chain += QStringLiteral(",atempo=0.5");
        speed /= 0.5;
    }
    if (speed != 1)
        chain += QStringLiteral(",atempo=") + value(speed);
    return chain;
}

} // namespace

// Reads the source once, forwards, and lets the filter graph cut and re-time it. Packets go
// through feed() into a decoder and the graph, and pull() takes the graph's frames through the
// encoder to the file.
QString VideoExportSession::Work::reencode()
{
    const std::vector<Step>& steps = session.m_steps;
    total = 0;
    for (const Step& step : steps)
        total += step.scaledDuration;
    if (session.m_pictureFilters.isEmpty())
        return QStringLiteral("the picture cannot be turned and cropped that way");

    Lane video, audio;
    video.input = input.firstStream(AVMEDIA_TYPE_VIDEO);
    audio.input = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (video.input < 0)
        return QStringLiteral("the file has no video");
    QString error = openDecoder(video, input.format->streams[video.input]);
    if (!error.isEmpty())
        return error;
    // This comes before the loop that discards unused streams, so sound that was given up is not
    // read from the file either.
    if (audio.input >= 0 && !openDecoder(audio, input.format->streams[audio.input]).isEmpty())
        audio.input = -1; // a file whose sound cannot be decoded keeps its picture
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        if (int(i) != video.input && int(i) != audio.input)
            input.format->streams[i]->discard = AVDISCARD_ALL;
    }
    const bool withAudio = audio.input >= 0;

    // The graph: each step a trimmed, re-timed copy of the source, the copies
    // joined, the picture turned and cropped.
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph(avfilter_graph_alloc());
    const AVStream* videoIn = input.format->streams[video.input];
    const AVCodecContext* vd = video.decoder.get();
    // Describes the frames the decoder will deliver, in the stream's own time base. An unknown
    // pixel aspect may be 0/0 or 0/1; the lower bounds make it 0/1, which the filter takes as
    // unknown, and never a zero denominator.
    const QString videoArgs = QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=%4/%5:pixel_aspect=%6/%7")
                                  .arg(vd->width)
                                  .arg(vd->height)
                                  .arg(int(vd->pix_fmt))
                                  .arg(videoIn->time_base.num)
                                  .arg(videoIn->time_base.den)
                                  .arg(std::max(vd->sample_aspect_ratio.num, 0))
                                  .arg(std::max(vd->sample_aspect_ratio.den, 1));
    int code = avfilter_graph_create_filter(&video.source, avfilter_get_by_name("buffer"), "vin",
                                            videoArgs.toUtf8().constData(), nullptr, graph.get());
    if (code >= 0)
        code = avfilter_graph_create_filter(&video.sink, avfilter_get_by_name("buffersink"), "vout", nullptr,
                                            nullptr, graph.get());
    // Turning and cropping come before the split, so they are done once however many steps there
    // are. A mirrored picture with two steps starts as "[vin]hflip,split=2[v0][v1];".
    QString description = QStringLiteral("[vin]%1,split=%2").arg(session.m_pictureFilters).arg(steps.size());
    for (size_t k = 0; k < steps.size(); ++k)
        description += QStringLiteral("[v%1]").arg(k);
    description += QLatin1Char(';');
    AVChannelLayout layout{};
    QString audioFormat;
    if (withAudio) {
        const AVCodecContext* ad = audio.decoder.get();
        // Some sources state only how many channels they have. The filter needs a named layout, so
        // the usual one for that number is taken: two channels become stereo.
        if (ad->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, ad->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&layout, &ad->ch_layout);
        char layoutName[128] = {};
        av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
        const QString audioArgs = QStringLiteral("time_base=1/%1:sample_rate=%1:sample_fmt=%2:channel_layout=%3")
                                      .arg(ad->sample_rate)
                                      .arg(QString::fromUtf8(av_get_sample_fmt_name(ad->sample_fmt)))
                                      .arg(QString::fromUtf8(layoutName));
        if (code >= 0)
            code = avfilter_graph_create_filter(&audio.source, avfilter_get_by_name("abuffer"), "ain",
                                                audioArgs.toUtf8().constData(), nullptr, graph.get());
        if (code >= 0)
            code = avfilter_graph_create_filter(&audio.sink, avfilter_get_by_name("abuffersink"), "aout", nullptr,
                                                nullptr, graph.get());
        description += QStringLiteral("[ain]asplit=%1").arg(steps.size());
        for (size_t k = 0; k < steps.size(); ++k)
            description += QStringLiteral("[a%1]").arg(k);
        description += QLatin1Char(';');
        // The AAC encoder takes planar floats, so the graph has to end in that format, with one
        // rate and one layout for the whole file.
        audioFormat = QStringLiteral("aformat=sample_fmts=fltp:sample_rates=%1:channel_layouts=%2")
                          .arg(ad->sample_rate)
                          .arg(QString::fromUtf8(layoutName));
        av_channel_layout_uninit(&layout);
    }
    if (code < 0)
        return timelineFailure(Failure::timelineCreation, code);
    QString joined;
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& step = steps[k];
        const QString start = value(step.sourceStart);
        const QString end = value(step.sourceEnd);
        // How much a step is stretched. For 2 to 6 seconds played in 2 seconds it is 0.5, and a
        // frame at 3 seconds lands at (3 - 2) × 0.5 = 0.5 within its step. A step's source end
        // must lie after its start, as the difference is the divisor.
        const QString factor = value(step.scaledDuration / (step.sourceEnd - step.sourceStart));
        description += QStringLiteral("[v%1]trim=start=%2:end=%3,setpts=(PTS-%2/TB)*%4[vs%1];")
                           .arg(k)
                           .arg(start, end, factor);
        // concat wants the inputs grouped by step, each with its picture before its sound:
        // [vs0][as0][vs1][as1].
        joined += QStringLiteral("[vs%1]").arg(k);
        if (withAudio) {
            // Moving timestamps alone would not shorten or lengthen the sound; atempo does that
            // and keeps the pitch. Its speed is the inverse of the factor, so 4 seconds played in
            // 2 need atempo=2.
            description += QStringLiteral("[a%1]atrim=start=%2:end=%3,asetpts=(PTS-%2/TB)*%4%5[as%1];")
                               .arg(k)
                               .arg(start, end, factor,
                                    tempoFilters((step.sourceEnd - step.sourceStart) / step.scaledDuration));
            joined += QStringLiteral("[as%1]").arg(k);
        }
    }
    description += joined + QStringLiteral("concat=n=%1:v=1:a=%2[vc]").arg(steps.size()).arg(withAudio ? 1 : 0);
    if (withAudio)
        description += QStringLiteral("[ac];[ac]") + audioFormat + QStringLiteral("[aend]");
    description += QStringLiteral(";[vc]");
    // Without a frame rate the frames keep the times the steps gave them.
    if (session.m_frameRate > 0)
        description += QStringLiteral("fps=%1,").arg(session.m_frameRate);
    description += QStringLiteral("format=yuv420p[vend]");

    // Named from the point of view of the filters that already exist: the sources have open
    // outputs, which feed the described chain, and the sinks have open inputs, which it feeds.
    AVFilterInOut* outputs = nullptr;
    AVFilterInOut* inputs = nullptr;
    const auto link = [](AVFilterInOut** list, const char* name, AVFilterContext* filter) {
        AVFilterInOut* entry = avfilter_inout_alloc();
        // avfilter_inout_free frees the name as well, so it has to be a copy made by FFmpeg's
        // allocator.
        entry->name = av_strdup(name);
        entry->filter_ctx = filter;
        entry->pad_idx = 0;
        entry->next = *list;
        *list = entry;
    };
    link(&outputs, "vin", video.source);
    link(&inputs, "vend", video.sink);
    if (withAudio) {
        link(&outputs, "ain", audio.source);
        link(&inputs, "aend", audio.sink);
    }
    // The parser takes out the entries it links and leaves the rest in the lists, so both are
    // freed whether or not it succeeded. The sinks' size, format and time base are known only once
    // the graph has been configured.
    code = avfilter_graph_parse_ptr(graph.get(), description.toUtf8().constData(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (code >= 0)
        code = avfilter_graph_config(graph.get(), nullptr);
    if (code < 0)
        return timelineFailure(Failure::timelineAssembly, code);

    // Encoders shaped by what the graph puts out.
    const bool globalHeader = output.format->oformat->flags & AVFMT_GLOBALHEADER;
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        video.encoder.reset(avcodec_alloc_context3(codec));
        AVCodecContext* e = video.encoder.get();
        // Taken from the sink and not from the source: after a quarter turn, 1920×1080 has become
        // 1080×1920.
        e->width = av_buffersink_get_w(video.sink);
        e->height = av_buffersink_get_h(video.sink);
        e->pix_fmt = AVPixelFormat(av_buffersink_get_format(video.sink));
        e->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(video.sink);
        e->time_base = av_buffersink_get_time_base(video.sink);
        const AVRational rate = av_buffersink_get_frame_rate(video.sink);
        if (rate.num > 0 && rate.den > 0)
            e->framerate = rate;
        if (globalHeader)
            e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Constant quality instead of a fixed bit rate; lower numbers mean better quality and
        // larger files. It is an option of the encoder itself and has to be set before opening.
        av_opt_set(e->priv_data, "crf", "18", 0);
        code = avcodec_open2(e, codec, nullptr);
        if (code < 0)
            return FFmpegIO::errorText(code);
        video.stream = avformat_new_stream(output.format, nullptr);
        avcodec_parameters_from_context(video.stream->codecpar, e);
        video.stream->time_base = e->time_base;
    }
    if (withAudio) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        audio.encoder.reset(avcodec_alloc_context3(codec));
        AVCodecContext* e = audio.encoder.get();
        e->sample_fmt = AV_SAMPLE_FMT_FLTP;
        e->sample_rate = av_buffersink_get_sample_rate(audio.sink);
        av_buffersink_get_ch_layout(audio.sink, &e->ch_layout);
        // 64 kbit/s for each channel up to six: stereo gets 128000, and eight channels get 384000.
        e->bit_rate = 64000 * std::min(e->ch_layout.nb_channels, 6);
        e->time_base = AVRational{1, e->sample_rate};
        if (globalHeader)
            e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        code = avcodec_open2(e, codec, nullptr);
        if (code < 0)
            return FFmpegIO::errorText(code);
        // The encoder accepts only frames of exactly this many samples, apart from the last, and
        // the number is known only once it is open. The sink regroups the samples to match.
        av_buffersink_set_frame_size(audio.sink, unsigned(e->frame_size));
        audio.stream = avformat_new_stream(output.format, nullptr);
        avcodec_parameters_from_context(audio.stream->codecpar, e);
        audio.stream->time_base = e->time_base;
    }
    error = output.writeHeader();
    if (!error.isEmpty())
        return error;

    // One packet and one frame serve the whole loop, so whoever fills them must empty them again
    // before the next use; feed() and pull() share `frame`.
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    Packet encoded(av_packet_alloc());
    Lane* lanes[2] = {&video, withAudio ? &audio : nullptr};

    // Everything the encoder has ready goes to the file.
    const auto writeEncoded = [&](Lane& lane) -> QString {
        for (;;) {
            // EAGAIN means the encoder wants more frames first, EOF that a flush has brought out
            // everything; both end the loop normally.
            int result = avcodec_receive_packet(lane.encoder.get(), encoded.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return {};
            if (result < 0)
                return FFmpegIO::errorText(result);
            av_packet_rescale_ts(encoded.get(), lane.encoder->time_base, lane.stream->time_base);
            encoded->stream_index = lane.stream->index;
            // Only the picture drives the progress. The write that follows leaves `encoded` blank
            // and ready for the next round.
            if (&lane == &video)
                reportTime(seconds(encoded->pts, lane.stream->time_base));
            result = av_interleaved_write_frame(output.format, encoded.get());
            if (result < 0)
                return FFmpegIO::errorText(result);
        }
    };
    // Everything the graph has ready goes to the encoder; at the graph's end
    // the encoder is flushed.
    const auto pull = [&](Lane& lane) -> QString {
        while (!lane.sinkEnded) {
            int result = av_buffersink_get_frame(lane.sink, frame.get());
            if (result == AVERROR(EAGAIN))
                return {};
            if (result == AVERROR_EOF) {
                lane.sinkEnded = true;
                // A null frame starts the flush. The writeEncoded call below then collects the
                // packets the encoder was still holding, and the loop ends because sinkEnded is
                // set.
                avcodec_send_frame(lane.encoder.get(), nullptr);
            } else if (result < 0) {
                return FFmpegIO::errorText(result);
            } else {
                // A decoded frame still carries the picture type it had in the source, which
                // libx264 would take as an order; cleared, the encoder places its own key frames.
                frame->pict_type = AV_PICTURE_TYPE_NONE;
                frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(lane.sink), lane.encoder->time_base);
                result = avcodec_send_frame(lane.encoder.get(), frame.get());
                av_frame_unref(frame.get());
                if (result < 0)
                    return FFmpegIO::errorText(result);
            }
            const QString failure = writeEncoded(lane);
            if (!failure.isEmpty())
                return failure;
        }
        return {};
    };
    // Decoded frames go into the graph (a closed source takes no more).
    const auto feed = [&](Lane& lane, const AVPacket* input) -> QString {
        // A null packet starts draining the decoder. As the loop below empties it after each
        // packet, it has room for the next one.
        int result = avcodec_send_packet(lane.decoder.get(), input);
        if (result < 0 && result != AVERROR_EOF && input)
            return {}; // a damaged packet is skipped, as players do
        for (;;) {
            result = avcodec_receive_frame(lane.decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                break;
            if (result < 0)
                return FFmpegIO::errorText(result);
            // Stands in a time estimated by the decoder where the frame has none of its own.
            frame->pts = frame->best_effort_timestamp;
            // Frames are still taken out of the decoder after the source has closed, but dropped.
            // EOF from the graph means no step needs anything later.
            if (!lane.sourceClosed) {
                result = av_buffersrc_add_frame(lane.source, frame.get());
                if (result == AVERROR_EOF)
                    lane.sourceClosed = true;
                else if (result < 0)
                    return FFmpegIO::errorText(result);
            }
            av_frame_unref(frame.get());
        }
        // Tells the graph that no more frames will come, so that filters waiting for input can
        // finish.
        if (!input && !lane.sourceClosed) {
            lane.sourceClosed = true;
            result = av_buffersrc_add_frame(lane.source, nullptr);
            if (result < 0 && result != AVERROR_EOF)
                return FFmpegIO::errorText(result);
        }
        return {};
    };
    const auto allEnded = [&] { return video.sinkEnded && (!withAudio || audio.sinkEnded); };

    // Decoding starts at the key frame before the first step.
    const double first = steps.front().sourceStart;
    // The file is read forwards only, so the first step has to be the earliest one: frames before
    // its key frame would be missing from any later step that wanted them. trim drops those
    // between the key frame and the step's start.
    if (first > 0)
        av_seek_frame(input.format, -1, std::llround(first * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    // Ends early once the sinks have nothing more to give, so what follows the last step is not
    // read.
    while (!allEnded()) {
        if (stopping())
            return QStringLiteral("cancelled");
        code = av_read_frame(input.format, packet.get());
        if (code == AVERROR_EOF)
            break;
        if (code < 0)
            return FFmpegIO::errorText(code);
        Lane* lane = packet->stream_index == video.input ? &video
                     : (withAudio && packet->stream_index == audio.input) ? &audio
                                                                           : nullptr;
        if (lane)
            error = feed(*lane, packet.get());
        av_packet_unref(packet.get());
        // Both lanes are pulled whichever was fed, because concat joins picture and sound and
        // input for one can release frames of the other.
        for (Lane* each : lanes) {
            if (error.isEmpty() && each)
                error = pull(*each);
        }
        if (!error.isEmpty())
            return error;
    }
    // Both sources are closed before either sink is pulled, as concat cannot finish a step while
    // one of its inputs is still open. The pulls below then run until the sinks report their end,
    // which also flushes the encoders.
    for (Lane* each : lanes) {
        if (each && error.isEmpty())
            error = feed(*each, nullptr);
    }
    for (Lane* each : lanes) {
        if (each && error.isEmpty())
            error = pull(*each);
    }
    if (!error.isEmpty())
        return error;
    return output.finish();
}

// Carries the session from its start to one of three ends: cancelled, failed or completed. An
// error from one stage keeps the later ones from starting.
void VideoExportSession::run()
{
    // Cancelled before it began: nothing is written.
    if (m_cancelRequested) {
        m_status = Status::cancelled;
        return;
    }
    // Destroyed when run() returns, which is after the status is set but before `done` is called.
    // Only in `done` can a caller count on a finished file being closed or an unfinished one being
    // gone.
    Work work(*this);
    QString error = work.input.open(m_source);
    if (error.isEmpty())
        error = work.output.open(m_output, m_type);
    if (error.isEmpty())
        error = m_passthrough ? work.passthrough() : work.reencode();
    // An unfinished output goes with the work.
    if (work.cancelled) {
        // Looked at before the error, because a cancelled loop returns a text as well and would
        // otherwise be reported as a failure.
        m_status = Status::cancelled;
        return;
    }
    if (!error.isEmpty()) {
        fail(work.failure, error);
        return;
    }
    // The last packet starts a little before the end, so the progress may have stopped short of 1.
    // It is set before the status, so whoever sees `completed` also sees 1.
    m_progress = 1.0;
    m_status = Status::completed;
}
