#include "E2EEFieldSealer.h"

#include "E2EEManager.h"

E2EEFieldSealer& E2EEFieldSealer::shared()
{
    static auto* instance = new E2EEFieldSealer(E2EEManager::shared());
    return *instance;
}

bool E2EEFieldSealer::isEnabled()
{
    return m_manager.isEnabled();
}

qint64 E2EEFieldSealer::keyVersion()
{
    return m_manager.keyVersion();
}

std::optional<QString> E2EEFieldSealer::sealText(const QString& text)
{
    std::optional<QString> sealed = m_manager.encryptString(text);
    // Should the key be dropped meanwhile, the manager hands plain text back
    // unchanged at the early key versions; that is no seal.
    if (!sealed || *sealed == text)
        return std::nullopt;
    return sealed;
}

std::optional<QString> E2EEFieldSealer::sealJSON(const QJsonObject& object)
{
    return m_manager.sealJSON(object);
}

std::optional<QString> E2EEFieldSealer::decryptString(const QString& text)
{
    return m_manager.decryptString(text);
}

std::optional<QJsonObject> E2EEFieldSealer::openJSON(const QString& text)
{
    return m_manager.openJSON(text);
}
