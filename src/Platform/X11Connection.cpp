/*
 * Answers small questions to the X server over the connection Qt already holds, so nothing is
 * opened or closed here. The calls start from connection() or display(), which give null off the
 * xcb platform; the others then return 0, false or an empty value, or do nothing. Property reads
 * share getProperty and check the reply's format and type before copying its data out. Each query
 * blocks for its reply, while sendToRoot only queues an event and flushes it.
 */
#include "X11Connection.h"

#include <QGuiApplication>
#include <QHash>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>
// Xlib last: its macros (None, Bool, Status) would clash with Qt's names.
#include <X11/XKBlib.h>

namespace {

// xcb hands out replies allocated with malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

QNativeInterface::QX11Application* x11Application()
{
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}

// The length limit counts 4-byte units, whatever the property's format: 4096 admits up to 16384
// bytes. Longer values come back cut off.
Reply<xcb_get_property_reply_t> getProperty(uint32_t window, uint32_t property, uint32_t type, uint32_t maxLength)
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c || !window || !property)
        return nullptr;
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, maxLength), nullptr));
}

} // namespace

xcb_connection_t* X11Connection::connection()
{
    auto* x11 = x11Application();
    return x11 ? x11->connection() : nullptr;
}

Display* X11Connection::display()
{
    auto* x11 = x11Application();
    return x11 ? x11->display() : nullptr;
}

uint32_t X11Connection::root()
{
    xcb_connection_t* c = connection();
    if (!c || xcb_connection_has_error(c))
        return 0;
    // Qt works on the screen $DISPLAY names (":0.1" is screen 1).
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    // Given no name, this reads DISPLAY. It returns 0 on failure, leaving the screen at 0 and no
    // host to free.
    if (xcb_parse_display(nullptr, &host, &display, &screen))
        std::free(host);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Stopping while one screen remains keeps the iterator on a real one: with two screens, both
    // ":0.1" and ":0.5" end on screen 1.
    for (int i = 0; i < screen && screens.rem > 1; ++i)
        xcb_screen_next(&screens);
    return screens.data ? screens.data->root : 0;
}

uint32_t X11Connection::selectionOwner(uint32_t selection)
{
    xcb_connection_t* c = connection();
    if (!c || !selection)
        return 0;
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : 0;
}

uint32_t X11Connection::atom(const char* name)
{
    static QHash<QByteArray, uint32_t> cache;
    xcb_connection_t* c = connection();
    if (!c)
        return 0;
    const QByteArray key(name);
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;
    // The 0 asks the server to create the atom if it does not exist yet, so a result of 0 means
    // the request failed.
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(key.size()), key.constData()), nullptr));
    const uint32_t value = reply ? reply->atom : 0;
    // An atom keeps its number as long as the server runs, so it is asked for once. A failure is
    // not stored, and the next call tries again.
    if (value)
        cache.insert(key, value);
    return value;
}

QList<uint32_t> X11Connection::values32(uint32_t window, uint32_t property, uint32_t type)
{
    // Large enough for the client list of any real desktop.
    const auto reply = getProperty(window, property, type, 65536);
    // An absent property arrives as a reply with format 0, not as a null one, so the format check
    // is what turns it into an empty list.
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes make 3 values.
    return QList<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

QByteArray X11Connection::bytes(uint32_t window, uint32_t property, uint32_t type)
{
    const auto reply = getProperty(window, property, type, 4096);
    if (!reply || reply->format != 8 || reply->type != type)
        return {};
    // Property data has no terminating zero, so the copy must take its length from the reply.
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

bool X11Connection::exists(uint32_t window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return false;
    // A checked request: a missing window answers with an error here
    // instead of a warning in Qt's event stream.
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
    std::free(error);
    return reply != nullptr;
}

uint8_t X11Connection::keycodeNamed(const char* xkbName)
{
    Display* dpy = display();
    if (!dpy || !xkbName)
        return 0;
    // Read afresh: the user may switch layouts at any time.
    XkbDescPtr keyboard = XkbGetMap(dpy, 0, XkbUseCoreKbd);
    if (!keyboard)
        return 0;
    uint8_t found = 0;
    if (XkbGetNames(dpy, XkbKeyNamesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
        for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
            // Key names fill a fixed field of four characters and may lack a terminating zero, so
            // the comparison is bounded.
            if (std::strncmp(keyboard->names->keys[keycode].name, xkbName, XkbKeyNameLength) == 0) {
                found = uint8_t(keycode);
                break;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

void X11Connection::sendToRoot(uint32_t window, uint32_t type, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3)
{
    xcb_connection_t* c = connection();
    if (!c || !window || !type)
        return;
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    // This is the window the message is about; the event itself is delivered to the root window
    // below.
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = d3;
    event.data.data32[4] = 0;
    // The two masks select the clients listening for substructure changes on the root, the window
    // manager among them.
    xcb_send_event(c, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // xcb buffers requests; without the flush the message could sit unsent until something else
    // writes.
    xcb_flush(c);
}

void X11Connection::flush()
{
    if (xcb_connection_t* c = connection())
        xcb_flush(c);
}
