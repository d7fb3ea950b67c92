#include "E2EEManager.h"

E2EEManager& E2EEManager::shared()
{
    static auto* instance = new E2EEManager;
    return *instance;
}

std::optional<QString> E2EEManager::encryptString(const QString& text) const
{
    if (isEnabled) {
        // No sealing key exists until key management is set up.
        return std::nullopt;
    }
    if (recordedKeyVersion <= 1)
        return text;
    return std::nullopt;
}
