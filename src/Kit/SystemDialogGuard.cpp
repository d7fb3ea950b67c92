#include "SystemDialogGuard.h"

#include "Kit/AppHost.h"
#include "Kit/KeyableWindow.h"
#include "Kit/WindowLayering.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "Platform/Workspace.h"

#include <QApplication>
#include <QHash>
#include <QTimer>
#include <QWindow>

namespace {
void queueLiftAllWindows()
{
    Dispatch::mainAsync([] { WindowLayering::shared().liftAllWindows(); });
}
} // namespace

SystemDialogGuard& SystemDialogGuard::shared()
{
    static SystemDialogGuard* guard = new SystemDialogGuard;
    return *guard;
}

const QSet<QString>& SystemDialogGuard::promptHostBundleIDs()
{
    static const QSet<QString> ids{
        QStringLiteral("com.apple.UserNotificationCenter"),
        QStringLiteral("com.apple.universalaccessAuthWarn"),
        QStringLiteral("com.apple.systempreferences"),
        QStringLiteral("com.apple.SecurityAgent"),
        QStringLiteral("com.apple.coreservices.uiagent"),
        QStringLiteral("com.apple.appleseed.FeedbackAssistant"),
    };
    return ids;
}

QWidget* SystemDialogGuard::guardedWindow()
{
    // QApplication::topLevelWidgets() comes in no particular order; the
    // native windows come in the order they were created, which is what
    // "first" should mean. A widget never shown has no native window and is
    // not visible anyway.
    QHash<QWindow*, QWidget*> widgetOf;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QWindow* handle = widget->windowHandle())
            widgetOf.insert(handle, widget);
    for (QWindow* handle : QGuiApplication::topLevelWindows()) {
        QWidget* widget = widgetOf.value(handle);
        // Only plain windows can be a main window: dialogs, alerts, tool
        // windows, popups and tooltips cannot.
        if (widget && widget->isVisible() && widget->windowType() == Qt::Window)
            return widget;
    }
    if (AppHost* host = AppHost::current())
        return host->mainWindow();
    return nullptr;
}

void SystemDialogGuard::begin(const QString& reason)
{
    Dispatch::mainAsync([this, reason] { beginNow(reason); });
}

void SystemDialogGuard::end(const QString& reason)
{
    Dispatch::mainAsync([this, reason] { endNow(reason); });
}

void SystemDialogGuard::beginNow(const QString& reason)
{
    ++m_depth;
    // A nested bracket changes nothing and leaves the watchdog as it was,
    // so the window is never down longer than one watchdog interval.
    if (m_depth > 1)
        return;
    QWidget* window = guardedWindow();
    if (!window)
        return;
    WindowLevel& levels = WindowLevel::shared();
    m_savedLevel = levels.level(window);
    levels.setLevel(window, WindowLevel::normal);
    queueLiftAllWindows();
    LOG("[Permissions] window lowered for system dialog (" + reason + ")");
    armWatchdog();
}

void SystemDialogGuard::endNow(const QString& reason)
{
    if (m_depth <= 0)
        return;
    if (--m_depth == 0)
        restore(reason);
}

void SystemDialogGuard::forceRestore(const QString& reason)
{
    if (m_depth <= 0)
        return;
    m_depth = 0;
    restore(reason);
}

void SystemDialogGuard::restore(const QString& reason)
{
    invalidateWatchdog();
    // Looked up again: the saved level goes to whichever window is first now.
    QWidget* window = guardedWindow();
    if (!window) {
        m_savedLevel.reset();
        return;
    }
    const int level = m_savedLevel.value_or(
        UserDefaults::shared().optionalBool(QStringLiteral("WindowPinned")).value_or(false) ? WindowLevel::floating
                                                                                           : WindowLevel::normal);
    WindowLevel::shared().setLevel(window, level);
    m_savedLevel.reset();
    queueLiftAllWindows();
    LOG("[Permissions] window level restored (" + reason + ")");
}

void SystemDialogGuard::armWatchdog()
{
    invalidateWatchdog();
    // Parented to the application so that it goes with it at exit.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [] {
        Dispatch::mainAsync([] { SystemDialogGuard::shared().forceRestore(QStringLiteral("watchdog")); });
    });
    timer->start(watchdogIntervalMs);
    m_watchdog = timer;
}

void SystemDialogGuard::invalidateWatchdog()
{
    if (!m_watchdog)
        return;
    m_watchdog->stop();
    m_watchdog->deleteLater();
    m_watchdog.clear();
}

void SystemDialogGuard::start()
{
    if (m_observing)
        return;
    m_observing = true;
    QObject::connect(&Workspace::shared(), &Workspace::didActivateApplication, QCoreApplication::instance(),
                     [](const RunningApplication& application) {
                         const QString& id = application.bundleIdentifier;
                         if (id.isEmpty())
                             return;
                         SystemDialogGuard& guard = SystemDialogGuard::shared();
                         if (promptHostBundleIDs().contains(id))
                             guard.begin("prompt host " + id);
                         else if (id == Workspace::shared().ownBundleIdentifier())
                             guard.forceRestore(QStringLiteral("app reactivated"));
                     });
}
