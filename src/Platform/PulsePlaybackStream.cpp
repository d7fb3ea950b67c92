/*
 * Plays float samples on the default sink through one PulseAudio stream. open() connects the
 * stream corked and waits under the loop lock until it is ready; only then does m_running become
 * true, and it turns false again when the server ends the stream. The caller's methods and the
 * callbacks on the loop's thread share m_running and m_drain, guarded by that lock. A caller fills
 * what writableFrames() offers through write(), uncorks, and reads the position from
 * playedFrames(), which builds on the count write() keeps.
 */
#include "PulsePlaybackStream.h"

#include "PulseAudio.h"

#include <pulse/pulseaudio.h>

namespace {

pa_threaded_mainloop* loop() { return PulseAudio::shared().mainloop(); }

// Gives up our reference only; the request itself still goes on. A null operation means the
// request could not be made.
void dropOperation(pa_operation* operation)
{
    if (operation)
        pa_operation_unref(operation);
}

} // namespace

std::unique_ptr<PulsePlaybackStream> PulsePlaybackStream::open(int sampleRate, int channels, Handlers handlers,
                                                               QString* error)
{
    PulseAudio& pulse = PulseAudio::shared();
    std::unique_ptr<PulsePlaybackStream> self(new PulsePlaybackStream());
    self->m_handlers = std::move(handlers);
    self->m_sampleRate = sampleRate;
    self->m_channels = channels;

    pa_threaded_mainloop_lock(loop());
    // Failures leave through here. The reason is worked out while the lock is still held, and the
    // lock is given back before `self` is destroyed, since releaseStream() takes it itself.
    auto fail = [&](const QString& reason) -> std::unique_ptr<PulsePlaybackStream> {
        pa_threaded_mainloop_unlock(loop());
        if (error)
            *error = reason;
        return nullptr; // the destructor releases the stream
    };
    pa_context* context = pulse.lockedContext();
    if (!context)
        return fail(QStringLiteral("no PulseAudio server"));
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(sampleRate), uint8_t(channels)};
    if (!pa_sample_spec_valid(&format))
        return fail(QStringLiteral("unsupported sample format"));
    self->m_stream = pa_stream_new(context, "Zephraxis playback", &format, nullptr);
    if (!self->m_stream)
        return fail(PulseAudio::errorText(pa_context_errno(context)));

    // The callbacks get a raw pointer to the heap object, which stays valid when the unique_ptr is
    // returned. They are set before connecting, so no state change is missed.
    pa_stream_set_state_callback(
        self->m_stream,
        [](pa_stream* stream, void* data) {
            auto* self = static_cast<PulsePlaybackStream*>(data);
            if (!self->m_running) {
                pa_threaded_mainloop_signal(loop(), 0); // open() is waiting
                return;
            }
            // m_running goes false before the handler runs, so a later state change ends in the
            // branch above and the failure is told once.
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                self->m_running = false;
                if (self->m_handlers.failed)
                    self->m_handlers.failed(PulseAudio::errorText(pa_context_errno(pa_stream_get_context(stream))));
            }
        },
        self.get());
    pa_stream_set_write_callback(
        self->m_stream,
        [](pa_stream*, size_t, void* data) {
            auto* self = static_cast<PulsePlaybackStream*>(data);
            // Also while open() waits: the server's first request comes
            // with the stream's start and is not repeated.
            if (self->m_handlers.writable)
                self->m_handlers.writable();
        },
        self.get());

    pa_buffer_attr attributes;
    attributes.maxlength = uint32_t(-1);
    // At 48,000 Hz stereo, 200,000 µs are 9,600 frames of 8 bytes: 76,800 bytes. The fields set to
    // -1 leave the choice to the server.
    attributes.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(bufferSeconds * PA_USEC_PER_SEC), &format));
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = uint32_t(-1);
    // The two timing flags keep a latency estimate on the client's side, so playedFrames() needs
    // no round trip to the server.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                         PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(self->m_stream, nullptr, &attributes, flags, nullptr, nullptr) < 0)
        return fail(PulseAudio::errorText(pa_context_errno(context)));
    const QString reason = pulse.waitUntilReadyLocked(self->m_stream);
    if (!reason.isEmpty())
        return fail(reason);
    self->m_running = true;
    pa_threaded_mainloop_unlock(loop());
    return self;
}

PulsePlaybackStream::~PulsePlaybackStream()
{
    if (!m_stream)
        return;
    pa_threaded_mainloop_lock(loop());
    // The drain's callback holds `this`, so it has to be cancelled before the object goes.
    cancelDrainLocked();
    pa_threaded_mainloop_unlock(loop());
    PulseAudio::shared().releaseStream(m_stream);
}

size_t PulsePlaybackStream::writableFrames()
{
    pa_threaded_mainloop_lock(loop());
    const size_t bytes = m_running ? pa_stream_writable_size(m_stream) : 0;
    pa_threaded_mainloop_unlock(loop());
    // size_t(-1) is the library's error value and must not be divided into a huge frame count.
    return bytes == size_t(-1) ? 0 : bytes / (sizeof(float) * size_t(m_channels));
}

void PulsePlaybackStream::write(const float* samples, size_t frames)
{
    if (frames == 0)
        return;
    pa_threaded_mainloop_lock(loop());
    // Without a free callback the library copies the samples, so the caller may reuse its buffer
    // at once. Only accepted frames count towards the position.
    if (m_running &&
        pa_stream_write(m_stream, samples, frames * sizeof(float) * size_t(m_channels), nullptr, 0,
                        PA_SEEK_RELATIVE) == 0)
        m_written += int64_t(frames);
    pa_threaded_mainloop_unlock(loop());
}

void PulsePlaybackStream::setCorked(bool corked)
{
    pa_threaded_mainloop_lock(loop());
    if (m_running)
        dropOperation(pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr));
    pa_threaded_mainloop_unlock(loop());
}

void PulsePlaybackStream::flush()
{
    pa_threaded_mainloop_lock(loop());
    if (m_running)
        dropOperation(pa_stream_flush(m_stream, nullptr, nullptr));
    m_written = 0;
    pa_threaded_mainloop_unlock(loop());
}

void PulsePlaybackStream::drain()
{
    pa_threaded_mainloop_lock(loop());
    cancelDrainLocked();
    // The lock is held until m_drain is assigned, so the callback, which runs under it too, finds
    // the operation there to release.
    if (m_running)
        m_drain = pa_stream_drain(
            m_stream,
            [](pa_stream*, int success, void* data) {
                auto* self = static_cast<PulsePlaybackStream*>(data);
                dropOperation(self->m_drain);
                self->m_drain = nullptr;
                if (success && self->m_handlers.drained)
                    self->m_handlers.drained();
            },
            this);
    pa_threaded_mainloop_unlock(loop());
}

void PulsePlaybackStream::cancelDrain()
{
    pa_threaded_mainloop_lock(loop());
    cancelDrainLocked();
    pa_threaded_mainloop_unlock(loop());
}

void PulsePlaybackStream::cancelDrainLocked()
{
    if (!m_drain)
        return;
    pa_operation_cancel(m_drain);
    pa_operation_unref(m_drain);
    m_drain = nullptr;
}

int64_t PulsePlaybackStream::playedFrames()
{
    pa_threaded_mainloop_lock(loop());
    pa_usec_t latency = 0;
    int negative = 0;
    int64_t played = 0;
    if (m_running && pa_stream_get_latency(m_stream, &latency, &negative) == 0) {
        // With 48,000 frames written and a latency of 150,000 µs at 48,000 Hz, 7,200 frames are
        // still ahead and 40,800 were played. The clamp gives 0 while the latency exceeds what was
        // written.
        const int64_t ahead = negative ? 0 : int64_t(double(latency) * m_sampleRate / PA_USEC_PER_SEC);
        played = std::clamp<int64_t>(m_written - ahead, 0, m_written);
    }
    pa_threaded_mainloop_unlock(loop());
    return played;
}
