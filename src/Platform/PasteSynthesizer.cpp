/*
 * Chooses who posts pastes: the installed synthesizer if there is one, else one shared XTest
 * instance.
 */
#include "PasteSynthesizer.h"

#include "XTestPasteSynthesizer.h"

namespace {
PasteSynthesizer* installed = nullptr;
} // namespace

PasteSynthesizer& PasteSynthesizer::shared()
{
    static XTestPasteSynthesizer xtest;
    return installed ? *installed : xtest;
}

void PasteSynthesizer::install(PasteSynthesizer* synthesizer)
{
    installed = synthesizer;
}
