#pragma once

// The X11 desktop as another program sees it, through xdotool: which process
// owns the active window, and plain commands.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace XdoTool {

// The program's standard output, trimmed; empty when it fails or takes
// longer than 10 s.
inline QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The process owning the active window; 0 when none.
inline qint64 activeWindowPid()
{
    const QString window = run("xdotool", {"getactivewindow"});
    return window.isEmpty() ? 0 : run("xdotool", {"getwindowpid", window}).toLongLong();
}

} // namespace XdoTool
