#pragma once

#include "WindowLevel.h"

#include <QObject>

// Window levels on an EWMH desktop. The number is kept on the window (a
// dynamic property); floating and above map to _NET_WM_STATE_ABOVE, and "on
// all workspaces" to _NET_WM_STATE_STICKY with _NET_WM_DESKTOP 0xFFFFFFFF
// (openbox knows only the latter). A mapped window is changed through the
// window manager's client messages; a hidden one gets the states as its own
// properties right before Qt maps it, because the window manager drops them
// whenever a window is withdrawn. Qt's stay-on-top flag is left alone: Qt's
// xcb platform makes the native window anew (a new id) on the next show
// after that flag changed, and would write the state back on every show.
// Off X11 only the numbers are kept.
class X11WindowLevel final : public QObject, public WindowLevel {
    Q_OBJECT
public:
    int level(const QWidget* window) const override;
    void setLevel(QWidget* window, int level) override;
    void setOnAllWorkspaces(QWidget* window, bool on) override;
    bool isOnAllWorkspaces(const QWidget* window) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(QWidget* window);
    // Writes the states into the unmapped window's own properties, where
    // the window manager reads them when it takes the window on.
    void writeStateProperties(QWidget* window);
};
