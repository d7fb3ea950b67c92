#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Database/DatabasePool.h"
#include "Platform/NotificationCenter.h"

#include <QImage>
#include <QUuid>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class AnnotationView;
class QAbstractButton;
class ShareMenu;
class ShareServiceProvider;
class ClipboardManager;
class ClipboardSharing;
class Debouncer;
class FullAreaButton;
class ImageCollectionView;
class ImageGridCellView;
class ImageListCellView;
class ImageTableView;
class ImagesListModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QToolButton;
class ZoomView;

// The Screenshots tab's page: the image items of the history, newest first,
// in a grid of square tiles or a list, narrowed by Recent/Favorites and a
// search; the selected image in a zoomable preview with its toolbar (name,
// heart, copy, ghost, share) and an annotation toolbar under it. Apply stores
// the annotated image as a new item; the annotated item never changes.
// Main thread only.
class ImagesViewController : public QWidget {
    Q_OBJECT
public:
    explicit ImagesViewController(QWidget* parent = nullptr);
    ImagesViewController(ClipboardManager& manager, DatabasePool& pool, QWidget* parent = nullptr);
    ~ImagesViewController() override;

    // Data, filter and views.
    void handleSettingsChanged(const QVariantMap& userInfo);
    void startDatabaseObservation();
    // The library from the store; the rows change at the next applyFilter().
    void loadImages();
    // loadImages, applyFilter, then the row to select after a deletion and
    // the item the preview shows.
    void reloadImages();
    void applyFilter();
    void updateStatusLabel();
    void showAllTab();
    void showFavoritesTab();
    void switchToGrid();
    void switchToList();
    const std::vector<ClipboardItemPtr>& imageItems() const;
    const std::vector<ClipboardItemPtr>& filteredItems() const;

    // Selection and preview.
    ClipboardItemPtr selectedImageItem() const;
    // Selects `row` of the visible view (replacing the selection) and brings
    // the preview in line with it.
    void selectRow(int row);
    void updatePreviewForSelection();
    void saveEditingName();

    // Actions on the selected item or on a cell's item.
    void copyImage();
    void openGhostForSelection();
    // Both open the share menu (returned, none without an image; a stored
    // picture's opens once it is read, told by the sharing's menuOpened)
    // with the main window lowered until the menu closes.
    ShareMenu* toolbarShareClicked();
    void toggleFavorite();
    void handleSpacebarToggle();
    void startScreenCapture();
    void deleteItem(const QUuid& itemId);
    void toggleFavoriteOf(const QUuid& itemId);
    ShareMenu* shareItem(const QUuid& itemId, const QRect& globalCellRect);
    void openGhost(const QUuid& itemId);

    // Annotation.
    // Lays a new drawing layer over the preview for `image` (the shown one
    // when null); marks pending on a previous layer are stored first. The
    // layer is sized from the image it carries, so a capture handed over
    // while another item is shown is not stretched.
    void startAnnotation(const QImage& image = QImage());
    // A region capture handed over: annotation of `image`, and the selection
    // on its item (`itemId`) as soon as the list holds it; nothing is
    // selected meanwhile, so no other item looks like the one shown.
    void showCapture(const QImage& image, const std::optional<QUuid>& itemId);
    void annotationToolSelected(int tag);
    void annotationColorChanged(const QColor& color);
    void annotationUndo();
    void annotationApply();
    void annotationCancel();
    void updateAnnotationToolButtons(int tag);
    void updateAnnotationActionButtons();
    void endAnnotation();
    // Opens the non-native colour dialog of the colour well.
    void chooseAnnotationColor();
    QColor annotationColor() const { return m_annotationColor; }

    QLineEdit* searchField = nullptr;
    FullAreaButton* gridButton = nullptr;
    FullAreaButton* listButton = nullptr;
    FullAreaButton* captureButton = nullptr;
    QSplitter* splitView = nullptr;
    QLabel* statusLabel = nullptr;
    ImageCollectionView* collectionView = nullptr;
    ImageTableView* tableView = nullptr;
    ImageGridCellView* gridDelegate = nullptr;
    ImageListCellView* listDelegate = nullptr;
    ZoomView* previewScrollView = nullptr;
    QWidget* previewToolbar = nullptr;
    QLineEdit* nameField = nullptr;
    QToolButton* starButton = nullptr;
    QToolButton* copyButton = nullptr;
    QToolButton* ghostButton = nullptr;
    QPushButton* toolbarShareButton = nullptr;
    AnnotationView* annotationView = nullptr;
    QWidget* annotationToolbar = nullptr;
    std::vector<QToolButton*> annotationToolButtons;
    QToolButton* annotationColorWell = nullptr;
    QToolButton* annotationUndoButton = nullptr;
    QPushButton* annotationCancelBtn = nullptr;
    QPushButton* annotationApplyBtn = nullptr;
    bool isAnnotating = false;
    QWidget* listToolbar = nullptr;
    QWidget* allTab = nullptr;
    QWidget* favoritesTab = nullptr;
    FullAreaButton* allButton = nullptr;
    FullAreaButton* favoritesButton = nullptr;
    bool isGridMode = true;
    bool showingFavorites = false;
    bool isHandlingSpacebarToggle = false;
    std::optional<QUuid> editingItemId;
    std::optional<QUuid> previewItemId;
    ImagesListModel* listModel = nullptr;

    // The preview decodes at most this many pixels (an 8K screen's worth),
    // keeping the aspect; Apply renders at the decoded size.
    static constexpr qint64 maximumPreviewPixels = 32LL * 1024 * 1024;
    static constexpr int observationDebounceMs = 300;
    static constexpr int spacebarToggleHoldMs = 100;
    Debouncer* observationDebounceTimer = nullptr;
    int spacebarToggleHoldIntervalMs = spacebarToggleHoldMs;
    std::optional<qint64> observedImageCount;
    // A load met a move of the database; the tab loads again after it.
    bool m_reloadAfterMove = false;

    ClipboardManager& manager() const { return m_manager; }
    ClipboardSharing& sharing() const { return *m_sharing; }
    void setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider);

signals:
    // The preview has taken the image loaded for `itemId` (null when it
    // could not be read).
    void previewLoaded(const QUuid& itemId);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setupUI();
    QWidget* setupListPane();
    QWidget* setupPreviewPane();
    void setupAnnotationToolbar(QWidget* bar);
    void updateListTabButtons();
    void updateViewModeButtons();
    void updateHeart(bool favorite);
    // Name, heart, copy and Share for the item; the empty look without one.
    void fillPreviewToolbar(const ClipboardItemPtr& item);
    // Selects the item the preview shows for a capture, once listed.
    void selectShownItem();
    static QToolButton* symbolButton(const QString& symbol, const QString& description, qreal pointSize);
    static void setSymbol(QAbstractButton* button, const QString& symbol, const QColor& tint, qreal pointSize = 0);
    void viewWillAppear();
    void reloadVisibleView();
    void layoutGridTiles();
    void holdSpacebarToggle();
    void storeAnnotatedImage();
    void showPreviewImage(const QUuid& itemId, const QImage& image);
    ClipboardItemPtr itemWithId(const QUuid& itemId) const;

    ClipboardManager& m_manager;
    DatabasePool& m_pool;
    std::unique_ptr<ClipboardSharing> m_sharing;
    DatabaseObservationHandle dbObservationCancellable;
    NotificationCenter::Token m_settingsObservation = 0;
    QColor m_annotationColor;
    int m_spacebarHolds = 0;
};
