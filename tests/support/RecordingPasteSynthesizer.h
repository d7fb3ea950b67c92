/*
 * Serves as the installed paste synthesizer while it lives; postPaste() counts the attempt even
 * when `available` is false, and returns that flag as its result.
 */
#pragma once

// Counts paste keystrokes instead of posting them.

#include "Platform/PasteSynthesizer.h"

class RecordingPasteSynthesizer final : public PasteSynthesizer {
public:
    RecordingPasteSynthesizer() { PasteSynthesizer::install(this); }
    ~RecordingPasteSynthesizer() override { PasteSynthesizer::install(nullptr); }

    bool isAvailable() override { return available; }
    bool postPaste() override
    {
        ++pastes;
        return available;
    }

    bool available = true;
    int pastes = 0;
};
