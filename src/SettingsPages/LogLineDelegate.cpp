/*
 * Draws one row of the log list by hand: the background, then clock, badge and message from left
 * to right. The line is taken from the LogListModel behind the index, not through data() roles, so
 * under another model paint returns with nothing drawn. setFontSize sets the two fonts that
 * sizeHint and paint both measure with, so row height and text change together.
 */
#include "LogLineDelegate.h"

#include "Kit/SystemColors.h"
#include "SettingsPages/LogListModel.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>

LogLineDelegate::LogLineDelegate(QObject* parent) : QStyledItemDelegate(parent)
{
    setFontSize(12);
}

void LogLineDelegate::setFontSize(qreal size)
{
    // Sizes are device-independent pixels, as everywhere in the window.
    m_logFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // QFont needs a pixel size above zero, so both sizes are held at 1 or more. A size of 12.4
    // gives 12 here and 10 for the badge.
    m_logFont.setPixelSize(qMax(1, qRound(size)));
    m_logFont.setWeight(QFont::Normal);
    m_badgeFont = m_logFont;
    m_badgeFont.setPixelSize(qMax(1, qRound(size - 2)));
    m_badgeFont.setWeight(QFont::Medium);
}

QColor LogLineDelegate::background() { return QColor::fromRgbF(0.13f, 0.13f, 0.13f); }
QColor LogLineDelegate::timeColour() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f); }
QColor LogLineDelegate::textColour() { return QColor::fromRgbF(0.85f, 0.85f, 0.85f); }
QColor LogLineDelegate::errorColour() { return SystemColors::systemRed(); }

QColor LogLineDelegate::tagColour(const QString& key)
{
    static const QHash<QString, QColor> colours{
        {QStringLiteral("Sync"), QColor(48, 176, 199)},        // teal
        {QStringLiteral("Voice"), QColor(175, 82, 222)},       // purple
        {QStringLiteral("Plugin"), SystemColors::systemOrange()},
        {QStringLiteral("Marketplace"), SystemColors::systemBlue()},
        {QStringLiteral("Capture"), QColor(255, 45, 85)},      // pink
    };
    return colours.value(key, SystemColors::systemGray());
}

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // The width can be 0 because the view stretches a row to its viewport and paint cuts the
    // message to fit. The height depends on the font alone, so it is the same for each row.
    return QSize(0, QFontMetrics(m_logFont).height() + 2);
}

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const LogListModel*>(index.model());
    if (!model)
        return;
    const LogLine& line = model->lineAt(index.row());
    painter->save();
    painter->fillRect(option.rect, background());
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, QColor(38, 79, 120)); // keeps the line colours readable

    const QRectF row = QRectF(option.rect).adjusted(textInset, 0, -textInset, 0);
    const QFontMetricsF logMetrics(m_logFont);
    // drawText takes a baseline, so the font's line box is centred and its ascent added: a 20
    // pixel row with a font 16 high and an ascent of 12 puts it 2 + 12 = 14 below the top.
    const qreal baseline = row.top() + (row.height() - logMetrics.height()) / 2 + logMetrics.ascent();
    qreal x = row.left();
    // Moves x past what it draws, so the order of the calls is the order on the row.
    const auto drawText = [&](const QString& text, const QFont& font, const QColor& colour) {
        painter->setFont(font);
        painter->setPen(colour);
        painter->drawText(QPointF(x, baseline), text);
        x += QFontMetricsF(font).horizontalAdvance(text);
    };

    if (!line.clock.isEmpty())
        drawText(line.clock + u' ', m_logFont, timeColour());
    if (!line.tagKey.isEmpty()) {
        const QString badge = u' ' + line.tagLabel + u' ';
        const QFontMetricsF badgeMetrics(m_badgeFont);
        QColor fill = tagColour(line.tagKey);
        fill.setAlphaF(0.8f);
        const QRectF badgeRect(x, row.top() + (row.height() - badgeMetrics.height()) / 2,
                               badgeMetrics.horizontalAdvance(badge), badgeMetrics.height());
        painter->fillRect(badgeRect, fill);
        painter->setFont(m_badgeFont);
        painter->setPen(Qt::white);
        painter->drawText(QPointF(x, badgeRect.top() + badgeMetrics.ascent()), badge);
        x += badgeRect.width() + logMetrics.horizontalAdvance(u' ');
    }
    // In a narrow row the clock and badge can take x past the right edge; the width left is then
    // held at 0 instead of going negative.
    const QString message = logMetrics.elidedText(line.message, Qt::ElideRight, qMax<qreal>(0, row.right() - x));
    drawText(message, m_logFont, line.drawnAsError ? errorColour() : textColour());
    painter->restore();
}
