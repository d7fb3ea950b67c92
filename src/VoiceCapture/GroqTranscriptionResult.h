#pragma once

#include "GroqSegment.h"
#include "GroqWord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// The cloud speech service's "verbose_json" answer.
struct GroqTranscriptionResult {
    QString text;
    std::optional<QString> language;
    std::optional<double> duration;
    std::optional<QList<GroqSegment>> segments;
    std::optional<QList<GroqWord>> words;

    // Reads the answer's body. Keys not known are ignored and a null
    // optional one counts as absent; a body that is no JSON object, a
    // missing required key or a value of another type throws JSONError.
    static GroqTranscriptionResult decode(const QByteArray& body);
};
