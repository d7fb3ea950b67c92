#pragma once

#include "HotKeyCenter.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <memory>

struct xcb_connection_t;

// Hot keys as passive key grabs on the root window, over the application's
// own X connection, so that presses arrive through Qt's event loop like any
// other event. A key code is grabbed on the X key that X11Keymap::keycodeOf
// finds for it: the key typing the code's symbol unshifted, else the key in
// the code's place (the key left of 1 for 10), never a key that has the
// symbol at another level, which would take the plain key from every
// application. Off X11 every registration fails with eventHotKeyInvalidErr.
class X11HotKeyCenter final : public HotKeyCenter, public QAbstractNativeEventFilter {
public:
    X11HotKeyCenter();
    ~X11HotKeyCenter() override;

    int installHandler(Handler handler, Ref* ref) override;
    void removeHandler(Ref ref) override;
    int registerHotKey(quint16 virtualKeyCode, quint32 carbonModifiers, quint32 signature, quint32 id, Ref* ref) override;
    void unregisterHotKey(Ref ref) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Registration {
        Ref ref = 0;
        quint8 keycode = 0;
        quint16 mask = 0;
        // The masks grabbed: `mask` with each NumLock/CapsLock combination.
        QList<quint16> grabbedMasks;
        quint16 ignoredMask = 0;
        quint32 signature = 0;
        quint32 id = 0;
    };

    // The application's X connection and root window; null off X11.
    static xcb_connection_t* connection(quint32* root);
    static void ungrab(xcb_connection_t* connection, quint32 root, const Registration& registration);

    bool m_filterInstalled = false;
    // Queued presses hold it weakly, so that a removed handler is not called.
    std::shared_ptr<Handler> m_handler;
    Ref m_handlerRef = 0;
    Ref m_nextRef = 0;
    QList<Registration> m_registrations;
};
