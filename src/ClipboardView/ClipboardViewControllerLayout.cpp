// The page's view tree, built once. Sizes are device-independent pixels.

#include "ClipboardView/ClipboardViewController.h"

#include "ClipboardView/ClipboardPreviewPane.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/PageLook.h"
#include "Kit/SystemColors.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using PageLook::fill;
using PageLook::separatorLine;

// Changes one role in a copy of the palette and sets the copy back, so the widget's other colours
// are kept.
void setTextColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

// A line edit without frame or background: the text sits on the bar.
void makeBare(QLineEdit* field)
{
    field->setFrame(false);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette palette = field->palette();
    // Base is the role a line edit paints its background with; transparent lets the bar's own fill
    // show through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, SystemColors::label());
    field->setPalette(palette);
}

FullAreaButton* filterTabButton(const QString& title, QWidget* parent)
{
    auto* button = new FullAreaButton(title, parent);
    button->setFlat(true);
    // A click or Tab leaves the focus where it was. The buttons get it only through an explicit
    // setFocus, as highlight does.
    button->setFocusPolicy(Qt::NoFocus);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return button;
}

// A widget whose only child fills it.
void fillWith(QWidget* container, QWidget* child)
{
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
}

} // namespace

// Builds the tree from the top down and wires it up. Later steps use members set by earlier ones,
// so the order of the build calls is part of how this works.
void ClipboardViewController::setupUI()
{
    fill(this, Qt::white);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* searchBar = new QWidget(this);
    fill(searchBar, Qt::white);
    searchBar->setFixedHeight(60);
    buildSearchBar(searchBar);

    splitView = new QSplitter(Qt::Horizontal, this);
    splitView->setHandleWidth(1);
    splitView->setChildrenCollapsible(false);
    // Comes before the list pane, whose signal handlers use previewPane as well as the search
    // field built above.
    buildPreviewPane();
    splitView->addWidget(buildListPane());
    splitView->addWidget(previewPane);
    // The divider's limits: the list and the preview keep their least widths.
    splitView->widget(0)->setMinimumWidth(ClipboardPreviewState::minimumListWidth);
    previewPane->setMinimumWidth(ClipboardPreviewState::minimumPreviewWidth);
    splitView->setCollapsible(0, false);
    splitView->setCollapsible(1, false);

    root->addWidget(searchBar);
    root->addWidget(separatorLine(this, Qt::Horizontal));
    // The stretch of 1 gives the splitter all spare height; the search bar and the line below it
    // keep theirs.
    root->addWidget(splitView, 1);

    // The panes have their sizes only once the page is laid out.
    QPointer<ClipboardViewController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->placeDivider();
    });
    // Installed last because handleKeyDown uses the search field, table and preview without
    // checking that they exist.
    installKeyMonitor();
}

void ClipboardViewController::placeDivider()
{
    // A page not shown yet has no width of its own: a divider placed in
    // that would be spread out over the real width later. The first show
    // places it then.
    if (!splitView->isVisible()) {
        m_placeDividerWhenShown = true;
        return;
    }
    m_placeDividerWhenShown = false;
    // The splitter's sizes cover the panes but not the handle. With the 1 pixel handle, a splitter
    // 801 wide leaves 800 to divide, and the two sizes below add up to exactly that.
    const int total = splitView->width() - splitView->handleWidth();
    if (total <= 0)
        return;
    // The starting position is only a wish: it goes through the constraint with the real width
    // before it is used.
    const int left =
        ClipboardPreviewState::constrainedDividerPosition(ClipboardPreviewState::initialDividerPosition, total);
    splitView->setSizes({left, total - left});
}

void ClipboardViewController::buildSearchBar(QWidget* bar)
{
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 0, 20, 0);
    layout->setSpacing(0);

    auto* icon = new QLabel(bar);
    icon->setFixedSize(24, 24);
    // Drawn for the screen's pixel ratio, so the icon stays sharp on dense displays while still
    // taking 24 by 24 in the layout.
    icon->setPixmap(IconProvider::icon(QStringLiteral("magnifyingglass"), SystemColors::secondaryLabel())
                        .pixmap(QSize(24, 24), devicePixelRatioF()));
    icon->setAccessibleName(QStringLiteral("Search"));
    layout->addWidget(icon);
    layout->addSpacing(8);

    searchField = new QLineEdit(bar);
    searchField->setPlaceholderText(QStringLiteral("Type to search..."));
    searchField->setFont(ClipboardViewFonts::system(18));
    makeBare(searchField);
    layout->addWidget(searchField, 1);
    layout->addSpacing(4);
    // textEdited fires only for the user's edits. Text set from code doesn't start a search, so
    // such code has to apply the filter itself.
    connect(searchField, &QLineEdit::textEdited, this, [this] { searchTextChanged(); });

    // Creates audioLevelContainer, so it must run before the container is added to the layout.
    setupAudioLevelIndicator(bar);
    layout->addWidget(audioLevelContainer);
    layout->addSpacing(6);

    micButton = new QToolButton(bar);
    micButton->setAutoRaise(true);
    // Clicking the button leaves the keyboard focus where it was, for instance in the search
    // field.
    micButton->setFocusPolicy(Qt::NoFocus);
    micButton->setFixedSize(20, 20);
    micButton->setIconSize(QSize(16, 16));
    micButton->setIcon(IconProvider::icon(QStringLiteral("mic.fill"), SystemColors::secondaryLabel(), 16, QFont::Medium));
    micButton->setAccessibleName(QStringLiteral("Record"));
    connect(micButton, &QToolButton::clicked, this, [this] { micButtonClicked(); });
    layout->addWidget(micButton);
}

void ClipboardViewController::setupAudioLevelIndicator(QWidget* bar)
{
    audioLevelContainer = new QWidget(bar);
    audioLevelContainer->setFixedSize(23, 24);
    // The bars are 3 wide and start every 5 pixels, at 0, 5, 10, 15 and 20, so the last ends at
    // 23, the container's width. Their top is (24 - 3) / 2, which integer division makes 10. A
    // change to the count or spacing needs a new container width too.
    for (int index = 0; index < 5; ++index) {
        auto* levelBar = new QFrame(audioLevelContainer);
        fill(levelBar, SystemColors::systemRed());
        levelBar->setGeometry(5 * index, (24 - 3) / 2, 3, 3);
        audioLevelBars.push_back(levelBar);
    }
    // A hidden widget takes no room in a layout, so the search field gets this width until the
    // container is shown.
    audioLevelContainer->hide();
}

QWidget* ClipboardViewController::buildListPane()
{
    // Created without a parent; the splitter takes ownership when setupUI adds the pane to it.
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    listToolbar = new QWidget(pane);
    fill(listToolbar, SystemColors::windowBackground());
    listToolbar->setFixedHeight(28);
    auto* toolbarLayout = new QHBoxLayout(listToolbar);
    toolbarLayout->setContentsMargins(0, 0, 0, 0);
    toolbarLayout->setSpacing(0);
    recentTab = new QWidget(listToolbar);
    recentButton = filterTabButton(QStringLiteral("Recent"), recentTab);
    fillWith(recentTab, recentButton);
    listTabSep1 = separatorLine(listToolbar, Qt::Vertical);
    favoritesTab = new QWidget(listToolbar);
    favoritesButton = filterTabButton(QStringLiteral("Favorites"), favoritesTab);
    fillWith(favoritesTab, favoritesButton);
    // Equal stretch factors split the toolbar evenly between the two tabs, with the separator
    // keeping its own width.
    toolbarLayout->addWidget(recentTab, 1);
    toolbarLayout->addWidget(listTabSep1);
    toolbarLayout->addWidget(favoritesTab, 1);
    connect(recentButton, &QPushButton::clicked, this, [this] { showRecentTab(); });
    connect(favoritesButton, &QPushButton::clicked, this, [this] { showFavoritesTab(); });
    // Sets the starting look only. It needs both tabs and buttons but not the list model, which
    // makeTableView creates further down.
    updateListFilterButtons(ClipboardListFilter::recent);

    listToolbarSeparator = separatorLine(pane, Qt::Horizontal);

    tableView = makeTableView(pane);

    statusBarView = new QWidget(pane);
    statusBarView->setFixedHeight(30);
    auto* statusLayout = new QVBoxLayout(statusBarView);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(0);
    statusLayout->addWidget(separatorLine(statusBarView, Qt::Horizontal));
    statusLabel = new QLabel(QStringLiteral("0 items"), statusBarView);
    statusLabel->setFont(ClipboardViewFonts::system(11));
    setTextColour(statusLabel, QPalette::WindowText, SystemColors::tertiaryLabel());
    statusLabel->setContentsMargins(10, 0, 0, 0);
    statusLayout->addWidget(statusLabel, 1);

    layout->addWidget(listToolbar);
    layout->addWidget(listToolbarSeparator);
    layout->addWidget(tableView, 1);
    layout->addWidget(statusBarView);
    return pane;
}

// The page keeps direct pointers to some of the pane's widgets. They belong to the pane, so they
// must not be used once it is gone.
void ClipboardViewController::buildPreviewPane()
{
    previewPane = new ClipboardPreviewPane(m_manager, m_pool);
    previewToolbar = previewPane->previewToolbar;
    nameField = previewPane->nameField;
    toolbarShareButton = previewPane->toolbarShareButton;
    previewTextView = previewPane->previewTextView;
    previewImageView = previewPane->previewImageView;
    applyPreviewFont();
    connect(previewPane, &ClipboardPreviewPane::itemSaved, this, [this] { reloadHistory(); });
    // The reload alone may not change the preview: restoreSelection leaves it as it is while the
    // selected item's id stays the same. A lock change keeps the id, so the preview is updated
    // explicitly.
    connect(previewPane, &ClipboardPreviewPane::lockStateChanged, this, [this] {
        reloadHistory();
        updatePreview();
    });
    connect(previewPane, &ClipboardPreviewPane::shareClicked, this, [this] { toolbarShareClicked(); });
}

// Sets the look of both tabs from the argument without touching the list. As it resets the text
// colour of both buttons, it also undoes highlight.
void ClipboardViewController::updateListFilterButtons(ClipboardListFilter filter)
{
    const auto style = [](QWidget* tab, FullAreaButton* button, bool active) {
        fill(tab, active ? QColor(Qt::white) : QColor(Qt::transparent));
        button->setFont(ClipboardViewFonts::system(11, active ? QFont::Medium : QFont::Normal));
        setTextColour(button, QPalette::ButtonText, active ? SystemColors::label() : SystemColors::secondaryLabel());
    };
    style(recentTab, recentButton, filter == ClipboardListFilter::recent);
    style(favoritesTab, favoritesButton, filter == ClipboardListFilter::favorites);
}
