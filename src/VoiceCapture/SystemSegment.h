#pragma once

#include <QString>

// One closed file of a system-audio recording and where it belongs on the
// recording's timeline.
struct SystemSegment {
    // The segment file.
    QString url;
    // Seconds from the recording's first system sample to this segment's
    // first sample.
    double offset = 0;

    bool operator==(const SystemSegment&) const = default;
};
