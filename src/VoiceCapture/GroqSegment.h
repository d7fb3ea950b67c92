#pragma once

#include <QString>
#include <optional>

// One timed stretch of a cloud transcription (seconds from the start).
struct GroqSegment {
    std::optional<int> id;
    double start = 0;
    double end = 0;
    QString text;
};
