#pragma once

#include <QScrollArea>

class DraggableTabButton;
class TabBarStackView;

// The horizontal clip around the tab row: no scroll bars, no frame, no
// background. Its widget is a TabBarStackView, as tall as the strip.
class TabBarScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit TabBarScrollView(QWidget* parent = nullptr);

    TabBarStackView* stackView() const;
    qreal offset() const;           // the clip's x origin in the row
    void setOffset(qreal offset);
    qreal contentWidth() const;
    qreal visibleWidth() const;
    // The tab button whose column contains the point (this view's coordinates).
    DraggableTabButton* buttonAt(const QPoint& point) const;

signals:
    void offsetChanged(qreal offset);

protected:
    void resizeEvent(QResizeEvent* event) override;
};
