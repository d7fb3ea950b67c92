#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct pa_stream;
struct pa_operation;

// A playback stream of the shared PulseAudio connection on the default
// sink: 32-bit float samples, interleaved. It starts paused (corked) and
// keeps a short buffer, so pausing, seeking and the position stay close to
// what is heard. Every call locks the connection's loop briefly and never
// waits for the server; none may be made from the loop's own thread.
class PulsePlaybackStream {
public:
    // The server is asked to hold this much ahead of what is heard.
    static constexpr double bufferSeconds = 0.2;

    // All run on the connection's loop thread: hand the work on, never call
    // into the stream or the connection from there.
    struct Handlers {
        std::function<void()> writable;                     // room for more samples
        std::function<void()> drained;                      // everything written was played
        std::function<void(const QString& error)> failed;   // the server ended the stream; told once
    };

    // Opens the stream and waits until it runs (a worker's wait, never the
    // main thread's). Null, with the reason in `error`, on failure.
    static std::unique_ptr<PulsePlaybackStream> open(int sampleRate, int channels, Handlers handlers,
                                                     QString* error = nullptr);
    // Once it returns no handler runs any more.
    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

    // Frames the server takes now; 0 when it takes none or the stream died.
    size_t writableFrames();
    void write(const float* samples, size_t frames);
    void setCorked(bool corked);
    // Drops what the server holds and not yet played; counting restarts.
    void flush();
    // Plays out what was written (also what is fewer than the buffer) and
    // then runs the `drained` handler, unless cancelled first.
    void drain();
    void cancelDrain();
    // Frames heard since the stream opened or was flushed last: those written
    // less those still ahead in the server. 0 until the server has told.
    int64_t playedFrames();

private:
    PulsePlaybackStream() = default;
    void cancelDrainLocked();

    pa_stream* m_stream = nullptr;
    pa_operation* m_drain = nullptr;
    Handlers m_handlers;
    int m_sampleRate = 0;
    int m_channels = 0;
    int64_t m_written = 0;
    bool m_running = false;
};
