#pragma once

#include <QPixmap>
#include <QWidget>

// The floating picture of a tab while it is dragged: a frameless top-level
// window that takes no input and no focus, drawn once per drag.
class TabDragImageWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal imageOpacity = 0.7;
    static constexpr qreal cornerRadius = 4;

    TabDragImageWindow(const QString& title, const QFont& font, const QColor& textColor, const QSize& size,
                       QWidget* parent = nullptr);

    // Puts the window's centre under the pointer.
    void centreOn(const QPoint& globalPos);
    const QPixmap& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
};
