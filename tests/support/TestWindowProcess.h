#pragma once

// Another application's window in a test: zx_test_window started as its own
// process, with the window title and WM_CLASS class the test chooses. The
// test reads what its focused line edit holds after typing or pasting.
//
//     TestWindowProcess notepad;
//     QVERIFY(notepad.start(QStringLiteral("Notes"), QStringLiteral("Notepad")));
//     ... notepad.windowId(), notepad.processId() ...
//     QTRY_COMPARE(notepad.text(), QStringLiteral("pasted"));

#include "BuildTree.h"
#include "EndsWithTest.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>
#include <memory>

class TestWindowProcess {
public:
    static constexpr int timeoutMs = 30000;

    ~TestWindowProcess() { stop(); }

    // Starts the window on the X11 display and waits until it is mapped;
    // on failure `error` says what was seen. `options` go to the program
    // ("--escape-clears").
    bool start(const QString& title, const QString& wmClass, QString* error = nullptr, const QStringList& options = {})
    {
        stop();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_process->setProcessEnvironment(environment);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endsWithTest(*m_process);
        m_process->start(BuildTree::built(QStringLiteral("tests/support/zx_test_window")),
                         QStringList{QStringLiteral("--class"), wmClass} + options + QStringList{title});
        if (!m_process->waitForStarted(timeoutMs))
            return fail(error, QStringLiteral("did not start: ") + m_process->errorString());
        // Found by the _NET_WM_PID Qt gives it, once it is viewable. Asked
        // again and again, each search bounded, so a busy machine or a
        // search that stalls cannot hold the test.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            if (m_process->state() != QProcess::Running)
                return fail(error, QStringLiteral("window program ended with status %1").arg(m_process->exitCode()));
            QProcess search;
            search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--pid"), QString::number(m_process->processId())});
            if (!search.waitForFinished(searchTimeoutMs)) {
                search.kill();
                search.waitForFinished();
            } else {
                m_windowId = search.readAllStandardOutput().split('\n').value(0).trimmed().toULongLong();
                if (m_windowId != 0)
                    return true;
            }
            QTest::qWait(100);
        }
        return fail(error, QStringLiteral("no visible window within %1 ms").arg(timeoutMs));
    }

    void stop()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(timeoutMs);
        }
        m_process.reset();
        m_windowId = 0;
    }

    quint64 windowId() const { return m_windowId; }
    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    // The field's text as the window last printed it; empty before any change.
    QString text()
    {
        while (m_process && m_process->canReadLine())
            m_text = QString::fromUtf8(m_process->readLine()).chopped(1);
        return m_text;
    }

private:
    static constexpr int searchTimeoutMs = 5000;

    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    std::unique_ptr<QProcess> m_process;
    quint64 m_windowId = 0;
    QString m_text;
};
