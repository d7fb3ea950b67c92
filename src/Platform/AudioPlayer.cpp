/*
 * Plays sound bytes held in memory through a sound server stream, decoding on a worker thread of
 * the player's own. prepareToPlay starts the worker, which decodes a first block, opens the stream
 * and then loops in feed, filling the server's buffer on request and carrying out seeks. The main
 * thread corks or uncorks the stream, reads its clock and leaves seek requests under the mutex.
 * Results, errors and the end of playback come back through the main queue, where a generation
 * number tells a current end from one that a later seek has overtaken.
 */
#include "AudioPlayer.h"

#include "AudioFileReader.h"
#include "Dispatch.h"
#include "Platform/PlatformLog.h"
#include "PulsePlaybackStream.h"

#include <QPromise>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Carried by value from the worker to the main thread. `ok` says the bytes decode; `canPlay` says
// a playback stream was opened as well, so without a sound server the duration is still known but
// play() refuses.
struct AudioPlayer::Preparation {
    bool ok = false;
    bool canPlay = false;
    double duration = 0;
    int channels = 0;
    QString error;
};

// The decoding worker and what it shares with the main thread and with the
// sound server's loop thread. Lock order: the server's loop before `mutex`;
// nothing takes the loop while holding `mutex`.
struct AudioPlayer::Engine : std::enable_shared_from_this<AudioPlayer::Engine> {
    // Kept for the engine's whole life, because the reader is opened from it again after counting
    // the length and when a seek fails.
    const QByteArray data;
    explicit Engine(QByteArray bytes) : data(std::move(bytes)) {}

    // Main thread only.
    AudioPlayer* owner = nullptr;

    std::atomic<float> volume{1.0f};

    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`.
    bool quit = false;
    bool needData = false;
    std::optional<double> pendingSeek;
    int requestedGeneration = 0;
    bool seeking = false;
    double base = 0; // where the stream's frames since its last flush begin
    int drainGeneration = 0;

    // Made by the worker before the preparation is told and released by it
    // after `quit`; the main thread uses it in between.
    std::unique_ptr<PulsePlaybackStream> stream;

    // The worker's own.
    AudioFileReader reader;
    // Decoded samples not yet written, from `pendingOffset` on, without the volume applied.
    std::vector<float> pending;
    size_t pendingOffset = 0;
    bool ended = false;
    bool failed = false;
    int activeGeneration = 0;

    static AudioFileReader::Format format() { return {outputSampleRate, 0, AudioFileReader::SampleType::float32}; }
    int channels() const { return reader.format().channels; }

    // Runs `work` on the main thread unless the player is going away.
    void post(std::function<void(AudioPlayer*)> work)
    {
        // Both checks are needed: `quit` stops new work, and `owner` is looked at again on the
        // main thread, as the player may go while the work is queued. The captured shared pointer
        // keeps the engine alive until then.
        std::lock_guard guard(mutex);
        if (quit)
            return;
        Dispatch::mainAsync([self = shared_from_this(), work = std::move(work)] {
            if (self->owner)
                work(self->owner);
        });
    }

    // The worker's whole life. Unless the player is already quitting, the promise is finished on
    // the main thread after applyPreparation, so whoever waits for it finds the player's fields
    // set.
    void run(const std::shared_ptr<QPromise<bool>>& promise)
    {
        const Preparation preparation = prepare();
        bool quitting;
        {
            std::lock_guard guard(mutex);
            quitting = quit;
        }
        if (quitting) {
            promise->addResult(false);
            promise->finish();
        } else {
            Dispatch::mainAsync([self = shared_from_this(), preparation, promise] {
                if (self->owner)
                    self->owner->applyPreparation(preparation);
                promise->addResult(preparation.ok);
                promise->finish();
            });
        }
        if (preparation.ok)
            feed();
        stream.reset();
    }

    bool quitting()
    {
        std::lock_guard guard(mutex);
        return quit;
    }

    Preparation prepare()
    {
        Preparation result;
        if (!reader.openData(data, format())) {
            result.error = reader.errorString();
            return result;
        }
        result.channels = reader.sourceChannels();
        if (const auto declared = reader.declaredDuration()) {
            result.duration = *declared;
        } else {
            // Nothing tells the length: count it once.
            std::vector<float> block;
            AudioFileReader::Status status;
            while ((status = reader.readBlock(block)) == AudioFileReader::Status::ok && !quitting()) {
            }
            if (status == AudioFileReader::Status::failed) {
                result.error = reader.errorString();
                return result;
            }
            result.duration = double(reader.framesRead()) / outputSampleRate;
            reader.openData(data, format());
        }
        // Bytes that open but do not decode fail here, not while playing.
        if (reader.readBlock(pending) == AudioFileReader::Status::failed) {
            result.error = reader.errorString();
            return result;
        }
        result.ok = true;

        QString reason;
        stream = PulsePlaybackStream::open(
            outputSampleRate, channels(),
            {.writable =
                 [this] {
                     std::lock_guard guard(mutex);
                     needData = true;
                     wake.notify_one();
                 },
             .drained =
                 [this] {
                     // The number is copied out first because post locks the same mutex, which is
                     // not recursive.
                     int generation;
                     {
                         std::lock_guard guard(mutex);
                         generation = drainGeneration;
                     }
                     post([generation](AudioPlayer* player) { player->deliverFinished(generation); });
                 },
             .failed =
                 [this](const QString& error) {
                     post([error](AudioPlayer* player) {
                         player->deliverError(QStringLiteral("the sound server ended playback: ") + error, true);
                     });
                 }},
            &reason);
        result.canPlay = stream != nullptr;
        if (!stream) {
            result.error = reason;
            PLATFORM_LOG(QStringLiteral("AudioPlayer: no playback stream: ") + reason);
        }
        return result;
    }

    void feed()
    {
        std::unique_lock lock(mutex);
        needData = true; // fill the server's buffer before play
        for (;;) {
            // Room in the server's buffer is no reason to wake once the input has ended or failed;
            // only a seek or `quit` is then.
            wake.wait(lock, [this] { return quit || pendingSeek || (needData && !ended && !failed); });
            if (quit)
                return;
            if (pendingSeek) {
                const double target = *pendingSeek;
                const int generation = requestedGeneration;
                pendingSeek.reset();
                seeking = true;
                lock.unlock();
                seek(target);
                lock.lock();
                activeGeneration = generation;
                // Another seek may have come in while the lock was open; `seeking` then stays
                // true, so currentTime keeps answering the newest target until that one is done
                // too.
                seeking = pendingSeek.has_value();
                needData = true;
                if (ended) {
                    lock.unlock();
                    drain(); // landed on the end: nothing more to feed
                    lock.lock();
                }
                continue;
            }
            // Cleared before filling, not after: a request that arrives during fill() sets it
            // again and is not lost.
            needData = false;
            lock.unlock();
            fill();
            lock.lock();
        }
    }

    // Parks feed until the next seek, which clears `failed` and tries again from the bytes.
    void decodeFailed()
    {
        failed = true;
        post([error = reader.errorString()](AudioPlayer* player) { player->deliverError(error, false); });
    }

    void seek(double target)
    {
        if (stream) {
            stream->cancelDrain();
            stream->flush();
        }
        pending.clear();
        pendingOffset = 0;
        ended = false;
        if (!failed && reader.seek(target))
            return;
        // A failed reader, or media that cannot seek: read up to the target.
        failed = false;
        if (!reader.openData(data, format()))
            return decodeFailed();
        const int64_t targetFrames = std::llround(target * outputSampleRate);
        AudioFileReader::Status status = AudioFileReader::Status::ok;
        while (reader.framesRead() < targetFrames && status == AudioFileReader::Status::ok)
            status = reader.readBlock(pending);
        if (status == AudioFileReader::Status::failed)
            return decodeFailed();
        // With a target of 5000 frames and stereo blocks of 1024, reading stops at 5120: the
        // surplus is 120 frames or 240 samples, so of 2048 pending samples playing starts at
        // offset 1808.
        const size_t surplus = size_t(std::max<int64_t>(0, reader.framesRead() - targetFrames)) * size_t(channels());
        pendingOffset = pending.size() - std::min(surplus, pending.size());
        ended = status == AudioFileReader::Status::end;
    }

    void fill()
    {
        if (!stream)
            return;
        const size_t room = stream->writableFrames() * size_t(channels());
        std::vector<float> out;
        out.reserve(room);
        while (out.size() < room) {
            if (pendingOffset >= pending.size()) {
                pendingOffset = 0;
                const AudioFileReader::Status status = reader.readBlock(pending);
                if (status == AudioFileReader::Status::failed)
                    return decodeFailed();
                if (status == AudioFileReader::Status::end) {
                    ended = true;
                    break;
                }
                continue;
            }
            const size_t take = std::min(pending.size() - pendingOffset, room - out.size());
            out.insert(out.end(), pending.begin() + std::ptrdiff_t(pendingOffset),
                       pending.begin() + std::ptrdiff_t(pendingOffset + take));
            pendingOffset += take;
        }
        // Applied to the copy on its way out, so a new volume is heard from the next fill on,
        // after what the server already holds.
        const float gain = volume.load();
        if (gain != 1.0f)
            for (float& sample : out)
                sample *= gain;
        stream->write(out.data(), out.size() / size_t(channels()));
        if (ended)
            drain();
    }

    // Plays out what the server holds and then tells the end.
    void drain()
    {
        if (!stream)
            return;
        {
            // Stamps the drain with the seek it belongs to before the server can report it; the
            // `drained` callback reads the number on another thread.
            std::lock_guard guard(mutex);
            drainGeneration = activeGeneration;
        }
        stream->drain();
    }
};

AudioPlayer::AudioPlayer(QByteArray data, QObject* parent)
    : QObject(parent), d(std::make_shared<Engine>(std::move(data)))
{
    d->owner = this;
}

// A started worker is not joined: it holds its own reference to the engine, sees `quit` and
// releases the stream itself. Work already queued finds no owner and leaves the player alone.
AudioPlayer::~AudioPlayer()
{
    d->owner = nullptr;
    std::lock_guard guard(d->mutex);
    d->quit = true;
    d->wake.notify_one();
}

QFuture<bool> AudioPlayer::prepareToPlay()
{
    if (m_started)
        return m_preparation;
    m_started = true;
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    m_preparation = promise->future();
    // A thread of its own: it lives as long as the player plays, which
    // would starve the shared pool.
    std::thread([engine = d, promise] { engine->run(promise); }).detach();
    return m_preparation;
}

void AudioPlayer::applyPreparation(const Preparation& preparation)
{
    m_prepared = preparation.ok;
    m_canPlay = preparation.ok && preparation.canPlay;
    m_duration = preparation.duration;
    m_channels = preparation.channels;
    m_error = preparation.error;
}

bool AudioPlayer::play()
{
    if (!m_canPlay)
        return false;
    m_playing = true;
    d->stream->setCorked(false);
    return true;
}

void AudioPlayer::pause()
{
    // Held from here: the server's reckoning drifts by a few samples while
    // nothing plays.
    m_heldTime = currentTime();
    m_playing = false;
    if (m_canPlay)
        d->stream->setCorked(true);
}

// Keeps the position. The seek to the same place empties the server's buffer and outdates an end
// that is still on its way.
void AudioPlayer::stop()
{
    pause();
    setCurrentTime(m_heldTime);
}

double AudioPlayer::currentTime() const
{
    if (!m_playing)
        return m_heldTime;
    double base;
    {
        std::lock_guard guard(d->mutex);
        if (d->pendingSeek || d->seeking)
            return d->base;
        base = d->base;
    }
    // Neither behind the held time nor past the duration: base 10 s and 2.5 s of frames played
    // give 12.5 s. The stream is asked only after the mutex is released, as the lock order
    // demands.
    const double heard = base + double(d->stream->playedFrames()) / outputSampleRate;
    return std::min(m_duration, std::max(m_heldTime, heard));
}

// Infinity and not-a-number become 0. `base` changes at once, so currentTime answers the target
// before the worker has moved; a target the worker has not yet taken up is replaced.
void AudioPlayer::setCurrentTime(double seconds)
{
    const double target = std::isfinite(seconds) ? std::clamp(seconds, 0.0, m_duration) : 0.0;
    m_heldTime = target;
    std::lock_guard guard(d->mutex);
    d->pendingSeek = target;
    d->base = target;
    m_generation = ++d->requestedGeneration;
    d->wake.notify_one();
}

float AudioPlayer::volume() const { return d->volume.load(); }
void AudioPlayer::setVolume(float volume) { d->volume.store(std::clamp(volume, 0.0f, 1.0f)); }

// A drain stamped 3 that arrives after a seek has raised the number to 4 has no effect. Otherwise
// the player is paused and rewound before the callback, so a handler may call play() straight
// away.
void AudioPlayer::deliverFinished(int generation)
{
    // A seek or a stop since the end was heard made it old news.
    if (generation != m_generation)
        return;
    pause();
    setCurrentTime(0);
    if (didFinishPlaying)
        didFinishPlaying(true);
}

// A decoding error leaves m_canPlay as it is, because a later seek opens the reader again.
void AudioPlayer::deliverError(const QString& error, bool streamEnded)
{
    pause();
    if (streamEnded) {
        // Nothing plays into a stream the server ended: play() must say so
        // rather than start a clock that never moves.
        m_canPlay = false;
        m_error = error;
    }
    if (decodeErrorDidOccur)
        decodeErrorDidOccur(error);
}
