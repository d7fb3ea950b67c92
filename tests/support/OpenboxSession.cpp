/*
 * Runs one openbox process for a test and follows its start over a separate xcb connection.
 * start() turns down a display that cannot be opened or already has a window manager, launches
 * openbox, then polls the root window first for the check window and next for the theme's name. If
 * either wait runs out it calls stop(), which ends the process before it removes the temporary
 * home. activate() uses none of this state and works with whatever window manager answers.
 */
#include "OpenboxSession.h"

#include "EndsWithTest.h"
#include "TestWaits.h"
#include "XdoTool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcessEnvironment>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {

// Our own connection: the session may start before, or without, Qt's xcb
// platform.
class Connection {
public:
    // xcb_connect() returns an object even when it fails, so failure is read through isOpen() and
    // the destructor disconnects in both cases.
    Connection() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~Connection() { xcb_disconnect(m_connection); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return !xcb_connection_has_error(m_connection); }

    // The window that a running window manager names as its check window,
    // naming itself in turn; 0 when no window manager has announced itself.
    xcb_window_t windowManagerCheck()
    {
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        const xcb_window_t window = windowProperty(root(), check);
        // A root property can outlive the window manager that wrote it, so the window it names
        // must name itself too. If the root still gives 0x400001 but that window is gone, the
        // second read yields 0, the two differ and the result is 0.
        return window && windowProperty(window, check) == window ? window : 0;
    }

    // Openbox names itself before it has read its theme and fonts, and
    // until then windows asking to be shown wait; it records the theme's
    // name on the root window once the theme is loaded.
    bool hasLoadedTheme()
    {
        const xcb_atom_t property = atom("_OB_THEME");
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, root(), property, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
            nullptr);
        // A property that does not exist comes back as a valid reply of type NONE, so the reply
        // alone proves nothing.
        const bool loaded = reply && reply->type != XCB_ATOM_NONE && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        return loaded;
    }

private:
    // The setup is null on a failed connection, so this needs an open one.
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }

    xcb_atom_t atom(const char* name)
    {
        // The 0 has the server create a name it does not know yet, so the atom is valid even
        // before openbox has used it.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    xcb_window_t windowProperty(xcb_window_t window, xcb_atom_t property)
    {
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1), &error);
        xcb_window_t value = 0;
        // Any client may write a property in another shape, so format, type and length are checked
        // before the value is read as a window. A window that has gone gives an error and no
        // reply, which leaves 0.
        if (reply && reply->format == 32 && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        std::free(error);
        return value;
    }

    xcb_connection_t* m_connection;
};

} // namespace

OpenboxSession::~OpenboxSession()
{
    stop();
}

bool OpenboxSession::hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") && Connection().isOpen();
}

bool OpenboxSession::start(QString* error)
{
    // Only records the reason; whoever calls it drops the process first.
    const auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (isRunning())
        return true;
    if (!hasDisplay())
        return fail(QStringLiteral("no X11 display"));
    Connection connection;
    // Checked before the launch: the wait below could not tell another manager's check window from
    // openbox's.
    if (connection.windowManagerCheck())
        return fail(QStringLiteral("another window manager runs on this display"));

    m_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/openbox-XXXXXX"));
    if (!m_home->isValid())
        return fail(QStringLiteral("no private home for openbox: %1").arg(m_home->errorString()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The XDG folders are set along with HOME because, where they are set, they take precedence
    // over it.
    environment.insert(QStringLiteral("HOME"), m_home->path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home->filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral("openbox"));
    m_process->setArguments({QStringLiteral("--sm-disable")});
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    endsWithTest(*m_process);
    m_process->start();
    if (!m_process->waitForStarted(timeoutMs)) {
        // Copied out first, as the text belongs to the process object that is about to go.
        const QString reason = m_process->errorString();
        m_process.reset();
        return fail(QStringLiteral("openbox did not start: %1").arg(reason));
    }
    // The wait also ends when the process does, so a crash is reported at once and not after the
    // full timeout. That makes `announced` true for a dead process as well, which is why the state
    // is tested before it.
    const bool announced = QTest::qWaitFor(
        [&] { return m_process->state() != QProcess::Running || connection.windowManagerCheck() != 0; }, timeoutMs);
    if (m_process->state() != QProcess::Running) {
        const int code = m_process->exitCode();
        m_process.reset();
        return fail(QStringLiteral("openbox ended with code %1 before it managed the display").arg(code));
    }
    if (!announced) {
        stop();
        return fail(QStringLiteral("openbox did not announce itself within %1 ms").arg(timeoutMs));
    }
    // Each of the three waits has its own timeoutMs, so a slow start can take about 90 seconds
    // before it fails.
    if (!QTest::qWaitFor([&] { return connection.hasLoadedTheme(); }, timeoutMs)) {
        stop();
        return fail(QStringLiteral("openbox did not load its theme within %1 ms").arg(timeoutMs));
    }
    return true;
}

void OpenboxSession::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Openbox gets one timeout to end by itself and, once killed, another to be reaped.
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(timeoutMs);
        }
    }
    m_process.reset();
    m_home.reset();
}

bool OpenboxSession::isRunning() const
{
    // A process still starting does not count here, while stop() ends that one too.
    return m_process && m_process->state() == QProcess::Running;
}

qint64 OpenboxSession::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

bool OpenboxSession::activate(QWidget& window)
{
    const QDeadlineTimer deadline(ZX_TRY_TIMEOUT_MS);
    // The first attempt is made even when the deadline has already passed. The deadline is only
    // looked at between attempts, so the last one may overrun it by its own five-second wait.
    for (int attempt = 0; attempt == 0 || !deadline.hasExpired(); ++attempt) {
        window.raise();
        window.activateWindow();
        if (attempt > 0)
            XdoTool::run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QString::number(window.winId())});
        if (QTest::qWaitForWindowActive(&window, 5000))
            return true;
    }
    return false;
}
