#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Decodes the first audio stream of a media file, or of media bytes held in
// memory, to interleaved PCM at a sample rate and channel count of the
// caller's choosing. The container is recognised by its content alone; a
// file's name plays no part. Blocks come out in file order; every sample of
// the stream is delivered once.
//
// A file that ends before what its header declares (a truncated file, a WAV
// header overstating its data) fails when the reading gets there, so a
// reader never hands out a shortened recording as a whole one.
//
// One reader is used from one thread at a time.
class AudioFileReader {
public:
    enum class SampleType { float32, int16 };

    struct Format {
        int sampleRate = 44100;
        // 0: as stored, mixed down to two beyond stereo.
        int channels = 1;
        SampleType sampleType = SampleType::float32;
    };

    enum class Status {
        ok,          // a block was delivered (it may be empty, read again)
        end,         // every sample has been delivered
        failed,      // see errorString(); the reader stays failed
    };

    AudioFileReader();
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // False when the source cannot be read, is no media the library knows,
    // or holds no audio stream (hasNoAudioStream() then tells that case).
    bool open(const QString& path, const Format& format);
    bool openData(const QByteArray& bytes, const Format& format);

    QString errorString() const;
    // True after an open that failed only because the media has no audio
    // stream (a video-only file, for example).
    bool hasNoAudioStream() const;

    // The output format asked for at open (channels resolved).
    Format format() const;
    // Channels and sample rate of the stream as stored.
    int sourceChannels() const;
    int sourceSampleRate() const;
    // Seconds the container or stream declares; nullopt when it declares none.
    std::optional<double> declaredDuration() const;
    // Frames (one sample per channel) delivered so far, in the output rate.
    int64_t framesRead() const;

    // Moves to `seconds` from the start: the next block begins there (to the
    // output sample; past the end the reading simply ends). False when the
    // media cannot seek; the reader is failed then.
    bool seek(double seconds);

    // The next block, replacing `samples`; interleaved. The vector's type
    // must match the format's sample type, else the call fails.
    Status readBlock(std::vector<float>& samples);
    Status readBlock(std::vector<int16_t>& samples);

    // The whole stream at once; nullopt on any failure, with `error` set.
    static std::optional<std::vector<float>> readAllFloat(const QString& path, int sampleRate, int channels,
                                                          QString* error = nullptr);
    static std::optional<std::vector<int16_t>> readAllInt16(const QString& path, int sampleRate, int channels,
                                                            QString* error = nullptr);
    static std::optional<std::vector<float>> readAllFloat(const QByteArray& bytes, int sampleRate, int channels,
                                                          QString* error = nullptr);

    // The declared length of the first audio stream in seconds, without
    // decoding; nullopt when the file cannot be opened or declares none.
    static std::optional<double> duration(const QString& path);

private:
    struct Impl;
    bool openSource(std::unique_ptr<class QIODevice> device, const Format& format);
    Status readBytes(std::vector<uint8_t>& out);
    std::unique_ptr<Impl> d;
};
