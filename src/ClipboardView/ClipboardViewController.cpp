// The page's life cycle: construction, the manager's delegate, the store's
// count observation, the font settings and the reset when the page appears.

#include "ClipboardView/ClipboardViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardListModel.h"
#include "ClipboardView/ClipboardPreviewPane.h"
#include "Database/DatabaseManager.h"
#include "Database/EventLiveCount.h"
#include "Database/EventRecord.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/Debouncer.h"
#include "Kit/FavoritesTableView.h"
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShowEvent>

namespace {
const QString settingsChangedNotification = QStringLiteral("SettingsChanged");
const QString listFontSizeKey = QStringLiteral("listFontSize");
const QString previewFontSizeKey = QStringLiteral("previewFontSize");
} // namespace

ClipboardViewController::ClipboardViewController(QWidget* parent)
    : ClipboardViewController(ClipboardManager::shared(), DatabaseManager::shared().dbPool(), parent)
{
}

ClipboardViewController::ClipboardViewController(ClipboardManager& manager, DatabasePool& pool, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_pool(pool), m_sharing(std::make_unique<ClipboardSharing>())
{
    searchDebounceTimer = new Debouncer(searchDebounceMs, this);
    observationDebounceTimer = new Debouncer(observationDebounceMs, this);
    setupUI();
    setupVoiceMemo();
    m_manager.delegate = this;
    reloadHistory();
    startDatabaseObservation();
    QPointer<ClipboardViewController> self(this);
    m_settingsObservation =
        NotificationCenter::shared().addObserver(settingsChangedNotification, [self](const QVariantMap& userInfo) {
            if (self)
                self->handleSettingsChanged(userInfo);
        });
}

ClipboardViewController::~ClipboardViewController()
{
    // The pane stores a pending edit as it goes and reports it: it must go
    // while the list it reports to is still here.
    delete previewPane;
    previewPane = nullptr;
    NotificationCenter::shared().removeObserver(m_settingsObservation);
    KeyMonitorRegistry::shared().removeMonitor(m_keyMonitor);
    if (m_manager.delegate == this)
        m_manager.delegate = nullptr;
}

void ClipboardViewController::clipboardManagerDidUpdate(int)
{
    reloadHistory();
}

void ClipboardViewController::reloadHistory()
{
    listModel->reloadHistory();
    applyFilter();
}

void ClipboardViewController::handleSettingsChanged(const QVariantMap& userInfo)
{
    const QVariant key = userInfo.value(QStringLiteral("key"));
    if (key.typeId() != QMetaType::QString)
        return;
    if (key.toString() == listFontSizeKey) {
        // The rows read the size as they are laid out and painted.
        tableView->doItemsLayout();
        tableView->viewport()->update();
    } else if (key.toString() == previewFontSizeKey) {
        applyPreviewFont();
    }
}

void ClipboardViewController::applyPreviewFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setWeight(QFont::Normal);
    font.setPixelSize(
        qRound(std::min(ClipboardViewFonts::sizeSetting(previewFontSizeKey), double(maximumPreviewFontSize))));
    previewPane->setPreviewFont(font);
}

void ClipboardViewController::startDatabaseObservation()
{
    QPointer<ClipboardViewController> self(this);
    dbObservationCancellable = m_pool.observe<qint64>(
        [](Database& db) { return EventLiveCount::of(db, EventRecord::clipboardChannel); },
        [self](const qint64& count) {
            if (!self)
                return;
            self->observedItemCount = count;
            if (self->isHandlingSpacebarToggle)
                return;
            self->observationDebounceTimer->call([self] {
                if (!self)
                    return;
                self->reloadHistory();
                self->reselectPendingRow();
            });
        },
        [](const DatabaseError& error) { LOG(QStringLiteral("DB observation error: ") + error.localizedDescription()); });
}

void ClipboardViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_placeDividerWhenShown)
        placeDivider();
    // A window coming back from being minimised sends a spontaneous event;
    // the reset belongs to the page appearing (the window shown with it, or
    // its tab chosen).
    if (!event->spontaneous())
        viewWillAppear();
}

void ClipboardViewController::viewWillAppear()
{
    searchField->clear();
    setActiveListFilter(ClipboardListFilter::recent);
    selectFirstRow();
    updatePreview();
    searchField->setFocus(Qt::OtherFocusReason);
}
