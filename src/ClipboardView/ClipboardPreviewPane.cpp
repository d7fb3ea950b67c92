#include "ClipboardView/ClipboardPreviewPane.h"

#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/PasswordOverlay.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/SystemColors.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

QFrame* separatorLine()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(SystemColors::separator().name()));
    return line;
}

// The picture of an image item no larger than `side` on a side; decoded at
// that size from the file, so a huge image never exists at full size here.
QImage scaledPicture(const ClipboardItemPtr& item, int side)
{
    return item->fittedImage([side](const QSize& size) {
        if (size.width() <= side && size.height() <= side)
            return size;
        const QSize fitted = size.scaled(side, side, Qt::KeepAspectRatio);
        return QSize(std::max(1, fitted.width()), std::max(1, fitted.height()));
    });
}

} // namespace

ClipboardPreviewPane::ClipboardPreviewPane(ClipboardManager& manager, DatabasePool& database, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_flow(manager, database)
{
    autoSave.save = [this](const ClipboardItemPtr& item) { saveItem(item); };

    previewToolbar = new QWidget;
    previewToolbar->setFixedHeight(28);
    previewToolbar->setAutoFillBackground(true);
    QPalette white = previewToolbar->palette();
    white.setColor(QPalette::Window, SystemColors::textBackground());
    previewToolbar->setPalette(white);

    nameField = new QLineEdit;
    nameField->setFrame(false);
    nameField->setFont(ClipboardViewFonts::system(11));
    nameField->setPlaceholderText(ClipboardPreviewState::namePlaceholder(true));
    nameField->setStyleSheet(QStringLiteral("background: transparent;"));

    toolbarShareButton = new QPushButton(QStringLiteral("Share"));
    toolbarShareButton->setFlat(true);
    toolbarShareButton->setFixedWidth(60);
    toolbarShareButton->setFont(ClipboardViewFonts::system(11, QFont::Medium));
    toolbarShareButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }")
                                          .arg(SystemColors::systemBlue().name()));
    toolbarShareButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    toolbarShareButton->hide();

    auto* toolbarLayout = new QHBoxLayout(previewToolbar);
    toolbarLayout->setContentsMargins(8, 0, 0, 0);
    toolbarLayout->setSpacing(4);
    toolbarLayout->addWidget(nameField, 1);
    toolbarLayout->addWidget(toolbarShareButton);

    previewTextView = new QPlainTextEdit;
    previewTextView->setFrameShape(QFrame::NoFrame);
    previewTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    previewTextView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    previewTextView->setTabChangesFocus(false);
    previewTextView->document()->setDocumentMargin(10);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    previewTextView->setFont(mono);

    previewImageView = new QLabel;
    previewImageView->setAlignment(Qt::AlignCenter);
    previewImageView->setMinimumSize(1, 1);
    previewImageView->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    previewImageView->hide();

    // The text view and the image view share one place; the overlay covers
    // exactly that place, never the toolbar.
    m_previewArea = new QWidget;
    auto* area = new QGridLayout(m_previewArea);
    area->setContentsMargins(0, 0, 0, 0);
    area->addWidget(previewTextView, 0, 0);
    auto* imageBox = new QVBoxLayout;
    imageBox->setContentsMargins(10, 5, 10, 10);
    imageBox->addWidget(previewImageView);
    area->addLayout(imageBox, 0, 0);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(previewToolbar);
    column->addWidget(separatorLine());
    column->addWidget(m_previewArea, 1);

    connect(nameField, &QLineEdit::textEdited, this, [this] { autoSave.schedule(m_currentlyEditingItem); });
    connect(previewTextView, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_filling)
            autoSave.schedule(m_currentlyEditingItem);
    });
    connect(toolbarShareButton, &QPushButton::clicked, this, &ClipboardPreviewPane::shareClicked);

    updateNameField();
}

ClipboardPreviewPane::~ClipboardPreviewPane()
{
    // Ends with its edits stored, as a selection change would.
    autoSave.flush();
}

void ClipboardPreviewPane::showItem(const ClipboardItemPtr& item)
{
    // The edit belongs to the item shown until now: store it there before
    // anything of the new item reaches the fields.
    autoSave.flush();
    ++m_loadGeneration;
    m_loadingText = false;
    m_pendingText.clear();
    m_currentlyEditingItem = item;
    updateNameField();

    const bool unlocked = item && m_manager.isItemUnlocked(item->id);
    const ClipboardPreviewState::Content content = ClipboardPreviewState::contentFor(item, unlocked);
    if (item)
        dismissPasswordOverlay();
    switch (content.kind) {
    case ClipboardPreviewState::Kind::nothing:
        m_image = QImage();
        previewImageView->clear();
        showTextView();
        setText(QString(), true);
        m_originalPreviewText.clear();
        return;
    case ClipboardPreviewState::Kind::locked:
        showTextView();
        setText(QString(), false);
        m_originalPreviewText.clear();
        showPasswordOverlay(PasswordFlow::Action::unlock, item);
        return;
    case ClipboardPreviewState::Kind::image:
        // Until the picture is decoded the text view stays, holding what it
        // had, but takes no edits meant for another item.
        previewTextView->setReadOnly(true);
        loadImage(item);
        return;
    case ClipboardPreviewState::Kind::missingImage:
        m_image = QImage();
        previewImageView->clear();
        showTextView();
        setText(content.text, false);
        m_originalPreviewText = content.text;
        return;
    case ClipboardPreviewState::Kind::text:
        showTextView();
        m_originalPreviewText = content.text;
        if (content.text.size() > largeTextThreshold)
            loadLargeText(content.text);
        else
            setText(content.text, true);
        return;
    }
}

void ClipboardPreviewPane::updateNameField()
{
    const bool selected = m_currentlyEditingItem != nullptr;
    nameField->setText(selected ? m_currentlyEditingItem->name.value_or(QString()) : QString());
    nameField->setPlaceholderText(ClipboardPreviewState::namePlaceholder(selected));
    nameField->setReadOnly(!selected);
    toolbarShareButton->setVisible(selected);
}

void ClipboardPreviewPane::saveEdits()
{
    if (autoSave.isPending())
        autoSave.flush();
    else if (m_currentlyEditingItem)
        saveItem(m_currentlyEditingItem);
}

void ClipboardPreviewPane::saveItem(const ClipboardItemPtr& item)
{
    // The fields show the bound item until the flush in showItem has run;
    // should they show another, the edit is dropped rather than misplaced.
    if (!item || !m_currentlyEditingItem || m_currentlyEditingItem->id != item->id)
        return;
    const QScopedValueRollback saving(m_saving, true);
    const QString text = m_loadingText ? m_originalPreviewText : previewTextView->toPlainText();
    const ClipboardPreviewState::SaveAction action = ClipboardPreviewState::saveActionFor(
        *item, m_manager.isItemUnlocked(item->id), nameField->text(), text, m_originalPreviewText);
    if (action.renameOnly) {
        m_manager.renameItem(item, action.name);
    } else {
        m_manager.updateItemContent(item, action.text, action.name);
        m_originalPreviewText = action.text;
    }
    // The manager puts a changed item in place under the same id.
    for (const ClipboardItemPtr& candidate : m_manager.historySnapshot()) {
        if (candidate->id == item->id) {
            m_currentlyEditingItem = candidate;
            autoSave.rebind(candidate);
            break;
        }
    }
    emit itemSaved(item->id);
}

void ClipboardPreviewPane::setText(const QString& text, bool editable)
{
    m_filling = true;
    if (previewTextView->document()->blockCount() > largeDocumentBlocks) {
        // Clearing a document of many blocks in place stalls the window: a
        // fresh one takes its place and the old one is freed on a worker.
        replaceDocument();
    }
    previewTextView->setPlainText(text);
    previewTextView->setReadOnly(!editable);
    m_filling = false;
}

void ClipboardPreviewPane::replaceDocument()
{
    auto* document = new QTextDocument(previewTextView);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setDefaultFont(previewTextView->font());
    document->setDocumentMargin(10);
    QPointer<QTextDocument> previous = previewTextView->document();
    previewTextView->setDocument(document);
    // The view deletes a document of its own when replaced; one made here
    // is ours, let go of on a worker.
    if (previous && previous->parent() == previewTextView) {
        QTextDocument* old = previous.data();
        old->setParent(nullptr);
        old->moveToThread(nullptr);
        Dispatch::globalAsync([old] { delete old; });
    }
}

void ClipboardPreviewPane::loadLargeText(const QString& text)
{
    // Megabytes of text go in in slices of at most `textSliceMs` each, so
    // the window keeps answering while they load; it stays read-only until
    // the whole text is in.
    setText(QString(), false);
    m_filling = true;
    replaceDocument();
    previewTextView->document()->setUndoRedoEnabled(false);
    m_filling = false;
    m_loadingText = true;
    m_pendingText = text;
    m_pendingOffset = 0;
    const quint64 generation = m_loadGeneration;
    QTimer::singleShot(0, this, [this, generation] { appendTextSlice(generation); });
}

void ClipboardPreviewPane::appendTextSlice(quint64 generation)
{
    if (generation != m_loadGeneration || !m_loadingText)
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    QTextCursor cursor(previewTextView->document());
    cursor.movePosition(QTextCursor::End);
    m_filling = true;
    while (m_pendingOffset < m_pendingText.size() && elapsed.elapsed() < textSliceMs) {
        qsizetype end = std::min(m_pendingText.size(), m_pendingOffset + textPieceSize);
        cursor.insertText(m_pendingText.mid(m_pendingOffset, end - m_pendingOffset));
        m_pendingOffset = end;
    }
    m_filling = false;
    if (m_pendingOffset < m_pendingText.size()) {
        QTimer::singleShot(0, this, [this, generation] { appendTextSlice(generation); });
        return;
    }
    m_pendingText.clear();
    previewTextView->document()->setUndoRedoEnabled(true);
    previewTextView->moveCursor(QTextCursor::Start);
    previewTextView->setReadOnly(false);
    m_loadingText = false;
    emit previewLoaded();
}

void ClipboardPreviewPane::loadImage(const ClipboardItemPtr& item)
{
    const quint64 generation = m_loadGeneration;
    QPointer<ClipboardPreviewPane> self(this);
    Dispatch::globalAsync([self, item, generation] {
        const QImage picture = scaledPicture(item, maximumImageSide);
        Dispatch::mainAsync([self, picture, generation] {
            if (!self || self->m_loadGeneration != generation)
                return;
            if (picture.isNull()) {
                self->m_image = QImage();
                self->previewImageView->clear();
                self->showTextView();
                const QString text = ClipboardPreviewState::missingImageText();
                self->setText(text, false);
                self->m_originalPreviewText = text;
            } else {
                self->applyImage(picture);
            }
            emit self->previewLoaded();
        });
    });
}

void ClipboardPreviewPane::applyImage(const QImage& image)
{
    m_image = image;
    previewTextView->hide();
    previewImageView->show();
    const QSize target = previewImageView->size() * devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(target.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    previewImageView->setPixmap(pixmap);
}

void ClipboardPreviewPane::showTextView()
{
    previewImageView->hide();
    previewTextView->show();
}

void ClipboardPreviewPane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_image.isNull() && previewImageView->isVisible())
        applyImage(m_image);
}

void ClipboardPreviewPane::setPreviewFont(const QFont& font)
{
    previewTextView->setFont(font);
    previewTextView->document()->setDefaultFont(font);
}

// ---- locked items ------------------------------------------------------------

void ClipboardPreviewPane::showPasswordOverlay(PasswordFlow::Action action, const ClipboardItemPtr& item)
{
    dismissPasswordOverlay();
    if (!item)
        return;
    m_overlayItem = item;
    m_overlay = new PasswordOverlay(action, m_previewArea);
    static_cast<QGridLayout*>(m_previewArea->layout())->addWidget(m_overlay, 0, 0);
    connect(m_overlay, &PasswordOverlay::submitted, this, &ClipboardPreviewPane::passwordSubmitted);
    connect(m_overlay, &PasswordOverlay::cancelled, this, &ClipboardPreviewPane::dismissPasswordOverlay);
    m_overlay->show();
    m_overlay->raise();
    m_overlay->passwordField->setFocus(Qt::OtherFocusReason);
}

void ClipboardPreviewPane::dismissPasswordOverlay()
{
    if (!m_overlay)
        return;
    // Deleted later: the overlay may be the sender of the signal being handled.
    m_overlay->hide();
    m_overlay->deleteLater();
    m_overlay = nullptr;
    m_overlayItem.reset();
}

void ClipboardPreviewPane::passwordSubmitted(const QString& password, const QString& confirmation)
{
    if (!m_overlay || !m_overlayItem)
        return;
    // One answer at a time: the store is asked off the main thread, and a
    // second Return meanwhile would lock or unlock twice.
    if (m_submittingOverlay == m_overlay)
        return;
    m_submittingOverlay = m_overlay;
    const QUuid itemId = m_overlayItem->id;
    QPointer<ClipboardPreviewPane> self(this);
    QPointer<PasswordOverlay> overlay(m_overlay);
    m_flow.submit(m_overlay->action(), itemId, password, confirmation,
                  [self, overlay, itemId](const PasswordFlow::Outcome& outcome) {
                      if (!self)
                          return;
                      if (self->m_submittingOverlay == overlay)
                          self->m_submittingOverlay = nullptr;
                      if (!outcome.done) {
                          // Only the overlay that asked shows the answer.
                          if (overlay && overlay == self->m_overlay)
                              overlay->showMessage(outcome.message);
                          return;
                      }
                      // The item's lock changed whatever the preview shows now.
                      if (overlay && overlay == self->m_overlay)
                          self->dismissPasswordOverlay();
                      emit self->lockStateChanged(itemId);
                  });
}

void ClipboardPreviewPane::lockItem(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    m_flow.lock(item->id);
    finishLockChange(item->id);
}

void ClipboardPreviewPane::removePassword(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    QPointer<ClipboardPreviewPane> self(this);
    // The answer may come after another item's overlay has opened: only the
    // overlay open when it was asked for hears it.
    QPointer<PasswordOverlay> overlay(m_overlay);
    m_flow.removePassword(item->id, [self, item, overlay](const PasswordFlow::Outcome& outcome) {
        if (!self)
            return;
        if (outcome.needsUnlock) {
            self->showPasswordOverlay(PasswordFlow::Action::unlock, item);
            return;
        }
        const bool sameOverlay = overlay == self->m_overlay;
        if (!outcome.done) {
            // The manager has logged it; the item stays as it was, and an
            // open overlay says so.
            if (overlay && sameOverlay)
                overlay->showMessage(outcome.message);
            return;
        }
        if (sameOverlay)
            self->dismissPasswordOverlay();
        emit self->lockStateChanged(item->id);
    });
}

void ClipboardPreviewPane::finishLockChange(const QUuid& itemId)
{
    dismissPasswordOverlay();
    emit lockStateChanged(itemId);
}
