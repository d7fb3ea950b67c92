#pragma once

#include "Kit/AppHost.h"
#include "Kit/DefaultHotKeys.h"
#include "Platform/HotKeyCenter.h"
#include "Platform/KeyCodes.h"
#include "Platform/KeyMonitorRegistry.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Workspace.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class KeyableWindow;
class QMenuBar;
class QScreen;
class QWidget;
class StatusItem;

// The application shell: runs the launch sequence that starts the long-lived
// services in their fixed order, owns the main window, the global hot keys,
// the menus and the status item, and runs the termination steps. One per
// process, created by main() and reachable through current(); it is also
// the features' AppHost.
class AppDelegate : public QObject, public AppHost {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate; null before main() made it or after it
    // is gone.
    static AppDelegate* current();

    // Launch and termination.
    void applicationDidFinishLaunching();
    void setupCompleteApp();
    void showPermissionsWindow();
    void setupCompleted();
    void showPermissionsFromMenu();
    void applicationWillTerminate();
    // A continued search result; true only for one of our search entries.
    bool continueUserActivity(const QString& activityType, const QVariantMap& userInfo);

    // Single instance: the running copy answers a second launch.
    void observeShowWindowNotification();
    void answerHandOver();

    // Main window, activation and paste-back.
    void setupWindow();
    void showWindow() override;
    void showPage(const QString& identifier) override;
    void hideWindow() override;
    void hideWindowAndPaste() override;
    void toggleWindow();
    void simulatePaste() override;
    void showSettings();
    void updateWindowPinState(bool pinned) override;
    void temporarilyLowerWindowForPermission() override;
    void restoreWindowLevel() override;
    void windowDidResignMain();
    void windowDidBecomeMain();
    void windowDidResize();
    // Fits the shown window inside the visible area of its screen.
    void fitWindowToScreen();

    // Global hot keys.
    void setupHotkey();
    void installCarbonHotKeyHandler();
    void registerCarbonHotKey();
    void registerScreenshotHotKey();
    void registerVoiceHotKey();
    void registerGhostHotKey();
    void unregisterCarbonHotKey();
    // Reads the main hot key's settings into currentHotkey and
    // currentModifiers (second launch phase and settings changes).
    void loadHotkeySettings();
    // Termination: hot key 1, the handler and the local monitor go.
    void removeHotkeysForTermination();
    void handleSettingsChanged(const QVariantMap& userInfo);
    void toggleVoiceRecording();
    // Modifier signs then the key name; an absent argument stands for the
    // current hot key or modifiers.
    QString describeHotkey(std::optional<quint16> keyCode = std::nullopt,
                           std::optional<quint64> modifiers = std::nullopt) const;
    // Every hot key press; returns a status.
    int carbonHotKeyHandler(quint32 signature, quint32 id);

    // Main menu, status item and application commands.
    void setupMainMenu();
    void setupStatusItem();
    void showAbout();
    void checkForUpdates();
    void quitApp();
    void clearAllHistory();
    void resetAccessibilityPermission();
    void statusBarButtonClicked();

    // AppHost's reading of the members below.
    KeyableWindow* mainWindow() const override { return window; }
    quint16 mainHotKeyCode() const override { return currentHotkey; }
    quint64 mainHotKeyModifiers() const override { return currentModifiers; }
    ActivationPolicy currentActivationPolicy() const override { return activationPolicy; }
    void setActivationPolicy(ActivationPolicy policy) override { activationPolicy = policy; }

    // The main window, created once by setupWindow.
    KeyableWindow* window = nullptr;
    // The size the user gave the window (or its default), and the smaller
    // one a fit to the screen last gave it: the fitted size is the screen's
    // doing and is not stored as the user's.
    QSize chosenWindowSize;
    QSize fittedWindowSize;
    // The screen whose visible area the window is kept inside.
    QPointer<QScreen> watchedScreen;
    QPointer<QWidget> permissionsWindow;
    KeyMonitorRegistry::Token localEventMonitor = 0;
    HotKeyCenter::Ref carbonHotKeyRef = 0;
    HotKeyCenter::Ref screenshotHotKeyRef = 0;
    HotKeyCenter::Ref ghostHotKeyRef = 0;
    HotKeyCenter::Ref voiceHotKeyRef = 0;
    HotKeyCenter::Ref carbonEventHandlerRef = 0;
    StatusItem* statusItem = nullptr;
    quint16 currentHotkey = defaultHotkey;
    quint64 currentModifiers = ModifierFlags::command;
    std::optional<RunningApplication> previousApp;
    std::optional<int> pendingTabSwitch;
    // Built by setupMainMenu; its actions also sit on the main window so
    // that their shortcuts work there.
    QMenuBar* mainMenu = nullptr;
    // Without a dock there is nothing to show or hide; the policy is kept
    // so that the rest of the shell reads as it does elsewhere.
    ActivationPolicy activationPolicy = ActivationPolicy::Regular;

    // Hot-key signature "QVL!" and the four ids.
    static constexpr quint32 hotKeySignature = 0x51564C21;
    // The hot keys when nothing was recorded.
    static constexpr quint16 defaultHotkey = DefaultHotKeys::mainKey;
    static constexpr quint64 defaultHotkeyModifiers = DefaultHotKeys::mainModifiers;
    static constexpr quint16 defaultVoiceHotkey = DefaultHotKeys::voiceKey;
    static constexpr quint64 defaultVoiceModifiers = DefaultHotKeys::voiceModifiers;
    static constexpr quint16 defaultScreenshotHotkey = DefaultHotKeys::screenshotKey;
    static constexpr quint64 defaultScreenshotModifiers = DefaultHotKeys::screenshotModifiers;

    // Delays; tests shorten them.
    static constexpr int pasteDelayMs = 100;
    int pasteDelayIntervalMs = pasteDelayMs;
    static constexpr int helperAutostartDelayMs = 3000;
    int helperAutostartIntervalMs = helperAutostartDelayMs;
    // Where the companion helper application may be installed, tried in
    // this order; tests point them elsewhere.
    static inline const QStringList defaultHelperLocations = {QStringLiteral("/Applications/ZephraxisHelper.app"),
                                                              QStringLiteral("/Applications/QuarvellineHelper.app")};
    QStringList helperLocations = defaultHelperLocations;
    // Starts the installed helper application unless the link is up.
    void autostartHelper();
    static constexpr int mediaRepairDelayMs = 5000;
    int mediaRepairIntervalMs = mediaRepairDelayMs;

    // How long termination waits for background work before abandoning it.
    static constexpr int defaultBackgroundWorkGraceMs = 2000;
    int backgroundWorkGraceMs = defaultBackgroundWorkGraceMs;
    // The bound on the whole quit, from its first step to the end of the
    // process (the stored-write drain, the grace above, and Qt's own
    // teardown after them): past it the process is ended.
    static constexpr int defaultQuitBoundMs = 30000;
    int quitBoundMs = defaultQuitBoundMs;

private:
    // A test host, or a copy that handed over to the running one: nothing
    // was started, so termination has nothing to do.
    bool m_startedNothing = false;
    // Observations this delegate added, removed when it goes.
    QList<NotificationCenter::Token> m_observations;
    NotificationCenter::Token m_setupCompleteObservation = 0;
};
