/*
 * Turns recorded audio into the pieces a recogniser needs, and its results into time-stamped
 * lines. Reading is done block by block through AudioFileReader: one path copies a single channel
 * to a WAV file, one measures loudness in short windows, and one cuts long audio into M4A chunks.
 * transcribeChunked ties the last of these to recognition on a worker thread: it splits,
 * transcribes the chunks in order, shifts each result by its chunk's start offset and deletes the
 * chunk files. The functions keep no state between calls apart from the adjustable chunk length.
 * Temporary files that are handed back belong to the caller, who has to remove them.
 */
#include "VoiceLibrary/TranscriptionAudioHelpers.h"

#include "Logging/Logger.h"
#include "Platform/AudioFileReader.h"
#include "Platform/CancellationError.h"
#include "Platform/M4AWriter.h"
#include "Platform/UUIDString.h"
#include "Platform/WAVFileWriter.h"
#include "VoiceCapture/AudioConverter.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/VoiceManagerError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>
#include <charconv>
#include <cmath>

namespace {

// Length of one loudness window; at 48000 Hz it covers 9600 frames.
constexpr float windowSeconds = 0.2f;
// Audio up to this many chunk lengths is recognised whole.
constexpr double wholeFileFactor = 1.5;

QString temporaryPath(const QString& name) { return QDir::tempPath() + u'/' + name; }

// Opens the file as float samples at its own sample rate and channels (up
// to two).
bool openAsStored(AudioFileReader& reader, const QString& path)
{
    // The file's own rate is known only after a first opening, so this asks for the M4A writer's
    // rate and then reopens the file if the source differs.
    AudioFileReader::Format format{M4AWriter::sampleRate, 0, AudioFileReader::SampleType::float32};
    if (!reader.open(path, format))
        return false;
    const int rate = reader.sourceSampleRate();
    // A source rate that is not positive cannot be asked for, so the first opening stays in use at
    // the writer's rate.
    if (rate <= 0 || rate == format.sampleRate)
        return true;
    format.sampleRate = rate;
    return reader.open(path, format);
}

// A float in its shortest round-trip form, always with a decimal point for
// a whole number ("0.5", "1.0").
QString floatText(float value)
{
    char buffer[32];
    // to_chars writes no terminating zero, so the text's length has to come from the returned end
    // pointer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, written.ptr - buffer);
    // 1.0f comes out as "1" and gets ".0" added; a form with an exponent, infinity or NaN is left
    // as it is.
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

// The length the file declares, else the length of its decoded audio.
std::optional<double> audioSeconds(AudioFileReader& reader, const QString& path, QString* error)
{
    if (const std::optional<double> declared = reader.declaredDuration())
        return declared;
    // A second reader does the counting, so the caller's reader stays at its first frame and can
    // still be used for the audio itself.
    AudioFileReader counter;
    if (!counter.open(path, reader.format())) {
        *error = counter.errorString();
        return std::nullopt;
    }
    // The samples are discarded; the block is there only because reading is what advances the
    // frame count.
    std::vector<float> block;
    AudioFileReader::Status status = AudioFileReader::Status::ok;
    while (status == AudioFileReader::Status::ok)
        status = counter.readBlock(block);
    if (status == AudioFileReader::Status::failed) {
        *error = counter.errorString();
        return std::nullopt;
    }
    // The cast keeps fractions of a second: 72000 frames at 48000 Hz give 1.5.
    return double(counter.framesRead()) / counter.format().sampleRate;
}

} // namespace

std::optional<QString> TranscriptionAudioHelpers::extractChannel(const QString& from, int channel)
{
    // Shared way out for failures: it logs the reason and yields the empty result, so a caller
    // sees no difference between a failure and a file that is not stereo.
    const auto failed = [](const QString& reason) {
        LOG(QStringLiteral("[DualTrack] extractChannel failed: ") + reason);
        return std::nullopt;
    };
    AudioFileReader reader;
    if (!openAsStored(reader, from))
        return failed(reader.errorString());
    // Tests the source's channels rather than the decoded ones, so a mono file is turned down
    // before an output file is created.
    if (reader.sourceChannels() < 2) {
        LOG(QStringLiteral("[DualTrack] Not stereo: %1 channels").arg(reader.sourceChannels()));
        return std::nullopt;
    }
    const int channels = reader.format().channels;
    // The index is used below to address samples inside each frame, so one outside the decoded
    // channels would read the wrong sample or run past the block.
    if (channel < 0 || channel >= channels)
        return failed(QStringLiteral("the file has no channel %1").arg(channel));

    // The UUID keeps two extractions of the same channel from writing to one file.
    const QString name = QStringLiteral("whisper_ch%1_%2.wav").arg(channel).arg(UUIDString::newString());
    const QString path = temporaryPath(name);
    WAVFileWriter writer;
    if (!writer.open(path, reader.format().sampleRate, 1))
        return failed(writer.errorString());
    std::vector<float> block;
    std::vector<float> mono;
    for (;;) {
        const AudioFileReader::Status status = reader.readBlock(block);
        if (status == AudioFileReader::Status::failed)
            return failed(reader.errorString()); // the writer deletes its partial file
        if (status == AudioFileReader::Status::end)
            break;
        // Samples are interleaved, so a stereo block of 8 samples holds 4 frames.
        const size_t frames = block.size() / size_t(channels);
        mono.resize(frames);
        // Picks one sample out of each frame: with two channels and channel 1, frame 3 comes from
        // block[7].
        for (size_t i = 0; i < frames; ++i)
            mono[i] = block[i * size_t(channels) + size_t(channel)];
        if (!writer.append(mono.data(), int64_t(frames)))
            return failed(writer.errorString());
    }
    // The path is returned only after the writer has finished, so a caller gets a complete file or
    // nothing.
    if (!writer.finish())
        return failed(writer.errorString());
    LOG(QStringLiteral("[DualTrack] Extracted channel %1 → %2 (%3 frames)").arg(channel).arg(name).arg(writer.framesWritten()));
    return path;
}

bool TranscriptionAudioHelpers::audioHasVoiceActivity(const QString& url, float minVoicedSec, float rmsThreshold)
{
    // A read error counts as voice, even halfway through the file, so that unreadable audio is not
    // skipped as silence.
    const auto unreadable = [](const QString& reason) {
        LOG(QStringLiteral("[VAD] read failed: ") + reason + QStringLiteral(" — assuming voice present"));
        return true;
    };
    AudioFileReader reader;
    if (!openAsStored(reader, url))
        return unreadable(reader.errorString());
    const int channels = reader.format().channels;
    const int window = int(float(reader.format().sampleRate) * windowSeconds);
    // With no whole frame in a window nothing can be measured, so the answer leans towards voice
    // here too.
    if (window <= 0)
        return true;

    // Non-overlapping windows of channel 0 from the first sample; a
    // trailing partial window is left out.
    int64_t windows = 0;
    int64_t voiced = 0;
    double sumOfSquares = 0;
    // The sum and this count live outside the read loop because a window may begin in one block
    // and end in a later one.
    int filled = 0;
    std::vector<float> block;
    for (;;) {
        const AudioFileReader::Status status = reader.readBlock(block);
        if (status == AudioFileReader::Status::failed)
            return unreadable(reader.errorString());
        if (status == AudioFileReader::Status::end)
            break;
        // Steps a whole frame at a time, which leaves channel 0 as the only one measured.
        for (size_t i = 0; i < block.size(); i += size_t(channels)) {
            sumOfSquares += double(block[i]) * double(block[i]);
            if (++filled == window) {
                // The comparison is strict: a window whose RMS equals the threshold is not voiced.
                if (float(std::sqrt(sumOfSquares / window)) > rmsThreshold)
                    ++voiced;
                ++windows;
                sumOfSquares = 0;
                filled = 0;
            }
        }
    }
    // This covers a file without frames. One shorter than a single window goes on with zero voiced
    // windows, and so fails any positive minimum.
    if (reader.framesRead() == 0)
        return true;

    // Voiced time grows in steps of 0.2 s and need not be continuous: for a minimum of 0.5 s, two
    // voiced windows (0.4 s) are too few and three (0.6 s) are enough.
    const float voicedSec = float(voiced) * windowSeconds;
    const float totalSec = float(windows) * windowSeconds;
    LOG(QStringLiteral("[VAD] %1 voiced=%2s / total=%3s threshold=%4s")
            .arg(QFileInfo(url).fileName(), QString::asprintf("%.1f", voicedSec), QString::asprintf("%.1f", totalSec),
                 floatText(minVoicedSec)));
    return voicedSec >= minVoicedSec;
}

std::optional<TranscriptionAudioHelpers::ChunkList> TranscriptionAudioHelpers::splitAudioIntoChunks(
    const QString& url, double chunkDurationSec)
{
    AudioFileReader reader;
    QString error;
    std::optional<double> seconds;
    // The rate is fixed to the M4A writer's, since openChunk passes the writer no rate and the
    // frame positions below are computed from it.
    if (reader.open(url, {M4AWriter::sampleRate, 0, AudioFileReader::SampleType::float32}))
        seconds = audioSeconds(reader, url, &error);
    else
        error = reader.errorString();
    if (!seconds) {
        LOG(QStringLiteral("[Chunk] Failed to load duration: ") + error);
        return std::nullopt;
    }
    // The negated test also catches NaN. With 600 s chunks, audio up to 900 s comes back as the
    // source file itself, so a caller must compare paths before deleting what it was given.
    if (!(chunkDurationSec > 0) || *seconds <= wholeFileFactor * chunkDurationSec)
        return ChunkList{{url, 0.0}};

    // The chunks' time ranges.
    std::vector<std::pair<double, double>> ranges;
    // 1500 s of audio in 600 s chunks gives 0–600, 600–1200 and 1200–1500.
    for (double start = 0;; start += chunkDurationSec) {
        ranges.emplace_back(start, std::min(start + chunkDurationSec, *seconds));
        if (!(start + chunkDurationSec < *seconds))
            break;
    }
    // Used only in the log line; the ranges decide how many chunks are made.
    const int count = int(std::ceil(*seconds / chunkDurationSec));
    const int rate = reader.format().sampleRate;
    const int channels = reader.format().channels;

    // One pass through the audio, each block's frames going to the chunk
    // they belong to. Every failure deletes the chunks made so far.
    ChunkList chunks;
    std::unique_ptr<M4AWriter> writer;
    size_t index = 0;
    // Order matters little to the result but both steps are needed: the open chunk is not in the
    // list yet, so removing the listed files would miss it.
    const auto abandon = [&](const QString& line) {
        LOG(line);
        writer.reset(); // deletes the unfinished chunk
        removeChunkFiles(chunks);
        return std::nullopt;
    };
    // Relies on `index` already pointing at the chunk to be written, since the file name is built
    // from it.
    const auto openChunk = [&]() {
        writer = std::make_unique<M4AWriter>();
        const QString name =
            QStringLiteral("whisper_chunk_%1_%2.m4a").arg(index).arg(UUIDString::newString());
        return writer->open(temporaryPath(name), channels, AudioConverter::bitRatePerChannel * channels);
    };
    // The chunk is listed only once its file is finished. On failure the writer is kept, because
    // the caller still reads its error text.
    const auto closeChunk = [&]() {
        if (!writer->finish())
            return false;
        chunks.emplace_back(writer->path(), ranges[index].first);
        LOG(QStringLiteral("[Chunk] Exported %1/%2 (%3s - %4s)")
                .arg(index + 1)
                .arg(count)
                .arg(qint64(ranges[index].first))
                .arg(qint64(ranges[index].second)));
        writer.reset();
        return true;
    };
    const auto exportFailed = [&](const QString& reason) {
        return abandon(QStringLiteral("[Chunk] Export failed for chunk %1: %2")
                           .arg(index)
                           .arg(reason.isEmpty() ? QStringLiteral("unknown") : reason));
    };
    // The first frame past the chunk at `index`, the last chunk having none.
    const auto endFrame = [&]() -> int64_t {
        // Each boundary is rounded from its own start time, so rounding errors do not add up: at
        // 48000 Hz a chunk starting at 600 s begins at frame 28800000. The open-ended last chunk
        // takes in audio that runs past the declared length.
        return index + 1 < ranges.size() ? std::llround(ranges[index + 1].first * rate)
                                         : std::numeric_limits<int64_t>::max();
    };

    if (!openChunk())
        return abandon(QStringLiteral("[Chunk] Failed to create exporter for chunk %1").arg(index));
    std::vector<float> block;
    int64_t position = 0;
    for (;;) {
        const AudioFileReader::Status status = reader.readBlock(block);
        if (status == AudioFileReader::Status::failed)
            return exportFailed(reader.errorString());
        if (status == AudioFileReader::Status::end)
            break;
        const int64_t frames = int64_t(block.size()) / channels;
        int64_t done = 0;
        while (done < frames) {
            // A block may straddle a boundary: with 4096 frames read and 1000 left in the chunk,
            // 1000 go to this one and the loop puts the other 3096 in the next.
            const int64_t take = std::min(frames - done, endFrame() - position);
            if (!writer->append(block.data() + done * channels, take))
                return exportFailed(writer->errorString());
            done += take;
            position += take;
            if (position == endFrame()) {
                if (!closeChunk())
                    return exportFailed(writer->errorString());
                // The index moves on after closeChunk, which reads this chunk's range, and before
                // openChunk, which names the next one.
                ++index;
                if (!openChunk())
                    return abandon(QStringLiteral("[Chunk] Failed to create exporter for chunk %1").arg(index));
            }
        }
    }
    // The audio may end a little short of its declared length: a chunk
    // that got no audio at all is no chunk.
    if (writer->framesWritten() == 0 && !chunks.empty())
        writer.reset();
    else if (!closeChunk())
        return exportFailed(writer->errorString());
    // The list is not empty here: when no chunk had been closed before, the step above closed the
    // current one or returned.
    return chunks;
}

void TranscriptionAudioHelpers::removeTemporaryFile(const QString& path) { QFile::remove(path); }

void TranscriptionAudioHelpers::removeTemporaryFiles(const std::optional<QString>& first,
                                                     const std::optional<QString>& second)
{
    if (first)
        removeTemporaryFile(*first);
    if (second)
        removeTemporaryFile(*second);
}

// Deletes whatever is listed, the source recording included if the list is the whole-file kind;
// transcribeChunked therefore returns in that case before it arranges any cleanup.
void TranscriptionAudioHelpers::removeChunkFiles(const ChunkList& chunks)
{
    for (const auto& chunk : chunks)
        removeTemporaryFile(chunk.first);
}

QString TranscriptionAudioHelpers::timestampedLines(const std::vector<TranscriptionResult>& results, double offset)
{
    QStringList lines;
    for (const TranscriptionResult& result : results) {
        for (const TranscriptionSegment& segment : result.segments) {
            const QString text = TranscriptionMerger::cleanSegmentText(segment.text);
            if (text.isEmpty())
                continue;
            // The segment's start is relative to its chunk: 12 s into a chunk that begins at 600 s
            // is shown as [10:12].
            lines << u'[' + TranscriptionMerger::formatTimestamp(segment.start + float(offset)) + QStringLiteral("] ")
                         + text;
        }
    }
    return lines.join(u'\n');
}

QFuture<QString> TranscriptionAudioHelpers::transcribeChunked(std::shared_ptr<SpeechRecognizer> pipe,
                                                              const QString& audioURL,
                                                              const DecodingOptions& decodeOptions,
                                                              std::function<void(const QString&, double)> progress,
                                                              Dispatch::CancellationToken cancellation)
{
    // The worker captures copies, as the caller's arguments may be gone by the time it runs.
    // Errors thrown inside reach the caller through the future.
    return QtConcurrent::run([pipe, audioURL, decodeOptions, progress, cancellation]() -> QString {
        if (!pipe)
            throw ASRUnavailable::whisperNotLoaded();
        const std::optional<ChunkList> chunks = splitAudioIntoChunks(audioURL, chunkDuration.load());
        if (!chunks)
            throw VoiceManagerError::splitFailed();
        // The source was not split, so there is no offset to add and no file to delete; the
        // progress callback is not called on this path.
        if (chunks->size() == 1 && chunks->front().first == audioURL)
            return timestampedLines(pipe->transcribe(audioURL, decodeOptions, {}, cancellation), 0);

        // The chunk files go at every way out: success, error, cancellation.
        const std::shared_ptr<void> cleanUp(nullptr, [&chunks](void*) { removeChunkFiles(*chunks); });
        // The guard above holds a null pointer on purpose: a shared_ptr still runs its deleter for
        // one, and that makes the cleanup happen during exceptions as well.
        const size_t count = chunks->size();
        QStringList texts;
        for (size_t i = 0; i < count; ++i) {
            // Checked between chunks, so that a cancelled run does not start on another one; the
            // token also goes to the recogniser for the chunk under way.
            if (cancellation.isCancelled())
                throw CancellationError();
            // The fraction counts finished chunks, so three chunks report 0, 1/3 and 2/3, and 1 is
            // not reported here.
            if (progress)
                progress(QStringLiteral("Transcribing chunk %1/%2…").arg(i + 1).arg(count), double(i) / double(count));
            LOG(QStringLiteral("[Chunk] Transcribing chunk %1/%2").arg(i + 1).arg(count));
            const auto& [path, offset] = (*chunks)[i];
            const QString text = timestampedLines(pipe->transcribe(path, decodeOptions, {}, cancellation), offset);
            // Silent chunks are left out, as joining them would put blank lines in the transcript.
            if (!text.isEmpty())
                texts << text;
        }
        return texts.join(u'\n');
    });
}
