#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

// Keeps the application's other windows (alerts, panels) one level above the
// main window, so that the floating main window does not hide them, and
// moves them along when the main window's level changes. Main thread only.
class WindowLayering : public QObject {
    Q_OBJECT
public:
    static WindowLayering& shared();

    // Lifts every window of the application that becomes active or is
    // shown; once, further calls do nothing.
    void start();
    bool isStarted() const { return m_started; }

    // Raises the window to one level above the main window and remembers it;
    // a window already at or above that level is left as it is.
    void lift(QWidget* window);
    // Moves every remembered window to one level above the main window, up
    // or down.
    void liftAllWindows();

    // The remembered windows still alive.
    QList<QWidget*> liftedWindows() const;

    // Windows that go with another window (embedded widgets, popups,
    // tooltips, sheets) and the status bar's windows; never lifted.
    static bool isExempt(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowLayering() = default;

    bool m_started = false;
    // Weak: a window that goes away drops out by itself.
    QList<QPointer<QWidget>> m_lifted;
};
