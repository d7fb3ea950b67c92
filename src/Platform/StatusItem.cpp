#include "StatusItem.h"

#include "StatusItemIcon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

struct StatusItem::Impl {
    QString title;
    QPointer<QMenu> menu;
    // Only where the desktop has a tray.
    QSystemTrayIcon* tray = nullptr;
};

StatusItem::StatusItem(QObject* parent) : QObject(parent), d(std::make_unique<Impl>())
{
    // A process without a GUI (or a desktop without a tray) keeps the item
    // and its menu as a model only.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    d->tray = new QSystemTrayIcon(this);
    // The context click opens the menu through the tray itself (set as its
    // context menu); a plain click opens it here, as a menu-bar item does.
    connect(d->tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            performClick();
    });
}

StatusItem::~StatusItem() = default;

void StatusItem::setTitle(const QString& title)
{
    d->title = title;
    if (!d->tray)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    d->tray->setIcon(StatusItemIcon::icon(title, screen ? screen->devicePixelRatio() : 1.0));
    d->tray->show();
}

QString StatusItem::title() const
{
    return d->title;
}

void StatusItem::setMenu(QMenu* menu)
{
    d->menu = menu;
    if (d->tray)
        d->tray->setContextMenu(menu);
}

QMenu* StatusItem::menu() const
{
    return d->menu;
}

bool StatusItem::isVisibleInTray() const
{
    return d->tray && d->tray->isVisible();
}

void StatusItem::performClick()
{
    if (d->menu)
        d->menu->popup(QCursor::pos());
    else
        emit clicked();
}
