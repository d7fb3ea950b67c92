/*
 * Builds the log page on its first show and keeps it fed from the log file. A request goes from
 * loadLogs through the throttle and a timer to startReload, which reads and parses on a serial
 * queue; finishReload then brings the result into the book, the models and the status line on the
 * main thread. Category, tab and search changes are set in the book first and shown by
 * applyFilter. Once made, the tail is used by queued jobs only, and m_generation marks the results
 * that a clear has made stale.
 */
#include "LogViewController.h"

#include "Kit/IconProvider.h"
#include "Kit/PageLook.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "SettingsPages/LogCategoryCellView.h"
#include "SettingsPages/LogCategoryListModel.h"
#include "SettingsPages/LogLineDelegate.h"
#include "SettingsPages/LogListModel.h"
#include "SettingsPages/LogScrollFollow.h"
#include "SettingsPages/LogTail.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString loggingEnabledKey = QStringLiteral("loggingEnabled");
const QString listFontSizeKey = QStringLiteral("listFontSize");

bool loggingEnabledSetting()
{
    // A setting that was never stored counts as logging on.
    return UserDefaults::shared().optionalBool(loggingEnabledKey).value_or(true);
}

QList<LogPluginEntry> installedPlugins()
{
    QList<LogPluginEntry> plugins;
    for (const PluginManifest& manifest : PluginManager::shared().installedManifests())
        plugins.append({manifest.id, manifest.name});
    return plugins;
}

// The order counts: startReload compares two such lists, so the same plug-ins in another order
// also cause a full read.
QStringList idsOf(const QList<LogPluginEntry>& plugins)
{
    QStringList ids;
    for (const LogPluginEntry& plugin : plugins)
        ids.append(plugin.id);
    return ids;
}

QPushButton* toolbarButton(QWidget* parent, const QString& symbol, const QString& description, const QString& tip)
{
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setFixedWidth(28);
    button->setIcon(IconProvider::icon(symbol, SystemColors::secondaryLabel(), 10, QFont::Medium));
    button->setIconSize(QSize(14, 14));
    button->setToolTip(tip);
    // The button shows an icon and no text, so this name is what a screen reader can announce.
    button->setAccessibleName(description);
    return button;
}

} // namespace

LogViewController::LogViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    resize(1000, 500);
}

LogViewController::~LogViewController()
{
    // The notification center holds these observers, not Qt's parent and child tree, so they have
    // to be removed by hand.
    for (NotificationCenter::Token token : std::as_const(m_observers))
        NotificationCenter::shared().removeObserver(token);
}

void LogViewController::showEvent(QShowEvent* event)
{
    loadViewIfNeeded();
    QWidget::showEvent(event);
}

void LogViewController::loadViewIfNeeded()
{
    if (m_viewLoaded)
        return;
    // Set before loadLogs runs below, which returns at once while this is false; the first read
    // would otherwise not be scheduled.
    m_viewLoaded = true;
    isLoggingEnabled = loggingEnabledSetting();
    // The clock and the timer have to be ready before loadLogs, which reads the elapsed time and
    // starts the timer with the delay.
    m_monotonic.start();
    m_tail = std::make_shared<LogTail>(Logger::shared().logFilePath());
    m_readQueue = std::make_unique<SerialQueue>(QStringLiteral("LogViewController.read"));
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    connect(m_reloadTimer, &QTimer::timeout, this, &LogViewController::startReload);
    setupUI();
    loadLogs();

    // The callbacks hold a QPointer, which turns null when the page is destroyed, so they check it
    // before touching the page.
    QPointer<LogViewController> self(this);
    auto& center = NotificationCenter::shared();
    // This automatic reload is the one that depends on the logging switch; the Refresh button and
    // RefreshLogsRequested read the file with logging off too.
    m_observers.append(center.addObserver(QStringLiteral("LogUpdated"), [self](const QVariantMap&) {
        if (self && self->isLoggingEnabled)
            self->loadLogs();
    }));
    m_observers.append(center.addObserver(QStringLiteral("SettingsChanged"), [self](const QVariantMap& userInfo) {
        if (self)
            self->applySettings(userInfo);
    }));
    m_observers.append(center.addObserver(QStringLiteral("ClearLogsRequested"), [self](const QVariantMap&) {
        if (self)
            self->clearLogs();
    }));
    m_observers.append(center.addObserver(QStringLiteral("RefreshLogsRequested"), [self](const QVariantMap&) {
        if (self)
            self->loadLogs();
    }));
}

void LogViewController::setupUI()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(makeHeader());
    root->addWidget(PageLook::separatorLine(this, Qt::Horizontal));

    splitView = new QSplitter(Qt::Horizontal, this);
    splitView->setHandleWidth(1);
    splitView->setChildrenCollapsible(false);

    m_categoryModel = new LogCategoryListModel(this);
    categoryTableView = new QListView(splitView);
    categoryTableView->setModel(m_categoryModel);
    categoryTableView->setItemDelegate(new LogCategoryCellView(categoryTableView));
    categoryTableView->setUniformItemSizes(true);
    categoryTableView->setFrameShape(QFrame::NoFrame);
    categoryTableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    categoryTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    categoryTableView->setMinimumWidth(140);
    categoryTableView->setMaximumWidth(300);
    categoryTableView->setAccessibleName(QStringLiteral("Categories"));
    PageLook::fill(categoryTableView->viewport(), Qt::white);
    connect(categoryTableView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { selectCategory(current.row()); });

    auto* right = new QWidget(splitView);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    rightLayout->addWidget(makeToolbar());
    rightLayout->addWidget(PageLook::separatorLine(right, Qt::Horizontal));

    m_lineModel = new LogListModel(m_book, this);
    m_lineDelegate = new LogLineDelegate(this);
    logTextView = new QListView(right);
    logTextView->setModel(m_lineModel);
    logTextView->setItemDelegate(m_lineDelegate);
    // The view may measure one row and use its height for the rest, which holds because the
    // delegate's sizeHint depends on the font alone.
    logTextView->setUniformItemSizes(true);
    logTextView->setFrameShape(QFrame::NoFrame);
    logTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Makes the scroll bar count in pixels, which isPinnedToEnd relies on. Counted in rows, a
    // pinDistance of 50 would mean 50 lines.
    logTextView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    logTextView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    logTextView->setContextMenuPolicy(Qt::CustomContextMenu);
    logTextView->setAccessibleName(QStringLiteral("Log"));
    // The delegate paints rows only, so the space below the last row takes its dark colour from
    // this palette.
    QPalette dark = logTextView->palette();
    dark.setColor(QPalette::Base, LogLineDelegate::background());
    dark.setColor(QPalette::Window, LogLineDelegate::background());
    logTextView->setPalette(dark);
    connect(logTextView, &QWidget::customContextMenuRequested, this, &LogViewController::showContextMenu);
    // Fires only while the list itself has the focus, so the copy key keeps its usual meaning in
    // the search field. It takes the place of the view's built-in copy, which handles just the
    // current item.
    auto* copy = new QShortcut(QKeySequence::Copy, logTextView, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &LogViewController::copySelectedLines);
    rightLayout->addWidget(logTextView, 1);
    rightLayout->addWidget(makeStatusBar());

    splitView->addWidget(categoryTableView);
    splitView->addWidget(right);
    splitView->setStretchFactor(0, 0);
    splitView->setStretchFactor(1, 1);
    root->addWidget(splitView, 1);
    QPointer<LogViewController> self(this);
    // The splitter has no final width until the layout has run, so the sizes are set in a later
    // turn of the event loop. A width of 1000 is split into 200 and 800; below 200 the second size
    // is held at 0.
    Dispatch::mainAsync([self] {
        if (self)
            self->splitView->setSizes({200, qMax(0, self->splitView->width() - 200)});
    });

    // Each call starts from the widget the one before ended with, which links them into a single
    // chain.
    setTabOrder(searchField, categoryTableView);
    setTabOrder(categoryTableView, allButton);
    setTabOrder(allButton, errorsButton);
    setTabOrder(errorsButton, clearButton);
    setTabOrder(clearButton, refreshButton);
    setTabOrder(refreshButton, logTextView);

    // These calls reach the scroll bar, the status label and both tabs, so they have to come after
    // all of those are made.
    renderLog();
    buildCategories();
    styleTabs(LogFilter::all);
}

QWidget* LogViewController::makeHeader()
{
    auto* header = new QWidget(this);
    header->setFixedHeight(60);
    PageLook::fill(header, Qt::white);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(header);
    icon->setFixedSize(24, 24);
    icon->setPixmap(IconProvider::icon(QStringLiteral("magnifyingglass"), SystemColors::secondaryLabel())
                        .pixmap(QSize(24, 24), devicePixelRatioF()));
    icon->setAccessibleName(QStringLiteral("Search"));
    layout->addWidget(icon);
    searchField = new QLineEdit(header);
    searchField->setFrame(false);
    searchField->setPlaceholderText(QStringLiteral("Search logs..."));
    searchField->setAccessibleName(QStringLiteral("Search logs"));
    QFont font = searchField->font();
    font.setPixelSize(18);
    searchField->setFont(font);
    connect(searchField, &QLineEdit::textChanged, this, &LogViewController::searchChanged);
    layout->addWidget(searchField, 1);
    return header;
}

QWidget* LogViewController::makeToolbar()
{
    auto* toolbar = new QWidget(this);
    toolbar->setFixedHeight(28);
    PageLook::fill(toolbar, SystemColors::windowBackground());
    auto* layout = new QHBoxLayout(toolbar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Fills the two member pointers passed by reference. The outer widget carries the tab's
    // background, which styleTabs changes, and the equal stretch gives both tabs the same width.
    const auto tab = [&](const QString& title, QWidget*& background, QPushButton*& button) {
        background = new QWidget(toolbar);
        auto* tabLayout = new QHBoxLayout(background);
        tabLayout->setContentsMargins(0, 0, 0, 0);
        button = new QPushButton(title, background);
        button->setFlat(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        tabLayout->addWidget(button);
        layout->addWidget(background, 1);
    };
    const auto separator = [&] {
        auto* holder = new QWidget(toolbar);
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 4, 0, 4);
        holderLayout->addWidget(PageLook::separatorLine(holder, Qt::Vertical));
        layout->addWidget(holder);
    };
    tab(QStringLiteral("All"), allTab, allButton);
    separator();
    tab(QStringLiteral("Errors"), errorsTab, errorsButton);
    separator();
    clearButton = toolbarButton(toolbar, QStringLiteral("xmark"), QStringLiteral("Clear"), QStringLiteral("Clear logs"));
    refreshButton = toolbarButton(toolbar, QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"),
                                  QStringLiteral("Refresh logs"));
    layout->addWidget(clearButton);
    layout->addWidget(refreshButton);
    connect(allButton, &QPushButton::clicked, this, &LogViewController::showAllTab);
    connect(errorsButton, &QPushButton::clicked, this, &LogViewController::showErrorsTab);
    connect(clearButton, &QPushButton::clicked, this, &LogViewController::clearLogs);
    connect(refreshButton, &QPushButton::clicked, this, &LogViewController::loadLogs);
    return toolbar;
}

QWidget* LogViewController::makeStatusBar()
{
    auto* bar = new QWidget(this);
    bar->setFixedHeight(30);
    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(PageLook::separatorLine(bar, Qt::Horizontal));
    statusLabel = new QLabel(LogBook::statusText(0), bar);
    statusLabel->setContentsMargins(10, 0, 0, 0);
    QFont font = statusLabel->font();
    font.setPixelSize(11);
    statusLabel->setFont(font);
    QPalette palette = statusLabel->palette();
    palette.setColor(QPalette::WindowText, SystemColors::tertiaryLabel());
    statusLabel->setPalette(palette);
    layout->addWidget(statusLabel, 1);
    return bar;
}

void LogViewController::styleTabs(LogFilter filter)
{
    // Both tabs are styled on each call, so the one that was active goes back to its plain look.
    // The book's filter is not touched here; the callers set it.
    for (auto [background, button, active] : {std::tuple{allTab, allButton, filter == LogFilter::all},
                                              std::tuple{errorsTab, errorsButton, filter == LogFilter::errors}}) {
        PageLook::fill(background, active ? QColor(Qt::white) : QColor(Qt::transparent));
        QFont font = button->font();
        font.setPixelSize(11);
        font.setWeight(active ? QFont::Medium : QFont::Normal);
        button->setFont(font);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, active ? SystemColors::label() : SystemColors::secondaryLabel());
        button->setPalette(palette);
    }
}

void LogViewController::showAllTab()
{
    styleTabs(LogFilter::all);
    // Has to come before applyFilter, which shows whatever the book's filtered list holds at that
    // moment.
    m_book.setActiveFilter(LogFilter::all);
    applyFilter();
}

void LogViewController::showErrorsTab()
{
    styleTabs(LogFilter::errors);
    m_book.setActiveFilter(LogFilter::errors);
    applyFilter();
}

// --- Loading -------------------------------------------------------------

void LogViewController::loadLogs()
{
    // Until the page is built there is no timer to start; loadViewIfNeeded makes the first request
    // itself.
    if (!m_viewLoaded)
        return;
    // The first request on a fresh page gives 0, and a second one before the timer fires gives
    // nothing, so a burst ends in one read. A request made during a read is taken up again in
    // finishReload.
    if (const std::optional<qint64> delay = reloadThrottle.requested(m_monotonic.elapsed())) {
        m_reloadTimer->stop();
        m_reloadTimer->start(int(*delay));
    }
}

void LogViewController::startReload()
{
    // From here until finishReload calls finished, further requests are only remembered.
    reloadThrottle.started(m_monotonic.elapsed());
    // Fetched before the job is queued and copied into it, so the worker does not have to ask
    // PluginManager.
    const QList<LogPluginEntry> plugins = installedPlugins();
    // Another set of plug-ins classifies "Plugin" lines anew: read it all.
    const bool reclassify = idsOf(plugins) != idsOf(m_book.installedPlugins());
    // clearLogs raises m_generation, so a result that comes back with an older number was asked
    // for before the clear.
    const quint64 generation = m_generation;
    QPointer<LogViewController> self(this);
    // The job shares ownership of the tail and so does not need the page for reading. self is
    // tested only back on the main thread, where the page is used.
    m_readQueue->async([self, tail = m_tail, plugins, reclassify, generation] {
        // After forget the chunk comes back whole, so finishReload replaces the old lines instead
        // of adding the same ones again.
        if (reclassify)
            tail->forget();
        const LogTail::Chunk chunk = tail->read();
        QList<LogLine> lines = LogLine::parseText(chunk.text, idsOf(plugins));
        Dispatch::mainAsync([self, generation, whole = chunk.whole, lines = std::move(lines), plugins]() mutable {
            if (self)
                self->finishReload(generation, whole, std::move(lines), plugins);
        });
    });
}

void LogViewController::finishReload(quint64 generation, bool whole, QList<LogLine> lines,
                                     const QList<LogPluginEntry>& plugins)
{
    // A stale result is dropped, yet finished below must still run: without it the throttle would
    // stay in its running state and grant no further read.
    if (generation == m_generation) {
        // Measured before the new rows go in, because they move the end of the content away from
        // the visible part.
        const bool pinned = isPinnedToEnd();
        // Also the list that the next startReload compares with to decide whether to read
        // everything again.
        m_book.setInstalledPlugins(plugins);
        if (whole) {
            m_book.replace(std::move(lines));
            m_lineModel->showAll();
        } else if (!lines.isEmpty()) {
            m_book.append(std::move(lines));
            m_lineModel->showAppended();
        }
        buildCategories();
        updateStatus();
        if (pinned)
            logTextView->scrollToBottom();
    }
    // The follow-up read keeps the interval too: with a start at 1000 and a result at 1040, it
    // waits another 60 ms.
    if (reloadThrottle.finished())
        loadLogs();
}

void LogViewController::buildCategories()
{
    m_categoryModel->setCategories(m_book.categories());
    // The selection follows the book's selected id (a row gone falls back to "All").
    const int row = qMax(0, m_categoryModel->rowOf(m_book.selectedCategoryId()));
    const QModelIndex index = m_categoryModel->index(row);
    // A changed current row runs selectCategory, which stops there if the row's id is already the
    // book's. After a fall back to the first row, it gives that row's id to the book and filters
    // again. An unchanged row needs only its selection restored.
    if (categoryTableView->currentIndex() != index)
        categoryTableView->setCurrentIndex(index);
    else
        categoryTableView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
}

void LogViewController::selectCategory(int row)
{
    // An invalid current index arrives as row -1 and must leave the book's selection alone.
    if (row < 0 || row >= m_categoryModel->categories().size())
        return;
    const QString id = m_categoryModel->categories()[row].id;
    if (id == m_book.selectedCategoryId())
        return;
    m_book.selectCategory(id);
    applyFilter();
}

void LogViewController::searchChanged()
{
    // Runs on each change of the text, not just on Return, so every keystroke filters and resets
    // the list.
    m_book.setQuery(searchField->text());
    applyFilter();
}

// The book's selection, switch and search are set: show what they admit.
void LogViewController::applyFilter()
{
    // Taken before the reset, which changes the scroll range. A reader who has scrolled up is not
    // sent to the end.
    const bool pinned = isPinnedToEnd();
    m_lineModel->showAll();
    updateStatus();
    if (pinned)
        logTextView->scrollToBottom();
}

bool LogViewController::isPinnedToEnd() const
{
    const QScrollBar* bar = logTextView->verticalScrollBar();
    // The bar's maximum is the content height less one page. With content of 1000 and a page of
    // 300 it is 700: at value 660 the distance is 1000 - 960 = 40 and the view is pinned, at 640
    // it is 60 and it is not.
    return LogScrollFollow::isPinned(bar->maximum() + bar->pageStep(), bar->value(), bar->pageStep());
}

qreal LogViewController::fontSizeSetting()
{
    const double size = UserDefaults::shared().doubleValue(listFontSizeKey, 0);
    // An unset size and a stored one of zero or less both come out as 12.
    return size > 0 ? size : 12;
}

void LogViewController::renderLog()
{
    // The font goes first, because the reset in applyFilter makes the view lay out its rows again
    // with the new height.
    m_lineDelegate->setFontSize(fontSizeSetting());
    applyFilter();
}

void LogViewController::updateStatus()
{
    statusLabel->setText(LogBook::statusText(m_book.filtered().size()));
}

void LogViewController::applySettings(const QVariantMap& userInfo)
{
    if (!m_viewLoaded)
        return;
    // The post is used only for the name of the key; the value is read from UserDefaults. Keys
    // other than these two change nothing here.
    const QString key = userInfo.value(QStringLiteral("key")).toString();
    if (key == listFontSizeKey)
        renderLog();
    else if (key == loggingEnabledKey)
        isLoggingEnabled = loggingEnabledSetting();
}

// --- Clearing, menu, copy ----------------------------------------------------

void LogViewController::clearLogs()
{
    if (!m_viewLoaded)
        return;
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Clear Logs");
    alert.informativeText = QStringLiteral("This will clear all debug logs. Are you sure?");
    alert.style = AlertPresenter::Style::Warning;
    alert.buttons = {QStringLiteral("Clear"), QStringLiteral("Cancel")};
    alert.cancelButton = 1;
    // 0 is the place of "Clear" in the button list; with any other result the log stays as it is.
    if (AlertPresenter::runModal(alert) != 0)
        return;

    const QString rule(40, u'=');
    // The time ends at byte 113 (40 + 1 + 39 + 1 + 9 + 23), inside the 128 bytes LogTail compares.
    // Two clears at different times therefore leave different heads, even when the new file has
    // already grown past the old offset.
    const QString banner = rule + QStringLiteral("\nQuarvelline Debug Log (Cleared by user)\nStarted: ") +
                           Clock::now().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + u'\n' +
                           rule + u'\n';
    // Through the logger, under its lock: a line written meanwhile lands
    // wholly before the clear or after it, never in a file being replaced.
    Logger::shared().replaceLog(banner.toUtf8());
    // A read already started saw the old file: drop its result and read
    // the new file from its start.
    ++m_generation;
    // Queued rather than called here, because a read may be using the tail at this moment. The
    // queue's order puts it after that read and before any later one.
    m_readQueue->async([tail = m_tail] { tail->forget(); });
    // The book is emptied before the models are refreshed, since they take their rows and
    // categories from it. The selected category is looked up anew in buildCategories.
    m_book.clear();
    m_lineModel->showAll();
    buildCategories();
    updateStatus();
}

void LogViewController::showContextMenu(const QPoint& position)
{
    auto* menu = new QMenu(this);
    // popup returns at once, so the menu has to outlive this method; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Clear All Logs"), this, &LogViewController::clearLogs);
    menu->addAction(QStringLiteral("Refresh"), this, &LogViewController::loadLogs);
    // A scroll area reports the position relative to its viewport, not to its outer frame, so the
    // viewport does the mapping.
    menu->popup(logTextView->viewport()->mapToGlobal(position));
}

void LogViewController::copySelectedLines()
{
    QModelIndexList rows = logTextView->selectionModel()->selectedRows();
    // Selected rows can come in the order they were picked, so they are sorted to copy the lines
    // in log order.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    // Takes each line's full text, so a message cut with "…" on the page is copied whole.
    for (const QModelIndex& row : std::as_const(rows))
        lines.append(m_lineModel->lineAt(row.row()).text);
    // With nothing selected the clipboard keeps what it had.
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(u'\n'));
}
