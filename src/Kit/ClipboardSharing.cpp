/*
 * Turns a clipboard item into something to share, opens a menu for it, and saves an image to a
 * chosen file. toolbarShare and rowShare pick what is shared and end in openMenu, either at once
 * or through withPicture when the picture has still to be read. openMenu lowers the main window,
 * and the handlers it connects to the menu restore its level. Save As leaves the menu and goes
 * through saveImageAs and withPicture to runSavePanel, where every exit emits saveFinished once.
 */
#include "Kit/ClipboardSharing.h"

#include "Kit/AppHost.h"
#include "Kit/ClipboardImageSaver.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/KeyableWindow.h"
#include "Kit/ShareMenu.h"
#include "Kit/SharedTextFile.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

// A null provider is replaced here, so m_provider is set from the start, and provider() and
// openMenu can dereference it unchecked.
ClipboardSharing::ClipboardSharing(std::unique_ptr<ShareServiceProvider> provider, QObject* parent)
    : QObject(parent), m_provider(provider ? std::move(provider) : std::make_unique<DefaultShareServiceProvider>())
{
}

ClipboardSharing::~ClipboardSharing() = default;

void ClipboardSharing::lowerMainWindow()
{
    if (AppHost* host = AppHost::current())
        host->temporarilyLowerWindowForPermission();
}

void ClipboardSharing::restoreMainWindow()
{
    if (AppHost* host = AppHost::current())
        host->restoreWindowLevel();
}

// Static, so that ClipboardImageSaver can raise its alerts without a sharing object.
int ClipboardSharing::showAlert(const AlertPresenter::Alert& alert)
{
    lowerMainWindow();
    const int answer = AlertPresenter::runModal(alert);
    restoreMainWindow();
    return answer;
}

ShareMenu* ClipboardSharing::toolbarShare(const ClipboardItemPtr& item, QWidget* sender)
{
    if (!item)
        return nullptr;
    if (item->type == ClipboardItemType::image) {
        if (item->holdsImage()) {
            const QImage image = item->image();
            return image.isNull() ? nullptr : openMenu(ShareItem::ofImage(image), item, sender);
        }
        // withPicture calls this only while the sharing object lives, so `this` can be captured
        // plainly. The sender has no such guard and is held weakly; if it is gone by then, no menu
        // opens.
        withPicture(item, [this, item, anchor = QPointer<QWidget>(sender)](const QImage& image) {
            if (!image.isNull() && anchor)
                emit menuOpened(openMenu(ShareItem::ofImage(image), item, anchor));
        });
        return nullptr;
    }
    const QVariant content = item->content();
    if (content.typeId() != QMetaType::QString)
        return nullptr;
    const SharedTextFile::Result written = SharedTextFile::write(item->name, content.toString());
    if (!written.ok()) {
        LOG(QStringLiteral("Failed to write the file to share: ") + written.error);
        showAlert({QStringLiteral("Share Error"), QStringLiteral("Failed to write the file to share: ") + written.error,
                   AlertPresenter::Style::Warning, {QStringLiteral("OK")}});
        return nullptr;
    }
    return openMenu(ShareItem::ofFile(QUrl::fromLocalFile(written.path)), item, sender);
}

// Both paths end with a value: an image item whose picture is null falls back to its preview text.
// rowShare relies on that when it dereferences the result unchecked.
std::optional<ShareItem> ClipboardSharing::rowShareItem(const ClipboardItem& item)
{
    if (item.type == ClipboardItemType::image) {
        const QImage image = item.image();
        if (!image.isNull())
            return ShareItem::ofImage(image);
    }
    return ShareItem::ofText(item.previewText());
}

ShareMenu* ClipboardSharing::rowShare(const ClipboardItemPtr& item, QWidget* rowView)
{
    if (!item)
        return nullptr;
    if (item->type == ClipboardItemType::image && !item->holdsImage()) {
        withPicture(item, [this, item, anchor = QPointer<QWidget>(rowView)](const QImage& image) {
            if (!anchor)
                return;
            const ShareItem shared = image.isNull() ? ShareItem::ofText(item->previewText()) : ShareItem::ofImage(image);
            emit menuOpened(openMenu(shared, item, anchor));
        });
        return nullptr;
    }
    return openMenu(*rowShareItem(*item), item, rowView);
}

void ClipboardSharing::withPicture(const ClipboardItemPtr& item, std::function<void(const QImage&)> then)
{
    if (item->type != ClipboardItemType::image || item->holdsImage()) {
        then(item->image());
        return;
    }
    // The read runs on the pool and the callback goes back to the main thread, where `self` is
    // tested before use. The closure is mutable so that `then` can be moved on into the inner one.
    Dispatch::globalAsync([self = QPointer<ClipboardSharing>(this), item, then = std::move(then)]() mutable {
        const QImage image = item->image();
        Dispatch::mainAsync([self, image, then = std::move(then)] {
            if (self)
                then(image);
        });
    });
}

ShareMenu* ClipboardSharing::openMenu(const ShareItem& shared, const ClipboardItemPtr& item, QWidget* anchor)
{
    // Held by the window, not the anchor: a list reload may drop the row view
    // while the menu is open, and the menu must still end the share.
    auto* menu = new ShareMenu(*m_provider, shared, item->type == ClipboardItemType::image,
                               anchor ? anchor->window() : nullptr);
    // The menu is still emitting when these handlers run, so it is freed with deleteLater rather
    // than delete. saveImageAs only queues its work, so shareEnded goes out before the save panel
    // opens.
    connect(menu, &ShareMenu::saveAsChosen, this, [this, menu, item, anchor = QPointer<QWidget>(anchor)] {
        restoreMainWindow();
        menu->deleteLater();
        saveImageAs(item, anchor ? anchor->window() : nullptr);
        emit shareEnded();
    });
    connect(menu, &ShareMenu::serviceFinished, this, [this, menu](const QString& id, bool ok, const QString& error) {
        if (!ok)
            LOG(QStringLiteral("Sharing through %1 failed: %2").arg(id, error));
        restoreMainWindow();
        menu->deleteLater();
        emit shareEnded();
    });
    connect(menu, &ShareMenu::dismissed, this, [this, menu] {
        restoreMainWindow();
        menu->deleteLater();
        emit shareEnded();
    });
    // The matching restoreMainWindow calls are in the handlers above, so any new way for the menu
    // to end must restore the level too.
    lowerMainWindow();
    menu->popupBelow(anchor);
    return menu;
}

void ClipboardSharing::saveImageAs(const ClipboardItemPtr& item, QWidget* window)
{
    LOG("Save As button clicked!");
    // With `this` as the timer's context, the call is dropped if the object is destroyed first. A
    // missing or non-image item still goes on with a null image, so that saveFinished(false) is
    // emitted for it.
    QTimer::singleShot(0, this, [this, item, window = QPointer<QWidget>(window)] {
        if (!item || item->type != ClipboardItemType::image)
            return runSavePanel(QImage(), window);
        withPicture(item, [this, window](const QImage& image) { runSavePanel(image, window); });
    });
}

void ClipboardSharing::runSavePanel(const QImage& image, QPointer<QWidget> window)
{
    if (image.isNull()) {
        LOG("No image to save");
        emit saveFinished(false);
        return;
    }
    LOG(QStringLiteral("Image found: %1x%2").arg(image.width()).arg(image.height()));

    LOG("Checking for window...");
    // The first window found becomes the parent: the page's if it still exists, then the host's
    // main window, then the active one.
    QWidget* parent = nullptr;
    AppHost* host = AppHost::current();
    if (window) {
        parent = window;
        LOG(QStringLiteral("Found window via self.view.window: ") + parent->metaObject()->className());
    } else if (host && host->mainWindow()) {
        parent = host->mainWindow();
        LOG(QStringLiteral("Found window via NSApplication.shared.mainWindow: ") + parent->metaObject()->className());
    } else if ((parent = QApplication::activeWindow())) {
        LOG(QStringLiteral("Found window via NSApplication.shared.keyWindow: ") + parent->metaObject()->className());
    } else {
        LOG("No window found anywhere!");
        emit saveFinished(false);
        return;
    }

    QFileDialog panel(parent, savePanelTitle);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setSizeGripEnabled(true);
    const QStringList filters = {QStringLiteral("PNG (*.png)"), QStringLiteral("JPEG (*.jpg *.jpeg)")};
    panel.setNameFilters(filters);
    panel.selectFile(proposedFileName);

    LOG("About to show save panel...");
    // The dialog must come up above the floating main window.
    lowerMainWindow();
    const int result = panel.exec();
    restoreMainWindow();
    LOG(QStringLiteral("Save panel result: %1").arg(result));

    // value(0) gives an empty path for an empty selection. "photo" with the JPEG type chosen
    // becomes "photo.jpg"; a typed "photo.png" keeps its suffix and is saved as PNG whatever type
    // is chosen.
    QString path = panel.selectedFiles().value(0);
    // A bare name takes the suffix of the chosen type, which then decides
    // the format.
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += panel.selectedNameFilter() == filters[1] ? QStringLiteral(".jpg") : QStringLiteral(".png");
    if (result != QDialog::Accepted || path.isEmpty()) {
        LOG("Save cancelled or no URL");
        emit saveFinished(false);
        return;
    }
    LOG(QStringLiteral("Got save URL: ") + path);
    emit saveFinished(ClipboardImageSaver::performSave(image, path));
}
