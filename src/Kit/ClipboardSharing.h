#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Kit/ShareMenu.h"
#include "Kit/ShareServiceProvider.h"
#include "Platform/AlertPresenter.h"

#include <QObject>
#include <QImage>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

// The Clipboard tab's sharing and saving: the preview's Share (a text item
// as a "<name>.txt" file, an image as its picture), a row's Share (the row's
// short text or picture), and Save As for an image item. The main window
// steps down to the normal level while a picker, a dialog or an alert is up
// and goes back to floating after.
class ClipboardSharing : public QObject {
    Q_OBJECT
public:
    // Without a provider the desktop's default services are offered.
    explicit ClipboardSharing(std::unique_ptr<ShareServiceProvider> provider = nullptr, QObject* parent = nullptr);
    ~ClipboardSharing() override;

    // The preview's Share for the preview's item, anchored at `sender`. Does
    // nothing (null) without an item, for an image without a picture or a
    // content that is not text, and when the text file cannot be written
    // (then an alert says so). Otherwise the open menu. A stored picture is
    // read off the main thread first (a large one takes seconds, behind
    // other devices' pictures): its menu opens later, told by menuOpened,
    // and null is answered.
    ShareMenu* toolbarShare(const ClipboardItemPtr& item, QWidget* sender);
    // A row's Share for the row's item, anchored at the row's view; for a
    // stored picture, later, as above.
    ShareMenu* rowShare(const ClipboardItemPtr& item, QWidget* rowView);
    // What each Share hands on; nothing when there is nothing to share.
    static std::optional<ShareItem> rowShareItem(const ClipboardItem& item);

    // Asks for a file name once the item's picture is read (off the main
    // thread, at least one turn later) and saves the picture there;
    // `window` is the page's window, the dialog's parent.
    void saveImageAs(const ClipboardItemPtr& item, QWidget* window);

    // The main window's level around modal work (no-op without a shell).
    static void lowerMainWindow();
    static void restoreMainWindow();
    // An alert with the main window lowered around it.
    static int showAlert(const AlertPresenter::Alert& alert);

    ShareServiceProvider& provider() { return *m_provider; }

    static inline const QString proposedFileName = QStringLiteral("ClipboardImage");
    static inline const QString savePanelTitle = QStringLiteral("Save Image As...");

signals:
    // A share ended: a service ran, the menu closed, or Save As finished
    // (`ok` false when it was cancelled or failed).
    void shareEnded();
    void saveFinished(bool ok);
    // A menu that opened once its stored picture was read.
    void menuOpened(ShareMenu* menu);

private:
    ShareMenu* openMenu(const ShareItem& shared, const ClipboardItemPtr& item, QWidget* anchor);
    void runSavePanel(const QImage& image, QPointer<QWidget> window);
    // Runs `then` on the main thread with the item's picture (null when it
    // has none): at once for a picture held in memory, else once its file
    // is read on the global pool, and only while this object lives.
    void withPicture(const ClipboardItemPtr& item, std::function<void(const QImage&)> then);

    std::unique_ptr<ShareServiceProvider> m_provider;
};
