#pragma once

#include <QAbstractButton>
#include <QColor>

// A plain button of the title-bar strip and the bottom bar: a tinted symbol
// centred on an optional rounded background, no border, no pressed look.
class StripButton : public QAbstractButton {
    Q_OBJECT
public:
    // pointSize 0 fills the button with the symbol's own layout.
    StripButton(const QString& symbol, const QString& accessibleName, const QSize& size, qreal pointSize = 0,
                int weight = QFont::Normal, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol, const QColor& tint);
    void setTint(const QColor& tint) { setSymbol(m_symbol, tint); }
    QString symbol() const { return m_symbol; }
    QColor tint() const { return m_tint; }

    void setBackground(const QColor& color, qreal cornerRadius = 0);
    QColor background() const { return m_background; }

    QSize sizeHint() const override { return m_size; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_tint;
    QColor m_background = Qt::transparent;
    qreal m_cornerRadius = 0;
    QSize m_size;
    qreal m_pointSize = 0;
    int m_weight = QFont::Normal;
};
