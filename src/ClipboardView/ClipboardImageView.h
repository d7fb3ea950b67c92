#pragma once

#include <QImage>
#include <QWidget>

// The preview of an image item: the picture scaled up or down to fit the
// view's contents rectangle, its proportions kept, centred. The scaled copy is made once per
// size, so repaints stay cheap for very large pictures.
class ClipboardImageView : public QWidget {
    Q_OBJECT
public:
    explicit ClipboardImageView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    QImage image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage m_image;
    QImage m_scaled;
};
