/*
 * Builds the menu's actions once, in the constructor, and reports the outcome of each popup by
 * signal. Choosing an action sets a shared flag, which the delayed check after hiding reads to
 * tell a choice from a dismissal.
 */
#include "Kit/ShareMenu.h"

#include <QPointer>
#include <QStyle>
#include <QTimer>

ShareMenu::ShareMenu(ShareServiceProvider& provider, const ShareItem& item, bool offerSaveAs, QWidget* parent)
    : QMenu(parent), m_provider(provider), m_item(item)
{
    if (offerSaveAs) {
        QAction* saveAs = addAction(style()->standardIcon(QStyle::SP_DirIcon), saveAsTitle);
        connect(saveAs, &QAction::triggered, this, [this] {
            m_chosen = true;
            emit saveAsChosen();
        });
    }
    for (const ShareServiceProvider::Service& service : m_provider.servicesFor(m_item)) {
        QAction* action = addAction(service.icon, service.title);
        action->setData(service.id);
        // The id is captured by value because the loop's service is gone when the action fires.
        connect(action, &QAction::triggered, this, [this, id = service.id] {
            m_chosen = true;
            QString error;
            const bool ok = m_provider.perform(id, m_item, &error);
            emit serviceFinished(id, ok, error);
        });
    }
    // The menu hides before its chosen action fires: decide a turn later.
    connect(this, &QMenu::aboutToHide, this, [this] {
        // With the menu as context, the pending check is dropped if the menu is destroyed first.
        QTimer::singleShot(0, this, [this] {
            if (!m_chosen)
                emit dismissed();
        });
    });
}

void ShareMenu::popupBelow(QWidget* anchor)
{
    // Clears the previous popup's choice, or a reused menu would never report a dismissal.
    m_chosen = false;
    popup(anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos());
}
