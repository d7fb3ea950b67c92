#pragma once

#include "AudioCaptureError.h"
#include "RecordingMode.h"
#include "SystemSegment.h"

#include <QString>
#include <optional>
#include <vector>

// Records one voice recording at a time from the microphone, the system's
// audio output or both, and hands back one finished file.
class AudioCaptureService {
public:
    // What stop hands back.
    struct RecordingResult {
        // The finished recording; absent when the file the mode needs was
        // never given.
        std::optional<QString> url;
        // Wall-clock seconds from start to stop.
        double duration = 0;
        // What the file really holds: `mic` when both were asked for but no
        // stereo file could be made.
        RecordingMode mode = RecordingMode::mic;
    };

    AudioCaptureService() = default;

    // ---- Files (AudioCaptureServiceFiles.cpp) ----
    // Finishing a recording's files. Both block the calling thread (never the
    // main thread) until the output is complete, write a new file only (an
    // existing output is never written over) and report success alone;
    // failures are logged, and a failed output leaves no file behind.

    // The AAC bit rates of the files made here, in bits per second: the
    // stereo merge, and each channel of a joined system file (as the
    // segments themselves are written).
    static constexpr int stereoBitRate = 128000;
    static constexpr int stitchBitRatePerChannel = 64000;

    // Joins system segment files into one M4A file in which each segment
    // starts at its offset, or right after the segment before it where the
    // two would overlap; the time between segments is silent. A lone
    // segment at offset 0 (or earlier) is copied as it is. A segment without
    // audio is left out. False for an empty list.
    bool stitch(const std::vector<SystemSegment>& segments, const QString& outputURL);

    // One stereo AAC file (128 kb/s, 44,100 Hz): microphone left, system
    // audio right, both sample-aligned from their first sample; the shorter
    // track is padded with silence at its end.
    bool mergeToStereo(const QString& micURL, const QString& systemURL, const QString& outputURL);

    // ---- end of Files ----
};
