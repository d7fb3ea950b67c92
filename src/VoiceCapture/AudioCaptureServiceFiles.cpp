// The file operations of AudioCaptureService: joining system segments and
// the stereo merge.
#include "AudioCaptureService.h"

#include "Logging/Logger.h"
#include "Platform/AudioFileReader.h"
#include "Platform/M4AWriter.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

namespace {

constexpr int workingRate = M4AWriter::sampleRate;

// One mono source of the merge: samples decoded but not yet written.
struct PendingTrack {
    AudioFileReader reader;
    std::vector<float> samples;
    size_t taken = 0;
    bool ended = false;

    size_t available() const { return samples.size() - taken; }

    // Decodes until samples wait or the track has ended; false on a failure.
    bool fill()
    {
        std::vector<float> block;
        while (!ended && available() == 0) {
            samples.clear();
            taken = 0;
            const auto status = reader.readBlock(block);
            if (status == AudioFileReader::Status::failed)
                return false;
            if (status == AudioFileReader::Status::end)
                ended = true;
            samples.swap(block);
        }
        return true;
    }

    float take(size_t i) const { return i < available() ? samples[taken + i] : 0.0f; }
};

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

} // namespace

bool AudioCaptureService::stitch(const std::vector<SystemSegment>& segments, const QString& outputURL)
{
    if (segments.empty())
        return false;

    if (segments.size() == 1 && segments.front().offset <= 0) {
        QFile source(segments.front().url);
        // QFile::copy never replaces an existing file.
        if (!source.copy(outputURL)) {
            LOG(QStringLiteral("[AudioCapture] Failed to copy single segment: ") + source.errorString());
            return false;
        }
        return true;
    }

    if (QFileInfo::exists(outputURL)) {
        LOG(QStringLiteral("[AudioCapture] Export failed: ") + fileName(outputURL) + QStringLiteral(" already exists"));
        return false;
    }

    std::vector<SystemSegment> ordered = segments;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SystemSegment& a, const SystemSegment& b) { return a.offset < b.offset; });

    // Each segment is decoded straight into its place in the output: the
    // writer's length is the cursor, and a gap up to a later offset is
    // written as silence.
    M4AWriter writer;
    std::vector<float> block;
    for (const SystemSegment& segment : ordered) {
        // The output keeps the first segment's channels (mono as recorded).
        const int channels = writer.isOpen() ? writer.channels() : 0;
        AudioFileReader reader;
        if (!reader.open(segment.url, {workingRate, channels, AudioFileReader::SampleType::float32})) {
            if (reader.hasNoAudioStream()) {
                LOG(QStringLiteral("[AudioCapture] Missing audio track in segment: ") + fileName(segment.url));
                continue;
            }
            // Unreadable or cut off: a join without it would pass for whole.
            LOG(QStringLiteral("[AudioCapture] Stitch error: ") + fileName(segment.url) + QStringLiteral(": ") +
                reader.errorString());
            writer.cancel();
            return false;
        }
        if (!writer.isOpen() &&
            !writer.open(outputURL, reader.format().channels, stitchBitRatePerChannel * reader.format().channels)) {
            LOG(QStringLiteral("[AudioCapture] Failed to create export session"));
            return false;
        }
        const int64_t offset = std::max<int64_t>(0, std::llround(segment.offset * workingRate));
        const int64_t start = std::max(offset, writer.framesWritten());
        if (!writer.appendSilence(start - writer.framesWritten())) {
            LOG(QStringLiteral("[AudioCapture] Export failed: ") + writer.errorString());
            return false;
        }
        AudioFileReader::Status status;
        while ((status = reader.readBlock(block)) == AudioFileReader::Status::ok) {
            if (!writer.append(block)) {
                LOG(QStringLiteral("[AudioCapture] Export failed: ") + writer.errorString());
                return false;
            }
        }
        if (status == AudioFileReader::Status::failed) {
            LOG(QStringLiteral("[AudioCapture] Stitch error: ") + fileName(segment.url) + QStringLiteral(": ") +
                reader.errorString());
            writer.cancel();
            return false;
        }
    }

    if (!writer.isOpen()) {
        LOG(QStringLiteral("[AudioCapture] Export failed: no segment holds audio"));
        return false;
    }
    if (!writer.finish()) {
        const QString error = writer.errorString();
        LOG(QStringLiteral("[AudioCapture] Export failed: ") + (error.isEmpty() ? QStringLiteral("unknown") : error));
        return false;
    }
    return true;
}

bool AudioCaptureService::mergeToStereo(const QString& micURL, const QString& systemURL, const QString& outputURL)
{
    const AudioFileReader::Format mono{workingRate, 1, AudioFileReader::SampleType::float32};
    PendingTrack mic, system;
    const bool micOpen = mic.reader.open(micURL, mono);
    const bool systemOpen = system.reader.open(systemURL, mono);
    if ((!micOpen && mic.reader.hasNoAudioStream()) || (!systemOpen && system.reader.hasNoAudioStream())) {
        LOG(QStringLiteral("[AudioCapture] Missing audio tracks for stereo merge"));
        return false;
    }
    if (!micOpen || !systemOpen) {
        LOG(QStringLiteral("[AudioCapture] Stereo merge error: ") +
            (micOpen ? system.reader.errorString() : mic.reader.errorString()));
        return false;
    }

    M4AWriter writer;
    if (!writer.open(outputURL, 2, stereoBitRate)) {
        LOG(QStringLiteral("[AudioCapture] Stereo merge error: ") + writer.errorString());
        return false;
    }

    // Samples are paired by their position in each track, whatever the
    // decoder's block sizes: while both tracks run, as many frames as both
    // hold are written; once one has ended, the rest of the other is written
    // against silence.
    std::vector<float> stereo;
    bool ok = true;
    for (;;) {
        if (!mic.fill() || !system.fill()) {
            LOG(QStringLiteral("[AudioCapture] Stereo merge error: ") +
                (mic.reader.errorString().isEmpty() ? system.reader.errorString() : mic.reader.errorString()));
            ok = false;
            break;
        }
        if (mic.available() == 0 && system.available() == 0)
            break; // both ended
        size_t frames;
        if (mic.available() > 0 && system.available() > 0)
            frames = std::min(mic.available(), system.available());
        else
            frames = std::max(mic.available(), system.available());
        stereo.resize(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            stereo[2 * i] = mic.take(i);
            stereo[2 * i + 1] = system.take(i);
        }
        mic.taken += std::min(frames, mic.available());
        system.taken += std::min(frames, system.available());
        if (!writer.append(stereo)) {
            ok = false;
            break;
        }
    }
    if (ok)
        ok = writer.finish();
    else
        writer.cancel();
    if (!ok && !writer.errorString().isEmpty())
        LOG(QStringLiteral("[AudioCapture] Stereo merge error: ") + writer.errorString());
    LOG(QStringLiteral("[AudioCapture] Stereo merge complete: ") + fileName(outputURL));
    return ok;
}
