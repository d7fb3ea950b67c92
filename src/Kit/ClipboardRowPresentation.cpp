/*
 * Works out how a clipboard row looks from an item and two flags. make() fixes the lock state
 * first and then the text that depends on it; colors() and menuEntries() later read the stored
 * fields, so they need an object filled by make(). A temporarily unlocked item keeps isLocked set,
 * which is how the menu tells it from an item without a lock.
 */
#include "Kit/ClipboardRowPresentation.h"

#include "Clipboard/ClipboardItem.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/ColorHelpers.h"
#include "Kit/SystemColors.h"

ClipboardRowPresentation ClipboardRowPresentation::make(const ClipboardItem& item, bool isFavorite, bool isUnlocked)
{
    ClipboardRowPresentation row;
    row.isFavorite = isFavorite;
    row.isUnlocked = isUnlocked;
    row.showsThumbnail = item.type == ClipboardItemType::image;
    if (item.type != ClipboardItemType::image) {
        // The prefix is looked for only in content that really is a QString; image items skip this
        // and keep isSealed false.
        const QVariant content = item.content();
        row.isSealed = content.metaType() == QMetaType::fromType<QString>()
                       && content.toString().startsWith(sealedPrefix);
    }
    row.isLocked = row.isSealed || item.isLocked;

    const QString listText = item.previewText();
    // Sealed is tested first, so sealed text stays hidden even when isUnlocked is true. A locked
    // item shows its name if that is not empty.
    if (row.isSealed)
        row.text = QStringLiteral("Locked item");
    else if (row.isLocked && !isUnlocked)
        row.text = item.name && !item.name->isEmpty() ? *item.name : QStringLiteral("Locked item");
    else
        row.text = listText;
    return row;
}

double ClipboardRowPresentation::listFontSize()
{
    return ClipboardViewFonts::sizeSetting(QStringLiteral("listFontSize"));
}

QString ClipboardRowPresentation::heartSymbol() const
{
    return isFavorite ? QStringLiteral("heart.fill") : QStringLiteral("heart");
}

ClipboardRowPresentation::Colors ClipboardRowPresentation::colors(bool selected, const QColor& selectionColor) const
{
    const QColor faintWhite(255, 255, 255, 153);
    Colors colors;
    if (selected) {
        // A fill of #f5f5f5 has a luma of about 0.96, above isLight's limit of 0.5, so the row
        // takes the system label colours; black gives 0 and white text.
        const bool light = isLight(selectionColor);
        colors.text = light ? SystemColors::label() : QColor(Qt::white);
        colors.moreButton = light ? SystemColors::secondaryLabel() : QColor(Qt::white);
        colors.heart = light ? SystemColors::separator() : faintWhite;
        colors.lockIcon = light ? SystemColors::secondaryLabel() : faintWhite;
    } else {
        colors.text = isLocked ? SystemColors::secondaryLabel() : SystemColors::label();
        colors.moreButton = SystemColors::secondaryLabel();
        colors.heart = SystemColors::separator();
        colors.lockIcon = SystemColors::secondaryLabel();
    }
    // Comes after both branches so that red replaces whichever heart colour they chose.
    if (isFavorite)
        colors.heart = SystemColors::systemRed();
    return colors;
}

std::vector<ClipboardRowMenuEntry> ClipboardRowPresentation::menuEntries() const
{
    std::vector<ClipboardRowMenuEntry> entries;
    entries.push_back({ClipboardRowAction::share, QStringLiteral("Share"), QStringLiteral("square.and.arrow.up")});
    if (isLocked && isUnlocked) {
        entries.push_back({ClipboardRowAction::lockItem, QStringLiteral("Lock"), QStringLiteral("lock")});
        entries.push_back(
            {ClipboardRowAction::removePassword, QStringLiteral("Remove Password"), QStringLiteral("lock.open")});
    } else if (isLocked) {
        entries.push_back({ClipboardRowAction::unlock, QStringLiteral("Unlock"), QStringLiteral("lock.open")});
    } else {
        entries.push_back({ClipboardRowAction::setPassword, QStringLiteral("Set Password"), QStringLiteral("lock")});
    }
    entries.push_back({ClipboardRowAction::deleteItem, QStringLiteral("Delete"), QStringLiteral("trash"), true});
    return entries;
}
