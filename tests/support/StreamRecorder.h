#pragma once

// What a PulseAudio source hears, collected from the connection's loop
// thread for a test to measure.

#include "Platform/PulseRecordStream.h"

#include <QString>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

struct StreamRecorder {
    std::mutex mutex;
    std::vector<float> samples;
    size_t largestBlock = 0;
    std::atomic_int failures{0};
    QString failure;

    std::unique_ptr<PulseRecordStream> open(const QString& source, QString* error)
    {
        return PulseRecordStream::open(
            source,
            [this](const float* data, size_t count) {
                std::lock_guard guard(mutex);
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
            loud += std::fabs(s) > 0.01f;
        return double(loud) / PulseRecordStream::sampleRate;
    }
};
