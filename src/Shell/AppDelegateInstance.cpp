#include "AppDelegate.h"

#include "Kit/KeyableWindow.h"
#include "Platform/DistributedNotifications.h"
#include "Platform/Workspace.h"
#include "Shell/SingleInstance.h"

#include <QGuiApplication>
#include <QScreen>

void AppDelegate::observeShowWindowNotification()
{
    QPointer<AppDelegate> self(this);
    DistributedNotifications::shared().observe(QString::fromLatin1(showWindowNotificationName), [self] {
        if (self)
            self->answerHandOver();
    });
}

// Another copy was started: bring ours forward, centred, as it is otherwise
// (level, tab and the remembered application stay as they were).
void AppDelegate::answerHandOver()
{
    if (!window)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        screen = window->screen();
    if (screen) {
        const QRect visible = screen->availableGeometry();
        window->move(visible.x() + (visible.width() - window->width()) / 2,
                     visible.y() + (visible.height() - window->height()) / 2);
    }
    window->show();
    window->raise();
    Workspace::shared().activateOwnWindow(window);
}
