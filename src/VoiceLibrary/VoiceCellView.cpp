/*
 * Draws one recording per list row and answers clicks on its heart and More button. paint and
 * editorEvent take the button rectangles from the same static geometry methods, so a button is hit
 * where it is drawn. A heart click goes out through a callback; a More click opens a menu whose
 * entries call back with the recording. Sharing first checks that the audio file lies in the audio
 * folder, then lowers the main window while a ShareMenu is open and restores it when that menu
 * ends.
 */
#include "VoiceLibrary/VoiceCellView.h"

#include "Kit/ClipboardSharing.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/ColorHelpers.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/IconProvider.h"
#include "Kit/ShareMenu.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "Platform/UUIDString.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoiceListModel.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <cmath>

namespace {

// With these widths the text column begins 10 + 20 + 8 = 38 pixels from the row's left edge.
constexpr int heartLeading = 10;
constexpr int heartSide = 20;
constexpr int textAfterHeart = 8;
constexpr int trailingInset = 10;
constexpr int ageGap = 10;
constexpr int moreStripWidth = 36;
constexpr int moreButtonSide = 24;
constexpr int metaGap = 3;
constexpr int metaRowHeight = 13;
constexpr QSize micSize(10, 11);
constexpr int smallFontSize = 11;
// No row is wide enough to show more of a transcript; a 1 MB one would
// otherwise be laid out at every paint.
constexpr qsizetype excerptLimit = 1000;

VoiceRecordingPtr recordingOf(const QModelIndex& index)
{
    // Null for an index of another model class and for a child index, so the callers check the
    // result before using it.
    const auto* model = qobject_cast<const VoiceListModel*>(index.model());
    return model && !index.parent().isValid() ? model->recordingAt(index.row()) : nullptr;
}

QRect centredVertically(const QRect& row, int x, int width, int height)
{
    return QRect(x, row.top() + (row.height() - height) / 2, width, height);
}

bool showsMore(const QStyleOptionViewItem& option)
{
    return AppTableRowView::showsSelection(option) || (option.state & QStyle::State_MouseOver);
}

} // namespace

VoiceCellView::VoiceCellView(QObject* parent) : AppTableRowView(parent) {}

VoiceCellView::~VoiceCellView() = default;

// --- What a row shows ---------------------------------------------------------

QString VoiceCellView::excerpt(const VoiceRecording& recording)
{
    if (recording.isTranscribing)
        return QStringLiteral("Transcribing...");
    // Cut before the replacing, so a huge transcript is not scanned in full. A CR LF pair becomes
    // two spaces.
    QString text = recording.transcription.left(excerptLimit);
    text.replace(u'\n', u' ').replace(u'\r', u' ');
    return text;
}

QString VoiceCellView::durationText(double seconds)
{
    // Bounded so the whole seconds fit; NaN and negative lengths count as 0.
    const double bounded = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1e12) : 0.0;
    // Fractions are dropped and minutes never roll over into hours: 75.9 gives 01:15 and 3725
    // gives 62:05.
    const qint64 whole = qint64(bounded);
    return QString::asprintf("%02lld:%02lld", whole / 60, whole % 60);
}

double VoiceCellView::listFontSize()
{
    return ClipboardViewFonts::sizeSetting(QStringLiteral("listFontSize"));
}

QString VoiceCellView::heartSymbol(bool favorite)
{
    return favorite ? QStringLiteral("heart.fill") : QStringLiteral("heart");
}

VoiceCellView::Colors VoiceCellView::colors(const VoiceRecording& recording, bool selected, const QColor& selectionColor)
{
    Colors colors;
    // Set before the branch below, so the heart keeps its colour on a dark selection too.
    colors.heart = recording.isFavorite ? SystemColors::systemRed() : SystemColors::tertiaryLabel();
    if (selected && !isLight(selectionColor)) {
        QColor faded(Qt::white);
        faded.setAlphaF(0.7f);
        colors.excerpt = Qt::white;
        colors.muted = faded;
        colors.more = Qt::white;
        return colors;
    }
    // On a light selection the excerpt takes the primary colour, also while
    // the recording transcribes.
    colors.excerpt = recording.isTranscribing && !selected ? SystemColors::secondaryLabel() : SystemColors::label();
    colors.muted = SystemColors::tertiaryLabel();
    colors.more = SystemColors::secondaryLabel();
    return colors;
}

// --- Geometry -------------------------------------------------------------------

QRect VoiceCellView::heartRect(const QRect& row)
{
    return centredVertically(row, row.left() + heartLeading, heartSide, heartSide);
}

// QRect::right() is the last pixel inside, hence the + 1: a row 300 wide starting at 0 gives a
// strip from 264 to 299.
QRect VoiceCellView::moreStripRect(const QRect& row)
{
    // Down to the separator along the bottom.
    return QRect(row.right() + 1 - moreStripWidth, row.top(), moreStripWidth, row.height() - 1);
}

QRect VoiceCellView::moreButtonRect(const QRect& row)
{
    // Centred in the strip with 6 pixels on either side, so in a row 300 pixels wide the button
    // starts at 270.
    const QRect strip = moreStripRect(row);
    return centredVertically(row, strip.left() + (moreStripWidth - moreButtonSide) / 2, moreButtonSide,
                             moreButtonSide);
}

bool VoiceCellView::hitsButton(const QRect& row, const QPoint& point)
{
    return heartRect(row).contains(point) || moreButtonRect(row).contains(point);
}

QRect VoiceCellView::textColumnRect(const QRect& row, int ageLabelWidth, bool hovered)
{
    const int left = heartRect(row).right() + 1 + textAfterHeart;
    const int right = hovered ? moreStripRect(row).left() : row.right() + 1 - trailingInset - ageLabelWidth - ageGap;
    // For a 300 pixel row and an age label 40 wide, the column runs from 38 to 239, or to 263 when
    // hovered. In a row too narrow for both ends, max makes it empty instead of giving it a
    // negative width. The last pixel line is left to the separator.
    return QRect(QPoint(left, row.top()), QPoint(std::max(left, right) - 1, row.bottom() - 1));
}

QSize VoiceCellView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return QSize(option.rect.width(), rowHeight);
}

// --- Painting -------------------------------------------------------------------

void VoiceCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Painted before the recording is looked up, so a row without one still gets its background.
    paintSelection(painter, option, index);
    const VoiceRecordingPtr recording = recordingOf(index);
    if (!recording)
        return;
    const QRect& rect = option.rect;
    const bool selected = showsSelection(option);
    const bool hovered = showsMore(option);
    const Colors colors = VoiceCellView::colors(*recording, selected, userSelectionColor());

    const QFont listFont = ClipboardViewFonts::system(listFontSize());
    const QFont smallFont = ClipboardViewFonts::system(smallFontSize);
    const QFontMetrics listMetrics(listFont);
    const QFontMetrics smallMetrics(smallFont);
    const QString age = recording->relativeTimeText();
    const int ageWidth = smallMetrics.horizontalAdvance(age);

    // Paired with restore at the end; the early return above comes before it, so the painter's
    // state stays balanced.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    IconProvider::icon(heartSymbol(recording->isFavorite), colors.heart).paint(painter, heartRect(rect));

    // The text column: the excerpt's line, then 3 below it the meta row.
    const QRect column = textColumnRect(rect, ageWidth, hovered);
    // The block of both lines is centred as one: a 16 pixel font height gives 16 + 3 + 13 = 32,
    // which starts 9 down in a 50 pixel row.
    const int columnHeight = listMetrics.height() + metaGap + metaRowHeight;
    const int top = rect.top() + (rect.height() - columnHeight) / 2;
    const QRect excerptRect(column.left(), top, column.width(), listMetrics.height());
    painter->setFont(listFont);
    painter->setPen(colors.excerpt);
    // No glyph of a text font is narrower than 2 pixels: more characters than
    // half the width never show, and eliding them would only cost time.
    const QString shown = excerpt(*recording).left(std::max(16, excerptRect.width() / 2));
    painter->drawText(excerptRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      listMetrics.elidedText(shown, Qt::ElideRight, excerptRect.width(), Qt::TextSingleLine));

    const QRect meta(column.left(), excerptRect.bottom() + 1 + metaGap, column.width(), metaRowHeight);
    const QRect mic(meta.left(), meta.top() + (meta.height() - micSize.height()) / 2, micSize.width(),
                    micSize.height());
    IconProvider::icon(QStringLiteral("mic.fill"), colors.muted, 9, QFont::Medium).paint(painter, mic);
    painter->setFont(smallFont);
    painter->setPen(colors.muted);
    // Runs from 3 pixels after the microphone to the column's end; max keeps the width from going
    // negative when the column is narrower than the icon.
    const QRect duration(mic.right() + 1 + metaGap, meta.top(), std::max(0, meta.right() - mic.right() - metaGap),
                         meta.height());
    painter->drawText(duration, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      durationText(recording->duration));

    if (hovered) {
        // The More button takes the age label's place at the trailing edge.
        IconProvider::icon(QStringLiteral("ellipsis"), colors.more).paint(painter, moreButtonRect(rect));
    } else {
        // On the excerpt's first baseline.
        const int baseline = excerptRect.top() + (excerptRect.height() - listMetrics.height()) / 2 + listMetrics.ascent();
        // Drawing at a point places the baseline there, which lines the small text up with the
        // excerpt's. Font and pen are still those of the duration.
        painter->drawText(QPoint(rect.right() + 1 - trailingInset - ageWidth, baseline), age);
    }

    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), SystemColors::separator());
    painter->restore();
}

// --- Mouse ------------------------------------------------------------------------

bool VoiceCellView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                const QModelIndex& index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return AppTableRowView::editorEvent(event, model, option, index);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const VoiceRecordingPtr recording = recordingOf(index);
    // Other mouse buttons stay with the base class, even over the heart.
    if (mouse->button() != Qt::LeftButton || !recording)
        return AppTableRowView::editorEvent(event, model, option, index);

    // A click lands where the pointer is: the row is hovered, its More button shows.
    const QPoint at = mouse->position().toPoint();
    if (!hitsButton(option.rect, at))
        return AppTableRowView::editorEvent(event, model, option, index);
    const bool onHeart = heartRect(option.rect).contains(at);
    // Only the release acts. Press and double click on a button do nothing but are still reported
    // as handled, so the base class does not see them.
    if (type == QEvent::MouseButtonRelease) {
        if (onHeart) {
            if (onToggleFavorite)
                onToggleFavorite(recording);
        } else {
            // The cast gives null when the widget is no item view, and moreClicked then opens
            // nothing.
            moreClicked(index, qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)));
        }
    }
    return true;
}

// --- More menu and sharing ----------------------------------------------------------

QMenu* VoiceCellView::makeMoreMenu(const QModelIndex& index, QWidget* parent)
{
    const VoiceRecordingPtr recording = recordingOf(index);
    if (!recording)
        return nullptr;
    auto* menu = new QMenu(parent);
    QAction* share = menu->addAction(IconProvider::icon(QStringLiteral("square.and.arrow.up"), SystemColors::label()),
                                     QStringLiteral("Share"));
    menu->addSeparator();
    QAction* remove =
        menu->addAction(IconProvider::icon(QStringLiteral("trash"), SystemColors::label()), QStringLiteral("Delete"));
    // Each entry acts on the recording of this moment, also when the row
    // shows another one by the time the user chooses.
    connect(share, &QAction::triggered, this, [this, recording] {
        if (onShare)
            onShare(recording);
    });
    connect(remove, &QAction::triggered, this, [this, recording] {
        if (onDelete)
            onDelete(recording);
    });
    return menu;
}

QMenu* VoiceCellView::moreClicked(const QModelIndex& index, QAbstractItemView* view)
{
    if (!view)
        return nullptr;
    QMenu* menu = makeMoreMenu(index, view->viewport());
    if (!menu)
        return nullptr;
    // Each click builds a new menu; without this they would pile up under the viewport.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QRect button = moreButtonRect(view->visualRect(index));
    // popup returns at once, so the caller gets a menu that is still open. For a button from 270
    // to 293 the centre is 281, and the menu's left edge is asked for at 241, just below the
    // button.
    menu->popup(view->viewport()->mapToGlobal(QPoint(button.center().x() - 40, button.bottom() + 1)));
    return menu;
}

std::optional<QString> VoiceCellView::shareFilePath(const VoiceRecording& recording)
{
    const QDir folder(VoicePersistence::audioDirectory());
    const QString path = recording.audioFileURL.value_or(folder.filePath(UUIDString::string(recording.id) + QStringLiteral(".m4a")));
    const QFileInfo file(path);
    // Only a file of the audio folder is ever handed on, also when a stored
    // or synced name points elsewhere.
    if (!file.isFile() || file.canonicalFilePath().isEmpty()
        || QFileInfo(file.canonicalFilePath()).absolutePath() != folder.canonicalPath())
        return std::nullopt;
    // The resolved path is returned, the same one that was compared. A link leading out of the
    // folder fails that comparison, and so does a file in a subfolder, whose parent is not the
    // folder itself.
    return file.canonicalFilePath();
}

void VoiceCellView::setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider)
{
    // The provider held before is destroyed here, and a menu already made was given a reference to
    // it, so set this before sharing begins.
    m_shareProvider = std::move(provider);
}

ShareMenu* VoiceCellView::shareRecording(const VoiceRecordingPtr& recording, QWidget* anchor)
{
    const std::optional<QString> path = recording ? shareFilePath(*recording) : std::nullopt;
    if (!path)
        return nullptr;
    if (!m_shareProvider)
        m_shareProvider = std::make_unique<DefaultShareServiceProvider>();
    // Held by the window: a list reload may drop the anchor while it is open.
    auto* menu = new ShareMenu(*m_shareProvider, ShareItem::ofFile(QUrl::fromLocalFile(*path)), false,
                               anchor ? anchor->window() : nullptr);
    // Both ways of ending share this. deleteLater is needed because it runs inside a signal of the
    // menu itself.
    const auto finish = [menu] {
        ClipboardSharing::restoreMainWindow();
        menu->deleteLater();
    };
    connect(menu, &ShareMenu::serviceFinished, this, [finish](const QString& id, bool ok, const QString& error) {
        if (!ok)
            LOG(QStringLiteral("Sharing through %1 failed: %2").arg(id, error));
        finish();
    });
    connect(menu, &ShareMenu::dismissed, this, finish);
    // Comes after both connections, so no end of the menu can be missed and leave the window
    // lowered.
    ClipboardSharing::lowerMainWindow();
    menu->popupBelow(anchor);
    return menu;
}
