#include "HotkeyRecorder.h"

#include "Kit/HotKeyNames.h"
#include "Logging/Logger.h"
#include "Platform/KeyCodes.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11Keymap.h"
#include "SettingsPages/PageReplyScript.h"

#include <QJsonArray>
#include <QKeyEvent>
#include <QKeySequence>
#include <X11/keysym.h>

namespace {

// X's modifier and lock keys (IsModifierKey): they make no hot key alone.
bool isModifierSymbol(quint32 keysym)
{
    return (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) || (keysym >= XK_ISO_Lock && keysym <= XK_ISO_Level5_Lock) ||
           keysym == XK_Mode_switch || keysym == XK_Num_Lock;
}

bool isModifierKey(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

// What the pressed X key types with no modifier held, read from the
// server's keymap at the moment of the press (the user may switch layouts),
// by the rule the hot-key grab uses to find the key again. 0 when unknown
// (made in-process, or off X11).
quint32 unshiftedSymbol(const QKeyEvent& event)
{
    const quint32 keycode = event.nativeScanCode();
    if (keycode < 8 || keycode > 255)
        return 0;
    const std::optional<X11Keymap> keymap = X11Keymap::current();
    return keymap ? keymap->unshifted(quint8(keycode)) : 0;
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

void HotkeyRecorder::end()
{
    if (!m_monitor)
        return;
    const QString hotkeyKey = m_hotkeyKey;
    const Reply reply = m_reply;
    cancel();
    LOG(QStringLiteral("[Settings] Hotkey recording ended for ") + hotkeyKey);
    if (reply)
        reply(PageReplyScript::call(QStringLiteral("hotkeyRecordingEnded"), QJsonArray{hotkeyKey}));
}

std::optional<HotkeyRecorder::Hotkey> HotkeyRecorder::hotkeyOf(const QKeyEvent& event)
{
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat())
        return std::nullopt;
    std::optional<quint16> keyCode;
    if (const quint32 symbol = unshiftedSymbol(event)) {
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

DefaultHotKeys::HotKey HotkeyRecorder::registeredFor(const QString& hotkeyKey, qint64 keyCode, quint64 modifiers)
{
    const DefaultHotKeys::HotKey stored{keyCode, modifiers};
    const std::optional<DefaultHotKeys::HotKey> fallback = DefaultHotKeys::forKeySetting(hotkeyKey);
    return fallback ? DefaultHotKeys::registered(stored, *fallback) : stored;
}

std::optional<QString> HotkeyRecorder::unusableKeyOf(const QKeyEvent& event)
{
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || hotkeyOf(event))
        return std::nullopt;
    const quint32 symbol = unshiftedSymbol(event);
    if (isModifierKey(event.key()) || isModifierSymbol(symbol) || isModifierSymbol(event.nativeVirtualKey()))
        return std::nullopt;
    if (symbol) {
        const QString label = X11Keymap::labelOf(symbol);
        return label.isEmpty() ? X11Keymap::symbolName(symbol) : label;
    }
    const QString text = event.text();
    // A letter as its capital, as key names read ("ß" has none of its own).
    if (text.size() == 1 && text.at(0).isPrint())
        return QString(text.at(0).toUpper());
    if (event.key() && event.key() != Qt::Key_unknown)
        return QKeySequence(event.key()).toString(QKeySequence::NativeText);
    return QStringLiteral("This key");
}

std::optional<QString> HotkeyRecorder::refusalOf(const Hotkey& pressed)
{
    // Shift alone still types: Shift+Z is a capital Z in every text field.
    constexpr quint64 nonTyping = ModifierFlags::command | ModifierFlags::option | ModifierFlags::control;
    if ((pressed.modifiers & nonTyping) || !KeyCodes::typesText(pressed.keyCode))
        return std::nullopt;
    return hotkeyDisplayString(pressed.keyCode, pressed.modifiers & ModifierFlags::shift) +
           QStringLiteral(" types text, so it cannot be a hot key: add Ctrl, Alt or Super.");
}

bool HotkeyRecorder::take(const QKeyEvent& event)
{
    const std::optional<Hotkey> hotkey = hotkeyOf(event);
    if (!hotkey)
        return refuse(event);
    if (const std::optional<QString> refusal = refusalOf(*hotkey)) {
        // Meant for the recorder, which keeps waiting for a usable key.
        LOG(QStringLiteral("[Settings] Hotkey refused: ") + *refusal);
        tell(QStringLiteral("hotkeyRefused"), *refusal);
        return true;
    }
    const QString hotkeyKey = m_hotkeyKey;
    const QString modifiersKey = m_modifiersKey;
    const Reply reply = m_reply;
    cancel();

    UserDefaults::shared().set(hotkeyKey, qint64(hotkey->keyCode));
    UserDefaults::shared().set(modifiersKey, qint64(hotkey->modifiers));
    const DefaultHotKeys::HotKey shown = registeredFor(hotkeyKey, hotkey->keyCode, hotkey->modifiers);
    const QString display = hotkeyDisplayString(quint16(shown.keyCode), shown.modifiers);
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

bool HotkeyRecorder::refuse(const QKeyEvent& event)
{
    const std::optional<QString> name = unusableKeyOf(event);
    if (!name)
        return false;
    // No stored code stands for this key, so no hot key could grab it: the
    // page says so and the recorder waits for another key. The press was
    // meant for the recorder and reaches nothing else.
    LOG(QStringLiteral("[Settings] Hotkey key cannot be used: ") + *name);
    tell(QStringLiteral("hotkeyUnusable"), *name);
    return true;
}

void HotkeyRecorder::tell(const QString& function, const QString& text)
{
    if (m_reply)
        m_reply(PageReplyScript::call(function, QJsonArray{m_hotkeyKey, text}));
}
