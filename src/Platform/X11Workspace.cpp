#include "X11Workspace.h"

#include "DesktopEntry.h"
#include "Dispatch.h"
#include "X11Connection.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

X11Workspace::X11Workspace()
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c)
        return;
    const uint32_t root = X11Connection::root();
    // The event mask is per client and window: ours on the root is the one
    // Qt selected, so add to it rather than replace it.
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
    if (attributes) {
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
        if (mask != attributes->your_event_mask)
            xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        std::free(attributes);
    }
    m_lastActiveWindow = activeWindow();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

bool X11Workspace::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window != X11Connection::root() || notify->atom != X11Connection::atom("_NET_ACTIVE_WINDOW"))
        return false;
    // Read the new window after Qt has finished with this event; several
    // changes in one burst are read once.
    if (!m_changePending) {
        m_changePending = true;
        QMetaObject::invokeMethod(this, &X11Workspace::activeWindowChanged, Qt::QueuedConnection);
    }
    return false;
}

void X11Workspace::activeWindowChanged()
{
    m_changePending = false;
    const quint32 window = activeWindow();
    if (window == m_lastActiveWindow)
        return;
    m_lastActiveWindow = window;
    // Nothing is active for a moment while the focus moves between windows.
    if (window)
        emit didActivateApplication(describe(window));
}

quint32 X11Workspace::activeWindow()
{
    const QList<uint32_t> active =
        X11Connection::values32(X11Connection::root(), X11Connection::atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return active.isEmpty() ? 0 : active.first();
}

RunningApplication X11Workspace::describe(quint32 window)
{
    RunningApplication application;
    application.windowId = window;
    const QList<uint32_t> pid = X11Connection::values32(window, X11Connection::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!pid.isEmpty())
        application.processIdentifier = pid.first();
    // WM_CLASS is "instance\0class\0".
    const QList<QByteArray> wmClass = X11Connection::bytes(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
    if (wmClass.size() >= 2)
        application.bundleIdentifier = QString::fromLocal8Bit(wmClass.at(1));
    application.localizedName = application.bundleIdentifier;
    return application;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const quint32 window = activeWindow();
    if (!window)
        return std::nullopt;
    return describe(window);
}

QList<RunningApplication> X11Workspace::runningApplications(const QString& bundleIdentifier)
{
    QList<RunningApplication> found;
    const QList<uint32_t> clients =
        X11Connection::values32(X11Connection::root(), X11Connection::atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    for (const uint32_t window : clients) {
        RunningApplication application = describe(window);
        if (application.bundleIdentifier == bundleIdentifier)
            found.append(std::move(application));
    }
    return found;
}

void X11Workspace::requestActivation(quint32 window)
{
    X11Connection::sendToRoot(window, X11Connection::atom("_NET_ACTIVE_WINDOW"), X11Connection::sourcePager,
                              XCB_CURRENT_TIME);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(X11Connection::connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    X11Connection::flush();
}

bool X11Workspace::activate(const RunningApplication& application)
{
    if (!X11Connection::exists(uint32_t(application.windowId)))
        return false;
    requestActivation(quint32(application.windowId));
    return true;
}

void X11Workspace::activateOwnWindow(QWidget* window)
{
    if (!window)
        return;
    window->show();
    window->raise();
    if (X11Connection::connection())
        requestActivation(quint32(window->winId()));
    window->activateWindow();
}

bool X11Workspace::openURL(const QUrl& url)
{
    // An installed application's entry starts the application, as in the
    // desktop's own menus; the generic opener would show it as a text file.
    if (url.isLocalFile()) {
        if (const std::optional<QString> entry = DesktopEntry::installedApplication(url.toLocalFile()))
            return DesktopEntry::launch(*entry);
    }
    return QDesktopServices::openUrl(url);
}

void X11Workspace::openApplication(const QString& path, std::function<void(const QString& error)> completion)
{
    QProcess process;
    process.setProgram(path);
    QString error;
    if (!process.startDetached())
        error = process.errorString();
    Dispatch::mainAsync([completion = std::move(completion), error] {
        if (completion)
            completion(error);
    });
}

QString X11Workspace::ownBundleIdentifier() const
{
    // Qt's xcb platform names the class of WM_CLASS after the application
    // name as it stands when the first window is made.
    return QCoreApplication::applicationName();
}
