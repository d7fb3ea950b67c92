/*
 * Turns a key press and the page's state into one focus move, holding no state itself: keyInput
 * fills in key and modifiers, the caller sets the rest, and route's empty result lets the key
 * pass.
 */
#include "VoiceLibrary/VoiceKeyRouter.h"

#include "Platform/KeyCodes.h"

using Kind = VoiceKeyAction::Kind;
using Focus = VoiceKeyInput::Focus;

VoiceKeyAction VoiceKeyRouter::route(const VoiceKeyInput& in)
{
    // Caps lock, keypad and function flags are not in the stored flags;
    // Shift, Ctrl, Alt and Super each leave the key to others.
    if (!in.inWindow || (in.modifierFlags & ModifierFlags::all))
        return {};
    switch (in.keyCode) {
    case leftArrow:
        // A selection starting at 0 counts too, not just a bare caret; from 1 on the key passes.
        if (in.focus == Focus::preview && in.previewSelectionStart == 0)
            return {Kind::focusList};
        if (in.focus == Focus::listTabs)
            return {Kind::focusRecentTab, in.showingFavorites};
        return {};
    case rightArrow:
        if (in.focus == Focus::list)
            return {Kind::focusPreview};
        if (in.focus == Focus::listTabs)
            return {Kind::focusFavoritesTab, !in.showingFavorites};
        return {};
    case downArrow:
        // With no rows the key is still consumed, but the focus is not sent to the list.
        if (in.focus == Focus::listTabs)
            return in.rowCount == 0 ? VoiceKeyAction{Kind::restyleTabs} : VoiceKeyAction{Kind::leaveTabsForList, false, 0};
        if (in.focus == Focus::search)
            return {Kind::focusActiveTab};
        return {};
    case upArrow:
        // Rows 0 and -1 (no selection) both leave the list; from row 1 on the key passes.
        if (in.focus == Focus::list)
            return in.selectedRow > 0 ? VoiceKeyAction{} : VoiceKeyAction{Kind::focusActiveTab};
        if (in.focus == Focus::listTabs)
            return {Kind::leaveTabsForSearch};
        return {};
    default:
        return {};
    }
}

VoiceKeyInput VoiceKeyRouter::keyInput(const QKeyEvent& event)
{
    VoiceKeyInput input;
    // An unmapped key keeps 0xFFFF, which matches no arrow, so route passes it.
    input.keyCode = KeyCodes::virtualKeyCode(event).value_or(input.keyCode);
    input.modifierFlags = KeyCodes::modifierFlags(event);
    return input;
}
