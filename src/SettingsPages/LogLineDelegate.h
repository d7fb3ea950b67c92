#pragma once

#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>

// Paints one log line as the log page shows it: the clock in grey, the
// category as a coloured badge, the message in the text colour or in red.
// Every row is one line high (a longer line is cut with "…" and shown whole
// in its tool tip and when copied).
class LogLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LogLineDelegate(QObject* parent = nullptr);

    // "listFontSize": the log font's size; the badge's is 2 less.
    void setFontSize(qreal size);
    QFont logFont() const { return m_logFont; }
    QFont badgeFont() const { return m_badgeFont; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static QColor background();
    static QColor timeColour();
    static QColor textColour();
    static QColor errorColour();
    // The badge colour of a category tag key ("Sync", "Voice" ...).
    static QColor tagColour(const QString& key);
    static constexpr int textInset = 8;

private:
    QFont m_logFont;
    QFont m_badgeFont;
};
