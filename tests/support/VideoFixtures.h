#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Video clips made at test time by ffmpeg's lavfi sources (testsrc picture,
// sine tone), and what ffprobe and ffmpeg read back from results.
class VideoFixtures {
public:
    struct Clip {
        double seconds = 10;
        QString size = QStringLiteral("320x240");
        int rate = 30;
        // Key frame every so many frames.
        int keyInterval = 60;
        // 0: no audio stream.
        int toneFrequency = 440;
        // The "rotate" tag ffmpeg turns into a display matrix (90: shown a
        // quarter turn counter-clockwise); the stored picture stays as it is.
        int rotation = 0;
        // ffmpeg's muxer name; empty: chosen by the file's extension.
        QString format;
    };
    // H.264 and AAC; false with ffmpeg's complaint in `error`.
    static bool make(const QString& path, const Clip& clip, QString* error = nullptr);

    struct Probe {
        bool ok = false;
        QString formatName;
        QString majorBrand;
        double duration = 0;
        QString videoCodec;
        int width = 0;
        int height = 0;
        // The display matrix's rotation in degrees as ffprobe gives it
        // (counter-clockwise), 0 when there is none.
        double rotation = 0;
        double videoDuration = 0;
        QString audioCodec;
        double audioDuration = 0;
    };
    static Probe probe(const QString& path);
    // Video frames a decoder gets out of the file.
    static int decodedFrames(const QString& path);
    // The first shown frame (or the one at `at` seconds) as RGB bytes, turned
    // upright and scaled to `size` (ffmpeg's -vf syntax, "" for as is).
    static QByteArray frame(const QString& path, double at = 0, const QString& filters = QString());
    // The audio's dominant frequency as sox measures it; 0 on failure.
    static double toneFrequency(const QString& path);
};
