#include "VoiceLibrary/TranscriptionAudioHelpers.h"

#include <QFile>
#include <QtConcurrent>

std::optional<QString> TranscriptionAudioHelpers::extractChannel(const QString&, int) { return std::nullopt; }

bool TranscriptionAudioHelpers::audioHasVoiceActivity(const QString&, float, float) { return false; }

std::optional<TranscriptionAudioHelpers::ChunkList> TranscriptionAudioHelpers::splitAudioIntoChunks(const QString&,
                                                                                                   double)
{
    return std::nullopt;
}

void TranscriptionAudioHelpers::removeTemporaryFiles(const std::optional<QString>& first,
                                                     const std::optional<QString>& second)
{
    if (first)
        QFile::remove(*first);
    if (second)
        QFile::remove(*second);
}

QFuture<QString> TranscriptionAudioHelpers::transcribeChunked(std::shared_ptr<SpeechRecognizer>, const QString&,
                                                              const DecodingOptions&,
                                                              std::function<void(const QString&, double)>,
                                                              Dispatch::CancellationToken)
{
    return QtFuture::makeReadyFuture(QString());
}
