#pragma once

#include "VoiceCapture/RecordingMode.h"

#include <QString>
#include <vector>

// One closed earlier segment of a recording that was continued in a new
// capture after its settings changed. The last capture of a recording is not
// a segment: it is the recording's own audio.
struct RecordedSegment {
    // The segment's audio file in the temporary folder, as the capture
    // service returned it.
    QString url;
    // What that capture really holds (a failed stereo merge reports `mic`).
    RecordingMode mode = RecordingMode::mic;
    // Seconds from the start of the recording to the start of this segment.
    double offset = 0;
    double duration = 0;
};

using RecordedSegmentList = std::vector<RecordedSegment>;
