#pragma once

#include <QWidget>

// The main window: a frameless top-level window that takes the keyboard
// focus, moves when its background is dragged, and tells its owner when it
// stops being the active window or changes size. Return goes to the focused
// text field; Escape neither closes nor hides it.
class KeyableWindow : public QWidget {
    Q_OBJECT
public:
    explicit KeyableWindow(QWidget* parent = nullptr);

    // The page area; replaces (and deletes) the previous content.
    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const { return m_content; }

signals:
    // Another application's window (or none) became active: not a dialog
    // or menu of this application.
    void didResignMain();
    void didBecomeMain();
    void didResize();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_content = nullptr;
};
