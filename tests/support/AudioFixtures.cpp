/*
 * Makes audio files for tests by running sox, flite and ffmpeg, derives damaged inputs from them,
 * and measures what comes out. The generators go through run, which blocks until the tool ends;
 * probe starts ffprobe itself because it needs the tool's standard output. The measurements take
 * decoded, interleaved float samples: loudSeconds counts the windows that quietWindows finds, and
 * quietWindows judges each window by its rms. No state is kept between calls, so results pass on
 * only as return values and as files at the caller's paths.
 */
#include "AudioFixtures.h"
#include <QFile>

#include "TestFiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtEndian>
#include <cmath>

// True only for a normal exit with code 0. The message in error, which may be null, can be empty
// when a tool fails without writing to its standard error, so go by the return value.
bool AudioFixtures::run(const QString& program, const QStringList& arguments, QString* error)
{
    // sox dithers with fresh random numbers on every run, so a fixture would
    // differ each time and a recogniser test pass or fail by chance; -R seeds
    // them the same way every time.
    const QStringList used = program == QLatin1String("sox") ? QStringList{QStringLiteral("-R")} + arguments : arguments;
    QProcess process;
    process.start(program, used);
    if (!process.waitForStarted(30000) || !process.waitForFinished(300000)) {
        // Read before kill(), whose crash exit would replace the message about the timeout.
        if (error)
            *error = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        // Waits for the killed tool to end, so that it is not still writing its output when the
        // caller carries on.
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    return true;
}

// A frequency of zero or less gives silence of the same length. A sine at volume 0.5 has an RMS of
// about 0.35, far above the 0.01 that loudSeconds takes as quiet.
bool AudioFixtures::tone(const QString& path, double seconds, int frequency, int sampleRate, int channels)
{
    QStringList args{QStringLiteral("-n"), QStringLiteral("-r"), QString::number(sampleRate), QStringLiteral("-c"),
                     QString::number(channels), QStringLiteral("-b"), QStringLiteral("16"), path,
                     QStringLiteral("synth"), QString::number(seconds)};
    if (frequency > 0)
        args << QStringLiteral("sine") << QString::number(frequency) << QStringLiteral("vol") << QStringLiteral("0.5");
    else
        args << QStringLiteral("sine") << QStringLiteral("0") << QStringLiteral("vol") << QStringLiteral("0");
    return run(QStringLiteral("sox"), args);
}

// Each piece is a frequency and then its seconds, the reverse of tone's parameter order.
bool AudioFixtures::tones(const QString& path, const std::vector<std::pair<int, double>>& pieces, int sampleRate)
{
    QStringList parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The added .wav makes sox write each part as WAV whatever path ends in: a.wav gives
        // a.wav.part0.wav.
        const QString part = path + QStringLiteral(".part%1.wav").arg(i);
        if (!tone(part, pieces[i].second, pieces[i].first, sampleRate))
            return false;
        parts << part;
    }
    // Given several inputs and no combining option, sox joins them in order. That needs equal
    // rates and channel counts, which the parts have because one call shape made them all.
    const bool ok = run(QStringLiteral("sox"), parts + QStringList{path});
    for (const QString& part : parts)
        QFile::remove(part);
    return ok;
}

bool AudioFixtures::speech(const QString& path, const QString& text)
{
    return run(QStringLiteral("flite"), {QStringLiteral("-voice"), QStringLiteral("kal16"), QStringLiteral("-o"), path,
                                         QStringLiteral("-t"), text});
}

// bitRate is in bits per second. The container comes from -f, not from the extension. Without -y,
// and with -nostdin, ffmpeg refuses to overwrite, so path must not exist yet.
bool AudioFixtures::toM4A(const QString& source, const QString& path, int bitRate)
{
    return run(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                          QStringLiteral("-i"), source, QStringLiteral("-c:a"), QStringLiteral("aac"),
                                          QStringLiteral("-b:a"), QString::number(bitRate), QStringLiteral("-f"),
                                          QStringLiteral("ipod"), path});
}

bool AudioFixtures::videoOnly(const QString& path)
{
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=duration=1:size=64x64:rate=10"),
                QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-f"), QStringLiteral("mp4"), path});
}

std::vector<AudioFixtures::BadInput> AudioFixtures::badInputs(const QString& wav, const QString& m4a,
                                                              const QString& folder)
{
    const QByteArray wavBytes = TestFiles::read(wav);
    const QByteArray m4aBytes = TestFiles::read(m4a);
    QByteArray overstated = wavBytes;
    // A WAV data chunk is its four-letter id followed by a little-endian 32-bit size. With the id
    // at byte 36 the size sits at 40 to 43, and a 1000-byte file then claims 2000 bytes of
    // samples.
    const qsizetype data = overstated.indexOf("data");
    if (data > 0)
        qToLittleEndian<quint32>(quint32(wavBytes.size()) * 2, overstated.data() + data + 4);
    const QString video = folder + QStringLiteral("/video-only.mp4");
    // Made once per folder and reused, as ffmpeg would refuse to write over it.
    if (!QFile::exists(video))
        videoOnly(video);
    return {
        {QStringLiteral("empty"), {}},
        {QStringLiteral("not audio"), QByteArray("RIFF, and then only words, no audio at all\n").repeated(40)},
        {QStringLiteral("wav cut in half"), wavBytes.left(wavBytes.size() / 2)},
        {QStringLiteral("wav header overstating its data"), overstated},
        {QStringLiteral("m4a cut in half"), m4aBytes.left(m4aBytes.size() / 2)},
        {QStringLiteral("m4a cut to its header"), m4aBytes.left(64)},
        {QStringLiteral("video only"), TestFiles::read(video), true},
    };
}

// ok means that ffprobe succeeded, not that there is audio: a file with only video gives ok with
// audioStreams at 0.
AudioFixtures::Probe AudioFixtures::probe(const QString& path)
{
    Probe result;
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                   QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return result;
    const QJsonObject root = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    const QJsonObject format = root.value(QStringLiteral("format")).toObject();
    result.formatName = format.value(QStringLiteral("format_name")).toString();
    result.majorBrand = format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("major_brand")).toString();
    // ffprobe writes duration and sample_rate as JSON strings but channels as a number, hence the
    // different conversions.
    result.duration = format.value(QStringLiteral("duration")).toString().toDouble();
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value(QStringLiteral("codec_type")).toString() != QStringLiteral("audio"))
            continue;
        // Counts every audio stream but describes only the first.
        if (result.audioStreams++ == 0) {
            result.codec = stream.value(QStringLiteral("codec_name")).toString();
            result.profile = stream.value(QStringLiteral("profile")).toString();
            result.sampleRate = stream.value(QStringLiteral("sample_rate")).toString().toInt();
            result.channels = stream.value(QStringLiteral("channels")).toInt();
        }
    }
    result.ok = true;
    return result;
}

// from and to are seconds, clamped to the recording. channels must not be zero, and channel counts
// from 0.
double AudioFixtures::rms(const std::vector<float>& samples, int channels, int channel, double from, double to,
                          int sampleRate)
{
    const int64_t frames = int64_t(samples.size()) / channels;
    const int64_t first = std::clamp<int64_t>(int64_t(from * sampleRate), 0, frames);
    const int64_t last = std::clamp<int64_t>(int64_t(to * sampleRate), 0, frames);
    // Avoids dividing by zero; a stretch outside the recording thus measures as silence.
    if (last <= first)
        return 0;
    double sum = 0;
    for (int64_t i = first; i < last; ++i) {
        // Frame 3 of channel 1 in stereo is sample 3 * 2 + 1 = 7.
        const double v = samples[size_t(i * channels + channel)];
        sum += v * v;
    }
    return std::sqrt(sum / double(last - first));
}

// Returns the start times of the quiet windows. window must be above zero or the loop would not
// advance; a remainder shorter than a window is left out.
std::vector<double> AudioFixtures::quietWindows(const std::vector<float>& samples, int channels, int channel,
                                                double from, double to, double window, double threshold,
                                                int sampleRate)
{
    std::vector<double> quiet;
    // The tolerance keeps a last window that rounding pushes past the end: 0.2 + 0.1 comes out
    // slightly above 0.3.
    for (double t = from; t + window <= to + 1e-9; t += window) {
        if (rms(samples, channels, channel, t, t + window, sampleRate) < threshold)
            quiet.push_back(t);
    }
    return quiet;
}

// Uses windows of 0.01 s and a threshold of 0.01: two seconds with 50 quiet windows give 1.5. A
// remainder too short for a window counts as loud.
double AudioFixtures::loudSeconds(const std::vector<float>& samples, int channels, int channel, int sampleRate)
{
    const double length = double(samples.size()) / channels / sampleRate;
    const auto quiet = quietWindows(samples, channels, channel, 0, length, 0.01, 0.01, sampleRate);
    return length - double(quiet.size()) * 0.01;
}

// An empty result means the file matches: AAC LC at 44100 Hz with the given channel count.
// Otherwise the text says what was found.
QString AudioFixtures::aacMismatch(const QString& path, int channels)
{
    const Probe read = probe(path);
    if (!read.ok)
        return path + QStringLiteral(": ffprobe read nothing");
    if (read.codec == QStringLiteral("aac") && read.profile == QStringLiteral("LC") && read.sampleRate == 44100 &&
        read.channels == channels)
        return {};
    return QStringLiteral("%1: %2 %3, %4 Hz, %5 channel(s)")
        .arg(path, read.codec, read.profile)
        .arg(read.sampleRate)
        .arg(read.channels);
}
