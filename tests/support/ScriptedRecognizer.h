#pragma once

// A recogniser for what the real engine cannot do on demand: answer with
// special tokens, markers or stray white space, fail, or decode its windows
// slowly. It still reads the audio file like any recogniser; everything
// else is the script.

#include "Platform/CancellationError.h"
#include "Platform/SpeechRecognizer.h"

#include <QThread>
#include <atomic>
#include <exception>

class ScriptedRecognizer : public SpeechRecognizer {
public:
    std::vector<TranscriptionResult> results;
    // Live reports, sent in order before the results.
    std::vector<TranscriptionProgress> reports;
    // Pause before each report: a slow window.
    int reportDelayMs = 0;
    // Thrown instead of returning results.
    std::exception_ptr error;

    std::atomic_int calls{0};

    // One result with one segment per text, one second each.
    static std::vector<TranscriptionResult> segments(const QStringList& texts)
    {
        TranscriptionResult result;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            TranscriptionSegment segment;
            segment.id = int(i);
            segment.start = float(i);
            segment.end = float(i + 1);
            segment.text = texts[i];
            result.segments.push_back(segment);
        }
        result.text = texts.join(u' ');
        return {result};
    }

    std::vector<TranscriptionResult> transcribeSamples(const std::vector<int16_t>&, const DecodingOptions&,
                                                       const ProgressCallback& progress = {},
                                                       const Dispatch::CancellationToken& cancellation = {}) override
    {
        ++calls;
        for (const TranscriptionProgress& report : reports) {
            if (reportDelayMs > 0)
                QThread::msleep(reportDelayMs);
            if (cancellation.isCancelled())
                throw CancellationError();
            if (progress)
                progress(report);
        }
        if (error)
            std::rethrow_exception(error);
        return results;
    }
};
