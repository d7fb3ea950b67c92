#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// The sync status capsule of the strip: a rounded pill with a coloured dot
// and a short word; a click on it is reported, its background is white
// while the account page shows.
class SyncCapsuleView : public QWidget {
    Q_OBJECT
public:
    explicit SyncCapsuleView(QWidget* parent = nullptr);

    void setBackground(const QColor& color);
    QColor background() const { return m_background; }
    void setDotColor(const QColor& color);
    QColor dotColor() const { return m_dotColor; }

    QWidget* dot() const { return m_dot; }
    QLabel* label() const { return m_label; }

    static constexpr int capsuleHeight = 21;
    static constexpr qreal cornerRadius = 10;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QWidget* m_dot = nullptr;
    QLabel* m_label = nullptr;
    QColor m_background = Qt::white;
    QColor m_dotColor;
};
