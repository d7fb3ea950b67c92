// The view tree: the 40 px title-bar strip (tabs, chevrons, capsule, pin,
// gear, close), the page stack and the 24 px bell bar; tab styles, the
// bottom line with its gap, and the chevron scrolling.

#include "MainTabViewControllerV2.h"

#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/StripButton.h"
#include "MainWindow/SyncCapsuleView.h"
#include "MainWindow/TabBarScrollView.h"
#include "MainWindow/TabBarStackView.h"
#include "MainWindow/TabStripBottomLine.h"
#include "MainWindow/TabStripGeometry.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

#include <QGridLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
// The tabs and their clip are one pixel shorter than this, 39, and the last pixel row is left to
// the bottom line.
constexpr int stripHeight = 40;
constexpr int bottomBarHeight = 24;
constexpr int tabWidth = 120;
constexpr int placeholderTabWidth = 40;
// The symbols of the pin, gear and close buttons, at the system's symbol size.
constexpr qreal controlSymbolSize = 16;

QColor stripGrey()
{
    return QColor::fromRgbF(0.95f, 0.95f, 0.95f, 1.0f);
}

void fill(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}
} // namespace

// The root layout has to exist before setupCustomTabBar, which adds the strip through layout(),
// and setupConstraints comes last because it places the page stack and the bell bar made by the
// steps before it.
void MainTabViewControllerV2::setupView()
{
    fill(this, SystemColors::windowBackground());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    setupTabView();
    setupCustomTabBar();
    setupBottomStatusBar();
    setupConstraints();
}

void MainTabViewControllerV2::setupTabView()
{
    tabView = new QStackedWidget(this);
}

void MainTabViewControllerV2::setupCustomTabBar()
{
    customTabBar = new QWidget(this);
    customTabBar->setFixedHeight(stripHeight);
    fill(customTabBar, stripGrey());
    auto* strip = new QGridLayout(customTabBar);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(0);

    bottomBorder = new TabStripBottomLine(customTabBar);
    tabClipScrollView = new TabBarScrollView(customTabBar);
    tabStackView = tabClipScrollView->stackView();
    tabClipScrollView->setFixedHeight(stripHeight - 1);
    tabStackView->installEventFilter(this);
    customTabBar->installEventFilter(this);

    leftChevron = new StripButton(QStringLiteral("chevron.left"), QStringLiteral("Scroll tabs left"), QSize(20, 30), 10,
                                  QFont::DemiBold, customTabBar);
    rightChevron = new StripButton(QStringLiteral("chevron.right"), QStringLiteral("Scroll tabs right"), QSize(20, 30),
                                   10, QFont::DemiBold, customTabBar);
    // Hidden chevrons keep their place, so the tabs' clip does not jump.
    for (StripButton* chevron : {leftChevron, rightChevron}) {
        QSizePolicy policy = chevron->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        chevron->setSizePolicy(policy);
        chevron->hide();
    }
    syncStatusCapsule = new SyncCapsuleView(customTabBar);
    syncDot = syncStatusCapsule->dot();
    syncLabel = syncStatusCapsule->label();
    pinButton = new StripButton(QStringLiteral("lock.open"), QStringLiteral("Lock Window"), QSize(30, 30), controlSymbolSize,
                                QFont::Normal, customTabBar);
    setPinLook(UserDefaults::shared().optionalBool(QStringLiteral("WindowPinned")).value_or(false));
    settingsButton = new StripButton(QStringLiteral("gearshape"), QStringLiteral("Settings"), QSize(30, 30), controlSymbolSize,
                                     QFont::Normal, customTabBar);
    closeButton = new StripButton(QStringLiteral("xmark"), QStringLiteral("Close"), QSize(30, 30), controlSymbolSize, QFont::Normal,
                                  customTabBar);

    // Columns: tabs, chevrons, 6, capsule, 6, pin, 5, gear, 5, close, 10.
    strip->addWidget(tabClipScrollView, 0, 0);
    // Column 0 is the only one that stretches, so the controls stay at the right edge and a
    // narrower window takes its width from the tabs.
    strip->setColumnStretch(0, 1);
    const QList<QPair<QWidget*, int>> controls{{leftChevron, 1},  {rightChevron, 2}, {syncStatusCapsule, 4},
                                               {pinButton, 6},    {settingsButton, 8}, {closeButton, 10}};
    // Spanning both rows centres the controls on the full 40 px, not on the 39 px of the tabs.
    for (const auto& [control, column] : controls)
        strip->addWidget(control, 0, column, 2, 1, Qt::AlignVCenter);
    for (const auto& [column, width] : QList<QPair<int, int>>{{3, 6}, {5, 6}, {7, 5}, {9, 5}, {11, 10}})
        strip->setColumnMinimumWidth(column, width);
    // Spans columns 0 to 11, so an x in the line is the same x in customTabBar, which
    // updateActiveBorderCover counts on.
    strip->addWidget(bottomBorder, 1, 0, 1, 12);

    layout()->addWidget(customTabBar);
    LOG("Tab bar created and added to view");

    connect(syncStatusCapsule, &SyncCapsuleView::clicked, this, &MainTabViewControllerV2::syncCapsuleClicked);
    connect(leftChevron, &QAbstractButton::clicked, this, &MainTabViewControllerV2::scrollTabsLeft);
    connect(rightChevron, &QAbstractButton::clicked, this, &MainTabViewControllerV2::scrollTabsRight);
    connect(pinButton, &QAbstractButton::clicked, this, &MainTabViewControllerV2::pinButtonClicked);
    connect(settingsButton, &QAbstractButton::clicked, this, &MainTabViewControllerV2::settingsButtonClicked);
    connect(closeButton, &QAbstractButton::clicked, this, &MainTabViewControllerV2::closeButtonClicked);
    // Comes with every change of the scroll bar's value, so the steps of animateScroll and a jump
    // by setOffset both refresh the chevrons and the gap.
    connect(tabClipScrollView, &TabBarScrollView::offsetChanged, this, [this] {
        tabScrollDidChange();
        // The gap under the selected tab follows the scrolled tab.
        updateActiveBorderCover();
    });
}

void MainTabViewControllerV2::setupBottomStatusBar()
{
    bottomStatusBar = new QWidget(this);
    bottomStatusBar->setFixedHeight(bottomBarHeight);
    fill(bottomStatusBar, stripGrey());
    auto* separator = new QWidget(bottomStatusBar);
    separator->setFixedHeight(1);
    fill(separator, SystemColors::separator());
    logButton = new StripButton(QStringLiteral("bell.fill"), QStringLiteral("Log"), QSize(24, 20), 12, QFont::Medium,
                                bottomStatusBar);
    setLogButtonActive(false);
    connect(logButton, &QAbstractButton::clicked, this, &MainTabViewControllerV2::logButtonClicked);

    // Columns: space, bell, 8; the separator runs over all three.
    auto* bar = new QGridLayout(bottomStatusBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    // Shares row 0 with the bell: top alignment keeps the line on the first pixel row, and with no
    // horizontal alignment given it still fills the width.
    bar->addWidget(separator, 0, 0, 1, 3, Qt::AlignTop);
    bar->addWidget(logButton, 0, 1, Qt::AlignVCenter);
    bar->setColumnStretch(0, 1);
    bar->setColumnMinimumWidth(2, 8);
}

void MainTabViewControllerV2::setupConstraints()
{
    // Strip on top, pages, then the bell bar; the strip was added first.
    auto* root = static_cast<QVBoxLayout*>(layout());
    // The only stretch in the column, so the pages get the height the two fixed bars leave: 600 -
    // 40 - 24 = 536 px in a view 600 px high.
    root->addWidget(tabView, 1);
    root->addWidget(bottomStatusBar);
}

// The button comes back without a parent and gets one when TabBarStackView::insertButton puts it
// into the row's layout. The index is only a start value that renumberTabButtons overwrites.
DraggableTabButton* MainTabViewControllerV2::makeTabButton(const TabItem& item, int index)
{
    auto* button = new DraggableTabButton;
    button->setText(item.title);
    button->tabIndex = index;
    button->setTabController(this);
    QFont font = button->font();
    font.setPixelSize(14);
    button->setFont(font);
    // Takes effect at once, before a layout pass, so width() can be summed right away by
    // updateActiveBorderCover and scrollToSelectedTab.
    button->setFixedSize(item.isPlaceholder ? placeholderTabWidth : tabWidth, stripHeight - 1);
    // The arrows put the focus on a tab; a click leaves it where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Brings every tabIndex back in line with the button's place in tabButtons; inserting, removing or
// moving one button shifts the numbers of others.
void MainTabViewControllerV2::renumberTabButtons()
{
    for (int position = 0; position < tabButtons.size(); ++position)
        tabButtons[position]->tabIndex = position;
}

void MainTabViewControllerV2::updateTabButtonStyles()
{
    using RightBorder = TabStripGeometry::ButtonStyle::RightBorder;
    const QList<TabStripGeometry::ButtonStyle> styles =
        TabStripGeometry::buttonStyles(int(tabButtons.size()), selectedTabIndex, pageState.isHiddenPageShown());
    for (int position = 0; position < tabButtons.size() && position < styles.size(); ++position) {
        DraggableTabButton* button = tabButtons[position];
        const TabStripGeometry::ButtonStyle& style = styles[position];
        button->setExtendedBackground(style.extendedBackground);
        // With keep the button retains the border it had from an earlier call, so the result
        // depends on what was shown before.
        if (style.rightBorder != RightBorder::keep)
            button->setRightBorder(style.rightBorder == RightBorder::show);
        button->setAlpha(style.alpha);
        button->setTint(style.blackTint ? QColor(Qt::black) : SystemColors::secondaryLabel());
    }
    updateActiveBorderCover();
}

void MainTabViewControllerV2::updateActiveBorderCover()
{
    const bool hidden = pageState.isHiddenPageShown();
    // Stays empty while a hidden page shows or when the index names no button; the extension is
    // then empty too.
    std::optional<QPair<qreal, qreal>> selected;
    if (!hidden && selectedTabIndex >= 0 && selectedTabIndex < tabButtons.size()) {
        // From the fixed widths, so that a pending layout pass does not
        // leave the gap at a stale place.
        qreal minX = tabClipScrollView->x() + tabClipScrollView->viewport()->x() + tabStackView->x();
        // In strip coordinates, where scrolling makes the row's x negative: with the clip at 0 and
        // an offset of 50, a third tab after two of 120 px runs from -50 + 240 = 190 to 310.
        for (int position = 0; position < selectedTabIndex; ++position)
            minX += tabButtons[position]->width();
        selected = qMakePair(minX, minX + tabButtons[selectedTabIndex]->width());
    }
    const QList<QPair<qreal, qreal>> segments =
        TabStripGeometry::bottomLineSegments(customTabBar->width(), selected, hidden);
    // The selected tab's white reaches one pixel down over the gap, as far
    // as the tab is in view.
    std::optional<QPair<qreal, qreal>> extension;
    if (selected) {
        // The extension is a start and a width, not two ends like the selection. A tab from 190 to
        // 310 in a clip from 0 to 250 gives 190 and 60; one scrolled out of view gives none.
        const qreal clipMin = tabClipScrollView->x();
        const qreal clipMax = clipMin + tabClipScrollView->width();
        const qreal from = std::max(selected->first, clipMin);
        const qreal to = std::min(selected->second, clipMax);
        if (to > from)
            extension = qMakePair(from, to - from);
    }
    bottomBorder->setLine(segments, extension);
}

// Only shows or hides the chevrons. They keep their space when hidden, so this does not change the
// visible width it was computed from.
void MainTabViewControllerV2::tabScrollDidChange()
{
    const TabStripGeometry::Chevrons chevrons = TabStripGeometry::chevrons(
        tabClipScrollView->contentWidth(), tabClipScrollView->visibleWidth(), tabClipScrollView->offset());
    leftChevron->setVisible(chevrons.leftVisible);
    rightChevron->setVisible(chevrons.rightVisible);
}

void MainTabViewControllerV2::scheduleTabScrollDidChange()
{
    // Becomes null if the controller is destroyed before the queued call runs, which then does
    // nothing.
    QPointer<MainTabViewControllerV2> self(this);
    Dispatch::mainAsync([self] {
        if (self)
            self->tabScrollDidChange();
    });
}

void MainTabViewControllerV2::scrollTabsLeft()
{
    animateScroll(TabStripGeometry::scrollLeftTarget(tabClipScrollView->offset()));
}

void MainTabViewControllerV2::scrollTabsRight()
{
    animateScroll(TabStripGeometry::scrollRightTarget(tabClipScrollView->offset(), tabClipScrollView->contentWidth(),
                                                      tabClipScrollView->visibleWidth()));
}

// Moves the scroll bar, not the row, so each step passes through offsetChanged. One animation
// object is made on first use and serves both directions.
void MainTabViewControllerV2::animateScroll(qreal target)
{
    if (!scrollAnimation)
        scrollAnimation = new QPropertyAnimation(tabClipScrollView->horizontalScrollBar(), "value", this);
    // A click during a running scroll drops the old target and starts from the place reached so
    // far.
    scrollAnimation->stop();
    scrollAnimation->setDuration(scrollAnimationMs);
    scrollAnimation->setStartValue(tabClipScrollView->horizontalScrollBar()->value());
    // Rounded to an int like the start value, since the two ends must be of one type to be
    // interpolated.
    scrollAnimation->setEndValue(qRound(target));
    scrollAnimation->start();
}

// Works in the row's own coordinates, so unlike updateActiveBorderCover it starts at 0: index 2
// after two 120 px tabs spans 240 to 360. The row jumps there without animation.
void MainTabViewControllerV2::scrollToSelectedTab(int index)
{
    if (index < 0 || index >= tabButtons.size() || !tabClipScrollView)
        return;
    qreal minX = 0;
    for (int position = 0; position < index; ++position)
        minX += tabButtons[position]->width();
    tabClipScrollView->setOffset(TabStripGeometry::scrollToVisibleTarget(
        tabClipScrollView->offset(), tabClipScrollView->visibleWidth(), minX, minX + tabButtons[index]->width()));
    // An unchanged offset sends no offsetChanged, yet the widths may have changed, so the chevrons
    // are refreshed in any case.
    scheduleTabScrollDidChange();
}

void MainTabViewControllerV2::closeButtonClicked()
{
    LOG("Close button clicked");
    window()->close();
}
