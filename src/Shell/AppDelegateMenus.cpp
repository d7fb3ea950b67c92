#include "AppDelegate.h"

#include "Clipboard/ClipboardManager.h"
#include "Kit/KeyableWindow.h"
#include "Logging/Logger.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Dispatch.h"
#include "Platform/Permissions.h"
#include "Platform/StatusItem.h"
#include "Shell/AppMenus.h"
#include "Shell/UpdateChecker.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QSet>

namespace {
// Menus are widgets and cannot be children of the delegate; they go with it.
void deleteWith(QObject* owner, QWidget* widget)
{
    QObject::connect(owner, &QObject::destroyed, widget, [widget] { delete widget; });
}

QString orUnknown(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("?") : value;
}

QString buildNumber()
{
#ifdef ZX_BUILD_NUMBER
    return QStringLiteral(ZX_BUILD_NUMBER);
#else
    return {};
#endif
}
} // namespace

void AppDelegate::setupMainMenu()
{
    mainMenu = AppMenus::createMainMenu({
        .showAbout = [this] { showAbout(); },
        .checkForUpdates = [this] { checkForUpdates(); },
        .quit = [this] { quitApp(); },
    });
    deleteWith(this, mainMenu);
}

void AppDelegate::setupStatusItem()
{
    statusItem = new StatusItem(this);
    statusItem->setTitle(QStringLiteral(u"\U0001F4CB"));
    connect(statusItem, &StatusItem::clicked, this, &AppDelegate::statusBarButtonClicked);

    // Named once, after the hot keys were loaded; a later change in the
    // settings does not rename it.
    QMenu* menu = AppMenus::createStatusMenu(describeHotkey(), {
        .toggleWindow = [this] { toggleWindow(); },
        .showSettings = [this] { showSettings(); },
        .showPermissions = [this] { showPermissionsFromMenu(); },
        .clearHistory = [this] { clearAllHistory(); },
        .quit = [this] { quitApp(); },
    });
    deleteWith(this, menu);
    statusItem->setMenu(menu);
    // Without a tray (stock GNOME, a bare window manager) nothing shows the
    // item: the same menu goes on the window's gear, or Clear History and
    // the show/hide hot key's name would be out of reach.
    if (!statusItem->isVisibleInTray() && window) {
        if (auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget()))
            tabs->setGearMenu(menu);
    }
}

void AppDelegate::statusBarButtonClicked()
{
    toggleWindow();
}

void AppDelegate::checkForUpdates()
{
    UpdateChecker::shared().checkNow();
}

void AppDelegate::showAbout()
{
    AlertPresenter::runModal({
        .title = QStringLiteral("Zephraxis"),
        .informativeText = QStringLiteral("Version ") + orUnknown(QCoreApplication::applicationVersion()) +
                           QStringLiteral(" (") + orUnknown(buildNumber()) + QStringLiteral(")"),
    });
}

void AppDelegate::quitApp()
{
    // A running alert or dialog is ended without an answer first: left
    // open, the quit would close it, which a message box takes as an answer.
    QSet<QWidget*> ended;
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (ended.contains(modal))
            break;
        ended.insert(modal);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->hide();
    }
    // After the current event and the ended modal loops have unwound.
    Dispatch::mainAsync([] { QCoreApplication::quit(); });
}

void AppDelegate::clearAllHistory()
{
    const int choice = AlertPresenter::runModal({
        .title = QStringLiteral("Clear Clipboard History?"),
        .informativeText = QStringLiteral("This will permanently delete all clipboard history. "
                                          "Your favorites and saved images will be preserved."),
        .style = AlertPresenter::Style::Warning,
        .buttons = {QStringLiteral("Cancel"), QStringLiteral("Clear History")},
        .cancelButton = 0,
    });
    if (choice == 1)
        ClipboardManager::shared().clearHistory();
}

void AppDelegate::resetAccessibilityPermission()
{
    LOG("Re-requesting accessibility permissions...");
    if (Permissions::isAccessibilityTrusted()) {
        AlertPresenter::runModal({
            .title = QStringLiteral("Accessibility Permission Active"),
            .informativeText = QStringLiteral("Quarvelline already has accessibility permission.\n\n"
                                              "This enables paste simulation (Ctrl+V) when selecting clipboard items."),
            .buttons = {QStringLiteral("OK")},
        });
        return;
    }
    // X11 has no permission to grant and no settings pane to open: paste
    // simulation works exactly when the X server offers XTest.
    AlertPresenter::runModal({
        .title = QStringLiteral("Automatic Paste Unavailable"),
        .informativeText = QStringLiteral("Automatic paste when selecting clipboard items needs the X server's "
                                          "XTest extension, which this display does not offer.\n\nThe global "
                                          "hotkey works without it."),
        .buttons = {QStringLiteral("OK")},
        .cancelButton = 0,
    });
}
