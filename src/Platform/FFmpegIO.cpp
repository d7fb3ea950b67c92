/*
 * Lets libav* read, write and seek through a QIODevice by wrapping it in an AVIOContext whose
 * opaque pointer is the device. The callbacks turn Qt's results into the byte counts and AVERROR
 * codes FFmpeg expects. The context borrows the device but owns its buffer, so a context made here
 * has to be freed here too.
 */
#include "FFmpegIO.h"

#include <QIODevice>
#include <mutex>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int bufferSize = 64 * 1024;

int readPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* device = static_cast<QIODevice*>(opaque);
    const qint64 got = device->read(reinterpret_cast<char*>(buffer), size);
    if (got < 0)
        return AVERROR(EIO);
    // FFmpeg takes the end of the data as an error code, not as a count of zero.
    if (got == 0)
        return AVERROR_EOF;
    return int(got);
}

// FFmpeg 5 declares the buffer non-const.
int writePacket(void* opaque, uint8_t* buffer, int size)
{
    auto* device = static_cast<QIODevice*>(opaque);
    const qint64 written = device->write(reinterpret_cast<const char*>(buffer), size);
    return written == size ? size : AVERROR(EIO);
}

int64_t seek(void* opaque, int64_t offset, int whence)
{
    auto* device = static_cast<QIODevice*>(opaque);
    // A size query must not move the device, so it is answered before any target is worked out.
    if (whence & AVSEEK_SIZE)
        return device->size();
    if (device->isSequential())
        return AVERROR(ESPIPE);
    int64_t target = 0;
    // AVSEEK_FORCE is a flag on top of the origin. SEEK_END with offset -10 on a 100-byte device
    // gives 90.
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = device->pos() + offset; break;
    case SEEK_END: target = device->size() + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0 || !device->seek(target))
        return AVERROR(EIO);
    return target;
}

} // namespace

AVIOContext* FFmpegIO::makeContext(QIODevice* device, bool writable)
{
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (!buffer)
        return nullptr;
    AVIOContext* context = avio_alloc_context(buffer, bufferSize, writable ? 1 : 0, device,
                                              writable ? nullptr : readPacket,
                                              writable ? writePacket : nullptr, seek);
    if (!context)
        av_free(buffer);
    else
        context->seekable = device->isSequential() ? 0 : AVIO_SEEKABLE_NORMAL;
    return context;
}

void FFmpegIO::freeContext(AVIOContext** context)
{
    if (!context || !*context)
        return;
    // avio_context_free leaves the buffer alone, and libavformat may have replaced the first one,
    // so the context's current pointer is freed, before the context.
    av_freep(&(*context)->buffer);
    avio_context_free(context);
}

QString FFmpegIO::errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

void FFmpegIO::quietLogging()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}
