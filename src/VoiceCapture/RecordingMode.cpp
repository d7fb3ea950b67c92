/*
 * Converts a recording mode to its stored text and back; both functions must list the same
 * strings, or a stored mode could no longer be read.
 */
#include "RecordingMode.h"

QString rawValue(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::mic:
        return QStringLiteral("mic");
    case RecordingMode::system:
        return QStringLiteral("system");
    case RecordingMode::micAndSystem:
        return QStringLiteral("mic_system");
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return QStringLiteral("mic");
}

std::optional<RecordingMode> recordingModeFromRawValue(const QString& rawValue)
{
    if (rawValue == QLatin1String("mic"))
        return RecordingMode::mic;
    if (rawValue == QLatin1String("system"))
        return RecordingMode::system;
    if (rawValue == QLatin1String("mic_system"))
        return RecordingMode::micAndSystem;
    return std::nullopt;
}
