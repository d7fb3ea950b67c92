#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <optional>

class QTimer;
class QWidget;

// Drops the application's frontmost window to the normal level while a system
// prompt the application caused may be up, so the floating window does not
// cover it, and puts it back afterwards. Callers bracket their prompts with
// begin/end; the bracket count decides when the window comes back. A system
// prompt host coming to the front opens a bracket by itself; the application
// becoming active again, or the watchdog, closes all of them at once.
class SystemDialogGuard {
public:
    static SystemDialogGuard& shared();

    // Both return at once from any thread; their work runs in a later turn of
    // the main queue, also when called there, in the order they were called.
    void begin(const QString& reason);
    // An end with no open bracket is ignored.
    void end(const QString& reason);

    // Closes every open bracket and restores the window; main thread.
    void forceRestore(const QString& reason);

    // Watches which application becomes active; once, further calls do
    // nothing. Main thread.
    void start();

    // The window classes of the system's prompt hosts.
    static const QSet<QString>& promptHostBundleIDs();

    // The window to lower: the first visible window of the application that
    // can be a main window (not a dialog, tool window or popup), else the
    // application host's main window; possibly none.
    static QWidget* guardedWindow();

    int depth() const { return m_depth; }
    std::optional<int> savedLevel() const { return m_savedLevel; }
    bool isWatchdogArmed() const { return !m_watchdog.isNull(); }
    bool isObserving() const { return m_observing; }

    // The longest time the window stays lowered; tests shorten it.
    static constexpr int watchdogDelayMs = 90'000;
    int watchdogIntervalMs = watchdogDelayMs;

private:
    SystemDialogGuard() = default;

    void beginNow(const QString& reason);
    void endNow(const QString& reason);
    void restore(const QString& reason);
    void armWatchdog();
    void invalidateWatchdog();

    // Main thread only.
    int m_depth = 0;
    std::optional<int> m_savedLevel;
    QPointer<QTimer> m_watchdog;
    bool m_observing = false;
};
