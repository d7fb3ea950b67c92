#pragma once

#include "Clipboard/ClipboardItem.h"
#include "ClipboardView/ClipboardPreviewState.h"
#include "ClipboardView/PasswordFlow.h"
#include "ClipboardView/PreviewAutoSave.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

class ClipboardManager;
class DatabasePool;
class PasswordOverlay;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The right-hand pane of the Clipboard tab: the toolbar with the name field
// and Share, and under it the text or image preview of one item, with the
// password overlay over the preview when it is asked for. It saves its own
// edits through the manager half a second after the last keystroke, always
// to the item they were made on. The controller tells it which item is
// selected (`showItem`) and listens to its signals to refresh the list; the
// split's limits are ClipboardPreviewState's. `database` is the pool the
// manager stores in (DatabaseManager::shared().dbPool() in the application):
// passwords are checked against it.
class ClipboardPreviewPane : public QWidget {
    Q_OBJECT
public:
    ClipboardPreviewPane(ClipboardManager& manager, DatabasePool& database, QWidget* parent = nullptr);
    ~ClipboardPreviewPane() override;

    // Shows `item` (null for no selection). A pending save of the item shown
    // before is written to that item first, and an open overlay is removed;
    // a locked item that is not unlocked opens the unlock overlay.
    void showItem(const ClipboardItemPtr& item);
    // The item in the preview (the one Share and saves act on).
    ClipboardItemPtr currentItem() const { return m_currentlyEditingItem; }
    // The text last loaded into the preview or saved from it.
    QString originalPreviewText() const { return m_originalPreviewText; }
    // The decoded picture of the image item shown (at most
    // `maximumImageSide` on a side); null otherwise.
    QImage previewImage() const { return m_image; }
    // Whether a large text is still being loaded.
    bool isLoadingText() const { return m_loadingText; }
    // Writes a pending edit now (the save shortcut).
    void saveEdits();
    // Whether the pane is storing an edit: the list reloads the store
    // reports meanwhile come from that edit.
    bool isSaving() const { return m_saving; }

    // Password overlay for `item`, the clicked row's or the selected one.
    void showPasswordOverlay(PasswordFlow::Action action, const ClipboardItemPtr& item);
    void dismissPasswordOverlay();
    PasswordOverlay* passwordOverlay() const { return m_overlay; }
    // Row actions Lock and Remove Password on `item`.
    void lockItem(const ClipboardItemPtr& item);
    void removePassword(const ClipboardItemPtr& item);

    // The monospaced preview font (the controller reads "previewFontSize").
    void setPreviewFont(const QFont& font);

    // Texts longer than this are loaded in slices.
    static constexpr int largeTextThreshold = 256 * 1024;
    // Longest a slice of loading may hold the main thread, and the piece of
    // text inserted at a time within it.
    static constexpr int textSliceMs = 8;
    static constexpr int textPieceSize = 16 * 1024;
    // A document with more blocks is replaced rather than cleared.
    static constexpr int largeDocumentBlocks = 10000;
    // Decoded previews are at most this many pixels on a side.
    static constexpr int maximumImageSide = 2048;

    PreviewAutoSave autoSave;

    QWidget* previewToolbar = nullptr;
    QLineEdit* nameField = nullptr;
    QPushButton* toolbarShareButton = nullptr;
    QPlainTextEdit* previewTextView = nullptr;
    QLabel* previewImageView = nullptr;

signals:
    // An edit was stored: the list should re-read the history and filter
    // again; the preview itself stays as it is.
    void itemSaved(const QUuid& itemId);
    // A password flow or lock action finished: re-read the history, filter
    // again and show the selection anew (`showItem`).
    void lockStateChanged(const QUuid& itemId);
    void shareClicked();
    // The decoded picture or loaded text is in place (tests and benches wait
    // on it).
    void previewLoaded();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateNameField();
    void saveItem(const ClipboardItemPtr& item);
    void setText(const QString& text, bool editable);
    void loadLargeText(const QString& text);
    void appendTextSlice(quint64 generation);
    void replaceDocument();
    void loadImage(const ClipboardItemPtr& item);
    void applyImage(const QImage& image);
    void showTextView();
    void passwordSubmitted(const QString& password, const QString& confirmation);
    void finishLockChange(const QUuid& itemId);

    ClipboardManager& m_manager;
    PasswordFlow m_flow;
    QWidget* m_previewArea = nullptr;
    PasswordOverlay* m_overlay = nullptr;
    // The overlay whose submit waits for the store's answer.
    QPointer<PasswordOverlay> m_submittingOverlay;
    // The item the open overlay acts on.
    ClipboardItemPtr m_overlayItem;
    ClipboardItemPtr m_currentlyEditingItem;
    QString m_originalPreviewText;
    QImage m_image;
    // Moves on every showItem, so a late text or picture of an item no
    // longer shown is dropped.
    quint64 m_loadGeneration = 0;
    bool m_loadingText = false;
    // The large text still to be appended, from `m_pendingOffset` on.
    QString m_pendingText;
    qsizetype m_pendingOffset = 0;
    // Set while the pane itself fills the text view, so filling is no edit.
    bool m_filling = false;
    bool m_saving = false;
};
