#include "HotkeyRecorder.h"

#include "Logging/Logger.h"
#include "Platform/KeyCodes.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11Connection.h"
#include "SettingsPages/PageReplyScript.h"
#include "Shell/HotKeyNames.h"

#include <QJsonArray>
#include <QKeyEvent>
#include <X11/keysym.h>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

// What the X key types with no modifier held, read from the server's
// keymap at the moment of the press (the user may switch layouts), by the
// rule the hot-key grab uses to find the key again: the first symbol of
// the key, a lone capital standing for its small letter. 0 when unknown.
quint32 unshiftedSymbol(quint32 keycode)
{
    xcb_connection_t* connection = X11Connection::connection();
    if (!connection || keycode < 8 || keycode > 255)
        return 0;
    const auto free = [](void* p) { std::free(p); };
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(free)> reply(
        xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, quint8(keycode), 1), nullptr),
        free);
    if (!reply || reply->keysyms_per_keycode == 0)
        return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    const xcb_keysym_t first = count > 0 ? symbols[0] : 0;
    const xcb_keysym_t second = count > 1 ? symbols[1] : 0;
    if (first >= XK_A && first <= XK_Z && second == 0)
        return first + (XK_a - XK_A);
    return first;
}

} // namespace

HotkeyRecorder::~HotkeyRecorder()
{
    cancel();
}

void HotkeyRecorder::handleRecordHotkey(const QJsonObject& body, const Reply& reply)
{
    const QJsonValue hotkeyKey = body.value(QStringLiteral("hotkeyKey"));
    const QJsonValue modifiersKey = body.value(QStringLiteral("modifiersKey"));
    if (!hotkeyKey.isString() || !modifiersKey.isString())
        return;
    record(hotkeyKey.toString(), modifiersKey.toString(), reply);
}

void HotkeyRecorder::record(const QString& hotkeyKey, const QString& modifiersKey, const Reply& reply)
{
    // A second row's Record button wins: one pending row, answered once.
    cancel();
    m_hotkeyKey = hotkeyKey;
    m_modifiersKey = modifiersKey;
    m_reply = reply;
    // First in line: the main hot key's own monitor or a window's Return
    // handling would otherwise take the very press being recorded.
    m_monitor = KeyMonitorRegistry::shared().addFirstLocalMonitor(
        [this](QKeyEvent* event) { return take(*event); });
}

void HotkeyRecorder::cancel()
{
    if (m_monitor)
        KeyMonitorRegistry::shared().removeMonitor(m_monitor);
    m_monitor = 0;
    m_reply = nullptr;
}

std::optional<HotkeyRecorder::Hotkey> HotkeyRecorder::hotkeyOf(const QKeyEvent& event)
{
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat())
        return std::nullopt;
    // The table names no keypad key; a keypad 1 is not the 1 key.
    if (event.modifiers() & Qt::KeypadModifier)
        return std::nullopt;
    std::optional<quint16> keyCode;
    if (const quint32 symbol = unshiftedSymbol(event.nativeScanCode())) {
        // The shell's key table read backwards by the symbol alone.
        const QKeyEvent bySymbol(QEvent::KeyPress, 0, Qt::NoModifier, 0, symbol, 0);
        keyCode = KeyCodes::virtualKeyCode(bySymbol);
    } else {
        // Made in-process (or off X11): its Qt key is all there is.
        keyCode = KeyCodes::virtualKeyCode(event);
    }
    // Lone modifiers and keys of other layouts are not in the table.
    if (!keyCode)
        return std::nullopt;
    return Hotkey{*keyCode, KeyCodes::modifierFlags(event)};
}

bool HotkeyRecorder::take(const QKeyEvent& event)
{
    const std::optional<Hotkey> hotkey = hotkeyOf(event);
    if (!hotkey)
        return false;
    const QString hotkeyKey = m_hotkeyKey;
    const QString modifiersKey = m_modifiersKey;
    const Reply reply = m_reply;
    cancel();

    UserDefaults::shared().set(hotkeyKey, qint64(hotkey->keyCode));
    UserDefaults::shared().set(modifiersKey, qint64(hotkey->modifiers));
    const QString display = hotkeyDisplayString(hotkey->keyCode, hotkey->modifiers);
    LOG(QStringLiteral("[Settings] Hotkey recorded: %1 (key=%2, mods=%3)")
            .arg(display)
            .arg(hotkey->keyCode)
            .arg(hotkey->modifiers));
    if (reply)
        reply(PageReplyScript::call(QStringLiteral("hotkeyRecorded"), QJsonArray{hotkeyKey, display}));
    NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{QStringLiteral("key"), hotkeyKey}});
    // The recorded press reaches no other receiver.
    return true;
}
