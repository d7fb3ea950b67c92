#pragma once

// The openbox window manager on the test's display, for tests where focus,
// activation or the active window matter. It runs with a private home and
// configuration folder, so nothing of the user's is read, and ends with the
// session object (by its own process id).
//
//     OpenboxSession m_openbox;                 // a member of the test class
//     void initTestCase() { ZX_START_OPENBOX(m_openbox); ... }

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <memory>

class OpenboxSession {
public:
    static constexpr int timeoutMs = 30000;

    OpenboxSession() = default;
    ~OpenboxSession();
    OpenboxSession(const OpenboxSession&) = delete;
    OpenboxSession& operator=(const OpenboxSession&) = delete;

    // Whether $DISPLAY names a display this process can open.
    static bool hasDisplay();

    // Starts openbox on $DISPLAY and waits until it has announced itself on
    // the root window (_NET_SUPPORTING_WM_CHECK). False, with the reason in
    // `error`, when there is no display, another window manager already runs
    // there, or openbox did not come up in time.
    bool start(QString* error = nullptr);
    // Ends openbox and waits for it; nothing when it does not run.
    void stop();
    bool isRunning() const;
    qint64 processId() const;

    // Raises and activates a shown window and waits until it is active. A
    // window manager just started may let the first request pass unanswered
    // (and a loaded machine answer late): it asks again, later also as a
    // pager asks, which the window manager never declines.
    static bool activate(QWidget& window);

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_process;
};

// Skips the test without an X11 display; fails it when openbox does not start.
#define ZX_START_OPENBOX(session)                                                                                      \
    do {                                                                                                               \
        if (!OpenboxSession::hasDisplay())                                                                             \
            QSKIP("needs an X11 display (run under xvfb-run)");                                                        \
        QString zxOpenboxError;                                                                                        \
        QVERIFY2((session).start(&zxOpenboxError), qPrintable(zxOpenboxError));                                        \
    } while (false)
