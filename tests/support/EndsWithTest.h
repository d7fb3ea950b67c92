#pragma once

#include <QProcess>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// A helper program a test starts (a sound server, a window manager, another
// device) ends with the test, also when the test dies without running its
// destructors, as a sanitizer's report ends it. One left running holds the
// test's output open, and ctest then waits for it until the test's time is
// up instead of reporting the failure. Start the process from the main
// thread: the signal follows the thread that started it.
inline void endsWithTest(QProcess& process)
{
    const pid_t test = ::getpid();
    process.setChildProcessModifier([test] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != test) // the test ended before the line above
            ::_exit(127);
    });
}
