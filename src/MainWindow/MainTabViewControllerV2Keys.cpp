// The tab shortcuts: Ctrl+1...6, and the arrows between a page's search
// field and the strip, through one application-wide key monitor.

#include "MainTabViewControllerV2.h"

#include "Kit/SystemColors.h"
#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/TabKeyRouter.h"
#include "Platform/Dispatch.h"
#include "Platform/KeyMonitorRegistry.h"
#include "PluginPages/PluginHostViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

namespace {
// The characters the key press types, as the shortcut reads them: with Ctrl
// held X11 hands over a control character (or none) instead of the digit, so
// a printable key stands for itself then.
QString keyCharacters(const QKeyEvent* event)
{
    // With Ctrl+1 the text can be empty while key() is 0x31, so the result is "1". For keys
    // outside the printable ASCII range, such as the arrows, the text is handed back as it came.
    const QString text = event->text();
    const bool printable = std::any_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
    if (printable || event->key() < Qt::Key_Space || event->key() > Qt::Key_AsciiTilde)
        return text;
    const QChar character(event->key());
    // Qt's letter key codes are the capitals: the A key gives 0x41 with or without Shift, so it is
    // lowered unless Shift is held.
    return event->modifiers() & Qt::ShiftModifier ? QString(character) : QString(character.toLower());
}
} // namespace

void MainTabViewControllerV2::installKeyMonitor()
{
    // Never removed: once the controller is gone every key goes on.
    QPointer<MainTabViewControllerV2> self(this);
    KeyMonitorRegistry::shared().addLocalMonitor([self](QKeyEvent* event) {
        return self && self->handleTabKeyEvent(event);
    });
}

int MainTabViewControllerV2::focusedTabButtonIndex() const
{
    // Asks for the window's own focus widget and compares pointers, so focus on any other widget,
    // or none, gives -1.
    QWidget* focus = window()->focusWidget();
    for (int position = 0; position < tabButtons.size(); ++position) {
        if (tabButtons[position] == focus)
            return position;
    }
    return -1;
}

bool MainTabViewControllerV2::handleTabKeyEvent(QKeyEvent* event)
{
    // Only key presses of this window.
    if (QApplication::activeWindow() != window())
        return false;

    // Gathers plain values for TabKeyRouter, which decides; the switch below carries the decision
    // out. focusedButton stays unset when no tab button has the focus, so that case is not
    // mistaken for button 0.
    TabKeyInput input;
    input.modifiers = event->modifiers();
    input.text = keyCharacters(event);
    input.key = event->key();
    const int focused = focusedTabButtonIndex();
    if (focused >= 0)
        input.focusedButton = focused;
    // Only a QLineEdit counts as a text field here; a multi-line editor does not.
    input.focusInTextField = qobject_cast<QLineEdit*>(window()->focusWidget()) != nullptr;
    input.tabCount = int(tabItems.size());
    input.selectedTabIndex = selectedTabIndex;

    const TabKeyAction action = TabKeyRouter::route(input);
    QPointer<MainTabViewControllerV2> self(this);
    switch (action.kind) {
    case TabKeyAction::Kind::passThrough:
        // Returning false lets the key go on to the widget that has the focus; the handled cases
        // return true and consume it.
        return false;
    case TabKeyAction::Kind::selectTab:
        selectTab(action.index);
        return true;
    case TabKeyAction::Kind::selectAndFocusButton: {
        selectTab(action.index);
        const int position = action.index;
        // selectTab has just queued a turn that may give the focus to the page's search field.
        // Queued behind it, this call runs later and the button keeps the focus; focusing at once
        // would lose it again.
        Dispatch::mainAsync([self, position] {
            if (self)
                self->focusTabButton(position);
        });
        return true;
    }
    case TabKeyAction::Kind::focusSearchField:
        tintTabButtons(selectedTabIndex, SystemColors::label());
        // The index is read when the turn runs, so the field belongs to the tab selected by then.
        // focusTabSearchField queues one more turn before it sets the focus.
        Dispatch::mainAsync([self] {
            if (self)
                self->focusTabSearchField(self->selectedTabIndex);
        });
        return true;
    case TabKeyAction::Kind::focusSelectedButton:
        tintTabButtons(selectedTabIndex, SystemColors::systemBlue());
        // Focus can be set at once here, since no selectTab call has queued a competing one.
        if (selectedTabIndex >= 0 && selectedTabIndex < tabButtons.size())
            tabButtons[selectedTabIndex]->setFocus(Qt::OtherFocusReason);
        return true;
    }
    return false;
}

void MainTabViewControllerV2::tintTabButtons(int position, const QColor& focusedTint)
{
    // Goes by the number each button carries, not its place in the list, so the buttons must be
    // renumbered after tabs are added, moved or removed. A position that matches none tints them
    // all as secondary.
    for (DraggableTabButton* button : std::as_const(tabButtons))
        button->setTint(button->tabIndex == position ? focusedTint : SystemColors::secondaryLabel());
}

void MainTabViewControllerV2::focusTabButton(int position)
{
    tintTabButtons(position, SystemColors::systemBlue());
    // This can run a turn after the key press, so the position is checked against the buttons that
    // exist now.
    if (isVisible() && position >= 0 && position < tabButtons.size())
        tabButtons[position]->setFocus(Qt::OtherFocusReason);
}

bool MainTabViewControllerV2::selectedPluginCapturesKey(const QString& keyName) const
{
    if (selectedTabIndex < 0 || selectedTabIndex >= tabItems.size())
        return false;
    // The cast gives null for the fixed pages, for "+" and for a page that is gone, so these
    // capture no keys. A plug-in whose manifest has no key list captures none either.
    const auto* page = qobject_cast<PluginHostViewController*>(tabItems[selectedTabIndex].viewController.data());
    if (!page || !page->manifest().capturesKeys)
        return false;
    return page->manifest().capturesKeys->contains(keyName);
}
