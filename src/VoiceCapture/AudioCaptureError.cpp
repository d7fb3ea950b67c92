/*
 * Maps each failure kind to a message, also stored as UTF-8 for what().
 */
#include "AudioCaptureError.h"

// Needs m_kind declared before m_what: errorDescription() already reads it here.
AudioCaptureError::AudioCaptureError(Kind kind) : m_kind(kind), m_what(errorDescription().toUtf8()) {}

QString AudioCaptureError::errorDescription() const
{
    switch (m_kind) {
    case Kind::missingURL:
        return QStringLiteral("Recording URL not provided");
    case Kind::systemAudioUnavailable:
        return QStringLiteral("System audio capture is not available: the sound server offers no output to record");
    }
    return {};
}
