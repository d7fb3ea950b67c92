#pragma once

#include <QtGlobal>
#include <functional>

// System-wide hot keys. On X11 each is a passive key grab on the root window
// (one per NumLock/CapsLock combination), delivered through a native event
// filter on the main thread. Key codes and modifiers are given in the stored
// form (the other platform's virtual key codes and Carbon modifier bits) and
// translated by KeyCodes. Tests install a recording stand-in.
class HotKeyCenter {
public:
    using Ref = quint64; // 0: none
    using Handler = std::function<void(quint32 signature, quint32 id)>;

    // Statuses, as the stored logs number them.
    static constexpr int noErr = 0;
    static constexpr int eventNotHandledErr = -9874;
    // The combination is grabbed by another client.
    static constexpr int eventHotKeyExistsErr = -9878;
    // The current keymap has no key for the code, or there is no X11
    // display.
    static constexpr int eventHotKeyInvalidErr = -9879;

    virtual ~HotKeyCenter() = default;

    // One handler receives every hot key press; returns a status.
    virtual int installHandler(Handler handler, Ref* ref) = 0;
    virtual void removeHandler(Ref ref) = 0;
    // Returns a status; on noErr `ref` names the registration.
    virtual int registerHotKey(quint16 virtualKeyCode, quint32 carbonModifiers, quint32 signature, quint32 id, Ref* ref) = 0;
    virtual void unregisterHotKey(Ref ref) = 0;

    static HotKeyCenter& shared();
    // Tests; nullptr puts the X11 one back. Not owned.
    static void install(HotKeyCenter* center);
};
