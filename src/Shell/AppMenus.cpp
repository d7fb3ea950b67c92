/*
 * Builds the menu bar and the status menu from functions the caller supplies. Each entry passes
 * through one helper that ties a title, a shortcut and a function to a QAction. Edit entries wrap
 * EditCommands::perform, so their target is looked up when the entry is triggered, not when the
 * menu is built. The functions are copied into the actions, so the command structs may go away
 * after the call, but whatever the functions capture must live on.
 */
#include "AppMenus.h"

#include "EditCommands.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace {
void addCommand(QMenu* menu, const QString& title, std::function<void()> command,
                    const QKeySequence& shortcut = {})
{
    QAction* action = menu->addAction(title);
    action->setShortcut(shortcut);
    // The action is also the context object, so the connection and the stored function go away
    // with it. Calling an empty std::function would throw, hence the test: an entry without a
    // command does nothing.
    QObject::connect(action, &QAction::triggered, action, [command = std::move(command)] {
        if (command)
            command();
    });
}

void addEditCommand(QMenu* menu, const QString& title, EditCommands::Command command,
                    const QKeySequence& shortcut = {})
{
    addCommand(menu, title, [command] { EditCommands::perform(command); }, shortcut);
}
} // namespace

QMenuBar* AppMenus::createMainMenu(const MainCommands& commands)
{
    auto* bar = new QMenuBar;

    QMenu* application = bar->addMenu(QString());
    addCommand(application, QStringLiteral("About Zephraxis"), commands.showAbout);
    addCommand(application, QStringLiteral("Check for Updates..."), commands.checkForUpdates);
    application->addSeparator();
    addCommand(application, QStringLiteral("Quit Zephraxis"), commands.quit, QKeySequence(Qt::CTRL | Qt::Key_Q));

    using Command = EditCommands::Command;
    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    addEditCommand(edit, QStringLiteral("Undo"), Command::Undo, QKeySequence(Qt::CTRL | Qt::Key_Z));
    addEditCommand(edit, QStringLiteral("Redo"), Command::Redo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    addEditCommand(edit, QStringLiteral("Cut"), Command::Cut, QKeySequence(Qt::CTRL | Qt::Key_X));
    addEditCommand(edit, QStringLiteral("Copy"), Command::Copy, QKeySequence(Qt::CTRL | Qt::Key_C));
    addEditCommand(edit, QStringLiteral("Paste"), Command::Paste, QKeySequence(Qt::CTRL | Qt::Key_V));
    // Has no shortcut, so a plain Delete key press still reaches the focused widget as ordinary
    // typing.
    addEditCommand(edit, QStringLiteral("Delete"), Command::Delete);
    edit->addSeparator();
    addEditCommand(edit, QStringLiteral("Select All"), Command::SelectAll, QKeySequence(Qt::CTRL | Qt::Key_A));
    return bar;
}

QMenu* AppMenus::createStatusMenu(const QString& hotkeyDescription, const StatusCommands& commands)
{
    auto* menu = new QMenu;
    addCommand(menu, QStringLiteral("Show Clipboard (") + hotkeyDescription + QStringLiteral(")"),
               commands.toggleWindow);
    menu->addSeparator();
    addCommand(menu, QStringLiteral("Settings..."), commands.showSettings);
    addCommand(menu, QStringLiteral("Setup Permissions"), commands.showPermissions);
    menu->addSeparator();
    addCommand(menu, QStringLiteral("Clear History"), commands.clearHistory);
    menu->addSeparator();
    addCommand(menu, QStringLiteral("Quit"), commands.quit, QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}
