/*
 * Checks that a post in one process runs the handler registered for that name in another, over a
 * local socket whose path is worked out from the name and the environment. The same program plays
 * both sides: main turns it into a child when it gets a role and a name, and otherwise runs the
 * cases. Children report through lines on standard output, which the cases wait for before they go
 * on. Both sides must see the same XDG_RUNTIME_DIR to find the same socket, so a case that changes
 * it puts it back before its first check. Observations are not ended between cases, so each case
 * that observes takes a fresh name.
 */
#include "Platform/DistributedNotifications.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Notifications between processes: the other side is a child copy of this
// test started in one of two roles (see main): "post NAME" posts once and
// exits 0 when it was delivered; "observe NAME" observes, prints "listening"
// (or "refused"), then "received" for each post, until it is killed.
namespace {

// The "post" role returns without ever running an event loop, so the post has to be complete when
// the call returns. Any other role is taken as "observe", which needs the loop for its handler;
// main lets only these two through.
int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString role = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    if (role == "post")
        return DistributedNotifications::post(name) ? 0 : 1;
    // Output to a pipe is buffered in blocks, so without the flush the parent would wait for a
    // line that stays in this process.
    const auto say = [](const char* line) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    };
    if (!DistributedNotifications::shared().observe(name, [&] { say("received\n"); })) {
        say("refused\n");
        return 1;
    }
    say("listening\n");
    return app.exec();
}

// A socket file that nobody listens on any more, as a killed process leaves it.
bool leaveDeadSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The array is zeroed and the copy stops one byte short of its end, so the path is terminated
    // whatever its length.
    std::strncpy(address.sun_path, name.constData(), sizeof(address.sun_path) - 1);
    // Binding creates the file, and closing the descriptor does not remove it. As listen is never
    // called, a connection to it is refused.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// How long a child may take to start, or to answer: a sanitized build of
// this program started on a loaded machine can take many seconds. Only a
// failing test waits this long.
constexpr int childBoundMs = 120000;

struct Child {
    QProcess process;

    ~Child()
    {
        // An observing child does not end by itself, so it is killed here, also when a failed
        // check leaves the case early. Waiting afterwards makes sure it is gone before the next
        // case starts.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(childBoundMs);
        }
    }
    void start(const QString& role, const QString& name)
    {
        process.start(QCoreApplication::applicationFilePath(), {role, name});
    }
    // The child's next line of output; empty when it ends first or is silent
    // for long.
    QByteArray nextLine()
    {
        // Output can arrive in pieces, so this waits until a whole line is there. The wait fails
        // on a timeout as well as on the child's end, and the empty result matches none of the
        // words a case expects.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(childBoundMs))
                return {};
        }
        return process.readLine().trimmed();
    }
};

} // namespace

class TestDistributedNotifications : public QObject {
    Q_OBJECT

    QString m_runtime;
    // QtTest runs all cases and data rows on one object, so the numbers go on across them: the
    // first name ends in 1, the next in 2.
    int m_names = 0;

    // A name no other case has observed in this process.
    QString freshName() { return QStringLiteral("zx.test.notification.%1").arg(++m_names); }

private slots:
    void initTestCase()
    {
        // Sockets go to a folder of this test, not to the user's session.
        m_runtime = TestEnvironment::root() + "/run";
        QVERIFY(QDir().mkpath(m_runtime));
        // The XDG rules ask for a runtime folder that only its owner can enter, so the test folder
        // gets the same permissions.
        QVERIFY(QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime));
    }

    void socketPathFollowsTheRuntimeFolder_data()
    {
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<bool>("inRuntime");
        QTest::newRow("usable runtime folder") << QStringLiteral("<run>") << true;
        // A null string stands for a variable that is removed, the empty one in the next row for a
        // variable set to nothing. The test tells them apart with isNull.
        QTest::newRow("unset") << QString() << false;
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("missing folder") << QStringLiteral("<run>/missing") << false;
        QTest::newRow("relative") << QStringLiteral("run") << false;
    }
    void socketPathFollowsTheRuntimeFolder()
    {
        QFETCH(QString, runtime);
        QFETCH(bool, inRuntime);
        // Leaves a null string null, so the check below still recognises the "unset" row.
        runtime.replace("<run>", m_runtime);
        if (runtime.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = DistributedNotifications::socketPath(QStringLiteral("a.b.c"));
        // Put back before the comparisons, because a failing one returns at once and would leave
        // the wrong folder to the cases after it.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime));
        // In the runtime folder the name alone is enough. The temporary folder is shared between
        // users, so the user id is added there: for id 1000, "a.b.c" becomes "a.b.c-1000".
        if (inRuntime)
            QCOMPARE(path, m_runtime + "/a.b.c");
        else
            QCOMPARE(path, QDir::tempPath() + "/a.b.c-" + QString::number(::getuid()));
    }

    // Also in the temporary folder, where other users could look.
    void postFromAnotherProcessReachesTheObserver_data()
    {
        QTest::addColumn<bool>("runtimeFolder");
        QTest::newRow("runtime folder") << true;
        QTest::newRow("temporary folder") << false;
    }
    void postFromAnotherProcessReachesTheObserver()
    {
        QFETCH(bool, runtimeFolder);
        if (!runtimeFolder)
            qunsetenv("XDG_RUNTIME_DIR");
        const QString name = freshName();
        // The handler stays registered after the case has returned, so it holds shared pointers by
        // value rather than references to locals.
        auto received = std::make_shared<int>(0);
        auto onMainThread = std::make_shared<bool>(false);
        const bool observing = DistributedNotifications::shared().observe(name, [=] {
            ++*received;
            *onMainThread = QThread::currentThread() == qApp->thread();
        });
        // Worked out while the variable is still as the observer saw it; after the next line it
        // would name another socket in the temporary folder row.
        const QString path = DistributedNotifications::socketPath(name);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime));
        QVERIFY(observing);

        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // 077 picks the permission bits of group and others. Mode 0700 leaves 0 and passes, 0755
        // leaves 055 and fails.
        QCOMPARE(info.st_mode & 077, mode_t(0));

        // The second round shows that the observer goes on after its first post. The count is
        // never reset, so it must equal the number of the round.
        for (int post = 1; post <= 2; ++post) {
            QProcess child;
            if (!runtimeFolder) {
                // This process has its variable back by now, so it must be taken out of the
                // child's copy for both to use the temporary folder.
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.remove("XDG_RUNTIME_DIR");
                child.setProcessEnvironment(environment);
            }
            child.start(QCoreApplication::applicationFilePath(), {"post", name});
            // The child's post waits on nothing of ours: it finishes while
            // this process does not run its event loop.
            QVERIFY(child.waitForFinished(childBoundMs));
            QCOMPARE(child.exitCode(), 0);
            QTRY_COMPARE(*received, post);
            QVERIFY(*onMainThread);
        }
    }

    void liveObserverInAnotherProcessIsReachedNotReplaced()
    {
        const QString name = freshName();
        Child observer;
        observer.start("observe", name);
        // Until this line arrives the child may not have its socket yet, and the observe call
        // below could succeed here.
        QCOMPARE(observer.nextLine(), QByteArray("listening"));

        auto ranHere = std::make_shared<bool>(false);
        QVERIFY(!DistributedNotifications::shared().observe(name, [=] { *ranHere = true; }));
        QVERIFY(DistributedNotifications::post(name));
        QCOMPARE(observer.nextLine(), QByteArray("received"));
        QVERIFY(DistributedNotifications::post(name));
        QCOMPARE(observer.nextLine(), QByteArray("received"));
        // nextLine waits on the child only. Handling pending events gives a handler wrongly
        // registered here the chance to run before the check.
        QCoreApplication::processEvents();
        QVERIFY(!*ranHere);
    }

    void socketOfAKilledObserverIsTakenOver()
    {
        const QString name = freshName();
        {
            Child observer;
            observer.start("observe", name);
            QCOMPARE(observer.nextLine(), QByteArray("listening"));
            // A killed process cannot clean up, so its socket file stays behind for the checks
            // below.
            observer.process.kill();
            QVERIFY(observer.process.waitForFinished(childBoundMs));
        }
        QVERIFY(QFileInfo::exists(DistributedNotifications::socketPath(name)));
        QVERIFY(!DistributedNotifications::post(name));

        auto received = std::make_shared<int>(0);
        // The dead file still occupies the path, so observing succeeds only if it is replaced. The
        // post from a new process then proves that the new socket really answers.
        QVERIFY(DistributedNotifications::shared().observe(name, [=] { ++*received; }));
        QProcess poster;
        poster.start(QCoreApplication::applicationFilePath(), {"post", name});
        QVERIFY(poster.waitForFinished(childBoundMs));
        QCOMPARE(poster.exitCode(), 0);
        QTRY_COMPARE(*received, 1);
    }

    void postWithNobodyListeningFails_data()
    {
        QTest::addColumn<bool>("deadSocket");
        QTest::newRow("no socket") << false;
        QTest::newRow("socket of a process that is gone") << true;
    }
    void postWithNobodyListeningFails()
    {
        QFETCH(bool, deadSocket);
        const QString name = freshName();
        if (deadSocket)
            QVERIFY(leaveDeadSocket(DistributedNotifications::socketPath(name)));
        QVERIFY(!DistributedNotifications::post(name));
    }

    // Whatever a client sends, the observer neither runs the handler for it
    // nor stops answering real posts.
    void strayClientsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("staysConnected");
        QTest::newRow("nothing, then gone") << QByteArray() << false;
        QTest::newRow("nothing, staying") << QByteArray() << true;
        QTest::newRow("other bytes") << QByteArray("hello there") << true;
        QTest::newRow("start of the name only") << QByteArray("zx.test") << false;
        QTest::newRow("start of the name, staying") << QByteArray("zx.test") << true;
        QTest::newRow("the name and more") << QByteArray("<name>!") << true;
        QTest::newRow("the name twice") << QByteArray("<name><name>") << false;
        QTest::newRow("a megabyte") << QByteArray(1 << 20, 'x') << true;
    }
    void strayClientsAreIgnored()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, staysConnected);
        const QString name = freshName();
        // Rows write "<name>" because the real name is made only when the row runs; "<name>!"
        // becomes, say, "zx.test.notification.7!".
        payload.replace("<name>", name.toUtf8());
        auto received = std::make_shared<int>(0);
        QVERIFY(DistributedNotifications::shared().observe(name, [=] { ++*received; }));

        QLocalSocket stray;
        stray.connectToServer(DistributedNotifications::socketPath(name));
        QVERIFY(stray.waitForConnected(5000));
        stray.write(payload);
        if (!staysConnected)
            stray.disconnectFromServer();
        // Let the observer take the connection and what came on it.
        for (int round = 0; round < 20; ++round)
            QCoreApplication::processEvents();
        // The observer must hang up once the bytes can no longer become the name, as with "hello
        // there" or the name and one byte more. "zx.test" may still be its beginning, so that
        // client, like a silent one, is not expected to be dropped.
        if (!payload.isEmpty() && !name.toUtf8().startsWith(payload))
            QTRY_COMPARE(stray.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(*received, 0);

        // Some stray clients are still connected here, so this also shows that a silent connection
        // does not hold up real posts.
        QVERIFY(DistributedNotifications::post(name));
        QTRY_COMPARE(*received, 1);
        QVERIFY(DistributedNotifications::post(name));
        QTRY_COMPARE(*received, 2);
    }

    void secondObserverOfTheSameNameInOneProcessIsRefused()
    {
        const QString name = freshName();
        auto first = std::make_shared<int>(0);
        auto second = std::make_shared<int>(0);
        QVERIFY(DistributedNotifications::shared().observe(name, [=] { ++*first; }));
        // The refusal must leave the first observer in place, which the post below checks by
        // counting on both sides.
        QVERIFY(!DistributedNotifications::shared().observe(name, [=] { ++*second; }));
        QVERIFY(DistributedNotifications::post(name));
        QTRY_COMPARE(*first, 1);
        QCOMPARE(*second, 0);
    }
};

int main(int argc, char** argv)
{
    // Decided before TestEnvironment::setUp, so a child works with the environment its parent gave
    // it. Other arguments go on to QtTest, which lets a single case be chosen on the command line.
    if (argc == 3 && (std::strcmp(argv[1], "post") == 0 || std::strcmp(argv[1], "observe") == 0))
        return childMain(argc, argv);
    TestEnvironment::setUp();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Zephraxis"));
    TestDistributedNotifications tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "TestDistributedNotifications.moc"
