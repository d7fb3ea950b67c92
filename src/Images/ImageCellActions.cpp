/*
 * Turns mouse events on a cell's two buttons into signals and builds the menu behind the more
 * button. handleMouse() tests the click against the two rectangles; a release then emits the
 * favourite signal or goes through showMoreMenu() to makeMoreMenu(), whose actions emit the other
 * signals. The item id and cell rectangle are copied into the actions when the menu is built, so
 * later scrolling or reuse of the cell does not change them.
 */
#include "Images/ImageCellActions.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QAbstractItemView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>

bool ImageCellActions::handleMouse(QEvent* event, const QRect& heart, const QRect& more, const QUuid& itemId,
                                   QAbstractItemView* view, const QRect& cell)
{
    const auto type = event->type();
    // A double click stands in for the second press, so it has to be taken like one.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || itemId.isNull())
        return false;
    // A click means the pointer is on the cell, so both buttons show.
    const QPoint at = mouse->position().toPoint();
    const bool onHeart = heart.contains(at);
    const bool onMore = more.contains(at);
    if (!onHeart && !onMore)
        return false;
    if (type == QEvent::MouseButtonRelease) {
        if (onHeart)
            emit toggleFavoriteRequested(itemId);
        else
            showMoreMenu(itemId, view, cell, more);
    }
    return true;
}

QMenu* ImageCellActions::makeMoreMenu(const QUuid& itemId, QAbstractItemView* view, const QRect& cell)
{
    if (itemId.isNull() || !view)
        return nullptr;
    const QRect globalCell(view->viewport()->mapToGlobal(cell.topLeft()), cell.size());
    auto* menu = new QMenu(view->viewport());
    // The menu belongs to the viewport and may outlive this object, whose raw pointer the actions
    // capture; the check before run() keeps them from using it then.
    QPointer<ImageCellActions> self(this);
    const auto add = [menu, self](const QString& symbol, const QString& title, std::function<void()> run) {
        QAction* action = menu->addAction(IconProvider::icon(symbol, SystemColors::label()), title);
        action->setIconText(title);
        QObject::connect(action, &QAction::triggered, menu, [self, run] {
            if (self)
                run();
        });
    };
    add(QStringLiteral("square.on.square.dashed"), QStringLiteral("Open as ghost"),
        [this, itemId] { emit openGhostRequested(itemId); });
    add(QStringLiteral("square.and.arrow.up"), QStringLiteral("Share"),
        [this, itemId, globalCell] { emit shareRequested(itemId, globalCell); });
    menu->addSeparator();
    add(QStringLiteral("trash"), QStringLiteral("Delete"), [this, itemId] { emit deleteRequested(itemId); });
    return menu;
}

void ImageCellActions::showMoreMenu(const QUuid& itemId, QAbstractItemView* view, const QRect& cell,
                                    const QRect& more)
{
    QMenu* menu = makeMoreMenu(itemId, view, cell);
    // Also covers a null view, which is used below.
    if (!menu)
        return;
    // popup() returns at once, so the menu has to delete itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(view->viewport()->mapToGlobal(QPoint(more.center().x() - 40, more.bottom() + 1)));
}
