/*
 * Demuxes and decodes one audio stream with FFmpeg and resamples it to interleaved PCM in the
 * format the caller asked for. Opening builds a fresh Impl around a QIODevice, picks the stream
 * and works out the declared length; readBytes then pulls packets through the decoder and
 * resampler, one decoded frame per call, and the readBlock overloads copy those bytes into typed
 * samples. seek repositions the demuxer and leaves convert to drop what lies before the target.
 * Position, limit and target are counted in output frames, and a failure sticks until a source is
 * opened again.
 */
#include "AudioFileReader.h"

#include "FFmpegIO.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// A stream that ends this much short of its declared length is cut off,
// not merely rounded (encoder priming and resampler delay stay far below).
constexpr double truncationSlackSeconds = 0.1;
// Forgiven on top of truncationSlackSeconds, as a share of the declared length. With both, a
// declared 100 s may end as early as 99.8 s and a declared 10 s at 9.89 s before readBytes calls
// the file truncated.
constexpr double truncationSlackShare = 0.001;

// The library reads a WAV file whose header declares more data than the
// file holds up to its end without complaint; that is a cut-off file. Walks
// the RIFF chunks to the "data" chunk and compares. Empty when it fits.
QString wavShortfall(QIODevice* device)
{
    const qint64 size = device->size();
    const qint64 position = device->pos(); // where the library's buffered reading stands
    QString shortfall;
    qint64 offset = 12;
    while (offset + 8 <= size) {
        device->seek(offset);
        const QByteArray header = device->read(8);
        if (header.size() < 8)
            break;
        const quint32 length = qFromLittleEndian<quint32>(header.constData() + 4);
        // With the chunk at 36 declaring 2000 bytes in a file of 1000, 36 + 8 + 2000 exceeds 1000,
        // and the text reports 2000 declared against 956 held.
        if (header.startsWith("data")) {
            // 0 and 0xFFFFFFFF mark a stream whose length was not known.
            if (length != 0 && length != 0xFFFFFFFFu && offset + 8 + qint64(length) > size)
                shortfall = QStringLiteral("the WAV header declares %1 bytes of audio, the file holds %2 (truncated)")
                                .arg(length)
                                .arg(size - offset - 8);
            break;
        }
        // A chunk of odd length is followed by a pad byte: one at 12 with length 17 puts the next
        // at 12 + 8 + 17 + 1 = 38. The 64-bit sum keeps a length near 4 GiB from wrapping the
        // offset backwards.
        offset += 8 + qint64(length) + (length & 1);
    }
    // FFmpeg's buffered reading goes on from where it left the device, so leaving it moved would
    // feed the demuxer the wrong bytes.
    device->seek(position);
    return shortfall;
}

} // namespace

// Everything that belongs to one opened source. Opening replaces the whole object, so no decoder,
// position or error of an earlier source carries over, and a half-finished open is released by the
// same destructor.
struct AudioFileReader::Impl {
    std::unique_ptr<QIODevice> device;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    Format output;
    QString error;
    bool noAudioStream = false;
    bool failed = false;
    bool draining = false;
    bool finished = false;
    // The position in output frames rather than a plain count of what was handed out: seek sets it
    // to the target, a time stamp may correct it, and frames dropped before `seekTarget` are
    // counted too.
    int64_t framesRead = 0;
    // Seconds; stays empty when the length is unknown or was only estimated from the bit rate, and
    // then neither the cut at the end nor the truncation check applies.
    std::optional<double> declared;
    std::optional<int64_t> frameLimit;
    // After a seek: where the next decoded frame lies is learned from its
    // time stamp, and output before `seekTarget` is dropped.
    bool positionFromTimestamp = false;
    int64_t seekTarget = 0;

    // The format context goes before `io`, which it reads through, and with AVFMT_FLAG_CUSTOM_IO
    // it does not free that context itself. `device` is a member and so outlives this body. The
    // FFmpeg free and close calls accept null pointers, so an open that stopped early is cleaned
    // up here too.
    ~Impl()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        FFmpegIO::freeContext(&io);
    }

    int bytesPerSample() const { return output.sampleType == SampleType::int16 ? 2 : 4; }

    // Returns false so that a bool method can end with `return fail(...)`. Nothing sets `failed`
    // back, so only opening a source again, with its new Impl, makes the reader usable.
    bool fail(const QString& text)
    {
        error = text;
        failed = true;
        return false;
    }

    // Built from the first decoded frame, not from the stream's parameters, so that it matches the
    // layout, sample format and rate the decoder really puts out. After a seek the next frame
    // builds it anew.
    bool setUpResampler(const AVFrame* source)
    {
        // Zeroed: the copy below first frees what the target holds.
        AVChannelLayout inLayout{};
        if (source->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || source->ch_layout.nb_channels == 0)
            av_channel_layout_default(&inLayout, std::max(1, source->ch_layout.nb_channels));
        else if (av_channel_layout_copy(&inLayout, &source->ch_layout) < 0)
            return fail(QStringLiteral("unusable channel layout"));
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, output.channels);
        const AVSampleFormat outFormat = output.sampleType == SampleType::int16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
        int code = swr_alloc_set_opts2(&resampler, &outLayout, outFormat, output.sampleRate, &inLayout,
                                       AVSampleFormat(source->format), source->sample_rate, 0, nullptr);
        // One channel spread to several is copied as it is, not lowered
        // as a centre speaker would be.
        if (code >= 0 && inLayout.nb_channels == 1) {
            // One row per output channel and a single input column, hence the stride of 1: mono to
            // stereo gets {1.0, 1.0}. The matrix has to be set before swr_init.
            const std::vector<double> copy(size_t(output.channels), 1.0);
            code = swr_set_matrix(resampler, copy.data(), 1);
        }
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (code >= 0)
            code = swr_init(resampler);
        if (code < 0)
            return fail(QStringLiteral("cannot convert the audio: ") + FFmpegIO::errorText(code));
        return true;
    }

    // Converts `source` (null: what the resampler still holds) and appends.
    bool convert(const AVFrame* source, std::vector<uint8_t>& out)
    {
        if (!resampler)
            return true; // nothing was ever decoded: nothing to flush
        const int inSamples = source ? source->nb_samples : 0;
        // An upper bound that includes samples still buffered from earlier calls; the surplus is
        // cut off below once the real count is known.
        const int capacity = swr_get_out_samples(resampler, inSamples);
        if (capacity < 0)
            return fail(FFmpegIO::errorText(capacity));
        const size_t frameBytes = size_t(output.channels) * bytesPerSample();
        const size_t start = out.size();
        out.resize(start + size_t(capacity) * frameBytes);
        uint8_t* target = out.data() + start;
        const int converted = swr_convert(resampler, &target, capacity,
                                          source ? const_cast<const uint8_t**>(source->extended_data) : nullptr,
                                          inSamples);
        if (converted < 0) {
            out.resize(start);
            return fail(QStringLiteral("cannot convert the audio: ") + FFmpegIO::errorText(converted));
        }
        // The decoder also hands out the encoder's padding past the end the
        // container declares (an M4A's edit list): that is no part of the audio.
        int64_t kept = converted;
        if (frameLimit)
            kept = std::clamp<int64_t>(*frameLimit - framesRead, 0, converted);
        // Example: at position 1000 with 1024 frames converted and a target of 1500, 500 frames
        // are dropped and 524 stay, and the position moves to 2024. With a limit of 1800, `kept`
        // falls to 800, so 300 stay and the position stops at 1800.
        const int64_t skipped = std::clamp<int64_t>(seekTarget - framesRead, 0, kept);
        out.erase(out.begin() + std::ptrdiff_t(start), out.begin() + std::ptrdiff_t(start + size_t(skipped) * frameBytes));
        out.resize(start + size_t(kept - skipped) * frameBytes);
        framesRead += kept;
        return true;
    }
};

AudioFileReader::AudioFileReader() : d(std::make_unique<Impl>()) {}
AudioFileReader::~AudioFileReader() = default;

bool AudioFileReader::open(const QString& path, const Format& format)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        d = std::make_unique<Impl>();
        return d->fail(file->errorString());
    }
    return openSource(std::move(file), format);
}

bool AudioFileReader::openData(const QByteArray& bytes, const Format& format)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return openSource(std::move(buffer), format);
}

// Takes ownership of the open device and leaves the reader either ready for readBytes or failed
// with a reason. A failing step just returns: what was made so far stays in the Impl until that is
// replaced or destroyed.
bool AudioFileReader::openSource(std::unique_ptr<QIODevice> device, const Format& format)
{
    FFmpegIO::quietLogging();
    d = std::make_unique<Impl>();
    d->output = format;
    if (format.sampleRate <= 0 || format.channels < 0 || format.channels > 8)
        return d->fail(QStringLiteral("unsupported output format"));
    if (device->size() == 0)
        return d->fail(QStringLiteral("the file is empty"));
    d->device = std::move(device);
    d->io = FFmpegIO::makeContext(d->device.get(), false);
    d->format = avformat_alloc_context();
    if (!d->io || !d->format)
        return d->fail(QStringLiteral("out of memory"));
    d->format->pb = d->io;
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // No name and no format: the library goes by the content alone.
    int code = avformat_open_input(&d->format, nullptr, nullptr, nullptr);
    if (code < 0) {
        d->format = nullptr; // freed by the failed open
        return d->fail(QStringLiteral("not a media file the decoder knows: ") + FFmpegIO::errorText(code));
    }
    code = avformat_find_stream_info(d->format, nullptr);
    if (code < 0)
        return d->fail(QStringLiteral("unreadable media: ") + FFmpegIO::errorText(code));

    for (unsigned i = 0; i < d->format->nb_streams; ++i) {
        if (d->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            d->streamIndex = int(i);
            break;
        }
    }
    if (d->streamIndex < 0) {
        d->noAudioStream = true;
        return d->fail(QStringLiteral("the media has no audio stream"));
    }
    AVStream* stream = d->format->streams[d->streamIndex];
    if (std::strcmp(d->format->iformat->name, "wav") == 0) {
        const QString shortfall = wavShortfall(d->device.get());
        if (!shortfall.isEmpty())
            return d->fail(shortfall);
    }
    for (unsigned i = 0; i < d->format->nb_streams; ++i) {
        if (int(i) != d->streamIndex)
            d->format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return d->fail(QStringLiteral("no decoder for the audio stream"));
    d->decoder = avcodec_alloc_context3(codec);
    if (!d->decoder)
        return d->fail(QStringLiteral("out of memory"));
    code = avcodec_parameters_to_context(d->decoder, stream->codecpar);
    if (code >= 0) {
        // The decoder needs the packets' time base to correct time stamps when it skips priming
        // samples; the position after a seek is read from those stamps.
        d->decoder->pkt_timebase = stream->time_base;
        code = avcodec_open2(d->decoder, codec, nullptr);
    }
    if (code < 0)
        return d->fail(QStringLiteral("cannot open the audio decoder: ") + FFmpegIO::errorText(code));
    if (stream->codecpar->sample_rate <= 0 || stream->codecpar->ch_layout.nb_channels <= 0)
        return d->fail(QStringLiteral("the audio stream declares no format"));
    // Mono stays mono, and stereo or 5.1 becomes 2. From here on `output.channels` is at least 1,
    // which the frame size arithmetic in convert relies on.
    if (d->output.channels == 0)
        d->output.channels = std::min(2, stream->codecpar->ch_layout.nb_channels);

    // A length estimated from the bit rate is a guess, not a declaration.
    if (d->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // The stream's own duration comes first, counted in its time base: 110250 ticks of 1/44100
        // s are 2.5 s. The container's, in AV_TIME_BASE units, may cover a longer video track and
        // is only the fallback.
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            d->declared = stream->duration * av_q2d(stream->time_base);
        else if (d->format->duration != AV_NOPTS_VALUE && d->format->duration > 0)
            d->declared = double(d->format->duration) / AV_TIME_BASE;
    }
    if (d->declared)
        d->frameLimit = std::llround(*d->declared * format.sampleRate);

    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->packet || !d->frame)
        return d->fail(QStringLiteral("out of memory"));
    return true;
}

QString AudioFileReader::errorString() const { return d->error; }
bool AudioFileReader::hasNoAudioStream() const { return d->noAudioStream; }
AudioFileReader::Format AudioFileReader::format() const { return d->output; }

int AudioFileReader::sourceChannels() const
{
    return d->streamIndex < 0 ? 0 : d->format->streams[d->streamIndex]->codecpar->ch_layout.nb_channels;
}

int AudioFileReader::sourceSampleRate() const
{
    return d->streamIndex < 0 ? 0 : d->format->streams[d->streamIndex]->codecpar->sample_rate;
}

std::optional<double> AudioFileReader::declaredDuration() const { return d->declared; }
int64_t AudioFileReader::framesRead() const { return d->framesRead; }

// Each pass asks the decoder for a frame first and reads another packet only when it answers
// EAGAIN. Returns after one decoded frame, whose output may be empty when it was all dropped or is
// still held by the resampler, so callers must go on until `end`.
AudioFileReader::Status AudioFileReader::readBytes(std::vector<uint8_t>& out)
{
    out.clear();
    if (d->failed || !d->decoder)
        return d->failed ? Status::failed : (d->fail(QStringLiteral("not open")), Status::failed);
    if (d->finished)
        return Status::end;

    for (;;) {
        int code = avcodec_receive_frame(d->decoder, d->frame);
        if (code >= 0) {
            if (d->positionFromTimestamp) {
                // Only the first frame after a seek is consulted; from then on convert counts.
                // With a time base of 1/1000, a stamp of 1500 and a start of 0, the position at
                // 44100 Hz becomes 66150. Without a stamp the position stays at the seek target.
                d->positionFromTimestamp = false;
                const int64_t stamp = d->frame->best_effort_timestamp;
                const AVStream* stream = d->format->streams[d->streamIndex];
                if (stamp != AV_NOPTS_VALUE) {
                    const int64_t origin = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
                    d->framesRead = av_rescale_q(stamp - origin, stream->time_base, AVRational{1, d->output.sampleRate});
                }
            }
            const bool ready = d->resampler || d->setUpResampler(d->frame);
            const bool ok = ready && d->convert(d->frame, out);
            av_frame_unref(d->frame);
            return ok ? Status::ok : Status::failed;
        }
        if (code == AVERROR_EOF) {
            // The decoder is empty, so the resampler's tail comes out now. It has to be counted
            // before the length check below.
            if (!d->convert(nullptr, out))
                return Status::failed;
            d->finished = true;
            const double decoded = double(d->framesRead) / d->output.sampleRate;
            if (d->declared && decoded < *d->declared * (1.0 - truncationSlackShare) - truncationSlackSeconds) {
                d->fail(QStringLiteral("the audio ends at %1 s of the %2 s its file declares (truncated)")
                            .arg(decoded, 0, 'f', 2)
                            .arg(*d->declared, 0, 'f', 2));
                out.clear();
                return Status::failed;
            }
            return out.empty() ? Status::end : Status::ok;
        }
        if (code != AVERROR(EAGAIN)) {
            d->fail(QStringLiteral("cannot decode the audio: ") + FFmpegIO::errorText(code));
            return Status::failed;
        }
        // A decoder that was told the input is over must give frames or EOF; asking for more input
        // now would loop forever.
        if (d->draining) {
            d->fail(QStringLiteral("the decoder stalled"));
            return Status::failed;
        }
        code = av_read_frame(d->format, d->packet);
        if (code == AVERROR_EOF) {
            d->draining = true;
            code = avcodec_send_packet(d->decoder, nullptr);
        } else if (code < 0) {
            d->fail(QStringLiteral("cannot read the media: ") + FFmpegIO::errorText(code));
            return Status::failed;
        } else {
            if (d->packet->stream_index != d->streamIndex) {
                av_packet_unref(d->packet);
                continue;
            }
            code = avcodec_send_packet(d->decoder, d->packet);
            av_packet_unref(d->packet);
        }
        if (code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_EOF) {
            d->fail(QStringLiteral("cannot decode the audio: ") + FFmpegIO::errorText(code));
            return Status::failed;
        }
    }
}

// Works in two steps: the demuxer goes to a point at or before the target, then convert drops
// output frames until the target is reached, so the target need not fall on a packet boundary.
bool AudioFileReader::seek(double seconds)
{
    if (d->failed || !d->decoder)
        return d->failed ? false : d->fail(QStringLiteral("not open"));
    const AVStream* stream = d->format->streams[d->streamIndex];
    int64_t target = std::llround(std::max(0.0, seconds) * d->output.sampleRate);
    if (d->frameLimit) // past the end the demuxer would be sent beyond the bytes
        target = std::min(target, *d->frameLimit);
    int64_t stamp = av_rescale_q(target, AVRational{1, d->output.sampleRate}, stream->time_base);
    // Streams need not start at 0, so the stream's own start is added here, just as readBytes
    // subtracts it from the first stamp.
    if (stream->start_time != AV_NOPTS_VALUE)
        stamp += stream->start_time;
    const int code = av_seek_frame(d->format, d->streamIndex, stamp, AVSEEK_FLAG_BACKWARD);
    if (code < 0)
        return d->fail(QStringLiteral("cannot seek in the media: ") + FFmpegIO::errorText(code));
    // Drops frames of the old position and also takes the decoder out of draining, so a seek works
    // after the end was reached.
    avcodec_flush_buffers(d->decoder);
    // What the resampler still holds belongs to the old position.
    swr_free(&d->resampler);
    d->draining = false;
    d->finished = false;
    // Until a time stamp says otherwise the demuxer landed on the target.
    d->framesRead = target;
    d->seekTarget = target;
    d->positionFromTimestamp = true;
    return true;
}

namespace {

// Copies the bytes instead of casting the pointer, which keeps to the alignment and aliasing
// rules. The callers check the sample type first, so the size divides evenly by sizeof(T).
template <typename T>
AudioFileReader::Status readTyped(AudioFileReader::Status status, const std::vector<uint8_t>& bytes,
                                  std::vector<T>& samples)
{
    samples.resize(bytes.size() / sizeof(T));
    if (!bytes.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
    return status;
}

// A failed open starts in `failed` and skips the loop, so both kinds of error take the same way
// out. What was gathered before a failure is discarded, not returned as a shorter recording.
template <typename T>
std::optional<std::vector<T>> readWhole(AudioFileReader& reader, bool opened, QString* error)
{
    std::vector<T> all;
    std::vector<T> block;
    AudioFileReader::Status status = opened ? AudioFileReader::Status::ok : AudioFileReader::Status::failed;
    while (status == AudioFileReader::Status::ok) {
        status = reader.readBlock(block);
        all.insert(all.end(), block.begin(), block.end());
    }
    if (status == AudioFileReader::Status::failed) {
        if (error)
            *error = reader.errorString();
        return std::nullopt;
    }
    return all;
}

} // namespace

// A mismatch with the opened sample type fails the reader for good, not just this call: 16-bit
// data taken as floats would be noise.
AudioFileReader::Status AudioFileReader::readBlock(std::vector<float>& samples)
{
    samples.clear();
    if (d->output.sampleType != SampleType::float32) {
        d->fail(QStringLiteral("the reader delivers 16-bit samples"));
        return Status::failed;
    }
    std::vector<uint8_t> bytes;
    const Status status = readBytes(bytes);
    return readTyped(status, bytes, samples);
}

AudioFileReader::Status AudioFileReader::readBlock(std::vector<int16_t>& samples)
{
    samples.clear();
    if (d->output.sampleType != SampleType::int16) {
        d->fail(QStringLiteral("the reader delivers float samples"));
        return Status::failed;
    }
    std::vector<uint8_t> bytes;
    const Status status = readBytes(bytes);
    return readTyped(status, bytes, samples);
}

std::optional<std::vector<float>> AudioFileReader::readAllFloat(const QString& path, int sampleRate, int channels,
                                                                QString* error)
{
    AudioFileReader reader;
    const bool opened = reader.open(path, {sampleRate, channels, SampleType::float32});
    return readWhole<float>(reader, opened, error);
}

std::optional<std::vector<int16_t>> AudioFileReader::readAllInt16(const QString& path, int sampleRate, int channels,
                                                                  QString* error)
{
    AudioFileReader reader;
    const bool opened = reader.open(path, {sampleRate, channels, SampleType::int16});
    return readWhole<int16_t>(reader, opened, error);
}

std::optional<std::vector<float>> AudioFileReader::readAllFloat(const QByteArray& bytes, int sampleRate,
                                                                int channels, QString* error)
{
    AudioFileReader reader;
    const bool opened = reader.openData(bytes, {sampleRate, channels, SampleType::float32});
    return readWhole<float>(reader, opened, error);
}

// The default Format will do, as the output settings do not affect the declared length.
std::optional<double> AudioFileReader::duration(const QString& path)
{
    AudioFileReader reader;
    if (!reader.open(path, {}))
        return std::nullopt;
    return reader.declaredDuration();
}
