#pragma once

#include <QHashFunctions>
#include <QString>
#include <optional>

// What a voice recording captures. Stored everywhere (settings, event
// metadata) by its raw value.
enum class RecordingMode {
    mic,          // "mic": the microphone alone
    system,       // "system": the system's audio output alone
    micAndSystem, // "mic_system": both, as one stereo file
};

QString rawValue(RecordingMode mode);
// Exact, case-sensitive match of a raw value; anything else is no mode.
std::optional<RecordingMode> recordingModeFromRawValue(const QString& rawValue);

inline size_t qHash(RecordingMode mode, size_t seed = 0)
{
    return qHash(rawValue(mode), seed);
}
