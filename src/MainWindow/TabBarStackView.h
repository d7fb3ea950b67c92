#pragma once

#include <QPointer>
#include <QWidget>

class DraggableTabButton;
class QHBoxLayout;

// The row of tab buttons, packed without spacing. Every point of a button's
// full-height column belongs to that button, so a press above or below a
// shorter button still reaches it.
class TabBarStackView : public QWidget {
    Q_OBJECT
public:
    explicit TabBarStackView(QWidget* parent = nullptr);

    void insertButton(int pos, DraggableTabButton* button);
    // Takes the button out of the row; the caller owns it afterwards.
    void removeButton(DraggableTabButton* button);
    QList<DraggableTabButton*> buttons() const;

    // The button whose column contains the point (this view's coordinates);
    // the later button wins on a shared edge.
    DraggableTabButton* buttonAt(const QPoint& point) const;
    // The sum of the buttons' widths.
    int fittingWidth() const;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void forward(QMouseEvent* event);
    void fitToButtons();

    QHBoxLayout* m_layout;
    QPointer<DraggableTabButton> m_pressedButton;
};
