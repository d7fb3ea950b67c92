#pragma once

#include <QString>

// One word of a cloud transcription with its times (seconds from the start).
struct GroqWord {
    QString word;
    double start = 0;
    double end = 0;
};
