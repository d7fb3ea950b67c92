#include "X11Keymap.h"

#include "KeyCodes.h"
#include "X11Connection.h"

#include <QChar>
#include <X11/keysym.h>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

void X11Keymap::FreeDeleter::operator()(void* p) const
{
    std::free(p);
}

std::optional<X11Keymap> X11Keymap::current()
{
    xcb_connection_t* connection = X11Connection::connection();
    if (!connection || xcb_connection_has_error(connection))
        return std::nullopt;
    X11Keymap keymap(connection);
    if (!keymap.isValid())
        return std::nullopt;
    return keymap;
}

X11Keymap::X11Keymap(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    m_min = setup->min_keycode;
    m_max = setup->max_keycode;
    m_reply.reset(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, m_min, quint8(m_max - m_min + 1)), nullptr));
    if (m_reply) {
        m_symbols = xcb_get_keyboard_mapping_keysyms(m_reply.get());
        m_count = xcb_get_keyboard_mapping_keysyms_length(m_reply.get());
        m_perKeycode = m_reply->keysyms_per_keycode;
    }
}

X11Keymap::~X11Keymap() = default;
X11Keymap::X11Keymap(X11Keymap&&) noexcept = default;
X11Keymap& X11Keymap::operator=(X11Keymap&&) noexcept = default;

bool X11Keymap::isValid() const
{
    return m_reply && m_perKeycode > 0;
}

quint32 X11Keymap::symbol(quint8 keycode, int index) const
{
    if (keycode < m_min || keycode > m_max || index >= m_perKeycode)
        return XCB_NO_SYMBOL;
    const int at = (keycode - m_min) * m_perKeycode + index;
    return at < m_count ? m_symbols[at] : quint32(XCB_NO_SYMBOL);
}

quint32 X11Keymap::unshifted(quint8 keycode) const
{
    const quint32 first = symbol(keycode, 0);
    if (first >= XK_A && first <= XK_Z && symbol(keycode, 1) == XCB_NO_SYMBOL)
        return first + (XK_a - XK_A);
    return first;
}

quint8 X11Keymap::keycodeTypingUnshifted(quint32 keysym) const
{
    for (int keycode = m_min; keycode <= m_max; ++keycode)
        if (unshifted(quint8(keycode)) == keysym)
            return quint8(keycode);
    return 0;
}

bool X11Keymap::keycodeHas(quint8 keycode, quint32 keysym) const
{
    for (int i = 0; i < m_perKeycode; ++i)
        if (symbol(keycode, i) == keysym)
            return true;
    return false;
}

quint8 X11Keymap::keycodeOf(quint16 virtualKeyCode) const
{
    const std::optional<quint32> keysym = KeyCodes::keysym(virtualKeyCode);
    if (!keysym || !isValid())
        return 0;
    // A keypad key types its NumLock-off symbol at the first level, and only
    // the keypad has those; its other symbol may stand alone on a rarer key
    // (KP_Decimal on the keypad comma of some keyboards).
    if (const quint32 numLockOff = KeyCodes::numLockOffKeysym(virtualKeyCode))
        if (const quint8 keycode = keycodeTypingUnshifted(numLockOff))
            return keycode;
    if (const quint8 keycode = keycodeTypingUnshifted(*keysym))
        return keycode;
    if (const char* place = KeyCodes::placeName(virtualKeyCode)) {
        const quint8 keycode = X11Connection::keycodeNamed(place);
        if (keycode >= m_min && keycode <= m_max)
            return keycode;
    }
    return 0;
}

QString X11Keymap::label(quint8 keycode) const
{
    return labelOf(unshifted(keycode));
}

QString X11Keymap::labelOf(quint32 keysym)
{
    // A dead key types its accent over the next letter; alone it reads as
    // the spacing accent printed on the key.
    static constexpr struct {
        quint32 keysym;
        char32_t accent;
    } deadKeys[] = {
        {XK_dead_grave, U'`'},      {XK_dead_acute, U'´'},     {XK_dead_circumflex, U'^'},
        {XK_dead_tilde, U'~'},      {XK_dead_diaeresis, U'¨'}, {XK_dead_abovering, U'˚'},
        {XK_dead_cedilla, U'¸'},    {XK_dead_caron, U'ˇ'},     {XK_dead_macron, U'¯'},
        {XK_dead_breve, U'˘'},      {XK_dead_abovedot, U'˙'},  {XK_dead_doubleacute, U'˝'},
        {XK_dead_ogonek, U'˛'},
    };
    char32_t code = xkb_keysym_to_utf32(keysym);
    for (const auto& dead : deadKeys)
        if (dead.keysym == keysym)
            code = dead.accent;
    // Control characters (Return, Tab, Escape) and space type nothing to
    // show.
    if (code <= U' ' || code == U'\x7f' || QChar::category(code) == QChar::Other_Control)
        return {};
    const char32_t upper = QChar::toUpper(code);
    return QString::fromUcs4(&upper, 1);
}

QString X11Keymap::symbolName(quint32 keysym)
{
    char name[64] = {};
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return {};
    return QString::fromLatin1(name);
}
