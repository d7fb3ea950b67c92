#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardManagerDelegate.h"
#include "ClipboardView/ClipboardKeyRouter.h"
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

class ClipboardPreviewPane;
class ClipboardManager;
class ClipboardSharing;
class ShareServiceProvider;
class Debouncer;
class FullAreaButton;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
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
// ClipboardViewControllerList.cpp (filter, search, paging, rows),
// ClipboardViewControllerKeys.cpp (keys and paste-back),
// ClipboardViewControllerPreview.cpp (preview, editing, locks) and
// ClipboardViewControllerActions.cpp (row actions, sharing).
class ClipboardViewController : public QWidget, public ClipboardManagerDelegate {
    Q_OBJECT
public:
    enum class ClipboardListFilter { recent, favorites };

    // The page over the application's clipboard manager and database.
    explicit ClipboardViewController(QWidget* parent = nullptr);
    // The page over the given manager and its store (tests, benchmarks).
    ClipboardViewController(ClipboardManager& manager, DatabasePool& pool, QWidget* parent = nullptr);
    ~ClipboardViewController() override;

    // ClipboardManagerDelegate: the history or the favourites changed.
    void clipboardManagerDidUpdate(int index) override;

    // Point size of the list rows and of the preview: the stored value, 14
    // when absent or not above 0, and at most maximumFontSize so that a
    // mistyped setting cannot make the page unusable.
    static int fontSizeSetting(const QString& key);
    static constexpr int defaultFontSize = 14;
    static constexpr int maximumFontSize = 72;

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

    // Whether the selected plug-in tab wants Return or Escape; set by the
    // window that hosts the page, empty otherwise.
    std::function<bool(const QString& keyName)> pluginCapturesKey;
    // Views, built once by setupUI.
    QLineEdit* searchField = nullptr;
    QListView* tableView = nullptr;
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
    // The voice memo's controls: in the layout, hidden and inert.
    QToolButton* micButton = nullptr;
    QWidget* audioLevelContainer = nullptr;
    std::vector<QFrame*> audioLevelBars;

    ClipboardListFilter activeListFilter = ClipboardListFilter::recent;
    bool isHandlingSpacebarToggle = false;
    std::optional<int> pendingSelectIndex;
    std::vector<ClipboardItemPtr> clipboardItems;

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
    void placeDivider();
    // The reset each time the page appears: empty search, Recent, row 0
    // selected, the preview, and the focus in the search field.
    void viewWillAppear();
    void applyPreviewFont();
    // Row 0, when there is one, as the only selected row.
    void selectFirstRow();
    QListView* makeTableView(QWidget* parent);
    void installKeyMonitor();
    bool keyMonitorIsActive() const;
    ClipboardKeyInput::Focus focusRole(QWidget* focus) const;
    bool isLockedAndNotUnlocked(const ClipboardItemPtr& item) const;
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
};
