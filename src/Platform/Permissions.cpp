#include "Permissions.h"

#include "PasteSynthesizer.h"

bool Permissions::isAccessibilityTrusted()
{
    return PasteSynthesizer::shared().isAvailable();
}
