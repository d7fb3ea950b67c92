#pragma once

#include <QString>
#include <QtGlobal>

class KeyableWindow;

// What the features need of the running application: its main window,
// showing and hiding it, paste-back into the last application, the main hot
// key. The shell installs the one host at launch, so that no feature
// includes the shell; before that (a test without the shell) there is none.
// Main thread only.
class AppHost {
public:
    enum class ActivationPolicy { Regular, Accessory };

    virtual ~AppHost();

    // The installed host; null before the shell installed one or after it
    // is gone.
    static AppHost* current();
    // The host to answer current(); null removes it.
    static void install(AppHost* host);

    // Whether this copy came from an application store: never here.
    static bool isAppStoreBuild();

    // The main window, once the shell made it.
    virtual KeyableWindow* mainWindow() const = 0;
    virtual void showWindow() = 0;
    // Shows the window with the tab of that identifier (TabItem's)
    // selected, as the show/hide hot key would show it.
    virtual void showPage(const QString& identifier) = 0;
    virtual void hideWindow() = 0;
    // Hides the window and pastes into the application that was in front.
    virtual void hideWindowAndPaste() = 0;
    // Pastes into the application in front now.
    virtual void simulatePaste() = 0;
    // Drops the window below a system prompt the caller is about to cause,
    // and puts it back.
    virtual void temporarilyLowerWindowForPermission() = 0;
    virtual void restoreWindowLevel() = 0;
    virtual void updateWindowPinState(bool pinned) = 0;
    // The hot key that shows and hides the window.
    virtual quint16 mainHotKeyCode() const = 0;
    virtual quint64 mainHotKeyModifiers() const = 0;
    virtual ActivationPolicy currentActivationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
};
