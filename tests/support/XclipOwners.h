#pragma once

// Other programs owning the X11 clipboard in tests: xclip in the foreground
// (-quiet), so the process held is the one that owns the selection until
// another owner takes it. Leftovers are ended by their own process ids.

#include "EndsWithTest.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <vector>

// Skips the test class without an X11 display; fails it without xclip.
#define ZX_REQUIRE_X11_CLIPBOARD()                                                                                     \
    do {                                                                                                               \
        if (QGuiApplication::platformName() != QLatin1String("xcb"))                                                   \
            QSKIP("needs an X11 display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");                               \
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())                                         \
            QFAIL("xclip is missing");                                                                                 \
    } while (false)

class XclipOwners {
public:
    static constexpr int processTimeoutMs = 30000;

    ~XclipOwners() { endAll(); }

    // Starts `xclip -quiet -selection clipboard <arguments>` with the input
    // on its standard input; false when it did not start.
    bool copy(const QStringList& arguments, const QByteArray& input = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProgram(QStringLiteral("xclip"));
        process->setArguments(QStringList{QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard")}
                              + arguments);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endsWithTest(*process);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start();
        if (!process->waitForStarted(processTimeoutMs))
            return false;
        if (!input.isNull())
            process->write(input);
        process->closeWriteChannel();
        m_processes.push_back(std::move(process));
        return true;
    }

    QProcess& last() { return *m_processes.back(); }

    void endAll()
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(processTimeoutMs);
            }
        }
        m_processes.clear();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};
