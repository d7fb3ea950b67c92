#pragma once

#include "Kit/DefaultHotKeys.h"
#include "Platform/KeyMonitorRegistry.h"

#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

class QKeyEvent;

// Records a global hot key for a "hotkey" row of the settings page: after
// "recordHotkey" the next key press in any of the application's windows is
// taken, stored in the user defaults as the hot-key registrations read it
// (the virtual key code under the row's "hotkeyKey", the modifier word under
// its "modifiersKey", both integers), answered to the page and announced
// with "SettingsChanged" {"key": hotkeyKey} so the hot key is registered
// anew at once.
//
// Use (main thread only):
//   HotkeyRecorder recorder;   // one per settings page, owned by it
//   recorder.handleRecordHotkey(body, [page](const QString& script) { page->runJavaScript(script); });
// `body` is the page's message; nothing happens unless "hotkeyKey" and
// "modifiersKey" are both texts. There is no immediate reply; once a key is
// taken the callback receives exactly one script,
//   window.hotkeyRecorded("<hotkeyKey>", "<display text>")
// built by PageReplyScript (texts as JSON strings), its display text naming
// the hot key as registered (registeredFor). A new recording replaces
// a pending one: the earlier row is never answered. Destroying the recorder
// (or cancel()) drops a pending recording without answering.
//
// Which presses are taken: the key is looked up by its unshifted symbol in
// the shell's key table (Shift+1 records 18, with the Shift bit in the
// word; keypad 1 records 83 whether NumLock is on or not). A lone modifier
// or an auto-repeat passes on to its receiver and the recorder keeps
// waiting. A key no stored code stands for (Print, a letter of a
// non-Latin layout) cannot be a hot key: the page is told
//   window.hotkeyUnusable("<hotkeyKey>", "<key name>")
// and the recorder keeps waiting. So is a key that types text pressed
// alone or with Shift only (Z, Shift+Z, 1, Space, keypad 5): grabbed for
// every application it would take that text from all of them, so the row
// says why and asks for Ctrl, Alt or Super,
//   window.hotkeyRefused("<hotkeyKey>", "<message>")
// Keys that type nothing (F1, Print, Escape) stay recordable alone. Every
// press that is taken or refused reaches no other receiver.
//
// A recording lives as long as its row is in front of the user: its page
// calls end() when it is hidden or left or its window loses the focus, and
// the page is told
//   window.hotkeyRecordingEnded("<hotkeyKey>")
// so the key typed next goes where the user typed it.
class HotkeyRecorder {
public:
    using Reply = std::function<void(const QString& script)>;

    // What a key press records.
    struct Hotkey {
        quint16 keyCode = 0;
        quint64 modifiers = 0; // ModifierFlags bits: Ctrl 1048576, Alt 524288, Meta 262144, Shift 131072
        bool operator==(const Hotkey&) const = default;
    };

    HotkeyRecorder() = default;
    ~HotkeyRecorder();
    HotkeyRecorder(const HotkeyRecorder&) = delete;
    HotkeyRecorder& operator=(const HotkeyRecorder&) = delete;

    // The "recordHotkey" action.
    void handleRecordHotkey(const QJsonObject& body, const Reply& reply);
    // Starts waiting for the next key press for that row, first in line
    // among the application's key monitors.
    void record(const QString& hotkeyKey, const QString& modifiersKey, const Reply& reply);
    // Drops a pending recording without answering.
    void cancel();
    // Ends a pending recording and tells its row; nothing when idle.
    void end();
    bool isRecording() const { return m_monitor != 0; }

    // The hot key a key press stands for; none when it does not stand for
    // one. The text the page shows for a hot key is hotkeyDisplayString
    // (Shell/HotKeyNames.h).
    static std::optional<Hotkey> hotkeyOf(const QKeyEvent& event);
    // The hot key a row's stored pair stands for, as the page shows it: what
    // the global hot key is registered as for the screenshot and voice rows
    // (a key recorded without modifiers takes the default's, so Escape
    // alone shows, and works, as Shift+Escape), the pair itself for others.
    static DefaultHotKeys::HotKey registeredFor(const QString& hotkeyKey, qint64 keyCode, quint64 modifiers);
    // The name of a pressed key that cannot be a hot key (as the page shows
    // it: "Print", "É"); none for presses that stand for a hot key and for
    // those that pass on (lone modifiers, auto-repeats, releases).
    static std::optional<QString> unusableKeyOf(const QKeyEvent& event);
    // What the row says when the pressed hot key types text in other
    // applications (a key that types text, alone or with Shift only); none
    // for a hot key that may be grabbed.
    static std::optional<QString> refusalOf(const Hotkey& pressed);

private:
    bool take(const QKeyEvent& event);
    bool refuse(const QKeyEvent& event);
    void tell(const QString& function, const QString& text);

    KeyMonitorRegistry::Token m_monitor = 0;
    QString m_hotkeyKey;
    QString m_modifiersKey;
    Reply m_reply;
};
