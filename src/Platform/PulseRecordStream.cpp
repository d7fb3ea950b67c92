/*
 * Captures mono float samples from one PulseAudio source and passes them to a handler on the
 * loop's thread. open() connects the stream and waits under the loop lock until it is ready, then
 * sets m_running. That flag tells stateChanged() whether to wake the waiting open() or to report a
 * failure, while readable() delivers blocks regardless of it. The destructor leaves detaching and
 * disconnecting to releaseStream().
 */
#include "PulseRecordStream.h"

#include "PulseAudio.h"

#include <pulse/pulseaudio.h>
#include <vector>

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(const QString& source, DataHandler onData,
                                                           FailureHandler onFailed, QString* error)
{
    PulseAudio& pulse = PulseAudio::shared();
    pa_threaded_mainloop* loop = pulse.mainloop();
    std::unique_ptr<PulseRecordStream> self(new PulseRecordStream());
    self->m_onData = std::move(onData);
    self->m_onFailed = std::move(onFailed);

    // Does not touch the lock: each path unlocks first, after reading the context's error code,
    // which belongs to the shared connection.
    auto fail = [&](const QString& reason) -> std::unique_ptr<PulseRecordStream> {
        if (error)
            *error = reason;
        return nullptr;
    };

    pa_threaded_mainloop_lock(loop);
    pa_context* context = pulse.lockedContext();
    if (!context) {
        pa_threaded_mainloop_unlock(loop);
        return fail(QStringLiteral("no PulseAudio server"));
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, sampleRate, 1};
    self->m_stream = pa_stream_new(context, "Zephraxis capture", &sampleFormat, nullptr);
    if (!self->m_stream) {
        const QString reason = PulseAudio::errorText(pa_context_errno(context));
        pa_threaded_mainloop_unlock(loop);
        return fail(reason);
    }
    // Set before connecting, so that the wait below is woken by the first state changes.
    pa_stream_set_state_callback(self->m_stream, stateChanged, self.get());
    pa_stream_set_read_callback(self->m_stream, readable, self.get());

    pa_buffer_attr attributes;
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(-1);
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    // 1,024 samples of 4 bytes: the server is asked for blocks of 4,096 bytes.
    attributes.fragsize = fragmentFrames * sizeof(float);
    const QByteArray device = source.toUtf8();
    // PA_STREAM_DONT_MOVE keeps the server from moving the stream to another source, so
    // m_sourceName stays true for its whole life.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(self->m_stream, source.isEmpty() ? nullptr : device.constData(), &attributes,
                                 flags) < 0) {
        const QString reason = PulseAudio::errorText(pa_context_errno(context));
        pa_threaded_mainloop_unlock(loop);
        return fail(reason); // the destructor releases the stream
    }
    const QString reason = pulse.waitUntilReadyLocked(self->m_stream);
    if (!reason.isEmpty()) {
        pa_threaded_mainloop_unlock(loop);
        return fail(reason);
    }
    // Asked of the stream rather than taken from `source`, which may be empty; this gives the
    // source the server really chose.
    self->m_sourceName = QString::fromUtf8(pa_stream_get_device_name(self->m_stream));
    self->m_running = true;
    pa_threaded_mainloop_unlock(loop);
    return self;
}

PulseRecordStream::~PulseRecordStream()
{
    // m_stream is still null when open() failed before creating it, which releaseStream() accepts.
    PulseAudio::shared().releaseStream(m_stream);
}

void PulseRecordStream::stateChanged(pa_stream* stream, void* data)
{
    auto* self = static_cast<PulseRecordStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!self->m_running) {
        // open() is waiting for the outcome.
        pa_threaded_mainloop_signal(PulseAudio::shared().mainloop(), 0);
        return;
    }
    if (!PA_STREAM_IS_GOOD(state)) {
        // The server ended the stream (its source went away, the connection
        // broke): told once.
        self->m_running = false;
        if (self->m_onFailed)
            self->m_onFailed(PulseAudio::errorText(pa_context_errno(pa_stream_get_context(stream))));
    }
}

// Takes everything that is waiting, block by block. A first block may reach m_onData before open()
// has returned, as m_running is not looked at here.
void PulseRecordStream::readable(pa_stream* stream, size_t, void* data)
{
    auto* self = static_cast<PulseRecordStream*>(data);
    // Kept between calls, so that a later hole can reuse the memory.
    static thread_local std::vector<float> silence;
    const void* bytes = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // Length 0 means the buffer is empty, and then there is nothing to drop.
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
            return;
        const size_t count = length / sizeof(float);
        // The samples lie in the library's own buffer and are valid only until the drop below, so
        // a handler must copy what it keeps.
        if (bytes) {
            if (self->m_onData && count > 0)
                self->m_onData(static_cast<const float*>(bytes), count);
        } else if (count > 0) {
            // A hole in the server's buffer: silence keeps the timeline.
            silence.assign(count, 0.0f);
            if (self->m_onData)
                self->m_onData(silence.data(), count);
        }
        // Moves on to the next block, also after a hole; without it the peek would return the same
        // one again.
        pa_stream_drop(stream);
    }
}
