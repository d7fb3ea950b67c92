#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct pa_stream;

// A record stream of the shared PulseAudio connection: 32-bit float mono at
// 44,100 Hz. Fragments are kept small: with the server's default fragment
// size the first second or so of what is played reaches the client late
// and the head of a sentence is lost. And a capture places its first block
// on the recording's timeline by the block's arrival, which is only as
// exact as a block is short: about 23 ms here.
class PulseRecordStream {
public:
    static constexpr uint32_t sampleRate = 44100;
    static constexpr uint32_t fragmentFrames = 1024;

    // Both run on the connection's loop thread: hand the work on, never call
    // into the connection from there.
    using DataHandler = std::function<void(const float* samples, size_t count)>;
    using FailureHandler = std::function<void(const QString& error)>;

    // Opens the stream on the named source (empty: the default source) and
    // waits until it runs. Null, with the reason in `error`, on failure.
    static std::unique_ptr<PulseRecordStream> open(const QString& source, DataHandler onData,
                                                   FailureHandler onFailed, QString* error = nullptr);
    // Disconnects; once it returns no handler runs any more. Not on the loop
    // thread.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    QString sourceName() const { return m_sourceName; }

private:
    PulseRecordStream() = default;
    static void stateChanged(pa_stream* stream, void* self);
    static void readable(pa_stream* stream, size_t bytes, void* self);

    pa_stream* m_stream = nullptr;
    QString m_sourceName;
    DataHandler m_onData;
    FailureHandler m_onFailed;
    bool m_running = false;
};
