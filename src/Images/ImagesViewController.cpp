// The page's life cycle and its list: loading the image items, the store's
// count observation, the filter, the status text and the two view modes.

#include "Images/ImagesViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Database/EventLiveCount.h"
#include "Database/EventRecord.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageGridCellView.h"
#include "Images/ImageTableView.h"
#include "Images/ImagesListModel.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/Debouncer.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>

namespace {
const QString settingsChangedNotification = QStringLiteral("SettingsChanged");
const QString listFontSizeKey = QStringLiteral("listFontSize");
} // namespace

ImagesViewController::ImagesViewController(QWidget* parent)
    : ImagesViewController(ClipboardManager::shared(), DatabaseManager::shared().dbPool(), parent)
{
}

ImagesViewController::ImagesViewController(ClipboardManager& manager, DatabasePool& pool, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_pool(pool), m_sharing(std::make_unique<ClipboardSharing>()),
      m_annotationColor(SystemColors::systemRed())
{
    // Made first because the calls below depend on them: loadImages() fills the model, and the
    // observation's callback uses the debouncer.
    observationDebounceTimer = new Debouncer(observationDebounceMs, this);
    listModel = new ImagesListModel([this](const ClipboardItem& item) { return m_manager.isFavorite(item); }, this);
    setupUI();
    // Fills only the loaded items; the rows stay empty until applyFilter() runs, at the first show
    // or the first reload.
    loadImages();
    startDatabaseObservation();
    QPointer<ImagesViewController> self(this);
    m_settingsObservation =
        NotificationCenter::shared().addObserver(settingsChangedNotification, [self](const QVariantMap& userInfo) {
            if (self)
                self->handleSettingsChanged(userInfo);
        });
}

ImagesViewController::~ImagesViewController()
{
    // The notification center is shared, so the observer would otherwise stay registered after the
    // page is gone.
    NotificationCenter::shared().removeObserver(m_settingsObservation);
}

const std::vector<ClipboardItemPtr>& ImagesViewController::imageItems() const
{
    return listModel->imageItems();
}

const std::vector<ClipboardItemPtr>& ImagesViewController::filteredItems() const
{
    return listModel->filteredItems();
}

void ImagesViewController::handleSettingsChanged(const QVariantMap& userInfo)
{
    // The type is tested before the text, so a missing key or a value of another type is ignored
    // and not converted.
    const QVariant key = userInfo.value(QStringLiteral("key"));
    if (key.typeId() != QMetaType::QString || key.toString() != listFontSizeKey)
        return;
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(collectionView),
                                    static_cast<QAbstractItemView*>(tableView)}) {
        // Done for the hidden view as well, so that it already has the new font's layout when the
        // mode is switched.
        view->doItemsLayout();
        view->viewport()->update();
    }
}

void ImagesViewController::loadImages()
{
    // The read is tried on every call. When it meets the move again while a reload is already
    // waiting, it returns here and no second callback is registered.
    if (listModel->loadImages(m_pool) || m_reloadAfterMove)
        return;
    // The database is moving to another file: the tab keeps what it shows
    // and loads once the move is over (the count may not change, so the
    // observation alone would not load it).
    m_reloadAfterMove = true;
    QPointer<ImagesViewController> self(this);
    m_pool.afterMove(this, [self] {
        if (!self)
            return;
        // Cleared before reloading, so that a load which meets another move can register a new
        // callback.
        self->m_reloadAfterMove = false;
        self->reloadImages();
    });
}

// Reads, filters, then settles the selection. The filter must come before takeReselectionRow(),
// which clamps to the rows of that moment: deleting the last of 5 items leaves 4 pending, and with
// 4 rows now shown row 3 is selected.
void ImagesViewController::reloadImages()
{
    loadImages();
    applyFilter();
    if (const std::optional<int> row = listModel->takeReselectionRow())
        selectRow(*row);
    selectShownItem();
}

void ImagesViewController::startDatabaseObservation()
{
    QPointer<ImagesViewController> self(this);
    dbObservationCancellable = m_pool.observe<qint64>(
        [](Database& db) {
            return EventLiveCount::of(db, EventRecord::clipboardChannel, QStringLiteral("image"));
        },
        [self](const qint64& count) {
            if (!self)
                return;
            // Only a change of the count reloads: renames and favourites
            // leave it as it was.
            if (self->observedImageCount == count)
                return;
            // Noted before the toggle test, so a count that changes while a spacebar toggle is
            // handled starts no reload, and neither does the same count reported again later.
            self->observedImageCount = count;
            if (self->isHandlingSpacebarToggle)
                return;
            // The page is tested again inside, since it may have been destroyed between this call
            // and the delayed one.
            self->observationDebounceTimer->call([self] {
                if (self)
                    self->reloadImages();
            });
        },
        [](const DatabaseError& error) {
            LOG(QStringLiteral("Images DB observation error: ") + error.localizedDescription());
        });
}

void ImagesViewController::applyFilter()
{
    // Must be read before the filter runs, because afterwards the view has no current row to read
    // it from.
    const ClipboardItemPtr selected = selectedImageItem();
    listModel->applyFilter(searchField->text(), showingFavorites);
    updateStatusLabel();
    // The reset forgets the selection; the item still listed stays selected
    // without counting as a change (a drawing over it stays open).
    const int row = selected ? listModel->rowOfItem(selected->id) : -1;
    // An item the new filter leaves out is not replaced by another; the view is then left without
    // a selection.
    if (row < 0)
        return;
    ImageItemsView* view = isGridMode ? static_cast<ImageItemsView*>(collectionView) : tableView;
    // With its signals blocked the selection model does not tell the view of the change either,
    // hence the explicit repaint below.
    const QSignalBlocker quiet(view->selectionModel());
    // Selects this one row alone; the other rows of a multiple selection in the list are not
    // restored.
    view->selectionModel()->setCurrentIndex(listModel->index(row), QItemSelectionModel::ClearAndSelect);
    view->viewport()->update();
}

void ImagesViewController::updateStatusLabel()
{
    statusLabel->setText(listModel->statusText());
}

void ImagesViewController::showAllTab()
{
    // Set before the two calls below, since both read it: one to mark the active tab, the other to
    // choose the rows.
    showingFavorites = false;
    updateListTabButtons();
    applyFilter();
}

void ImagesViewController::showFavoritesTab()
{
    showingFavorites = true;
    updateListTabButtons();
    applyFilter();
}

void ImagesViewController::updateListTabButtons()
{
    // Changes copies of the widgets' own palettes and fonts, so the roles and font properties not
    // named here stay as they were.
    const auto look = [](QWidget* tab, FullAreaButton* button, bool active) {
        QPalette palette = tab->palette();
        palette.setColor(QPalette::Window, active ? SystemColors::textBackground() : QColor(Qt::transparent));
        tab->setPalette(palette);
        QFont font = button->font();
        font.setPointSizeF(11);
        font.setWeight(active ? QFont::Medium : QFont::Normal);
        button->setFont(font);
        QPalette text = button->palette();
        text.setColor(QPalette::ButtonText, active ? SystemColors::label() : SystemColors::secondaryLabel());
        button->setPalette(text);
    };
    look(allTab, allButton, !showingFavorites);
    look(favoritesTab, favoritesButton, showingFavorites);
}

void ImagesViewController::switchToGrid()
{
    // Choosing the mode already shown changes nothing, so its selection is not cleared.
    if (isGridMode)
        return;
    // Set before reloadVisibleView() and updateViewModeButtons(), which pick the view and the
    // tints by it.
    isGridMode = true;
    tableView->hide();
    // The two views do not share a selection: one left in the grid from its last use is dropped,
    // and the list's is not carried over.
    collectionView->clearSelection();
    collectionView->show();
    reloadVisibleView();
    updateViewModeButtons();
}

void ImagesViewController::switchToList()
{
    if (!isGridMode)
        return;
    // The mirror of switchToGrid(): the flag comes first here too, and the list appears with
    // nothing selected.
    isGridMode = false;
    collectionView->hide();
    tableView->clearSelection();
    tableView->show();
    reloadVisibleView();
    updateViewModeButtons();
}

void ImagesViewController::reloadVisibleView()
{
    QAbstractItemView* view = isGridMode ? static_cast<QAbstractItemView*>(collectionView)
                                         : static_cast<QAbstractItemView*>(tableView);
    // Lays the items out anew before the repaint, so the view just shown does not paint with
    // positions from its last use.
    view->doItemsLayout();
    view->viewport()->update();
}

void ImagesViewController::updateViewModeButtons()
{
    setSymbol(gridButton, QStringLiteral("square.grid.2x2"),
              isGridMode ? SystemColors::label() : SystemColors::secondaryLabel());
    setSymbol(listButton, QStringLiteral("list.bullet"),
              isGridMode ? SystemColors::secondaryLabel() : SystemColors::label());
}

void ImagesViewController::setSymbol(QAbstractButton* button, const QString& symbol, const QColor& tint,
                                     qreal pointSize)
{
    // A symbol the icon set lacks shows the button's description instead.
    if (IconProvider::hasIcon(symbol)) {
        // The tint is part of the icon made here, so a change of colour needs another call with
        // the new tint.
        button->setIcon(IconProvider::icon(symbol, tint, pointSize, QFont::Medium));
        return;
    }
    // The accessible name must be set before this runs, or the button shows no text. The tint then
    // colours the text in place of the icon.
    button->setText(button->accessibleName());
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, tint);
    button->setPalette(palette);
}

void ImagesViewController::layoutGridTiles()
{
    // Worked out from the grid's current content width, so this has to run again when that width
    // changes. The delegate and the view must get the same side, or the tiles would not fill their
    // cells.
    const int side = ImagesListModel::gridTileSide(collectionView->contentWidth());
    // The grid's cells and the tiles the delegate paints in them.
    gridDelegate->tileSide = side;
    collectionView->setTileSide(side);
}

void ImagesViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. They skip the reset, so the search text, the tab and the selection survive.
    if (!event->spontaneous())
        viewWillAppear();
}

void ImagesViewController::viewWillAppear()
{
    // The search text and the favourites flag are reset before applyFilter(), which reads both, so
    // each appearance starts with the full list.
    searchField->clear();
    showingFavorites = false;
    updateListTabButtons();
    applyFilter();
    QPointer<ImagesViewController> self(this);
    // Runs once control is back in the event loop, after the show event is finished. The page and
    // its rows are tested only then, as either may have changed meanwhile; an empty list selects
    // nothing.
    QTimer::singleShot(0, this, [self] {
        if (self && !self->filteredItems().empty())
            self->selectRow(0);
    });
    // The focus stays where it was: choosing this tab moves no focus.
}
