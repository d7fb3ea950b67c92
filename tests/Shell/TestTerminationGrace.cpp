#include "BuildTree.h"
#include "Platform/Dispatch.h"
#include "Shell/AppDelegate.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <QSemaphore>
#include <limits>

// Quitting while a background job is stuck (in a read of a pipe, say): the
// application object's exit would wait for it forever, so termination gives
// it a short grace and then ends the process itself. The quit runs in a
// child copy of this test, since it ends that process.
class TestTerminationGrace : public QObject {
    Q_OBJECT

    static constexpr const char* childVariable = "ZX_TERMINATION_CHILD";

private slots:
    void stuckBackgroundWorkIsAbandonedAtQuit()
    {
        if (qEnvironmentVariableIsSet(childVariable)) {
            static QSemaphore never;
            Dispatch::globalAsync([] { never.acquire(); });
            AppDelegate delegate;
            delegate.backgroundWorkGraceMs = 100;
            delegate.applicationWillTerminate();
            // Only reached when termination left the stuck job running; the
            // process then hangs in the application object's exit.
            return;
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(childVariable, "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"stuckBackgroundWorkIsAbandonedAtQuit"});
        QVERIFY(child.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        const bool ended = child.waitForFinished(20000);
        if (!ended)
            child.kill();
        QVERIFY2(ended, "the quit waited for the stuck job");
        qInfo("child ended after %lld ms", timer.elapsed());
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().contains("Background work still running 100 ms after quit; abandoned"));
    }

    // Work that starts after the grace (or anything else the teardown after
    // the quit waits for) cannot hold the process either: the whole quit is
    // bounded.
    void teardownThatHangsIsEndedByTheQuitBound()
    {
        if (qEnvironmentVariableIsSet(childVariable)) {
            AppDelegate delegate;
            delegate.backgroundWorkGraceMs = 100;
            delegate.quitBoundMs = 300;
            delegate.applicationWillTerminate();
            // The application object's end waits for this job for ever.
            static QSemaphore never;
            Dispatch::globalAsync([] { never.acquire(); });
            return;
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(childVariable, "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"teardownThatHangsIsEndedByTheQuitBound"});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(20000);
        if (!ended)
            child.kill();
        QVERIFY2(ended, "the quit waited for the teardown");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    // The network clients that live for the whole process (the service
    // client, the model hub, the update checker) end their threads and
    // connections with the application object: left running past it, a
    // kept-alive connection closing then crashed the process on its way out.
    // A client used after that fails at once, without a crash.
    void networkThreadsEndWithTheApplication()
    {
        // Answers every request at once and keeps the connection open, until
        // told to close them all.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QPointer<QTcpSocket>> connections;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connections << socket;
                auto pending = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [socket, pending] {
                    *pending += socket->readAll();
                    // The clients send no bodies here.
                    for (qsizetype end; (end = pending->indexOf("\r\n\r\n")) >= 0;) {
                        const bool answered = !pending->startsWith("GET /never/");
                        pending->remove(0, end + 4);
                        if (answered)
                            socket->write("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 2\r\n\r\n{}");
                    }
                });
            }
        });

        QProcess probe;
        probe.start(BuildTree::built(QStringLiteral("tests/Shell/zx_network_exit_probe")),
                    {QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())});
        QVERIFY(probe.waitForStarted());
        QString output;
        QString errors;
        const auto read = [&] {
            output += QString::fromUtf8(probe.readAllStandardOutput());
            errors += QString::fromUtf8(probe.readAllStandardError());
            return output;
        };
        // What a failure shows: everything the probe said, a sanitizer's
        // report included.
        const auto said = [&] { return (output + errors).toLocal8Bit(); };
        QVERIFY2(QTest::qWaitFor(
                     [&] { return read().contains(QStringLiteral("GONE\n")) || probe.state() != QProcess::Running; },
                     60000),
                 said().constData());
        QVERIFY2(output.contains(QStringLiteral("USED service answered, model failed")), said().constData());
        QVERIFY2(output.contains(QStringLiteral(", update checked")), said().constData());
        // Cut off, not cancelled: a cancelled future has no result to read.
        QVERIFY2(QTest::qWaitFor([&] { return read().contains(QStringLiteral("PENDING model")); }, 60000),
                 said().constData());
        QVERIFY2(output.contains(QStringLiteral("PENDING service failed\n")), said().constData());
        QVERIFY2(output.contains(QStringLiteral("PENDING model failed\n")), said().constData());
        QVERIFY(connections.size() >= 3);
        for (const QPointer<QTcpSocket>& socket : std::as_const(connections))
            if (socket)
                socket->disconnectFromHost();
        // The closes reach the probe before it looks at its threads.
        QTRY_VERIFY(std::all_of(connections.begin(), connections.end(), [](const QPointer<QTcpSocket>& socket) {
            return !socket || socket->state() == QAbstractSocket::UnconnectedState;
        }));
        probe.write("closed\n");
        probe.closeWriteChannel();
        const bool ended = probe.waitForFinished(120000);
        if (!ended)
            probe.kill();
        read();
        QVERIFY2(ended, said().constData());
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, said().constData());
        QVERIFY2(!output.contains(QStringLiteral("LEFT")), said().constData());
        QVERIFY2(output.contains(QStringLiteral("AFTER service failed: The network connections closed with the application")),
                 said().constData());
        QVERIFY2(output.contains(QStringLiteral("AFTER model failed: The model hub's connections closed with the application")),
                 said().constData());
        QVERIFY2(output.contains(QStringLiteral("AFTER update")), said().constData());
        qInfo("%s", qPrintable(output));
    }

    void finishedBackgroundWorkLetsTheQuitGoOn()
    {
        std::atomic_bool ran = false;
        Dispatch::globalAsync([&] { ran = true; });
        AppDelegate delegate;
        // This test process goes on after the quit steps.
        delegate.quitBoundMs = std::numeric_limits<int>::max();
        delegate.applicationWillTerminate(); // returns: nothing to abandon
        QVERIFY(ran);
    }
};

ZX_TEST_MAIN(TestTerminationGrace)
#include "TestTerminationGrace.moc"
