#pragma once

#include "ClipboardView/ClipboardListState.h"

#include <QAbstractListModel>
#include <functional>

class ClipboardManager;

// The clipboard list's rows as a Qt model over ClipboardListState, fed by a
// ClipboardManager. A filter pass resets the model; a page scrolled in is
// appended with row insertions, so the rows already shown keep their
// selection and scroll position. Main thread only.
//
// Typical wiring: the search field's debounced text and the Recent and
// Favorites buttons call applyFilter(); the manager's update report calls
// reloadHistory() then applyFilter(); the list's scroll calls
// loadNextPageIfNear(); a row's Delete calls recordDeletion() before the
// manager deletes, and the reload after the store changed calls
// reloadHistory(), applyFilter() and then takeReselectionRow().
class ClipboardListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        // The row's item id (QUuid).
        ItemIdRole = Qt::UserRole + 1,
    };

    // The manager must outlive the model.
    explicit ClipboardListModel(ClipboardManager& manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the row's text as drawn (ClipboardRowPresentation: a
    // locked item's name or "Locked item" until it is unlocked); ItemIdRole:
    // its id. No other role is answered.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const ClipboardListState& state() const { return m_state; }
    ClipboardManager& manager() const { return m_manager; }

    // The item of a row; null outside the rows.
    ClipboardItemPtr itemAt(int row) const;
    // The shown item with this id; null when no row shows it.
    ClipboardItemPtr itemWithId(const QUuid& itemId) const;
    int rowOfItem(const QUuid& itemId) const { return m_state.rowOfItem(itemId); }

    // Switches the list; the search text stays. Call applyFilter() after.
    void setActiveListFilter(ClipboardListFilter filter) { m_state.activeListFilter = filter; }
    ClipboardListFilter activeListFilter() const { return m_state.activeListFilter; }

    // Takes the manager's history snapshot as the Recent list's source.
    void reloadHistory();

    // Derives the rows again for the search text `query`. The Favorites
    // list and the unsearched Recent list change at once; a Recent search
    // runs off the main thread and its result replaces the rows when no
    // other pass started meanwhile (searchResultArrived tells either way).
    void applyFilter(const QString& query);

    // Pages in the next 100 history rows when the scroll came within 200
    // pixels of the end (`distanceToEnd`) and the list pages at all (Recent,
    // no search text, more rows left). True when it did.
    bool loadNextPageIfNear(double distanceToEnd, const QString& query);
    // Appends the next page of the history as inserted rows.
    void loadNextPage();

    // See ClipboardListState.
    void recordDeletion(const QUuid& itemId) { m_state.recordDeletion(itemId); }
    std::optional<int> takeReselectionRow() { return m_state.takeReselectionRow(); }
    bool hasPendingSelection() const { return m_state.pendingSelectIndex.has_value(); }

    QString statusText() const { return m_state.statusText(); }

signals:
    // After every change of the rows, with the new status text.
    void statusTextChanged(const QString& text);
    // A Recent search finished; `applied` false when a newer pass had started
    // and the result was dropped.
    void searchResultArrived(bool applied);

private:
    void resetRows(const std::function<void()>& change);

    ClipboardManager& m_manager;
    ClipboardListState m_state;
};
