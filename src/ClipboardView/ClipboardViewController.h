#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardManagerDelegate.h"
#include "ClipboardView/ClipboardKeyRouter.h"
#include "ClipboardView/ClipboardListState.h"
#include "ClipboardView/PasswordFlow.h"
#include "Database/DatabasePool.h"
#include "Platform/KeyMonitorRegistry.h"
#include "Platform/NotificationCenter.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ClipboardCellView;
class ClipboardListModel;
class ClipboardManager;
class ClipboardPreviewPane;
class ClipboardSharing;
class ClipboardVoiceMemo;
class Debouncer;
class FavoritesTableView;
class FullAreaButton;
class ShareMenu;
class ShareServiceProvider;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QToolButton;

// The Clipboard tab's page: the search bar, the list of the history or the
// favourites with its filter tabs and status bar, and the preview of the
// selected item with its name field and Share button. It owns no data: every
// change goes through the clipboard manager, and the page refreshes from the
// manager (as its delegate) and from the store's count of live clipboard
// events.
//
// Split by concern: ClipboardViewController.cpp (life cycle, settings),
// ClipboardViewControllerLayout.cpp (the view tree),
// ClipboardViewControllerList.cpp (filter, search, paging, the rows and their actions),
// ClipboardViewControllerKeys.cpp (keys and paste-back),
// ClipboardViewControllerPreview.cpp (preview, editing, locks) and
// ClipboardViewControllerActions.cpp (the preview's Share and the share services).
class ClipboardViewController : public QWidget, public ClipboardManagerDelegate {
    Q_OBJECT
public:
    // The page over the application's clipboard manager and database.
    explicit ClipboardViewController(QWidget* parent = nullptr);
    // The page over the given manager and its store (tests, benchmarks).
    ClipboardViewController(ClipboardManager& manager, DatabasePool& pool, QWidget* parent = nullptr);
    ~ClipboardViewController() override;

    // ClipboardManagerDelegate: the history or the favourites changed.
    void clipboardManagerDidUpdate(int index) override;

    void handleSettingsChanged(const QVariantMap& userInfo);
    // The manager's history snapshot, filtered again.
    void reloadHistory();
    void startDatabaseObservation();
    void applyFilter();
    void updatePreview();
    void updateStatusLabel();
    void updateListFilterButtons(ClipboardListFilter filter);
    void showRecentTab();
    void showFavoritesTab();
    ClipboardListFilter activeListFilter() const;

    // Keys and paste-back.
    void handleSpacebarToggle();
    void pasteSelectedItem(int row);
    void selectMultipleItems();
    void tableViewDoubleClick(int row);
    // The local key monitor's decision for one key press; true consumes it.
    bool handleKeyDown(const QKeyEvent& event);

    // Preview and editing.
    void saveEdits();
    // The password overlay for the row's item (the clicked row's, not the
    // preview's), and whether one is up.
    void showPasswordOverlayForRow(int row, PasswordFlow::Action action);
    bool passwordOverlayIsShown() const;
    void toolbarShareClicked();

    // Row actions, by the id of the item the row showed.
    void onDelete(const QUuid& itemId);
    void onToggleFavorite(const QUuid& itemId);
    void onShare(const QUuid& itemId, const QRect& globalRowRect);
    // A row's Share for the item at `row`, as its menu entry does; the open
    // picker, or null when there is nothing to share.
    ShareMenu* shareRow(int row);

    // The rows of the list, in display order, and the selection.
    QList<ClipboardItemPtr> filteredItems() const;
    int rowCount() const;
    ClipboardItemPtr itemAtRow(int row) const;
    // Selected rows in ascending order.
    QList<int> selectedRows() const;
    // The row selected last (the list's current row when selected), -1 for none.
    int selectedRow() const;
    // Makes `row` the only selected row and scrolls it into view.
    void selectRow(int row);

    // Sharing runs through this provider from now on (tests record with it).
    void setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider);
    ClipboardSharing& sharing() const { return *m_sharing; }

    // Views, built once by setupUI.
    QLineEdit* searchField = nullptr;
    FavoritesTableView* tableView = nullptr;
    ClipboardListModel* listModel = nullptr;
    ClipboardCellView* rowDelegate = nullptr;
    QLabel* statusLabel = nullptr;
    QWidget* listToolbar = nullptr;
    QWidget* recentTab = nullptr;
    QWidget* favoritesTab = nullptr;
    FullAreaButton* recentButton = nullptr;
    FullAreaButton* favoritesButton = nullptr;
    QFrame* listTabSep1 = nullptr;
    QFrame* listToolbarSeparator = nullptr;
    QWidget* statusBarView = nullptr;
    QSplitter* splitView = nullptr;
    // The preview with its toolbar, and its parts the keys and tests reach.
    ClipboardPreviewPane* previewPane = nullptr;
    QPlainTextEdit* previewTextView = nullptr;
    QLabel* previewImageView = nullptr;
    QWidget* previewToolbar = nullptr;
    QLineEdit* nameField = nullptr;
    QPushButton* toolbarShareButton = nullptr;
    // The voice memo: its button, its level meter and what records it.
    QToolButton* micButton = nullptr;
    QWidget* audioLevelContainer = nullptr;
    std::vector<QFrame*> audioLevelBars;
    ClipboardVoiceMemo* voiceMemo = nullptr;
    void micButtonClicked();

    bool isHandlingSpacebarToggle = false;

    // The preview's text size at most: a mistyped setting (10,000) must not
    // make the preview unusable.
    static constexpr int maximumPreviewFontSize = 72;

    // Debounces; tests shorten the intervals through these objects.
    Debouncer* searchDebounceTimer = nullptr;
    Debouncer* observationDebounceTimer = nullptr;
    static constexpr int searchDebounceMs = 50;
    static constexpr int observationDebounceMs = 300;
    // How long after a Space toggle the store's reloads are held back.
    static constexpr int spacebarToggleHoldMs = 100;
    int spacebarToggleHoldIntervalMs = spacebarToggleHoldMs;

    // Tests read the count the observation last delivered.
    std::optional<qint64> observedItemCount;

    ClipboardManager& manager() const { return m_manager; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setupUI();
    void buildSearchBar(QWidget* bar);
    QWidget* buildListPane();
    void buildPreviewPane();
    void setupAudioLevelIndicator(QWidget* bar);
    void setupVoiceMemo();
    void updateMicButton();
    void showAudioLevelMeter();
    void hideAudioLevelMeter();
    void updateAudioLevelBars(double level);
    void placeDivider();
    // The reset each time the page appears: empty search, Recent, row 0
    // selected, the preview, and the focus in the search field.
    void viewWillAppear();
    void applyPreviewFont();
    // Row 0, when there is one, as the only selected row.
    void selectFirstRow();
    FavoritesTableView* makeTableView(QWidget* parent);
    void setActiveListFilter(ClipboardListFilter filter);
    void restoreSelection();
    // The item a row's action names: the shown one, else the history's.
    ClipboardItemPtr rowItem(const QUuid& itemId) const;
    void showPasswordOverlayForItem(const ClipboardItemPtr& item, PasswordFlow::Action action);
    ShareMenu* shareRowItem(const ClipboardItemPtr& item, const QRect& rowInViewport);
    void installKeyMonitor();
    bool keyMonitorIsActive() const;
    ClipboardKeyInput::Focus focusRole(QWidget* focus) const;
    bool isLockedAndNotUnlocked(const ClipboardItemPtr& item) const;
    // The first selected row whose item is locked and not unlocked, or -1.
    int firstLockedSelectedRow() const;
    bool perform(const ClipboardKeyAction& action);
    // Tints a filter button blue and gives it the focus.
    void highlight(FullAreaButton* button);
    void hideWindowAndPaste();
    // Rows repainted after a change the manager does not report (a favourite).
    void refreshRows();
    // A user edit (not a load) of the search field.
    void searchTextChanged();
    // After an observation reload: the row a Delete asked for, then the preview.
    void reselectPendingRow();

    ClipboardManager& m_manager;
    DatabasePool& m_pool;
    DatabaseObservationHandle dbObservationCancellable;
    NotificationCenter::Token m_settingsObservation = 0;
    KeyMonitorRegistry::Token m_keyMonitor = 0;
    std::unique_ptr<ClipboardSharing> m_sharing;
    // Where a row's share picker hangs: laid over the row that asked.
    QWidget* m_shareAnchor = nullptr;
    QList<int> m_rowsBeforeReset;
    int m_currentRowBeforeReset = -1;
    // The items of those rows, for a reload that follows the items.
    QList<QUuid> m_itemsBeforeReset;
    QUuid m_currentItemBeforeReset;
    // The divider waits for the page's first show to be placed.
    bool m_placeDividerWhenShown = false;
};
