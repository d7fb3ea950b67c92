#pragma once

#include "Kit/AppTableRowView.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QColor>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

class QAbstractItemView;
class QMenu;
class ShareMenu;
class ShareServiceProvider;

// The Voice tab's row, painted for every row of a VoiceListModel: the heart
// (the favourite toggle) at the leading edge, one line of the transcript, the
// age of the recording at the trailing edge, and below the text a microphone
// symbol with the duration; a separator along the bottom. While the pointer
// is over the row or the row is selected, a "More" button shows at the
// trailing edge (its menu: Share, Delete) and the text ends before it.
//
// The row changes no data itself: the heart and the menu call the callbacks
// with the recording the row showed when the user acted.
class VoiceCellView : public AppTableRowView {
    Q_OBJECT
public:
    static constexpr int rowHeight = 56;

    explicit VoiceCellView(QObject* parent = nullptr);
    ~VoiceCellView() override;

    // Called by the menu's Delete, its Share and the heart.
    std::function<void(const VoiceRecordingPtr&)> onDelete;
    std::function<void(const VoiceRecordingPtr&)> onShare;
    std::function<void(const VoiceRecordingPtr&)> onToggleFavorite;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Presses on the heart and the More button act and do not select the row.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // --- What a row shows ----------------------------------------------------
    // The one-line excerpt: "Transcribing..." while the recording is
    // transcribing, else its transcript with each line feed and carriage
    // return made a blank (cut long before any row could show the rest).
    static QString excerpt(const VoiceRecording& recording);
    // Whole minutes and remaining whole seconds, "%02d:%02d" (75.9 s: 01:15;
    // 3725 s: 62:05). Not a number or negative: 00:00.
    static QString durationText(double seconds);
    // The "listFontSize" setting; 14 when absent, not a number or not above 0.
    static double listFontSize();

    struct Colors {
        QColor excerpt;
        QColor muted; // age, duration and microphone symbol
        QColor more;
        QColor heart;
    };
    // The colours of a row at rest or selected with `selectionColor`.
    static Colors colors(const VoiceRecording& recording, bool selected, const QColor& selectionColor);
    static QString heartSymbol(bool favorite);

    // --- Geometry, in the coordinates of `row` (the row's rectangle) --------
    static QRect heartRect(const QRect& row);
    static QRect moreButtonRect(const QRect& row);
    // The More button's strip at the trailing edge.
    static QRect moreStripRect(const QRect& row);
    // Whether a press at `point` lands on the heart or the More button, which
    // act on the row without selecting it.
    static bool hitsButton(const QRect& row, const QPoint& point);
    // The text column: ends 10 before the age label, or at the More strip
    // while the More button shows.
    static QRect textColumnRect(const QRect& row, int ageLabelWidth, bool hovered);

    // --- The More menu and sharing -------------------------------------------
    // The menu for the recording of `index`, built anew: "Share", a
    // separator, "Delete". Null outside the rows.
    QMenu* makeMoreMenu(const QModelIndex& index, QWidget* parent);
    // Pops the menu up under the row's More button in `view`, without waiting.
    QMenu* moreClicked(const QModelIndex& index, QAbstractItemView* view);

    // The file a row's Share hands on: the recording's audio file, else
    // "<audio folder>/<UUID>.m4a"; none when no file is there or it lies
    // outside the audio folder.
    static std::optional<QString> shareFilePath(const VoiceRecording& recording);
    // Offers the recording's audio file to the share services below `anchor`;
    // nothing (null) when there is no file. The provider is the desktop's
    // unless one was set.
    ShareMenu* shareRecording(const VoiceRecordingPtr& recording, QWidget* anchor);
    void setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider);

private:
    std::unique_ptr<ShareServiceProvider> m_shareProvider;
};
