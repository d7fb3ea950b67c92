#include "X11HotKeyCenter.h"

#include "X11Connection.h"

#include "Dispatch.h"
#include "KeyCodes.h"
#include "X11Keymap.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <X11/keysym.h>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template<typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The modifier bit NumLock sets on this server (usually Mod2); 0 when no
// modifier carries it.
quint16 numLockMask(xcb_connection_t* connection, const X11Keymap& keymap)
{
    Reply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!reply)
        return 0;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
            if (keycode && keymap.keycodeHas(keycode, XK_Num_Lock))
                return quint16(1u << modifier);
        }
    return 0;
}

quint16 xModifiers(quint32 carbonModifiers)
{
    quint16 mask = 0;
    if (carbonModifiers & CarbonModifiers::command)
        mask |= XCB_MOD_MASK_CONTROL;
    if (carbonModifiers & CarbonModifiers::shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (carbonModifiers & CarbonModifiers::option)
        mask |= XCB_MOD_MASK_1;
    if (carbonModifiers & CarbonModifiers::control)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// The modifier bits of a key event's state (the rest are mouse buttons).
constexpr quint16 keyModifierBits = 0xff;

} // namespace

X11HotKeyCenter::X11HotKeyCenter() = default;

X11HotKeyCenter::~X11HotKeyCenter()
{
    // The shared center outlives the application object; by then its
    // connection, grabs and filter list are gone with it.
    if (!QCoreApplication::instance())
        return;
    quint32 root = 0;
    if (xcb_connection_t* c = connection(&root)) {
        for (const Registration& registration : std::as_const(m_registrations))
            ungrab(c, root, registration);
        xcb_flush(c);
    }
    if (m_filterInstalled)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

xcb_connection_t* X11HotKeyCenter::connection(quint32* root)
{
    xcb_connection_t* c = X11Connection::connection();
    *root = X11Connection::root();
    return c && *root ? c : nullptr;
}

int X11HotKeyCenter::installHandler(Handler handler, Ref* ref)
{
    m_handler = std::make_shared<Handler>(std::move(handler));
    *ref = ++m_nextRef;
    m_handlerRef = *ref;
    return noErr;
}

void X11HotKeyCenter::removeHandler(Ref ref)
{
    if (ref == m_handlerRef) {
        m_handler.reset();
        m_handlerRef = 0;
    }
}

int X11HotKeyCenter::registerHotKey(quint16 virtualKeyCode, quint32 carbonModifiers, quint32 signature, quint32 id,
                                    Ref* ref)
{
    quint32 root = 0;
    xcb_connection_t* c = connection(&root);
    if (!c)
        return eventHotKeyInvalidErr;
    const X11Keymap keymap(c);
    // Never a key that has the symbol only at a shifted level (the section
    // sign on Shift+3 of a German layout): that would grab the key's plain
    // press from every application.
    const quint8 keycode = keymap.keycodeOf(virtualKeyCode);
    if (!keycode)
        return eventHotKeyInvalidErr;

    Registration registration;
    registration.keycode = keycode;
    registration.mask = xModifiers(carbonModifiers);
    registration.signature = signature;
    registration.id = id;
    for (const Registration& existing : std::as_const(m_registrations))
        if (existing.keycode == registration.keycode && existing.mask == registration.mask)
            return eventHotKeyExistsErr;

    // The hot key must fire whether NumLock and CapsLock are on or not, and
    // X matches a grab's modifiers exactly.
    const quint16 numLock = numLockMask(c, keymap);
    registration.ignoredMask = quint16(numLock | XCB_MOD_MASK_LOCK);
    QList<quint16> variants = {0, XCB_MOD_MASK_LOCK};
    if (numLock && numLock != XCB_MOD_MASK_LOCK)
        variants << numLock << quint16(numLock | XCB_MOD_MASK_LOCK);
    for (quint16 variant : variants) {
        const quint16 mask = registration.mask | variant;
        // Not owner_events: a press in our own windows comes to the grab too.
        const xcb_void_cookie_t cookie =
            xcb_grab_key_checked(c, 0, root, mask, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)}) {
            ungrab(c, root, registration);
            xcb_flush(c);
            return error->error_code == XCB_ACCESS ? eventHotKeyExistsErr : eventHotKeyInvalidErr;
        }
        registration.grabbedMasks << mask;
    }

    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    registration.ref = ++m_nextRef;
    m_registrations << registration;
    *ref = registration.ref;
    return noErr;
}

void X11HotKeyCenter::unregisterHotKey(Ref ref)
{
    for (qsizetype i = 0; i < m_registrations.size(); ++i) {
        if (m_registrations[i].ref != ref)
            continue;
        quint32 root = 0;
        if (xcb_connection_t* c = connection(&root)) {
            ungrab(c, root, m_registrations[i]);
            xcb_flush(c);
        }
        m_registrations.removeAt(i);
        return;
    }
}

void X11HotKeyCenter::ungrab(xcb_connection_t* connection, quint32 root, const Registration& registration)
{
    for (quint16 mask : registration.grabbedMasks)
        xcb_ungrab_key(connection, registration.keycode, root, mask);
}

bool X11HotKeyCenter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
        return false;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Our grabs are the only way a key press is reported on the root.
    if (press->event != press->root)
        return false;
    for (const Registration& registration : std::as_const(m_registrations)) {
        if (registration.keycode != press->detail ||
            (press->state & keyModifierBits & ~registration.ignoredMask) != registration.mask)
            continue;
        // The handler runs from the main queue, never inside Qt's event
        // processing.
        Dispatch::mainAsync([handler = std::weak_ptr<Handler>(m_handler), signature = registration.signature,
                             id = registration.id] {
            if (const std::shared_ptr<Handler> h = handler.lock())
                (*h)(signature, id);
        });
        return true;
    }
    return false;
}
