/*
 * Turns an audio file into samples at the recogniser's rate and passes them to the engine's
 * transcribeSamples, whose exceptions go through unchanged.
 */
#include "SpeechRecognizer.h"

#include "Platform/AudioFileReader.h"
#include "Platform/SpeechRecognitionError.h"

std::vector<TranscriptionResult> SpeechRecognizer::transcribe(const QString& audioPath, const DecodingOptions& options,
                                                              const ProgressCallback& progress,
                                                              const Dispatch::CancellationToken& cancellation)
{
    QString error;
    // Neither progress nor cancellation is handed over here, so both take effect once the whole
    // file is in memory.
    const std::optional<std::vector<int16_t>> samples = AudioFileReader::readAllInt16(audioPath, sampleRate, 1, &error);
    if (!samples)
        throw SpeechRecognitionError(SpeechRecognitionError::Kind::unreadableAudio,
                                     QStringLiteral("The audio file could not be read: %1").arg(error));
    return transcribeSamples(*samples, options, progress, cancellation);
}
