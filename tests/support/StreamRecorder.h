#pragma once

// What a PulseAudio source hears, collected from the connection's loop
// thread for a test to measure.

#include "Platform/PulseRecordStream.h"
#include "TestWaits.h"

#include <QElapsedTimer>
#include <QString>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct StreamRecorder {
    std::mutex mutex;
    std::vector<float> samples;
    size_t largestBlock = 0;
    // How many samples had come when the last one louder than the noise
    // floor came; 0: none yet.
    size_t soundEnd = 0;
    // When the first and the last block with such a sample came.
    std::optional<std::chrono::steady_clock::time_point> firstSoundAt;
    std::optional<std::chrono::steady_clock::time_point> lastSoundAt;
    std::atomic_int failures{0};
    QString failure;
    // Started as the stream is asked for: the stream hears nothing played
    // before then.
    QElapsedTimer opened;

    std::unique_ptr<PulseRecordStream> open(const QString& source, QString* error)
    {
        opened.start();
        return PulseRecordStream::open(
            source,
            [this](const float* data, size_t count) {
                std::lock_guard guard(mutex);
                for (size_t i = count; i > 0; --i) {
                    if (std::fabs(data[i - 1]) > loudSample) {
                        soundEnd = samples.size() + i;
                        lastSoundAt = std::chrono::steady_clock::now();
                        if (!firstSoundAt)
                            firstSoundAt = lastSoundAt;
                        break;
                    }
                }
                samples.insert(samples.end(), data, data + count);
                largestBlock = std::max(largestBlock, count);
            },
            [this](const QString& reason) {
                std::lock_guard guard(mutex);
                failure = reason;
                ++failures;
            },
            error);
    }
    // Seconds of samples louder than the noise floor.
    double loudSeconds()
    {
        std::lock_guard guard(mutex);
        size_t loud = 0;
        for (float s : samples)
            loud += std::fabs(s) > loudSample;
        return double(loud) / PulseRecordStream::sampleRate;
    }
    // The most samples one block has brought so far.
    size_t largestBlockSoFar()
    {
        std::lock_guard guard(mutex);
        return largestBlock;
    }
    // Seconds of every sample so far, quiet or loud: how far the stream got.
    double seconds()
    {
        std::lock_guard guard(mutex);
        return double(samples.size()) / PulseRecordStream::sampleRate;
    }
    // Seconds of quiet at the end of what was heard so far.
    double quietTailSeconds()
    {
        std::lock_guard guard(mutex);
        size_t quiet = 0;
        for (auto sample = samples.rbegin(); sample != samples.rend() && std::fabs(*sample) <= loudSample; ++sample)
            ++quiet;
        return double(quiet) / PulseRecordStream::sampleRate;
    }
    // Waits until the stream has brought everything played up to `extraMs`
    // from now. The source is heard in real time from the open on, and a
    // busy machine delivers it late, not short: so the samples must cover
    // the time since the open and the extra. False when they do not within
    // `timeoutMs`.
    bool caughtUp(int extraMs, int timeoutMs = ZX_TRY_TIMEOUT_MS)
    {
        const double wanted = double(opened.elapsed() + extraMs) / 1000.0;
        return QTest::qWaitFor([&] { return seconds() >= wanted; }, timeoutMs);
    }

    // Whether it heard sound and after the last of it `seconds` of quiet.
    bool quietAfterSound(double seconds)
    {
        std::lock_guard guard(mutex);
        return soundEnd > 0 && double(samples.size() - soundEnd) >= seconds * PulseRecordStream::sampleRate;
    }

    static constexpr float loudSample = 0.01f;
};
