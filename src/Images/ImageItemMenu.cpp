/*
 * Builds a popup menu owned by the given parent. Each entry's function is copied into its
 * connection, so the Actions struct may go away once make() returns, and an entry whose function
 * is empty stays visible but does nothing when chosen.
 */
#include "Images/ImageItemMenu.h"

#include "MainWindow/IconProvider.h"
#include "MainWindow/SystemColors.h"

#include <QMenu>

QMenu* ImageItemMenu::make(const Actions& actions, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    const auto add = [menu](const QString& symbol, const QString& title, const std::function<void()>& run) {
        QAction* action = menu->addAction(IconProvider::icon(symbol, SystemColors::label()), title);
        action->setIconText(title);
        QObject::connect(action, &QAction::triggered, menu, [run] {
            if (run)
                run();
        });
    };
    add(QStringLiteral("square.on.square.dashed"), QStringLiteral("Open as ghost"), actions.openGhost);
    add(QStringLiteral("square.and.arrow.up"), QStringLiteral("Share"), actions.share);
    menu->addSeparator();
    add(QStringLiteral("trash"), QStringLiteral("Delete"), actions.deleteItem);
    return menu;
}
