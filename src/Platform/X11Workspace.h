#pragma once

#include "Workspace.h"

#include <QAbstractNativeEventFilter>

// The workspace on an EWMH desktop: the front application is the window the
// root's _NET_ACTIVE_WINDOW names, described by its WM_CLASS class and
// _NET_WM_PID; activation is the window manager's _NET_ACTIVE_WINDOW request
// with the pager's source indication, which it obeys whoever is in front.
// Changes of the active window arrive as PropertyNotify on the root window
// through Qt's own connection. Off X11 there is no front application and
// nothing can be activated; addresses and programs still open.
class X11Workspace final : public Workspace, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    X11Workspace();

    std::optional<RunningApplication> frontmostApplication() override;
    QList<RunningApplication> runningApplications(const QString& bundleIdentifier) override;
    bool activate(const RunningApplication& application) override;
    void activateOwnWindow(QWidget* window) override;
    bool openURL(const QUrl& url) override;
    void openApplication(const QString& path, std::function<void(const QString& error)> completion) override;
    QString ownBundleIdentifier() const override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    static RunningApplication describe(quint32 window);
    static quint32 activeWindow();
    static void requestActivation(quint32 window);
    void activeWindowChanged();

    quint32 m_lastActiveWindow = 0;
    bool m_changePending = false;
};
