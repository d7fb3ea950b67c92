#include "ScreenGrabber.h"

#include "X11Connection.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {
bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

QImage grabOn(QScreen* screen, const QRect& rect)
{
    if (!screen || rect.isEmpty() || !onX11())
        return {};
    // Qt takes the rectangle relative to the screen it is asked through.
    const QPoint origin = screen->geometry().topLeft();
    const QPixmap pixmap = screen->grabWindow(0, rect.x() - origin.x(), rect.y() - origin.y(), rect.width(), rect.height());
    if (pixmap.isNull())
        return {};
    QImage image = pixmap.toImage();
    image.setDevicePixelRatio(screen->devicePixelRatio());
    return image;
}
} // namespace

QImage ScreenGrabber::grab(const QRect& rect)
{
    QScreen* screen = QGuiApplication::screenAt(rect.topLeft());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return grabOn(screen, rect);
}

QImage ScreenGrabber::grab(QScreen* screen)
{
    return screen ? grabOn(screen, screen->geometry()) : QImage();
}

void ScreenGrabber::syncWithServer()
{
    xcb_connection_t* connection = X11Connection::connection();
    if (!connection)
        return;
    // Any request with a reply is a round trip: the server has handled
    // everything before it once the reply is in.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}
