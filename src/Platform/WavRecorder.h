#pragma once

#include <QString>
#include <memory>
#include <mutex>

class PulseRecordStream;
class SerialQueue;
class QFile;

// The platform's simple audio recorder: the default PulseAudio source into a
// WAV file of 16-bit signed little-endian PCM, 44,100 Hz, mono, with the
// average power of the latest block for a level meter. The file is written
// on a queue of its own, never on the sound server's thread.
class WavRecorder {
public:
    static constexpr int sampleRate = 44100;

    // Creates (or empties) the file and writes a provisional header; false,
    // with the reason in `error`, when the file cannot be made.
    bool prepare(const QString& path, QString* error = nullptr);
    // Opens the record stream on the default source; false when it cannot
    // start (the file stays, the caller deletes it).
    bool record(QString* error = nullptr);
    // Ends the stream, writes what is pending and completes the header.
    // Waits for the file: call it where a short wait is fine.
    void stop();
    bool isRecording() const;
    // dBFS of the latest block, -160 before any sound.
    float averagePower() const;

    WavRecorder();
    ~WavRecorder();
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;

private:
    void append(const QByteArray& pcm); // on the queue
    void completeHeader();              // on the queue

    std::unique_ptr<SerialQueue> m_queue;
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<PulseRecordStream> m_stream;
    qint64 m_dataBytes = 0;
    mutable std::mutex m_levelLock;
    float m_averagePower = -160.0f;
    bool m_recording = false;
};
