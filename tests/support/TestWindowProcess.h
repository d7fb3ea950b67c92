#pragma once

// Another application's window in a test: zx_test_window started as its own
// process, with the window title and WM_CLASS class the test chooses. The
// test reads what its focused line edit holds after typing or pasting.
//
//     TestWindowProcess notepad;
//     QVERIFY(notepad.start(QStringLiteral("Notes"), QStringLiteral("Notepad")));
//     ... notepad.windowId(), notepad.processId() ...
//     QTRY_COMPARE(notepad.text(), QStringLiteral("pasted"));

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <memory>

class TestWindowProcess {
public:
    static constexpr int timeoutMs = 30000;

    ~TestWindowProcess() { stop(); }

    // Starts the window on the X11 display and waits until it is mapped.
    bool start(const QString& title, const QString& wmClass)
    {
        stop();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_process->setProcessEnvironment(environment);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(QStringLiteral(ZX_TEST_WINDOW_BINARY), {QStringLiteral("--class"), wmClass, title});
        if (!m_process->waitForStarted(timeoutMs))
            return false;
        // xdotool finds the window by the _NET_WM_PID Qt gives it, once it
        // is viewable.
        QProcess search;
        search.start(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), QString::number(m_process->processId())});
        if (!search.waitForFinished(timeoutMs)) {
            search.kill();
            search.waitForFinished();
            return false;
        }
        m_windowId = search.readAllStandardOutput().split('\n').value(0).trimmed().toULongLong();
        return m_windowId != 0;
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
    std::unique_ptr<QProcess> m_process;
    quint64 m_windowId = 0;
    QString m_text;
};
