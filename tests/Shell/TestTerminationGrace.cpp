#include "Platform/Dispatch.h"
#include "Shell/AppDelegate.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QProcess>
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
