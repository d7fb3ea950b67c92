#pragma once

#include <QString>
#include <functional>

class QMenu;
class QMenuBar;

// The application's two menus, built from the commands they run, so that
// what each entry does can be checked without the rest of the shell.
class AppMenus {
public:
    struct MainCommands {
        std::function<void()> showAbout;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };
    struct StatusCommands {
        std::function<void()> toggleWindow;
        std::function<void()> showSettings;
        std::function<void()> showPermissions;
        std::function<void()> clearHistory;
        std::function<void()> quit;
    };

    // The main menu: the untitled application menu and the Edit menu, whose
    // entries act on the focused widget. Parentless; the caller owns it.
    static QMenuBar* createMainMenu(const MainCommands& commands);
    // The tray item's menu; its first entry names the window's hot key.
    // Parentless; the caller owns it.
    static QMenu* createStatusMenu(const QString& hotkeyDescription, const StatusCommands& commands);
};
