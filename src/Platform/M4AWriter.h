#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

// Encodes float PCM to AAC-LC and writes it as an M4A file ("ipod" muxer,
// major brand "M4A "), 44,100 Hz, mono or stereo. Samples are appended in
// blocks of any size as they come; finish() flushes the encoder and closes
// the file.
//
// The writer creates its file and never writes over an existing one. A
// writer that fails, or is destroyed or cancelled before finish() succeeded,
// deletes the partial file, so a file left behind is always complete.
//
// The calls are serialised internally, so appends may come from any thread;
// the samples are written in the order the calls arrive.
class M4AWriter {
public:
    static constexpr int sampleRate = 44100;

    M4AWriter();
    ~M4AWriter();
    M4AWriter(const M4AWriter&) = delete;
    M4AWriter& operator=(const M4AWriter&) = delete;

    // Creates the file; channels 1 or 2, bitRate in bits per second.
    // False when the file exists, cannot be created, or the encoder refuses.
    bool open(const QString& path, int channels, int bitRate);

    // `frames` frames of interleaved samples (frames × channels floats).
    // False once the writer has failed (or before open / after finish).
    bool append(const float* interleaved, int64_t frames);
    bool append(const std::vector<float>& interleaved);
    // `frames` frames of silence.
    bool appendSilence(int64_t frames);

    // Flushes and closes; true when the file is complete.
    bool finish();
    // Stops and deletes the file.
    void cancel();

    bool isOpen() const;
    int channels() const;
    QString path() const;
    // Frames appended so far.
    int64_t framesWritten() const;
    QString errorString() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
