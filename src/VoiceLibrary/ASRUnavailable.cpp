/*
 * Keeps the error's wording in one static literal, which what() returns directly and
 * localizedDescription() decodes from UTF-8.
 */
#include "VoiceLibrary/ASRUnavailable.h"

namespace {
constexpr const char* whisperNotLoadedText =
    "Whisper was needed for this recording but is not loaded. Switch the Speech Engine back to Whisper in Settings.";
}

QString ASRUnavailable::localizedDescription() const
{
    return QString::fromUtf8(whisperNotLoadedText);
}

const char* ASRUnavailable::what() const noexcept
{
    return whisperNotLoadedText;
}
