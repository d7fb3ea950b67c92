/*
 * Encodes interleaved float samples to AAC and writes them to an M4A file through FFmpeg. open()
 * creates the file, muxer and encoder; append() splits samples into one pending plane per channel,
 * and each full frame goes through encode() and drainPackets() to the muxer. finish() sends the
 * short remainder, drains the encoder and writes the trailer, without which the file is
 * incomplete. An error in any of these steps ends in fail(), which deletes the file. Public
 * methods take the mutex, while the helpers in Impl never lock.
 */
#include "M4AWriter.h"

#include "FFmpegIO.h"

#include <QFile>
#include <algorithm>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

struct M4AWriter::Impl {
    std::mutex mutex;
    QString path;
    QFile file;
    AVIOContext* io = nullptr;
    AVFormatContext* muxer = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int channels = 0;
    int frameSize = 1024;
    // Samples waiting for a whole encoder frame, one plane per channel.
    std::vector<std::vector<float>> pending;
    // Samples per channel accepted by append(); framesEncoded counts those handed to the encoder,
    // and the difference is still pending.
    int64_t framesWritten = 0;
    int64_t framesEncoded = 0;
    bool open = false;
    bool headerWritten = false;
    QString error;

    ~Impl() { discard(); }

    // Safe to repeat, as every pointer is null afterwards. The stream belongs to the muxer and is
    // freed with it, so it is only cleared. The file closes last because the I/O context works on
    // it.
    void release()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (muxer)
            avformat_free_context(muxer);
        muxer = nullptr;
        stream = nullptr;
        FFmpegIO::freeContext(&io);
        if (file.isOpen())
            file.close();
    }

    // Drops everything and deletes the file we created.
    void discard()
    {
        // Must be read before release() closes the file. Both flags are false after finish() and
        // after an open() that met an existing file, so neither file is deleted.
        const bool created = file.isOpen() || open;
        release();
        if (created && !path.isEmpty())
            QFile::remove(path);
        open = false;
    }

    // Returns false so that callers can return its result directly; discard() leaves the error
    // text in place.
    bool fail(const QString& text)
    {
        error = text;
        discard();
        return false;
    }

    bool drainPackets()
    {
        for (;;) {
            int code = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder wants more input, EOF that it is fully drained; both are
            // normal ends.
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
                return true;
            if (code < 0)
                return fail(QStringLiteral("cannot encode the audio: ") + FFmpegIO::errorText(code));
            // The muxer may have chosen another time base for the stream when the header was
            // written, so timestamps are converted.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            code = av_write_frame(muxer, packet);
            av_packet_unref(packet);
            if (code < 0)
                return fail(QStringLiteral("cannot write the file: ") + FFmpegIO::errorText(code));
        }
    }

    // Takes the given number of samples off every plane, which must hold that many, and at most
    // frameSize fit the frame.
    bool encode(int samples)
    {
        // The encoder may still hold a reference to the previous frame's buffers, which must not
        // be overwritten.
        int code = av_frame_make_writable(frame);
        if (code < 0)
            return fail(FFmpegIO::errorText(code));
        frame->nb_samples = samples;
        for (int c = 0; c < channels; ++c) {
            std::copy_n(pending[c].begin(), samples, reinterpret_cast<float*>(frame->data[c]));
            pending[c].erase(pending[c].begin(), pending[c].begin() + samples);
        }
        // The time base is one sample, so the running count is the timestamp: with 1024-sample
        // frames 0, 1024, 2048.
        frame->pts = framesEncoded;
        framesEncoded += samples;
        code = avcodec_send_frame(encoder, frame);
        if (code < 0)
            return fail(QStringLiteral("cannot encode the audio: ") + FFmpegIO::errorText(code));
        return drainPackets();
    }

    bool encodeWholeFrames()
    {
        // All planes have equal length, so the first speaks for all. With 2500 samples pending and
        // frames of 1024, two are encoded and 452 samples wait.
        while (open && int(pending[0].size()) >= frameSize) {
            if (!encode(frameSize))
                return false;
        }
        return open;
    }

    bool notOpen()
    {
        // An earlier failure's reason is kept, so calls after it still report the cause.
        if (error.isEmpty())
            error = QStringLiteral("the writer is not open");
        return false;
    }
};

M4AWriter::M4AWriter() : d(std::make_unique<Impl>()) {}
M4AWriter::~M4AWriter() = default;

bool M4AWriter::open(const QString& path, int channels, int bitRate)
{
    FFmpegIO::quietLogging();
    std::lock_guard lock(d->mutex);
    // A running recording is left untouched, its error text included.
    if (d->open || d->file.isOpen())
        return false;
    d->error.clear();
    if (channels < 1 || channels > 2 || bitRate <= 0) {
        d->error = QStringLiteral("unsupported format: %1 channels, %2 b/s").arg(channels).arg(bitRate);
        return false;
    }
    d->file.setFileName(path);
    // Never over an existing file: what we delete on failure is then ours.
    if (!d->file.open(QIODevice::ReadWrite | QIODevice::NewOnly)) {
        d->error = d->file.errorString();
        return false;
    }
    d->path = path;
    d->channels = channels;

    d->io = FFmpegIO::makeContext(&d->file, true);
    int code = avformat_alloc_output_context2(&d->muxer, nullptr, "ipod", nullptr);
    if (!d->io || code < 0 || !d->muxer)
        return d->fail(QStringLiteral("cannot set up the M4A container"));
    d->muxer->pb = d->io;
    // Tells libavformat that the I/O context is ours, not its own to open or close.
    d->muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return d->fail(QStringLiteral("no AAC encoder"));
    d->encoder = avcodec_alloc_context3(codec);
    if (!d->encoder)
        return d->fail(QStringLiteral("out of memory"));
    d->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    d->encoder->sample_rate = sampleRate;
    av_channel_layout_default(&d->encoder->ch_layout, channels);
    d->encoder->bit_rate = bitRate;
    d->encoder->profile = FF_PROFILE_AAC_LOW;
    d->encoder->time_base = AVRational{1, sampleRate};
    // Such containers keep the codec configuration in their header, so the encoder must put it in
    // its extradata; the flag has to be set before avcodec_open2().
    if (d->muxer->oformat->flags & AVFMT_GLOBALHEADER)
        d->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    code = avcodec_open2(d->encoder, codec, nullptr);
    if (code < 0)
        return d->fail(QStringLiteral("cannot open the AAC encoder: ") + FFmpegIO::errorText(code));
    if (d->encoder->frame_size > 0)
        d->frameSize = d->encoder->frame_size;

    d->stream = avformat_new_stream(d->muxer, nullptr);
    if (!d->stream)
        return d->fail(QStringLiteral("out of memory"));
    d->stream->time_base = AVRational{1, sampleRate};
    // Only after the encoder is open does it have the extradata to copy, and the header needs it.
    code = avcodec_parameters_from_context(d->stream->codecpar, d->encoder);
    if (code < 0)
        return d->fail(FFmpegIO::errorText(code));

    AVDictionary* options = nullptr;
    av_dict_set(&options, "brand", "M4A ", 0);
    code = avformat_write_header(d->muxer, &options);
    // Whatever options the muxer did not take remain in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (code < 0)
        return d->fail(QStringLiteral("cannot write the M4A header: ") + FFmpegIO::errorText(code));

    d->frame = av_frame_alloc();
    d->packet = av_packet_alloc();
    if (!d->frame || !d->packet)
        return d->fail(QStringLiteral("out of memory"));
    d->frame->format = AV_SAMPLE_FMT_FLTP;
    d->frame->sample_rate = sampleRate;
    av_channel_layout_copy(&d->frame->ch_layout, &d->encoder->ch_layout);
    // Sets the size of the buffers allocated next, the most that encode() may copy in.
    d->frame->nb_samples = d->frameSize;
    code = av_frame_get_buffer(d->frame, 0);
    if (code < 0)
        return d->fail(FFmpegIO::errorText(code));
    d->pending.assign(channels, {});
    d->framesWritten = 0;
    d->framesEncoded = 0;
    // Set last: until here discard() recognises our file by its being open.
    d->open = true;
    return true;
}

bool M4AWriter::append(const float* interleaved, int64_t frames)
{
    std::lock_guard lock(d->mutex);
    if (!d->open)
        return d->notOpen();
    if (frames <= 0)
        return true;
    for (int c = 0; c < d->channels; ++c) {
        auto& plane = d->pending[c];
        const size_t start = plane.size();
        plane.resize(start + size_t(frames));
        // In stereo, frame 3 of channel 1 is read from interleaved[7]. A null pointer stands for
        // silence.
        for (int64_t i = 0; i < frames; ++i)
            plane[start + size_t(i)] = interleaved ? interleaved[i * d->channels + c] : 0.0f;
    }
    d->framesWritten += frames;
    return d->encodeWholeFrames();
}

bool M4AWriter::append(const std::vector<float>& interleaved)
{
    // channels() locks and unlocks before append() locks again, as the mutex is not recursive. The
    // count is 0 before the first open(), hence the minimum of 1. An incomplete last frame is
    // dropped: 7 floats in stereo make 3 frames.
    const int channels = std::max(1, this->channels());
    return append(interleaved.data(), int64_t(interleaved.size() / size_t(channels)));
}

bool M4AWriter::appendSilence(int64_t frames)
{
    // In slices, so a long gap never needs a long buffer.
    constexpr int64_t slice = 44100;
    // 100000 frames go as 44100, 44100 and 11800. The lock is taken per slice, so another thread's
    // samples can land in between.
    while (frames > 0) {
        const int64_t now = std::min(frames, slice);
        if (!append(nullptr, now))
            return false;
        frames -= now;
    }
    return true;
}

bool M4AWriter::finish()
{
    std::lock_guard lock(d->mutex);
    if (!d->open)
        return d->notOpen();
    if (!d->pending[0].empty() && !d->encode(int(d->pending[0].size())))
        return false;
    // A null frame tells the encoder that no more input comes, so it gives out the packets it held
    // back.
    int code = avcodec_send_frame(d->encoder, nullptr);
    if (code < 0 && code != AVERROR_EOF)
        return d->fail(QStringLiteral("cannot encode the audio: ") + FFmpegIO::errorText(code));
    if (!d->drainPackets())
        return false;
    code = av_write_trailer(d->muxer);
    if (code < 0)
        return d->fail(QStringLiteral("cannot finish the M4A file: ") + FFmpegIO::errorText(code));
    avio_flush(d->io);
    // avio_flush() returns nothing; a failed write shows only in the context's error field.
    if (d->io->error < 0)
        return d->fail(QStringLiteral("cannot write the file: ") + FFmpegIO::errorText(d->io->error));
    if (!d->file.flush() || d->file.error() != QFileDevice::NoError)
        return d->fail(d->file.errorString());
    // Cleared before anything else can call discard(), which would otherwise delete the finished
    // file.
    d->open = false;
    d->release();
    return true;
}

void M4AWriter::cancel()
{
    std::lock_guard lock(d->mutex);
    // After a successful finish() this deletes nothing.
    d->discard();
}

bool M4AWriter::isOpen() const
{
    std::lock_guard lock(d->mutex);
    return d->open;
}

int M4AWriter::channels() const
{
    std::lock_guard lock(d->mutex);
    return d->channels;
}

QString M4AWriter::path() const
{
    std::lock_guard lock(d->mutex);
    return d->path;
}

int64_t M4AWriter::framesWritten() const
{
    // The count outlives finish() and cancel() and restarts at the next successful open().
    std::lock_guard lock(d->mutex);
    return d->framesWritten;
}

QString M4AWriter::errorString() const
{
    std::lock_guard lock(d->mutex);
    return d->error;
}
