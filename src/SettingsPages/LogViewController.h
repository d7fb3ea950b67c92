#pragma once

#include "Platform/NotificationCenter.h"
#include "SettingsPages/LogBook.h"
#include "SettingsPages/LogReloadThrottle.h"

#include <QElapsedTimer>
#include <QList>
#include <QWidget>
#include <memory>

class LogCategoryListModel;
class LogLineDelegate;
class LogListModel;
class LogTail;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSplitter;
class QTimer;
class SerialQueue;

// The Log page, shown by the bell in the bottom bar: the debug log by
// category, with an Errors switch and a search, following the file live.
// The file is read on a worker, only what was appended, at most once per
// reload interval however many lines a burst writes.
class LogViewController : public QWidget {
    Q_OBJECT
public:
    explicit LogViewController(QWidget* parent = nullptr);
    ~LogViewController() override;

    // Builds the page, loads the log and starts observing, once (the first
    // show does it too).
    void loadViewIfNeeded();

    void loadLogs();
    void applyFilter();
    void renderLog();
    void updateStatus();
    void styleTabs(LogFilter filter);
    void clearLogs();
    void showAllTab();
    void showErrorsTab();

    const LogBook& book() const { return m_book; }
    bool isLoggingEnabled = true;
    // Tests shorten the reload interval here.
    LogReloadThrottle reloadThrottle;

    QLineEdit* searchField = nullptr;
    QListView* categoryTableView = nullptr;
    QListView* logTextView = nullptr;
    QLabel* statusLabel = nullptr;
    QWidget* allTab = nullptr;
    QWidget* errorsTab = nullptr;
    QPushButton* allButton = nullptr;
    QPushButton* errorsButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* refreshButton = nullptr;
    QSplitter* splitView = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setupUI();
    QWidget* makeHeader();
    QWidget* makeToolbar();
    QWidget* makeStatusBar();
    void applySettings(const QVariantMap& userInfo);
    void logUpdated();
    void startReload();
    void finishReload(quint64 generation, bool whole, QList<LogLine> lines, const QList<LogPluginEntry>& plugins);
    void buildCategories();
    void selectCategory(int row);
    void searchChanged();
    void showContextMenu(const QPoint& position);
    void copySelectedLines();
    bool isPinnedToEnd() const;
    static qreal fontSizeSetting();

    bool m_viewLoaded = false;
    LogBook m_book;
    LogListModel* m_lineModel = nullptr;
    LogCategoryListModel* m_categoryModel = nullptr;
    LogLineDelegate* m_lineDelegate = nullptr;
    QTimer* m_reloadTimer = nullptr;
    QElapsedTimer m_monotonic;
    std::unique_ptr<SerialQueue> m_readQueue;
    std::shared_ptr<LogTail> m_tail;
    // Bumped by a clear: reads started before it are dropped.
    quint64 m_generation = 0;
    QList<NotificationCenter::Token> m_observers;
};
