#pragma once

// The X11 desktop as another program sees it, through xdotool: which process
// owns the active window, where a program's window is, and plain commands.

#include <QProcess>
#include <QRect>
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

// The visible windows of that process, by X11 id.
inline QStringList visibleWindows(qint64 pid)
{
    return run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts);
}

// Where the window is on the screen; empty when it is not.
inline QRect windowRect(const QString& window)
{
    QRect rect;
    for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", window}).split('\n')) {
        const int value = line.section('=', 1).toInt();
        if (line.startsWith("X="))
            rect.moveLeft(value);
        else if (line.startsWith("Y="))
            rect.moveTop(value);
        else if (line.startsWith("WIDTH="))
            rect.setWidth(value);
        else if (line.startsWith("HEIGHT="))
            rect.setHeight(value);
    }
    return rect;
}

// The visible window of that process on the screen; empty when none.
inline QRect windowGeometry(qint64 pid)
{
    const QString window = visibleWindows(pid).value(0);
    return window.isEmpty() ? QRect() : windowRect(window);
}

} // namespace XdoTool
