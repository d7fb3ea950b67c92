/*
 * Runs ffmpeg, ffprobe and sox as child processes to create test clips and to measure media files.
 * Clip making goes through AudioFixtures::run, which is handed the caller's error string, while
 * the readers mostly go through a local helper that captures what the program prints. The results
 * are then parsed from JSON, raw pixels or a text report. Nothing is kept between calls, so the
 * functions can be used in whatever order a test needs, and a failed run shows up as an empty,
 * zero, -1 or not-ok result.
 */
#include "VideoFixtures.h"

#include "AudioFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Blocks for up to five minutes. A program that can't start, runs out of time, crashes or exits
// with a nonzero code gives an empty array, which callers can't tell from a run that printed
// nothing.
QByteArray output(const QString& program, const QStringList& arguments, bool errorOutput = false)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return errorOutput ? process.readAllStandardError() : process.readAllStandardOutput();
}

} // namespace

bool VideoFixtures::make(const QString& path, const Clip& clip, QString* error)
{
    const QString seconds = QString::number(clip.seconds);
    // With the default clip the source reads testsrc=duration=10:size=320x240:rate=30. Because -y
    // is given, a file already at the path is overwritten.
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("testsrc=duration=%1:size=%2:rate=%3").arg(seconds, clip.size).arg(clip.rate)};
    // The second input has to be listed before the output options below, since ffmpeg applies
    // options to the next file named after them.
    if (clip.toneFrequency > 0)
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("sine=frequency=%1:duration=%2").arg(clip.toneFrequency).arg(seconds);
    // Turning off scene-cut detection leaves key frames to the -g interval alone: 60 at 30 frames
    // a second puts one every 2 seconds, so tests can rely on where they fall.
    args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-pix_fmt")
         << QStringLiteral("yuv420p") << QStringLiteral("-preset") << QStringLiteral("veryfast")
         << QStringLiteral("-g") << QString::number(clip.keyInterval) << QStringLiteral("-sc_threshold")
         << QStringLiteral("0");
    if (clip.toneFrequency > 0)
        args << QStringLiteral("-c:a") << QStringLiteral("aac");
    // Placed after the inputs, this -f picks the output's muxer, unlike the lavfi ones above.
    if (!clip.format.isEmpty())
        args << QStringLiteral("-f") << clip.format;
    if (clip.rotation == 0)
        return AudioFixtures::run(QStringLiteral("ffmpeg"), args << path, error);
    // ffmpeg 5.1 writes the display matrix of a "rotate" tag only when it
    // copies the streams.
    const QString plain = path + QStringLiteral(".plain.") + QFileInfo(path).suffix();
    // The copy runs only if the encode succeeded, so a failed encode's message isn't overwritten
    // by a second failure.
    const bool made = AudioFixtures::run(QStringLiteral("ffmpeg"), args << plain, error)
                      && AudioFixtures::run(QStringLiteral("ffmpeg"),
                                            {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-v"),
                                             QStringLiteral("error"), QStringLiteral("-i"), plain, QStringLiteral("-c"),
                                             QStringLiteral("copy"), QStringLiteral("-metadata:s:v:0"),
                                             QStringLiteral("rotate=%1").arg(clip.rotation), path},
                                            error);
    // Removed whether or not the copy worked; if the encode left no file, this does nothing.
    QFile::remove(plain);
    return made;
}

VideoFixtures::Probe VideoFixtures::probe(const QString& path)
{
    Probe result;
    const QByteArray json = output(QStringLiteral("ffprobe"),
                                   {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                                    QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), path});
    // The result still has ok false here, which is how a caller learns that ffprobe failed.
    if (json.isEmpty())
        return result;
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    const QJsonObject format = root.value(QStringLiteral("format")).toObject();
    result.formatName = format.value(QStringLiteral("format_name")).toString();
    result.majorBrand =
        format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("major_brand")).toString().trimmed();
    // ffprobe writes durations as JSON strings, so they are read as text and then converted; width
    // and height below are real JSON numbers. A missing key ends up as 0.
    result.duration = format.value(QStringLiteral("duration")).toString().toDouble();
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        const double duration = stream.value(QStringLiteral("duration")).toString().toDouble();
        // The first stream of a kind that has a codec name wins, so further video or audio streams
        // don't overwrite its values.
        if (type == QStringLiteral("video") && result.videoCodec.isEmpty()) {
            result.videoCodec = stream.value(QStringLiteral("codec_name")).toString();
            result.width = stream.value(QStringLiteral("width")).toInt();
            result.height = stream.value(QStringLiteral("height")).toInt();
            result.videoDuration = duration;
            // Side data without a rotation passes the current value back as the default, so it
            // can't reset one found earlier.
            for (const QJsonValue& side : stream.value(QStringLiteral("side_data_list")).toArray())
                result.rotation = side.toObject().value(QStringLiteral("rotation")).toDouble(result.rotation);
        } else if (type == QStringLiteral("audio") && result.audioCodec.isEmpty()) {
            result.audioCodec = stream.value(QStringLiteral("codec_name")).toString();
            result.audioDuration = duration;
        }
    }
    // Says that ffprobe succeeded and printed something, not that a stream was found; the codec
    // names tell that.
    result.ok = true;
    return result;
}

int VideoFixtures::decodedFrames(const QString& path)
{
    // Counting makes ffprobe decode the whole first video stream instead of trusting the
    // container's frame count, so the time grows with the clip's length.
    const QByteArray json = output(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"),
         QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames"),
         QStringLiteral("-of"), QStringLiteral("json"), path});
    const QJsonArray streams = QJsonDocument::fromJson(json).object().value(QStringLiteral("streams")).toArray();
    // -1 covers both a failed run and a file without video, keeping them apart from a stream that
    // decodes to 0 frames.
    return streams.isEmpty() ? -1 : streams.at(0).toObject().value(QStringLiteral("nb_read_frames")).toString().toInt();
}

QByteArray VideoFixtures::frame(const QString& path, double at, const QString& filters)
{
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")};
    // Given before -i, the seek applies to the input, so ffmpeg jumps near the time rather than
    // decoding everything before it.
    if (at > 0)
        args << QStringLiteral("-ss") << QString::number(at);
    args << QStringLiteral("-i") << path << QStringLiteral("-frames:v") << QStringLiteral("1");
    if (!filters.isEmpty())
        args << QStringLiteral("-vf") << filters;
    // Raw rgb24 has no header and takes 3 bytes a pixel, so an unscaled 320x240 frame is 230400
    // bytes. The final dash sends it to standard output.
    args << QStringLiteral("-f") << QStringLiteral("rawvideo") << QStringLiteral("-pix_fmt") << QStringLiteral("rgb24")
         << QStringLiteral("-");
    return output(QStringLiteral("ffmpeg"), args);
}

double VideoFixtures::toneFrequency(const QString& path)
{
    QTemporaryDir folder;
    const QString wav = folder.filePath(QStringLiteral("audio.wav"));
    // Mixed down to one channel so sox measures a single signal; the WAV goes away with the
    // temporary folder on return.
    if (!AudioFixtures::run(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                       QStringLiteral("error"), QStringLiteral("-i"), path,
                                                       QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"),
                                                       wav}))
        return 0;
    // sox prints its stat report on standard error, hence the last argument.
    const QString stat = QString::fromUtf8(output(QStringLiteral("sox"), {wav, QStringLiteral("-n"), QStringLiteral("stat")}, true));
    const auto match = QRegularExpression(QStringLiteral("Rough\\s+frequency:\\s+(\\d+)")).match(stat);
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}
