#include "PasteSynthesizer.h"

namespace {
// Placeholder until the XTest one lands.
class NoPasteSynthesizer final : public PasteSynthesizer {
public:
    bool isAvailable() override { return false; }
    bool postPaste() override { return false; }
};

PasteSynthesizer* installed = nullptr;
} // namespace

PasteSynthesizer& PasteSynthesizer::shared()
{
    static NoPasteSynthesizer none;
    return installed ? *installed : none;
}

void PasteSynthesizer::install(PasteSynthesizer* synthesizer)
{
    installed = synthesizer;
}
