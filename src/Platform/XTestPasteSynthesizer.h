#pragma once

#include "PasteSynthesizer.h"

// The paste keystroke as XTest input on Qt's display: the X server treats
// it as typed on the keyboard, so it reaches the window with the focus.
class XTestPasteSynthesizer final : public PasteSynthesizer {
public:
    bool isAvailable() override;
    bool postPaste() override;
};
