// The selected item: the preview loaded off the main thread, renaming, and
// the actions of the preview toolbar, the keys and the cells (copy, share,
// favourite, delete, ghost, capture).

#include "Images/ImagesViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ImageFileDecoder.h"
#include "Images/GhostOverlayController.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageTableView.h"
#include "Images/ImagesListModel.h"
#include "Images/ScreenCaptureManager.h"
#include "Images/ZoomView.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>

ClipboardItemPtr ImagesViewController::selectedImageItem() const
{
    const QModelIndex current = isGridMode ? collectionView->selectionModel()->selectedIndexes().value(0)
                                           : tableView->selectionModel()->currentIndex();
    if (!current.isValid())
        return nullptr;
    if (!isGridMode && !tableView->selectionModel()->isSelected(current))
        return nullptr;
    return listModel->itemAt(current.row());
}

void ImagesViewController::selectRow(int row)
{
    ImageItemsView* view = isGridMode ? static_cast<ImageItemsView*>(collectionView) : tableView;
    const QModelIndex index = listModel->index(row);
    if (!index.isValid())
        return;
    // The selection change runs updatePreviewForSelection; selecting the
    // row already selected does not, so run it here then.
    const bool already = view->selectionModel()->isSelected(index) && selectedImageItem() == listModel->itemAt(row);
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    if (row == 0 && isGridMode)
        view->scrollToTop();
    if (already)
        updatePreviewForSelection();
}

void ImagesViewController::updatePreviewForSelection()
{
    if (annotationView) {
        storeAnnotatedImage();
        endAnnotation();
        updateAnnotationActionButtons();
    }
    saveEditingName();
    // The user's own choice: a capture shown meanwhile is followed no more.
    listModel->pendingShownItemId.reset();
    const ClipboardItemPtr item = selectedImageItem();
    fillPreviewToolbar(item);
    if (!item) {
        previewItemId.reset();
        previewScrollView->setImage(QImage());
        previewScrollView->setMinMagnification(ZoomView::defaultMinMagnification);
        previewScrollView->setMagnification(1.0);
        return;
    }
    previewItemId = item->id;

    // Decoding may take long (a large or slow file): never on the main
    // thread, and never at more than the cap (scaled while decoding, so a
    // huge file is not held at full size). A result for an item no longer
    // previewed is dropped.
    QPointer<ImagesViewController> self(this);
    Dispatch::globalAsync([self, item] {
        const QImage image = item->fittedImage(
            [](const QSize& size) { return ImageFileDecoder::fitArea(size, maximumPreviewPixels); });
        if (image.isNull())
            LOG(QStringLiteral("Images: cannot read the image of item ") + item->idString());
        Dispatch::mainAsync([self, id = item->id, image] {
            if (self && self->previewItemId == id)
                self->showPreviewImage(id, image);
        });
    });
}

void ImagesViewController::fillPreviewToolbar(const ClipboardItemPtr& item)
{
    if (!item) {
        setSymbol(starButton, QStringLiteral("heart"), SystemColors::secondaryLabel());
        nameField->clear();
        nameField->setPlaceholderText(QStringLiteral("No selection"));
        nameField->setReadOnly(true);
        copyButton->hide();
        toolbarShareButton->hide();
        return;
    }
    editingItemId = item->id;
    nameField->setText(item->name.value_or(QString()));
    nameField->setPlaceholderText(QStringLiteral("Enter name..."));
    nameField->setReadOnly(false);
    copyButton->show();
    toolbarShareButton->show();
    updateHeart(m_manager.isFavorite(*item));
}

void ImagesViewController::showCapture(const QImage& image, const std::optional<QUuid>& itemId)
{
    startAnnotation(image);
    listModel->pendingShownItemId = itemId;
    selectShownItem();
}

void ImagesViewController::selectShownItem()
{
    if (!listModel->pendingShownItemId)
        return;
    // The preview already shows the item, with a drawing over it maybe: the
    // selection moves quietly, so that neither is replaced.
    const std::optional<int> row = listModel->takeShownItemRow();
    const ClipboardItemPtr item = row ? listModel->itemAt(*row) : nullptr;
    saveEditingName();
    ImageItemsView* view = isGridMode ? static_cast<ImageItemsView*>(collectionView) : tableView;
    {
        const QSignalBlocker quiet(view->selectionModel());
        if (item)
            view->selectionModel()->setCurrentIndex(listModel->index(*row), QItemSelectionModel::ClearAndSelect);
        else
            view->selectionModel()->clear(); // not listed yet: no frame on another item meanwhile
    }
    view->viewport()->update();
    fillPreviewToolbar(item);
    if (!item)
        return;
    previewItemId = item->id;
    view->scrollTo(listModel->index(*row));
}

void ImagesViewController::showPreviewImage(const QUuid& itemId, const QImage& image)
{
    previewScrollView->setImage(image);
    if (!image.isNull())
        previewScrollView->fitToView();
    emit previewLoaded(itemId);
}

void ImagesViewController::updateHeart(bool favorite)
{
    setSymbol(starButton, favorite ? QStringLiteral("heart.fill") : QStringLiteral("heart"),
              favorite ? SystemColors::systemRed() : SystemColors::secondaryLabel());
}

void ImagesViewController::saveEditingName()
{
    if (!editingItemId)
        return;
    const QUuid id = *editingItemId;
    editingItemId.reset();
    const QString newName = nameField->text().trimmed();
    const ClipboardItemPtr item = itemWithId(id);
    if (!item || newName == item->name.value_or(QString()))
        return;
    LOG(QStringLiteral("Images: saving name '") + newName + QStringLiteral("' for item ") + id.toString(QUuid::WithoutBraces));
    const std::optional<QString> name = newName.isEmpty() ? std::nullopt : std::optional<QString>(newName);
    m_manager.renameItem(item, name);
    listModel->replaceItem(item->withName(name));
}

ClipboardItemPtr ImagesViewController::itemWithId(const QUuid& itemId) const
{
    for (const ClipboardItemPtr& item : listModel->imageItems()) {
        if (item->id == itemId)
            return item;
    }
    return nullptr;
}

void ImagesViewController::copyImage()
{
    (isGridMode ? static_cast<ImageItemsView*>(collectionView) : tableView)->copySelectedImage();
}

ShareMenu* ImagesViewController::toolbarShareClicked()
{
    return m_sharing->toolbarShare(selectedImageItem(), toolbarShareButton);
}

void ImagesViewController::setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider)
{
    m_sharing = std::make_unique<ClipboardSharing>(std::move(provider));
}

ShareMenu* ImagesViewController::shareItem(const QUuid& itemId, const QRect& globalCellRect)
{
    const ClipboardItemPtr item = itemWithId(itemId);
    // Whether there is a picture, without reading it here: the share reads
    // it off the main thread.
    if (!item || (!item->holdsImage() && !item->imageFilePath()))
        return nullptr;
    QAbstractItemView* view = isGridMode ? static_cast<QAbstractItemView*>(collectionView) : tableView;
    auto* anchor = new QWidget(view->viewport());
    anchor->hide();
    anchor->setGeometry(QRect(view->viewport()->mapFromGlobal(globalCellRect.topLeft()), globalCellRect.size()));
    // The picker hangs below the tile or row that asked.
    ShareMenu* menu = m_sharing->rowShare(item, anchor);
    connect(m_sharing.get(), &ClipboardSharing::shareEnded, anchor, &QObject::deleteLater);
    return menu;
}

void ImagesViewController::holdSpacebarToggle()
{
    // Store changes of the toggle itself do not reload; a second toggle
    // within the hold extends it.
    isHandlingSpacebarToggle = true;
    const int hold = ++m_spacebarHolds;
    QTimer::singleShot(spacebarToggleHoldIntervalMs, this, [this, hold] {
        if (hold == m_spacebarHolds)
            isHandlingSpacebarToggle = false;
    });
}

void ImagesViewController::toggleFavorite()
{
    const ClipboardItemPtr item = selectedImageItem();
    if (!item)
        return;
    // The heart of the tile or row repaints in place; nothing reloads, so
    // the Favorites tab keeps an item unmarked here until the next reload.
    toggleFavoriteOf(item->id);
    updateHeart(m_manager.isFavorite(*item));
}

void ImagesViewController::handleSpacebarToggle()
{
    const ClipboardItemPtr item = selectedImageItem();
    if (!item)
        return;
    holdSpacebarToggle();
    m_manager.toggleFavorite(item);
    loadImages();
    applyFilter();
}

void ImagesViewController::toggleFavoriteOf(const QUuid& itemId)
{
    const ClipboardItemPtr item = itemWithId(itemId);
    if (!item)
        return;
    holdSpacebarToggle();
    m_manager.toggleFavorite(item);
    (isGridMode ? static_cast<QAbstractItemView*>(collectionView) : tableView)->viewport()->update();
}

void ImagesViewController::deleteItem(const QUuid& itemId)
{
    const ClipboardItemPtr item = itemWithId(itemId);
    if (!item)
        return;
    listModel->recordDeletion(itemId);
    m_manager.deleteItem(item);
}

void ImagesViewController::openGhost(const QUuid& itemId)
{
    const ClipboardItemPtr item = itemWithId(itemId);
    if (!item)
        return;
    // Decoded off the main thread, as the preview is; an item whose image
    // cannot be had opens nothing.
    QPointer<ImagesViewController> self(this);
    Dispatch::globalAsync([self, item] {
        const QImage image = item->image();
        Dispatch::mainAsync([self, image, id = item->idString()] {
            if (self && !image.isNull())
                GhostOverlayController::shared().show(image, id);
        });
    });
}

void ImagesViewController::openGhostForSelection()
{
    if (const ClipboardItemPtr item = selectedImageItem())
        openGhost(item->id);
}

void ImagesViewController::startScreenCapture()
{
    ScreenCaptureManager::shared().startCapture();
}
