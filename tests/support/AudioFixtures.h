#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

// Audio files made at test time with the real tools (sox, flite, ffmpeg),
// checked with ffprobe, and measured by windowed RMS.
class AudioFixtures {
public:
    // Runs a tool to its end; false (with its error output in `error`) when it
    // cannot start or exits with a failure.
    static bool run(const QString& program, const QStringList& arguments, QString* error = nullptr);

    // A sine tone (or, with frequency 0, silence) as a 16-bit WAV file.
    static bool tone(const QString& path, double seconds, int frequency, int sampleRate = 44100, int channels = 1);
    // Several pieces one after another: each piece a frequency (0 = silence)
    // and a length in seconds.
    static bool tones(const QString& path, const std::vector<std::pair<int, double>>& pieces, int sampleRate = 44100);
    // A spoken sentence (flite's kal16 voice) as WAV.
    static bool speech(const QString& path, const QString& text);
    // Any audio file re-encoded by ffmpeg as AAC in M4A.
    static bool toM4A(const QString& source, const QString& path, int bitRate = 64000);
    // A short video with no audio stream.
    static bool videoOnly(const QString& path);

    // Files that are no whole audio, made from a whole WAV and a whole M4A
    // (a folder takes the video): empty, not audio, cut off, a WAV header
    // overstating its data, video only.
    struct BadInput {
        QString name;
        QByteArray bytes;
        bool noAudioStream = false;
    };
    static std::vector<BadInput> badInputs(const QString& wav, const QString& m4a, const QString& folder);

    struct Probe {
        bool ok = false;
        QString formatName;
        QString majorBrand;
        QString codec;
        QString profile;
        int sampleRate = 0;
        int channels = 0;
        double duration = 0;
        int audioStreams = 0;
    };
    // What ffprobe reads in the file (its first audio stream).
    static Probe probe(const QString& path);
    // Empty when ffprobe reads the file as AAC-LC at 44,100 Hz with the
    // given channels; else what it read instead.
    static QString aacMismatch(const QString& path, int channels);

    // RMS of one channel of interleaved samples between two times.
    static double rms(const std::vector<float>& samples, int channels, int channel, double from, double to,
                      int sampleRate = 44100);
    // The start times (seconds) of the windows of `window` seconds whose RMS
    // on the channel is below `threshold`, between `from` and `to`.
    static std::vector<double> quietWindows(const std::vector<float>& samples, int channels, int channel, double from,
                                            double to, double window = 0.01, double threshold = 0.01,
                                            int sampleRate = 44100);
    // Seconds of the channel louder than a whisper, in 10 ms windows.
    static double loudSeconds(const std::vector<float>& samples, int channels, int channel, int sampleRate = 44100);
};
