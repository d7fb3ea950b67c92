/*
 * Paints one category row from the model's icon, name and count roles. The count is measured first
 * because the name gets only the width left between icon and count, and is elided to fit.
 */
#include "LogCategoryCellView.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"
#include "SettingsPages/LogCategoryListModel.h"

#include <QFontMetrics>
#include <QPainter>

QSize LogCategoryCellView::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // Only the height is asked for; the width hint is 0.
    return QSize(0, rowHeight);
}

void LogCategoryCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    paintSelection(painter, option, index);
    painter->save();
    const QRect rect = option.rect;

    // Centred vertically: in a 36 pixel row the icon starts (36 - 16) / 2 = 10 below the top.
    const QRect iconRect(rect.left() + 12, rect.top() + (rect.height() - 16) / 2, 16, 16);
    IconProvider::icon(index.data(LogCategoryListModel::IconRole).toString(), SystemColors::secondaryLabel())
        .paint(painter, iconRect);

    QFont countFont = option.font;
    countFont.setPixelSize(11);
    const QString count = QString::number(index.data(LogCategoryListModel::CountRole).toInt());
    const int countWidth = QFontMetrics(countFont).horizontalAdvance(count);
    const QRect countRect(rect.right() - 12 - countWidth, rect.top(), countWidth, rect.height());
    painter->setFont(countFont);
    painter->setPen(SystemColors::tertiaryLabel());
    painter->drawText(countRect, Qt::AlignRight | Qt::AlignVCenter, count);

    QFont nameFont = option.font;
    nameFont.setPixelSize(13);
    // QRect::right() is the last pixel inside, hence the + 1: the icon covers 12 to 27, so the
    // name starts at 36, 8 pixels after it.
    const QRect nameRect(iconRect.right() + 1 + 8, rect.top(), countRect.left() - 6 - (iconRect.right() + 1 + 8),
                         rect.height());
    painter->setFont(nameFont);
    painter->setPen(SystemColors::label());
    // In a very narrow row the name's width can turn negative, so it is held at 0.
    const QString name = QFontMetrics(nameFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           qMax(0, nameRect.width()));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, name);

    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), SystemColors::separator());
    painter->restore();
}
