#pragma once

#include "Kit/WindowDragGesture.h"
#include "Platform/KeyMonitorRegistry.h"

#include <QWidget>

// The main window: a frameless top-level window that takes the keyboard
// focus, moves when its background is dragged (a click there moves
// nothing), and tells its owner when it stops being the active window or
// changes size. Return goes to the focused text field; Escape neither
// closes nor hides it.
class KeyableWindow : public QWidget {
    Q_OBJECT
public:
    explicit KeyableWindow(QWidget* parent = nullptr);
    ~KeyableWindow() override;

    // The page area; replaces (and deletes) the previous content.
    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const { return m_content; }

    // The window is about to be shown and asked to become active. Focus
    // changes looked at before its activation arrives happened before the
    // request, so they do not count as a resignation.
    void awaitActivation() { m_awaitingActivation = true; }

    static constexpr int cornerRadius = 12;

signals:
    // The active window is now another application's (or none), not a
    // dialog or menu of this application.
    void didResignMain();
    void didBecomeMain();
    void didResize();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void checkResignedMain();

    QWidget* m_content = nullptr;
    KeyMonitorRegistry::Token m_returnMonitor = 0;
    WindowDragGesture m_drag;
    // Rounded corners need a compositor to show through; without one the
    // window stays a plain opaque rectangle.
    bool m_rounded = false;
    // Active, or behind an alert or panel of ours that took the keys.
    bool m_isMain = false;
    bool m_awaitingActivation = false;
};
