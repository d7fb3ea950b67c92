#include "AppDelegate.h"

void AppDelegate::setupHotkey() {}
void AppDelegate::installCarbonHotKeyHandler() {}
void AppDelegate::registerCarbonHotKey() {}
void AppDelegate::registerScreenshotHotKey() {}
void AppDelegate::registerVoiceHotKey() {}
void AppDelegate::registerGhostHotKey() {}
void AppDelegate::unregisterCarbonHotKey() {}
void AppDelegate::handleSettingsChanged(const QVariantMap&) {}
void AppDelegate::toggleVoiceRecording() {}

QString AppDelegate::describeHotkey(std::optional<quint16>, std::optional<quint64>) const
{
    return {};
}

int AppDelegate::carbonHotKeyHandler(quint32, quint32)
{
    return HotKeyCenter::noErr;
}
