// The page's keys: the local key monitor and what its rules ask for, Space
// on the list, double-click, and pasting back one row or several joined.

#include "ClipboardView/ClipboardViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardKeyRouter.h"
#include "ClipboardView/ClipboardPasteBack.h"
#include "Kit/AppHost.h"
#include "Kit/FullAreaButton.h"
#include "Kit/PageHost.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPlainTextEdit>
#include <QTimer>

namespace {

// A web view (a plug-in page) has the keys: its own handling decides.
bool isInWebView(QWidget* focus)
{
    // Focus may sit on a child deep inside the web view, so the whole parent chain is checked, not
    // just the focused widget. Matching by class name needs no web engine header here. With no
    // focus widget the loop doesn't run and the answer is false.
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        if (widget->inherits("QWebEngineView"))
            return true;
    }
    return false;
}

} // namespace

void ClipboardViewController::installKeyMonitor()
{
    QPointer<ClipboardViewController> self(this);
    // The guarded pointer lets a monitor call that comes after the page is destroyed answer false
    // instead of reaching into a dead object.
    m_keyMonitor = KeyMonitorRegistry::shared().addLocalMonitor([self](QKeyEvent* event) {
        return self && self->handleKeyDown(*event);
    });
}

bool ClipboardViewController::keyMonitorIsActive() const
{
    // A hidden page stays inside the window's page stack: only the page on
    // show in the active window takes keys.
    return isVisible() && window() && window()->isActiveWindow();
}

// Turns the focused widget into the role the router's rules work with. Order matters: the search
// field is itself a QLineEdit, so the page's own fields are compared before the general cast,
// which would otherwise report it as otherTextField.
ClipboardKeyInput::Focus ClipboardViewController::focusRole(QWidget* focus) const
{
    using Focus = ClipboardKeyInput::Focus;
    if (!focus)
        return Focus::other;
    if (focus == searchField)
        return Focus::searchField;
    if (focus == recentButton || focus == favoritesButton)
        return Focus::tabButton;
    if (focus == tableView)
        return Focus::table;
    // A text edit is a scroll area with an inner viewport, so either of the two counts as the
    // preview text.
    if (focus == previewTextView || focus == previewTextView->viewport())
        return Focus::previewText;
    if (focus == nameField)
        return Focus::nameField;
    if (qobject_cast<QLineEdit*>(focus))
        return Focus::otherTextField;
    return Focus::other;
}

// A null item counts as not locked, so callers can pass the result of itemAtRow without checking
// it first.
bool ClipboardViewController::isLockedAndNotUnlocked(const ClipboardItemPtr& item) const
{
    return item && item->isLocked && !m_manager.isItemUnlocked(item->id);
}

// Collects a snapshot of focus, filter and selection, lets the router choose an action from it,
// and hands that to perform. The result is false when the page isn't active or the router passes
// the key on.
bool ClipboardViewController::handleKeyDown(const QKeyEvent& event)
{
    ClipboardKeyInput input = ClipboardKeyRouter::keyInput(event);
    input.inWindow = keyMonitorIsActive();
    if (!input.inWindow)
        return false;
    if (AppHost* app = AppHost::current()) {
        input.hotKeyCode = app->mainHotKeyCode();
        input.hotKeyModifiers = app->mainHotKeyModifiers();
    }
    QWidget* focus = QApplication::focusWidget();
    input.focusInWebView = isInWebView(focus);
    // The tabbed main view hosting the page asks its selected plug-in tab.
    if (PageHost* host = PageHost::of(parentWidget())) {
        // The host interface pointer can't tell whether its object still lives, so a guarded
        // pointer to the same object's widget side is checked before each call. A host that isn't
        // a widget gives null here, and the answer is then false.
        QPointer<QWidget> hostWidget = dynamic_cast<QWidget*>(host);
        input.selectedPluginCapturesKey = [hostWidget, host](const QString& keyName) {
            return hostWidget && host->selectedPluginCapturesKey(keyName);
        };
    }
    input.focus = focusRole(focus);
    // With nothing selected, the selection start is simply the cursor position.
    input.previewSelectionStart = previewTextView->textCursor().selectionStart();
    input.activeFilter = activeListFilter() == ClipboardListFilter::recent ? ClipboardKeyInput::Filter::recent
                                                                           : ClipboardKeyInput::Filter::favorites;
    input.rowCount = rowCount();
    input.selectedRowCount = int(selectedRows().size());
    input.selectedRow = selectedRow();
    input.selectedRowLocked = isLockedAndNotUnlocked(itemAtRow(input.selectedRow));
    return perform(ClipboardKeyRouter::route(input));
}

// Carries out the router's decision. Only pass returns false; the other kinds return true even if
// there was nothing to do, as with hideWindow when no AppHost exists.
bool ClipboardViewController::perform(const ClipboardKeyAction& action)
{
    using Kind = ClipboardKeyAction::Kind;
    FullAreaButton* activeButton = activeListFilter() == ClipboardListFilter::recent ? recentButton : favoritesButton;
    switch (action.kind) {
    case Kind::pass:
        return false;
    case Kind::saveEdits:
        saveEdits();
        break;
    case Kind::showRecent:
    case Kind::showFavorites:
        setActiveListFilter(action.kind == Kind::showRecent ? ClipboardListFilter::recent
                                                            : ClipboardListFilter::favorites);
        // Must follow setActiveListFilter, which restyles both buttons and would paint over the
        // blue.
        highlight(action.kind == Kind::showRecent ? recentButton : favoritesButton);
        break;
    case Kind::focusTable:
        tableView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::focusPreview:
        previewTextView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::highlightActiveFilter:
        highlight(activeButton);
        break;
    case Kind::clearHighlight:
        // Restyling from the active filter is what removes the blue; the focus isn't moved here.
        updateListFilterButtons(activeListFilter());
        break;
    case Kind::leaveTabsForTable:
        // A negative action row leaves the list's selection as it was and only moves the focus.
        updateListFilterButtons(activeListFilter());
        if (action.row >= 0)
            selectRow(action.row);
        tableView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::leaveTabsForSearch:
        updateListFilterButtons(activeListFilter());
        searchField->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::hideWindow:
        if (AppHost* app = AppHost::current())
            app->hideWindow();
        break;
    case Kind::pasteRow:
        pasteSelectedItem(action.row);
        hideWindowAndPaste();
        break;
    case Kind::pasteJoined:
        // A locked item's text stays behind its password, joined or not:
        // ask for the first one and paste nothing.
        if (const int locked = firstLockedSelectedRow(); locked >= 0) {
            showPasswordOverlayForRow(locked, PasswordFlow::Action::unlock);
            break;
        }
        selectMultipleItems();
        hideWindowAndPaste();
        break;
    case Kind::unlockRow:
        // Nothing reaches the pasteboard, so nothing is pasted either.
        showPasswordOverlayForRow(action.row, PasswordFlow::Action::unlock);
        break;
    }
    return true;
}

// The tab buttons have the NoFocus policy, which stops clicks and Tab but not an explicit
// setFocus. Once focused here, focusRole reports tabButton for the next key.
void ClipboardViewController::highlight(FullAreaButton* button)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, SystemColors::systemBlue());
    button->setPalette(palette);
    button->setFocus(Qt::OtherFocusReason);
}

void ClipboardViewController::hideWindowAndPaste()
{
    if (AppHost* app = AppHost::current())
        app->hideWindowAndPaste();
}

// Double-clicks go through the router and perform as keys do, so both share one set of actions,
// including the one for locked rows.
void ClipboardViewController::tableViewDoubleClick(int row)
{
    perform(ClipboardKeyRouter::routeDoubleClick(row, rowCount(), isLockedAndNotUnlocked(itemAtRow(row))));
}

void ClipboardViewController::pasteSelectedItem(int row)
{
    const ClipboardItemPtr item = itemAtRow(row);
    if (!item)
        return;
    if (isLockedAndNotUnlocked(item)) {
        showPasswordOverlayForRow(row, PasswordFlow::Action::unlock);
        return;
    }
    // The manager moves the item to the top and refreshes the list at once.
    m_manager.copyToPasteboard(item);
    // Selects the row number again, not the item. If row 3's item went to row 0, rows 0 to 2 moved
    // down one, and row 3 now holds what was in row 2.
    selectRow(row);
    updatePreview();
}

// Since selectedRows is ascending, this is the topmost locked row: with 1, 4 and 6 selected and 4
// and 6 locked, it returns 4. The result is -1 when none is locked.
int ClipboardViewController::firstLockedSelectedRow() const
{
    for (int row : selectedRows()) {
        if (isLockedAndNotUnlocked(itemAtRow(row)))
            return row;
    }
    return -1;
}

void ClipboardViewController::selectMultipleItems()
{
    const QList<int> rows = selectedRows();
    if (rows.size() < 2)
        return;
    // The row numbers index into this same filtered list, so both are read before the copy, which
    // may reorder it.
    const QString joined = ClipboardPasteBack::joinSelected(filteredItems(), rows);
    // The joined text becomes an item of its own with a fresh id, so the selected items stay
    // unchanged.
    auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, joined, Clock::now());
    m_manager.copyToPasteboard(item);
    LOG(ClipboardPasteBack::combinedLogLine(int(rows.size())));
}

void ClipboardViewController::handleSpacebarToggle()
{
    const int row = selectedRow();
    const ClipboardItemPtr item = itemAtRow(row);
    if (!item)
        return;
    isHandlingSpacebarToggle = true;
    LOG(ClipboardPasteBack::favoriteToggleLogLine(row, *item));
    m_manager.toggleFavorite(item);
    refreshRows();
    // Looks the item up again instead of trusting the old row number. A negative index means it
    // isn't in the filtered list, and the selection is then left alone.
    const int index = ClipboardPasteBack::indexOfSameItem(filteredItems(), *item);
    if (index >= 0) {
        selectRow(index);
        LOG(QStringLiteral("Item moved to new position %1 after favorite toggle").arg(index));
    } else {
        LOG("Could not find item after favorite toggle");
    }
    QPointer<ClipboardViewController> self(this);
    // The flag stays set past the end of this method, until the hold interval has run out.
    QTimer::singleShot(spacebarToggleHoldIntervalMs, this, [self] {
        if (self)
            self->isHandlingSpacebarToggle = false;
    });
}
