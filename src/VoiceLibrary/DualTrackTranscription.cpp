#include "VoiceLibrary/DualTrackTranscription.h"

#include <QtConcurrent>

QFuture<DualTrackTranscription::Result> DualTrackTranscription::run(QObject*, const QString&, bool,
                                                                    std::shared_ptr<SpeechRecognizer>,
                                                                    const DecodingOptions&, Display,
                                                                    Dispatch::CancellationToken, QDateTime,
                                                                    QDateTime)
{
    return QtFuture::makeReadyFuture(Result{});
}
