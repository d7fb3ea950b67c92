#include "StatusItem.h"

#include <QMenu>
#include <QPointer>

// Placeholder until the tray item lands.
struct StatusItem::Impl {
    QString title;
    QPointer<QMenu> menu;
};

StatusItem::StatusItem(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}
StatusItem::~StatusItem() = default;

void StatusItem::setTitle(const QString& title)
{
    d->title = title;
}

QString StatusItem::title() const
{
    return d->title;
}

void StatusItem::setMenu(QMenu* menu)
{
    d->menu = menu;
}

QMenu* StatusItem::menu() const
{
    return d->menu;
}

bool StatusItem::isVisibleInTray() const
{
    return false;
}
