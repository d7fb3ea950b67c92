#include "AppDelegate.h"

#include "Images/GhostOverlayController.h"
#include "Kit/DefaultHotKeys.h"
#include "Images/ScreenCaptureManager.h"
#include "Kit/HotKeyNames.h"
#include "Kit/KeyableWindow.h"
#include "Logging/Logger.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "VoiceLibrary/VoiceManagerViewController.h"

#include <QKeyEvent>
#include <limits>

namespace {

enum HotKeyId : quint32 { mainHotKeyId = 1, screenshotHotKeyId = 2, voiceHotKeyId = 3, ghostHotKeyId = 4 };

constexpr quint16 ghostKey = DefaultHotKeys::ghostKey;
const quint32 ghostModifiers = carbonModifiers(DefaultHotKeys::ghostModifiers);

constexpr qint64 maxMainKeyCode = std::numeric_limits<quint16>::max();
constexpr qint64 maxKeyCode = std::numeric_limits<quint32>::max();
constexpr qint64 maxModifierFlags = std::numeric_limits<qint64>::max();

// A stored integer from 0 to `max`. The settings page writes nothing else;
// another type or a value out of range counts as absent, so that it can
// never turn into some other key.
std::optional<qint64> storedInteger(const QString& key, qint64 max)
{
    const std::optional<qint64> value = UserDefaults::shared().optionalInteger(key);
    if (!value || *value < 0 || *value > max)
        return std::nullopt;
    return value;
}

// Switches are on unless stored as false.
bool isSwitchedOff(const QString& key)
{
    const std::optional<bool> value = UserDefaults::shared().optionalBool(key);
    return value && !*value;
}

// Registers hot key `id` into `field` and gives the line to log: the
// failure line with the status, or the success line (none for an empty
// success text).
std::optional<QString> registerInto(HotKeyCenter::Ref& field, quint32 id, qint64 keyCode, quint32 modifiers,
                                    const QString& successText, const QString& failureText)
{
    HotKeyCenter::Ref ref = 0;
    // No key has a code past 16 bits; such a setting names no key at all.
    const int status = keyCode > std::numeric_limits<quint16>::max()
                           ? HotKeyCenter::eventHotKeyInvalidErr
                           : HotKeyCenter::shared().registerHotKey(quint16(keyCode), modifiers,
                                                                   AppDelegate::hotKeySignature, id, &ref);
    if (status != HotKeyCenter::noErr)
        return failureText + QString::number(status);
    field = ref;
    if (successText.isEmpty())
        return std::nullopt;
    return successText + QStringLiteral("keyCode=%1, modifiers=%2").arg(keyCode).arg(modifiers);
}

void unregisterSilently(HotKeyCenter::Ref& field)
{
    if (!field)
        return;
    HotKeyCenter::shared().unregisterHotKey(field);
    field = 0;
}

// A hot key the settings page configures, with its enable switch; its
// default is DefaultHotKeys::forKeySetting(keySetting).
struct ConfigurableHotKey {
    quint32 id;
    const char* enableSwitch;
    const char* keySetting;
    const char* modifierSetting;
    const char* disabledLine;
    const char* successText;
    const char* failureText;
};

const ConfigurableHotKey screenshotHotKey = {
    screenshotHotKeyId, "imagesEnabled", "screenshotHotkey", "screenshotModifiers",
    "Images plugin disabled — screenshot hotkey not registered",
    "Screenshot hotkey registered: ", "Failed to register screenshot hotkey: "};

const ConfigurableHotKey voiceHotKey = {
    voiceHotKeyId, "voiceEnabled", "voiceHotkey", "voiceModifiers",
    "Voice plugin disabled — voice hotkey not registered",
    "Voice hotkey registered: ", "Failed to register voice hotkey: "};

// Replaces the registration in `field` unless the hot key is switched off;
// gives the line to log.
std::optional<QString> registerConfigurable(AppDelegate& delegate, HotKeyCenter::Ref& field,
                                            const ConfigurableHotKey& hotKey)
{
    unregisterSilently(field);
    if (isSwitchedOff(QString::fromUtf8(hotKey.enableSwitch)))
        return QString::fromUtf8(hotKey.disabledLine);
    delegate.installCarbonHotKeyHandler();
    const QString keySetting = QString::fromUtf8(hotKey.keySetting);
    const qint64 key = storedInteger(keySetting, maxKeyCode).value_or(0);
    const qint64 flags = storedInteger(QString::fromUtf8(hotKey.modifierSetting), maxModifierFlags).value_or(0);
    // A word without modifiers takes the default's: a key recorded alone is
    // never grabbed bare (DefaultHotKeys::registered).
    const DefaultHotKeys::HotKey registered =
        DefaultHotKeys::registered({key, quint64(flags)}, *DefaultHotKeys::forKeySetting(keySetting));
    return registerInto(field, hotKey.id, registered.keyCode, carbonModifiers(registered.modifiers),
                        QString::fromUtf8(hotKey.successText), QString::fromUtf8(hotKey.failureText));
}

} // namespace

void AppDelegate::setupHotkey()
{
    LOG("Setting up hotkeys...");
    if (localEventMonitor) {
        KeyMonitorRegistry::shared().removeMonitor(localEventMonitor);
        localEventMonitor = 0;
    }

    registerCarbonHotKey();
    registerScreenshotHotKey();
    registerVoiceHotKey();
    registerGhostHotKey();

    QPointer<AppDelegate> self(this);
    m_observations << NotificationCenter::shared().addObserver(QStringLiteral("SettingsChanged"),
                                                               [self](const QVariantMap& userInfo) {
                                                                   if (self)
                                                                       self->handleSettingsChanged(userInfo);
                                                               });

    localEventMonitor = KeyMonitorRegistry::shared().addLocalMonitor([self](QKeyEvent* event) {
        if (!self)
            return false;
        if (KeyCodes::virtualKeyCode(*event) != self->currentHotkey ||
            (KeyCodes::modifierFlags(*event) & ModifierFlags::all) != self->currentModifiers)
            return false;
        LOG(self->describeHotkey() + " detected locally!");
        Dispatch::mainAsync([self] {
            if (self)
                self->toggleWindow();
        });
        return true;
    });

    LOG("Hotkeys setup complete");
    LOG(QStringLiteral("Carbon hotkey registered: ") + (carbonHotKeyRef ? "true" : "false"));
    LOG(QStringLiteral("Local monitor: ") + (localEventMonitor ? "true" : "false"));
}

void AppDelegate::installCarbonHotKeyHandler()
{
    if (carbonEventHandlerRef)
        return;
    QPointer<AppDelegate> self(this);
    HotKeyCenter::Ref ref = 0;
    const int status = HotKeyCenter::shared().installHandler(
        [self](quint32 signature, quint32 id) {
            if (self)
                self->carbonHotKeyHandler(signature, id);
        },
        &ref);
    if (status == HotKeyCenter::noErr) {
        carbonEventHandlerRef = ref;
        LOG("Carbon event handler installed");
    } else {
        LOG("Failed to install Carbon event handler: " + QString::number(status));
    }
}

void AppDelegate::registerCarbonHotKey()
{
    unregisterCarbonHotKey();
    installCarbonHotKeyHandler();
    if (const auto line = registerInto(carbonHotKeyRef, mainHotKeyId, currentHotkey, carbonModifiers(currentModifiers),
                                       QStringLiteral("Carbon hotkey registered: "),
                                       QStringLiteral("Failed to register Carbon hotkey: ")))
        LOG(*line);
}

void AppDelegate::registerScreenshotHotKey()
{
    if (const auto line = registerConfigurable(*this, screenshotHotKeyRef, screenshotHotKey))
        LOG(*line);
}

void AppDelegate::registerVoiceHotKey()
{
    if (const auto line = registerConfigurable(*this, voiceHotKeyRef, voiceHotKey))
        LOG(*line);
}

void AppDelegate::registerGhostHotKey()
{
    unregisterSilently(ghostHotKeyRef);
    installCarbonHotKeyHandler();
    if (const auto line = registerInto(ghostHotKeyRef, ghostHotKeyId, ghostKey, ghostModifiers, QString(),
                                       QStringLiteral("Failed to register ghost hotkey: ")))
        LOG(*line);
}

void AppDelegate::unregisterCarbonHotKey()
{
    if (!carbonHotKeyRef)
        return;
    HotKeyCenter::shared().unregisterHotKey(carbonHotKeyRef);
    carbonHotKeyRef = 0;
    LOG("Carbon hotkey unregistered");
}

void AppDelegate::loadHotkeySettings()
{
    const qint64 key = storedInteger(QStringLiteral("GlobalHotkey"), maxMainKeyCode).value_or(0);
    const qint64 modifiers = storedInteger(QStringLiteral("GlobalHotkeyModifiers"), maxModifierFlags).value_or(0);
    if (key)
        currentHotkey = quint16(key);
    // Modifiers are taken as stored, but nothing recorded (both 0 or
    // absent, as the settings page reads a pair) is the default's Ctrl+Alt:
    // the default key bare would take its character from every application.
    currentModifiers = key == 0 && modifiers == 0 ? defaultHotkeyModifiers : quint64(modifiers);
}

void AppDelegate::removeHotkeysForTermination()
{
    unregisterCarbonHotKey();
    if (carbonEventHandlerRef) {
        HotKeyCenter::shared().removeHandler(carbonEventHandlerRef);
        carbonEventHandlerRef = 0;
    }
    // The token stays: nothing runs after termination that would use it.
    if (localEventMonitor)
        KeyMonitorRegistry::shared().removeMonitor(localEventMonitor);
}

void AppDelegate::handleSettingsChanged(const QVariantMap& userInfo)
{
    const QVariant keyValue = userInfo.value(QStringLiteral("key"));
    if (keyValue.typeId() != QMetaType::QString)
        return;
    const QString key = keyValue.toString();
    if (key == QLatin1String("GlobalHotkey") || key == QLatin1String("GlobalHotkeyModifiers")) {
        loadHotkeySettings();
        registerCarbonHotKey();
        LOG("Hotkey re-registered from settings: " + describeHotkey());
    } else if (key == QLatin1String("screenshotHotkey") || key == QLatin1String("screenshotModifiers")) {
        registerScreenshotHotKey();
        LOG("Screenshot hotkey re-registered from settings");
    } else if (key == QLatin1String("voiceHotkey") || key == QLatin1String("voiceModifiers")) {
        registerVoiceHotKey();
        LOG("Voice hotkey re-registered from settings");
    }
    // The enable switches take effect at the next launch.
}

void AppDelegate::toggleVoiceRecording()
{
    // The Voice page records whether or not it was ever shown; the window
    // stays as it is and the selected tab too, unless the recording cannot
    // start: then the page brings the window up on itself, saying why.
    auto* tabs = window ? qobject_cast<MainTabViewControllerV2*>(window->contentWidget()) : nullptr;
    if (!tabs || !tabs->voiceManagerViewController)
        return;
    VoiceManagerViewController* page = tabs->voiceManagerViewController;
    page->loadViewIfNeeded();
    if (page->isRecording())
        page->stopRecording();
    else
        page->startRecording();
}

QString AppDelegate::describeHotkey(std::optional<quint16> keyCode, std::optional<quint64> modifiers) const
{
    return hotkeyDisplayString(keyCode.value_or(currentHotkey), modifiers.value_or(currentModifiers));
}

int AppDelegate::carbonHotKeyHandler(quint32 signature, quint32 id)
{
    if (signature != hotKeySignature)
        return HotKeyCenter::noErr;
    QPointer<AppDelegate> self(this);
    switch (id) {
    case mainHotKeyId:
        LOG("Carbon hotkey detected globally!");
        Dispatch::mainAsync([self] {
            if (self)
                self->toggleWindow();
        });
        break;
    case screenshotHotKeyId:
        LOG("Screenshot hotkey detected globally!");
        Dispatch::mainAsync([] { ScreenCaptureManager::shared().startCapture(); });
        break;
    case voiceHotKeyId:
        LOG("Voice hotkey detected globally!");
        Dispatch::mainAsync([self] {
            if (self)
                self->toggleVoiceRecording();
        });
        break;
    case ghostHotKeyId:
        // Flips an open overlay only; the hot key never opens one.
        Dispatch::mainAsync([] {
            GhostOverlayController& ghost = GhostOverlayController::shared();
            if (!ghost.imagePanel)
                return;
            ghost.state.clickThrough = !ghost.state.clickThrough;
            ghost.apply();
        });
        break;
    default:
        break;
    }
    return HotKeyCenter::noErr;
}
