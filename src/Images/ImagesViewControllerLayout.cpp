// The page's view tree: the search bar, the list pane (Recent/Favorites,
// grid/list switch, the two views and the status bar) and the preview pane
// (its toolbar, the zoomable preview and the annotation toolbar).

#include "Images/ImagesViewController.h"
#include "Kit/ClipboardViewFonts.h"

#include "Images/ImageCellActions.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageGridCellView.h"
#include "Images/ImageListCellView.h"
#include "Images/ImageTableView.h"
#include "Images/ImagesListModel.h"
#include "Images/ZoomView.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/PageLook.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using PageLook::fill;

// The line has no parent yet; the layout it is added to gives it one, so each result has to be
// added to a layout.
QFrame* line(Qt::Orientation orientation)
{
    return PageLook::separatorLine(nullptr, orientation);
}

// The colour is written into the style sheet as text when the button is made, so a later change of
// the system blue does not reach it. Size and parent are left to the caller: Share gets 60 by 28,
// Apply 52 by 24.
QPushButton* filledButton(const QString& title)
{
    auto* button = new QPushButton(title);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFont(ClipboardViewFonts::system(11, QFont::Medium));
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; }")
                              .arg(SystemColors::systemBlue().name()));
    return button;
}

} // namespace

// Returns a button without a parent, which the caller adds to a layout or gives a parent itself.
// With no focus policy, a click leaves the keyboard focus where it is, so pressing the heart while
// a name is being typed does not end the editing.
QToolButton* ImagesViewController::symbolButton(const QString& symbol, const QString& description, qreal pointSize)
{
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAccessibleName(description);
    setSymbol(button, symbol, SystemColors::secondaryLabel(), pointSize);
    return button;
}

// Builds the page once, from the top down. listModel and m_annotationColor have to be set
// beforehand: the list pane gives the model to both views, and the annotation toolbar paints the
// colour well with the colour.
void ImagesViewController::setupUI()
{
    PageLook::setWhiteBackground(this);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* topBar = new QWidget;
    fill(topBar, SystemColors::textBackground());
    topBar->setFixedHeight(60);
    auto* top = new QHBoxLayout(topBar);
    top->setContentsMargins(16, 0, 12, 0);
    top->setSpacing(8);
    auto* searchIcon = new QLabel;
    // Without the icon the label stays empty but keeps its 24 by 24 points, so the search field
    // does not shift.
    if (IconProvider::hasIcon(QStringLiteral("magnifyingglass")))
        searchIcon->setPixmap(
            IconProvider::icon(QStringLiteral("magnifyingglass"), SystemColors::secondaryLabel()).pixmap(24, 24));
    searchIcon->setFixedSize(24, 24);
    searchField = new QLineEdit;
    searchField->setPlaceholderText(QStringLiteral("Search screenshots..."));
    searchField->setFrame(false);
    searchField->setFont(ClipboardViewFonts::system(18));
    // textChanged also fires when the text is set from code, so setting or clearing the field
    // filters the list again without a further call.
    connect(searchField, &QLineEdit::textChanged, this, &ImagesViewController::applyFilter);
    captureButton = new FullAreaButton;
    captureButton->setAccessibleName(QStringLiteral("Screenshot"));
    setSymbol(captureButton, QStringLiteral("camera.viewfinder"), SystemColors::secondaryLabel());
    captureButton->setFixedSize(24, 24);
    connect(captureButton, &QAbstractButton::clicked, this, &ImagesViewController::startScreenCapture);
    top->addWidget(searchIcon);
    top->addWidget(searchField, 1);
    top->addWidget(captureButton);
    page->addWidget(topBar);
    page->addWidget(line(Qt::Horizontal));

    splitView = new QSplitter(Qt::Horizontal);
    splitView->setHandleWidth(1);
    // A splitter lets a pane be dragged shut past its minimum width by default; with this off, the
    // minimum of 200 set on both panes holds.
    splitView->setChildrenCollapsible(false);
    // The list pane comes first and so lies on the leading side. Its selection handlers lead to
    // the preview, whose widgets are still null until setupPreviewPane has run, so nothing may be
    // selected in between.
    splitView->addWidget(setupListPane());
    splitView->addWidget(setupPreviewPane());
    page->addWidget(splitView, 1);

    // The first look of the tabs, the mode buttons and the preview is set here, after both panes
    // have filled in the widget fields.
    updateListTabButtons();
    updateViewModeButtons();
    updatePreviewForSelection();
    // Matches isGridMode, which starts as true. A widget hidden explicitly stays hidden when its
    // window is shown; otherwise both views would share the height of the column.
    tableView->hide();
}

// Stacks the tabs (28 points), the mode bar (35), the two views and the status bar (30). The bars
// have fixed heights, so the views take all the height that is gained or lost on a resize. The
// splitter in setupUI becomes the parent of the returned pane.
QWidget* ImagesViewController::setupListPane()
{
    auto* pane = new QWidget;
    // The divider keeps 200 points from either side.
    pane->setMinimumWidth(200);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    listToolbar = new QWidget;
    fill(listToolbar, SystemColors::windowBackground());
    listToolbar->setFixedHeight(28);
    auto* tabs = new QHBoxLayout(listToolbar);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    // Returns the tab's container and hands the button back through the reference, so one call
    // fills both fields, such as allTab and allButton. The container fills its own background, so
    // a colour set in its palette is painted behind the button.
    const auto makeTab = [this](const QString& title, FullAreaButton*& button, void (ImagesViewController::*action)()) {
        auto* tab = new QWidget;
        tab->setAutoFillBackground(true);
        auto* fillTab = new QHBoxLayout(tab);
        fillTab->setContentsMargins(0, 0, 0, 0);
        button = new FullAreaButton(title);
        connect(button, &QAbstractButton::clicked, this, action);
        fillTab->addWidget(button);
        return tab;
    };
    allTab = makeTab(QStringLiteral("Recent"), allButton, &ImagesViewController::showAllTab);
    favoritesTab = makeTab(QStringLiteral("Favorites"), favoritesButton, &ImagesViewController::showFavoritesTab);
    auto* tabSeparator = line(Qt::Vertical);
    // Equal stretch factors on both tabs share the width evenly between them, although the titles
    // differ in length.
    tabs->addWidget(allTab, 1);
    tabs->addWidget(tabSeparator);
    tabs->addWidget(favoritesTab, 1);
    column->addWidget(listToolbar);
    column->addWidget(line(Qt::Horizontal));

    auto* modeBar = new QWidget;
    fill(modeBar, SystemColors::textBackground());
    modeBar->setFixedHeight(35);
    auto* modes = new QHBoxLayout(modeBar);
    modes->setContentsMargins(0, 0, 0, 0);
    modes->setSpacing(8);
    gridButton = new FullAreaButton;
    gridButton->setAccessibleName(QStringLiteral("Grid"));
    gridButton->setFixedSize(18, 18);
    listButton = new FullAreaButton;
    listButton->setAccessibleName(QStringLiteral("List"));
    listButton->setFixedSize(18, 18);
    connect(gridButton, &QAbstractButton::clicked, this, &ImagesViewController::switchToGrid);
    connect(listButton, &QAbstractButton::clicked, this, &ImagesViewController::switchToList);
    auto* modeSeparator = line(Qt::Vertical);
    // Without the fixed height the divider would run through the whole 35 points of the bar. The
    // stretches at both ends keep the group of buttons in the middle.
    modeSeparator->setFixedHeight(14);
    modes->addStretch(1);
    modes->addWidget(gridButton);
    modes->addWidget(modeSeparator);
    modes->addWidget(listButton);
    modes->addStretch(1);
    column->addWidget(modeBar);
    column->addWidget(line(Qt::Horizontal));

    // Both views show the same listModel, so a row number means the same item in either. The
    // selection is not shared: setModel gives each view a selection model of its own.
    collectionView = new ImageCollectionView(m_manager);
    gridDelegate = new ImageGridCellView(collectionView);
    collectionView->setItemDelegate(gridDelegate);
    collectionView->setModel(listModel);
    gridDelegate->attach(collectionView);
    tableView = new ImageTableView(m_manager);
    listDelegate = new ImageListCellView(tableView);
    tableView->setItemDelegate(listDelegate);
    tableView->setModel(listModel);
    // The casts give both pointers one type, which the braced list needs. What differs between the
    // grid and the list is connected after the loop.
    for (ImageItemsView* view : {static_cast<ImageItemsView*>(collectionView), static_cast<ImageItemsView*>(tableView)}) {
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->selectedImageItem = [this] { return selectedImageItem(); };
        connect(view, &ImageItemsView::spacebarPressed, this, &ImagesViewController::handleSpacebarToggle);
        // This has to come after setModel, which installs a new selection model; a connection made
        // earlier would not follow it. Giving a view another model later would need this
        // connection again.
        connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, view] {
            // While the page is hidden isVisible() is false for both views, so the mode decides.
            // In grid mode a selection change in the hidden page's grid still updates the preview,
            // and one in the list is ignored.
            if (view->isVisible() || view == (isGridMode ? static_cast<ImageItemsView*>(collectionView) : tableView))
                updatePreviewForSelection();
        });
        // Both views sit in the same column with the same stretch. The hidden one takes no room,
        // so the other fills the space and switching needs no change to the layout.
        column->addWidget(view, 1);
    }
    connect(collectionView, &ImageCollectionView::contentWidthChanged, this, &ImagesViewController::layoutGridTiles);
    // copyImage works on the selection, not on the clicked point. Without the check, a double
    // click beside the tiles could copy an item that is still selected. indexAt expects viewport
    // coordinates, so the signal has to carry those.
    connect(collectionView, &ImageCollectionView::doubleClickedAt, this, [this](const QPoint& position) {
        if (collectionView->indexAt(position).isValid())
            copyImage();
    });
    // Needs no such check, as Qt emits this signal for valid indexes only. The index is dropped,
    // since copyImage takes no argument.
    connect(tableView, &QAbstractItemView::doubleClicked, this, &ImagesViewController::copyImage);
    // These requests carry the id of the cell's item, so they act on that item even when another
    // one is selected. The menu returned by shareItem is ignored here.
    for (ImageCellActions* actions : {gridDelegate->actions(), listDelegate->actions()}) {
        connect(actions, &ImageCellActions::deleteRequested, this, &ImagesViewController::deleteItem);
        connect(actions, &ImageCellActions::toggleFavoriteRequested, this, &ImagesViewController::toggleFavoriteOf);
        connect(actions, &ImageCellActions::shareRequested, this, &ImagesViewController::shareItem);
        connect(actions, &ImageCellActions::openGhostRequested, this, &ImagesViewController::openGhost);
    }

    auto* statusBar = new QWidget;
    statusBar->setFixedHeight(30);
    auto* statusColumn = new QVBoxLayout(statusBar);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(0);
    statusColumn->addWidget(line(Qt::Horizontal));
    // The text for an empty list stands here until updateStatusLabel replaces it.
    statusLabel = new QLabel(ImagesListModel::statusText(0));
    statusLabel->setFont(ClipboardViewFonts::system(11));
    QPalette statusText = statusLabel->palette();
    statusText.setColor(QPalette::WindowText, SystemColors::tertiaryLabel());
    statusLabel->setPalette(statusText);
    statusLabel->setContentsMargins(16, 0, 0, 0);
    statusColumn->addWidget(statusLabel, 1);
    column->addWidget(statusBar);
    return pane;
}

// Stacks the toolbar (28 points), the preview and the annotation toolbar (36). Only the preview
// stretches, so it takes up each change in height.
QWidget* ImagesViewController::setupPreviewPane()
{
    auto* pane = new QWidget;
    // With the 200 of the list pane and the handle of 1, the splitter asks for at least 401 points
    // of width.
    pane->setMinimumWidth(200);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    previewToolbar = new QWidget;
    fill(previewToolbar, SystemColors::textBackground());
    previewToolbar->setFixedHeight(28);
    auto* bar = new QHBoxLayout(previewToolbar);
    bar->setContentsMargins(8, 0, 0, 0);
    bar->setSpacing(4);
    starButton = symbolButton(QStringLiteral("heart"), QStringLiteral("Favorite"), 12);
    starButton->setFixedSize(20, 20);
    connect(starButton, &QAbstractButton::clicked, this, &ImagesViewController::toggleFavorite);
    nameField = new QLineEdit;
    nameField->setFrame(false);
    nameField->setFont(ClipboardViewFonts::system(11));
    nameField->setPlaceholderText(QStringLiteral("No selection"));
    // Emitted on Return and when the field loses the focus. As Return also clears the focus below,
    // one key press can lead here twice, so saveEditingName has to bear a second call with the
    // same text.
    connect(nameField, &QLineEdit::editingFinished, this, [this] {
        LOG(QStringLiteral("Images: controlTextDidEndEditing — nameField, value='") + nameField->text() +
            QStringLiteral("'"));
        saveEditingName();
    });
    // Return ends editing: the focus leaves the field, which saves.
    connect(nameField, &QLineEdit::returnPressed, this, [this] { nameField->clearFocus(); });
    copyButton = symbolButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy"), 12);
    copyButton->setFixedSize(28, 28);
    connect(copyButton, &QAbstractButton::clicked, this, &ImagesViewController::copyImage);
    ghostButton = symbolButton(QStringLiteral("square.on.square.dashed"), QStringLiteral("Open as ghost"), 12);
    ghostButton->setToolTip(QStringLiteral("Float above other apps, dimmable"));
    ghostButton->setFixedSize(28, 28);
    connect(ghostButton, &QAbstractButton::clicked, this, &ImagesViewController::openGhostForSelection);
    toolbarShareButton = filledButton(QStringLiteral("Share"));
    toolbarShareButton->setFixedSize(60, 28);
    // Keeps its place when hidden, so the copy and ghost buttons never move.
    QSizePolicy keepPlace = toolbarShareButton->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    toolbarShareButton->setSizePolicy(keepPlace);
    connect(toolbarShareButton, &QAbstractButton::clicked, this, &ImagesViewController::toolbarShareClicked);
    bar->addWidget(starButton);
    bar->addWidget(nameField, 1);
    bar->addWidget(copyButton);
    // Takes 2 from the layout's spacing of 4, leaving a gap of 2 between copy and ghost; the same
    // is done before Share.
    bar->addSpacing(-2);
    bar->addWidget(ghostButton);
    bar->addSpacing(-2);
    bar->addWidget(toolbarShareButton);
    column->addWidget(previewToolbar);
    column->addWidget(line(Qt::Horizontal));

    previewScrollView = new ZoomView;
    previewScrollView->setFrameShape(QFrame::NoFrame);
    column->addWidget(previewScrollView, 1);

    annotationToolbar = new QWidget;
    annotationToolbar->setFixedHeight(36);
    setupAnnotationToolbar(annotationToolbar);
    column->addWidget(annotationToolbar);
    return pane;
}

void ImagesViewController::setupAnnotationToolbar(QWidget* bar)
{
    // Fixed places from the leading edge: four tools 32 points apart, the
    // colour well, undo; Cancel and Apply at the trailing edge.
    static const std::pair<QString, QString> tools[] = {
        {QStringLiteral("arrow.up.right"), QStringLiteral("Arrow")},
        {QStringLiteral("rectangle"), QStringLiteral("Rectangle")},
        {QStringLiteral("scribble"), QStringLiteral("Freehand")},
        {QStringLiteral("textformat"), QStringLiteral("Text")},
    };
    // A button's index in this vector is its tag, which updateAnnotationToolButtons compares with
    // the chosen one. annotationToolSelected casts the same tag to AnnotationTool::Kind, so the
    // table has to keep the order of that enum. Arrow comes first because startAnnotation selects
    // it and highlights tag 0.
    annotationToolButtons.clear();
    int x = 8;
    for (int tag = 0; tag < int(std::size(tools)); ++tag) {
        QToolButton* button = symbolButton(tools[tag].first, tools[tag].second, 13);
        // The parent is set before the geometry, because setParent moves a widget to the origin of
        // its new parent.
        button->setParent(bar);
        button->setGeometry(x, 4, 28, 28);
        // updateAnnotationToolButtons marks the chosen tool through the palette. An auto-raise
        // button draws its panel only when hovered or pressed, so it has to fill its background
        // for the mark to show at rest.
        button->setAutoFillBackground(true);
        // The tag is captured by value, so each button keeps its own number after the loop has
        // moved on.
        connect(button, &QAbstractButton::clicked, this, [this, tag] { annotationToolSelected(tag); });
        annotationToolButtons.push_back(button);
        x += 32;
    }
    annotationColorWell = new QToolButton(bar);
    annotationColorWell->setAutoRaise(true);
    annotationColorWell->setFocusPolicy(Qt::NoFocus);
    annotationColorWell->setAccessibleName(QStringLiteral("Color"));
    // The tools start at 8, 40, 72 and 104, which leaves x at 136. The well therefore spans 140 to
    // 162, and undo starts at 168. A fifth tool would move both by 32.
    annotationColorWell->setGeometry(x + 4, 7, 22, 22);
    connect(annotationColorWell, &QAbstractButton::clicked, this, &ImagesViewController::chooseAnnotationColor);
    // Goes through the setter so that the well's style is written in one place. The setter uses
    // annotationColorWell, so the well has to exist by now; with no drawing layer yet, nothing
    // else is coloured.
    annotationColorChanged(m_annotationColor);
    annotationUndoButton = symbolButton(QStringLiteral("arrow.uturn.backward"), QStringLiteral("Undo"), 13);
    annotationUndoButton->setParent(bar);
    annotationUndoButton->setGeometry(x + 32, 4, 28, 28);
    connect(annotationUndoButton, &QAbstractButton::clicked, this, &ImagesViewController::annotationUndo);

    // This layout manages Cancel and Apply only. The tools, the well and undo are plain children
    // of the bar and keep the places set above when it is resized.
    auto* trailing = new QHBoxLayout(bar);
    trailing->setContentsMargins(0, 0, 8, 0);
    trailing->setSpacing(8);
    trailing->addStretch(1);
    annotationCancelBtn = new QPushButton(QStringLiteral("Cancel"));
    annotationCancelBtn->setFlat(true);
    annotationCancelBtn->setFocusPolicy(Qt::NoFocus);
    annotationCancelBtn->setFont(ClipboardViewFonts::system(12));
    connect(annotationCancelBtn, &QAbstractButton::clicked, this, &ImagesViewController::annotationCancel);
    annotationApplyBtn = filledButton(QStringLiteral("Apply"));
    annotationApplyBtn->setFixedSize(52, 24);
    connect(annotationApplyBtn, &QAbstractButton::clicked, this, &ImagesViewController::annotationApply);
    trailing->addWidget(annotationCancelBtn);
    trailing->addWidget(annotationApplyBtn);
    // There are no marks yet, so there is nothing to cancel or apply.
    // updateAnnotationActionButtons shows both once the layer holds a mark and hides them again
    // when the last one is undone.
    annotationCancelBtn->hide();
    annotationApplyBtn->hide();
}
