#include "PluginBridge.h"

// Until the access decision is built, only the device proxy passes.

const QStringList PluginBridge::freeNamespaces;
const QStringList PluginBridge::readMethods;
const QStringList PluginBridge::claudeReadOnlyMethods;

QString PluginBridge::scopeTarget(const QString& nameSpace)
{
    return nameSpace;
}

ScopeMode PluginBridge::modeOf(const QString& /*method*/)
{
    return ScopeMode::write;
}

bool PluginBridge::checkAccess(const QString& /*target*/, ScopeMode /*mode*/)
{
    return m_isDeviceProxy;
}

bool PluginBridge::canAccessChannel(const QString& /*channel*/, ScopeMode /*mode*/)
{
    return m_isDeviceProxy;
}

bool PluginBridge::canReadChannel(const QString& /*channel*/)
{
    return m_isDeviceProxy;
}

std::optional<EventRecord> PluginBridge::readableEvent(const QString& /*id*/)
{
    return std::nullopt;
}

QString PluginBridge::permissionDeniedMessage(const QString& target, ScopeMode /*mode*/) const
{
    return QStringLiteral("Permission denied: ") + target;
}

std::optional<QString> PluginBridge::claudeMethodDenial(const QString& /*nameSpace*/, const QString& /*method*/)
{
    return std::nullopt;
}

std::optional<QString> PluginBridge::claudeChannelDenial(const QString& /*channel*/, bool /*write*/)
{
    return std::nullopt;
}

QString PluginBridge::claudeAccessLevel(const QString& /*nameSpace*/)
{
    return QStringLiteral("off");
}
