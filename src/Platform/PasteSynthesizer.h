#pragma once

// Posts the paste keystroke (Ctrl+V, key down then key up) to whatever
// window has the keyboard focus, as XTest input. Tests install a recording
// stand-in.
class PasteSynthesizer {
public:
    virtual ~PasteSynthesizer() = default;

    // Whether synthetic input can be posted at all (the XTest extension of
    // the display); the stand-in for the accessibility trust.
    virtual bool isAvailable() = 0;
    // Returns false when the events could not be made or posted.
    virtual bool postPaste() = 0;

    static PasteSynthesizer& shared();
    // Tests; nullptr puts the XTest one back. Not owned.
    static void install(PasteSynthesizer* synthesizer);
};
