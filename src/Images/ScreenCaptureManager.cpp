#include "ScreenCaptureManager.h"

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Images/GhostOverlayController.h"
#include "Images/ImagesViewController.h"
#include "Images/ScreenCaptureOverlayView.h"
#include "Images/ScreenCaptureOverlayWindow.h"
#include "Kit/KeyableWindow.h"
#include "Kit/PageHost.h"
#include "Kit/TabItem.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/KeyCodes.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"
#include "Platform/ScreenGrabber.h"
#include "Platform/UUIDString.h"
#include "Platform/WindowLevel.h"
#include "Platform/Workspace.h"
#include "Platform/X11HotKeyCenter.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

namespace {
constexpr quint16 escapeKeyCode = 53;
// Our own registration of Escape, told apart by its signature ("ESC!").
constexpr quint32 escapeSignature = 0x45534321;
constexpr quint32 escapeId = 1;
} // namespace

HotKeyCenter& ScreenCaptureManager::escapeKeys()
{
    // A center of its own: the shared one reports every press to the shell.
    if (!m_escapeKeys) {
        m_escapeKeys = std::make_unique<X11HotKeyCenter>();
        QPointer<ScreenCaptureManager> self(this);
        HotKeyCenter::Ref handler = 0;
        m_escapeKeys->installHandler(
            [self](quint32 signature, quint32 id) {
                // Already queued on the main thread by the center.
                if (self && signature == escapeSignature && id == escapeId)
                    self->cancelCapture();
            },
            &handler);
    }
    return *m_escapeKeys;
}

ScreenCaptureManager& ScreenCaptureManager::shared()
{
    static auto* manager = new ScreenCaptureManager;
    return *manager;
}

void ScreenCaptureManager::showScreenCaptureAlert(const QString& informativeText)
{
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Screen Capture Unavailable");
    alert.informativeText = informativeText;
    alert.style = AlertPresenter::Style::Warning;
    alert.buttons = {QStringLiteral("OK")};
    alert.cancelButton = 0;
    AlertPresenter::runModal(alert);
}

void ScreenCaptureManager::hideGhost()
{
    GhostOverlayController& ghost = GhostOverlayController::shared();
    if (!ghost.imagePanel)
        return;
    // Without a compositor a window's opacity shows nothing: hidden instead.
    for (QWidget* window : {ghost.imagePanel.data(), ghost.palette.data()}) {
        if (window && window->isVisible()) {
            window->hide();
            hiddenGhostWindows.append(window);
        }
    }
}

void ScreenCaptureManager::showGhost()
{
    for (const QPointer<QWidget>& window : std::exchange(hiddenGhostWindows, {})) {
        if (window)
            window->show();
    }
}

void ScreenCaptureManager::startCapture()
{
    if (session.isCapturing()) {
        endCapture();
        return;
    }
    const quint64 generation = session.begin();
    hideGhost();

    if (!Permissions::preflightScreenCaptureAccess()) {
        showScreenCaptureAlert(
            QStringLiteral("The screen cannot be read on this display, so no screenshot can be taken."));
        showGhost();
        session.end();
        return;
    }

    if (AppHost* host = AppHost::current()) {
        if (host->mainWindow()) {
            mainWindowWasActive = QApplication::activeWindow() == host->mainWindow();
            savedWindowLevel = WindowLevel::shared().level(host->mainWindow());
            WindowLevel::shared().setLevel(host->mainWindow(), WindowLevel::normal);
        }
        savedActivationPolicy = host->currentActivationPolicy();
        host->setActivationPolicy(AppHost::ActivationPolicy::Regular);
    }

    QPointer<ScreenCaptureManager> self(this);
    localEscMonitor = KeyMonitorRegistry::shared().addLocalMonitor([self](QKeyEvent* event) {
        if (!self || KeyCodes::virtualKeyCode(*event) != escapeKeyCode)
            return false;
        self->endCapture();
        return true;
    });

    // Escape pressed while another program has the focus: a grab of the
    // key on the root window for as long as the capture runs. (An active
    // grab of the whole keyboard would also keep the screenshot hot key
    // from ending the capture.)
    if (escapeKeys().registerHotKey(escapeKeyCode, 0, escapeSignature, escapeId, &escMonitor) != HotKeyCenter::noErr)
        escMonitor = 0;

    QTimer::singleShot(overlayDelayIntervalMs, this, [this, generation] { showOverlays(generation); });
}

void ScreenCaptureManager::showOverlays(quint64 generation)
{
    // Ended (or ended and started anew) since this step was scheduled.
    if (!session.isCurrent(generation))
        return;

    // Every snapshot before the first overlay covers anything.
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<QImage> snapshots;
    for (QScreen* screen : screens)
        snapshots.append(ScreenGrabber::grab(screen));

    QPointer<ScreenCaptureManager> self(this);
    for (qsizetype i = 0; i < screens.size(); ++i) {
        auto* overlay = new ScreenCaptureOverlayWindow(screens[i], [self] {
            if (self)
                self->hideOverlays();
        });
        overlay->overlayView()->screenSnapshot = snapshots[i];
        overlay->onCaptureComplete = [self](const QImage& image) {
            if (self)
                self->finishCapture(image);
        };
        overlay->onCancel = [self] {
            if (self)
                self->cancelCapture();
        };
        overlayWindows.append(overlay);
        overlay->show();
        overlay->raise();
    }
    if (overlayWindows.isEmpty())
        return;
    ScreenCaptureOverlayWindow* first = overlayWindows.first();
    first->raise();
    first->activateWindow();
    first->overlayView()->setFocus();
    LOG(QStringLiteral("Capture overlays shown on %1 screen(s)").arg(overlayWindows.size()));
}

void ScreenCaptureManager::hideOverlays()
{
    for (const QPointer<ScreenCaptureOverlayWindow>& overlay : std::as_const(overlayWindows))
        if (overlay)
            overlay->hide();
}

void ScreenCaptureManager::finishCapture(const QImage& image)
{
    endCapture();
    ClipboardManager& clipboard = ClipboardManager::shared();
    const ClipboardItemPtr added = clipboard.addItem(image, ClipboardItemType::image);
    clipboard.writeImageToPasteboard(image, Pasteboard::general());
    const std::optional<QUuid> itemId = added ? std::optional<QUuid>(added->id) : storedImageItemId(image);
    // Neither added now nor stored before: too large to keep, as the user is
    // told. The tab would show it as if it were among its pictures.
    if (!itemId)
        return;
    showCaptureInImagesTab(image, itemId);
}

std::optional<QUuid> ScreenCaptureManager::storedImageItemId(const QImage& image)
{
    // The same picture stored before: the history kept that item.
    const QString hash = computeImageHash(image);
    try {
        const std::optional<EventRecord> stored = DatabaseManager::shared().dbPool().read(
            [&](Database& db) { return EventRecord::fetchClipboardImageEvent(db, hash); });
        if (stored)
            return UUIDString::parse(stored->id);
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("Capture: the stored item of the picture cannot be read: ") + error.localizedDescription());
    }
    return std::nullopt;
}

void ScreenCaptureManager::cancelCapture()
{
    endCapture();
}

void ScreenCaptureManager::endCapture()
{
    if (!session.isCapturing())
        return;
    showGhost();
    if (escMonitor) {
        escapeKeys().unregisterHotKey(escMonitor);
        escMonitor = 0;
    }
    if (localEscMonitor) {
        KeyMonitorRegistry::shared().removeMonitor(localEscMonitor);
        localEscMonitor = 0;
    }
    // Later, not now: the end may come from inside an overlay's own event.
    for (const QPointer<ScreenCaptureOverlayWindow>& overlay : std::as_const(overlayWindows)) {
        if (overlay) {
            overlay->hide();
            overlay->deleteLater();
        }
    }
    overlayWindows.clear();
    session.end();
    restoreMainWindowLevel();
    // The overlay took the focus from the window; it goes back to it, as it
    // does from a closed dialog.
    if (std::exchange(mainWindowWasActive, false)) {
        AppHost* host = AppHost::current();
        KeyableWindow* window = host ? host->mainWindow() : nullptr;
        if (window && window->isVisible() && QApplication::activeWindow() != window)
            Workspace::shared().activateOwnWindow(window);
    }
    if (savedActivationPolicy) {
        if (AppHost* host = AppHost::current())
            host->setActivationPolicy(*savedActivationPolicy);
        savedActivationPolicy.reset();
    }
}

void ScreenCaptureManager::restoreMainWindowLevel()
{
    AppHost* host = AppHost::current();
    if (!host || !savedWindowLevel)
        return;
    if (host->mainWindow())
        WindowLevel::shared().setLevel(host->mainWindow(), *savedWindowLevel);
    savedWindowLevel.reset();
}

void ScreenCaptureManager::showCaptureInImagesTab(const QImage& image, const std::optional<QUuid>& itemId)
{
    AppHost* host = AppHost::current();
    if (!host)
        return;
    host->showWindow();
    QPointer<KeyableWindow> window(host->mainWindow());
    const int annotationDelay = annotationIntervalMs;
    QTimer::singleShot(tabSelectionIntervalMs, this, [window, image, itemId, annotationDelay] {
        if (!window)
            return;
        QPointer<QWidget> content = window->contentWidget();
        PageHost* tabs = dynamic_cast<PageHost*>(content.data());
        // By its identifier: the tabs may be reordered or some hidden.
        if (!tabs || !tabs->selectPage(TabItem::imagesIdentifier))
            return;
        QTimer::singleShot(annotationDelay, content, [content, image, itemId] {
            auto* tabs = dynamic_cast<PageHost*>(content.data());
            if (!tabs)
                return;
            if (auto* images = qobject_cast<ImagesViewController*>(tabs->selectedPage()))
                images->showCapture(image, itemId);
        });
    });
}
