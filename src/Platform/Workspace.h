#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QWidget;

// Another application as the desktop shows it: the top-level window that
// stands for it and what its window says about it.
struct RunningApplication {
    // X11 window id of its top-level window; 0 when unknown.
    quint64 windowId = 0;
    // _NET_WM_PID; -1 when the window does not say.
    qint64 processIdentifier = -1;
    // The class part of WM_CLASS; empty when the window has none.
    QString bundleIdentifier;
    // What a person would call it (the WM_CLASS class); empty when unknown.
    QString localizedName;
};

// The desktop around the application: which application is in front,
// bringing one forward, opening addresses and programs, and word when
// another application becomes active. On X11 the active application is
// the window named by the root window's _NET_ACTIVE_WINDOW. Off X11 (the
// offscreen platform) there is no front application and activation does
// nothing. Tests install a recording stand-in.
class Workspace : public QObject {
    Q_OBJECT
public:
    ~Workspace() override = default;

    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Top-level windows of the applications carrying this bundle identifier.
    virtual QList<RunningApplication> runningApplications(const QString& bundleIdentifier) = 0;
    // Brings that application's window forward and gives it the focus.
    virtual bool activate(const RunningApplication& application) = 0;
    // Brings one of this application's own windows forward and focuses it,
    // whatever application was in front ("ignoring other applications").
    virtual void activateOwnWindow(QWidget* window) = 0;
    // Opens the address with what the desktop opens it with. An installed
    // application's entry is launched and waited on until the launcher
    // reports (DesktopEntry::launch): such a call belongs off the main thread.
    // Any thread.
    virtual bool openURL(const QUrl& url) = 0;
    // Starts the program at `path`; `completion` gets an empty text on
    // success, else the error's description; on the main thread.
    virtual void openApplication(const QString& path, std::function<void(const QString& error)> completion) = 0;
    // This application's bundle identifier as its windows carry it.
    virtual QString ownBundleIdentifier() const = 0;

    static Workspace& shared();
    // Tests; nullptr puts the X11 one back. Not owned.
    static void install(Workspace* workspace);

signals:
    // Another application (or this one) became the active one; main thread.
    void didActivateApplication(const RunningApplication& application);
};
