#pragma once

#include <QColor>
#include <QString>
#include <vector>

class ClipboardItem;

// The actions of a clipboard row's "more" menu.
enum class ClipboardRowAction { share, setPassword, lockItem, removePassword, unlock, deleteItem };

// One entry of a row's "more" menu.
struct ClipboardRowMenuEntry {
    ClipboardRowAction action;
    QString title;
    // The symbol of IconProvider shown beside the title.
    QString symbol;
    // A separator line comes before this entry.
    bool separatorBefore = false;
};

// What one clipboard row shows, decided without any widget: its text and
// colours per lock state, its heart, its thumbnail space and its menu.
class ClipboardRowPresentation {
public:
    // Content of a text item that is still sealed for end-to-end encryption.
    static inline const QString sealedPrefix = QStringLiteral("e2ee:v");
    static constexpr int defaultListFontSize = 14;

    // `isFavorite` and `isUnlocked` are the manager's answers for the item
    // (its favourites and its temporarily unlocked items).
    static ClipboardRowPresentation make(const ClipboardItem& item, bool isFavorite, bool isUnlocked);

    // The row's text size: the "listFontSize" setting when above 0, else 14.
    static double listFontSize();

    QString text;
    // Sealed content, or the item's own lock.
    bool isLocked = false;
    bool isSealed = false;
    bool isUnlocked = false;
    bool isFavorite = false;
    // Image items show a thumbnail, locked or not.
    bool showsThumbnail = false;

    // "heart.fill" for a favourite, "heart" otherwise.
    QString heartSymbol() const;

    struct Colors {
        QColor text;
        QColor heart;
        QColor moreButton;
        QColor lockIcon;
    };
    // The colours on a selected row filled with `selectionColor`, or on a row
    // at rest. A favourite's heart stays red either way.
    Colors colors(bool selected, const QColor& selectionColor) const;

    // The "more" menu: Share, the lock entries for this lock state, Delete.
    std::vector<ClipboardRowMenuEntry> menuEntries() const;
};
