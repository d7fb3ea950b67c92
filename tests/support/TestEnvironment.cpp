/*
 * Builds one temporary folder per process and points the XDG and TMPDIR variables into it. setUp()
 * fills g_root, which root() hands out and TestKeychains::isolate() reads back for its bus
 * addresses, so the folder must exist before that call. The other two helpers use none of this
 * state.
 */
#include "TestEnvironment.h"

#include "TestKeychains.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cstdlib>
#include <unistd.h>

namespace {
QTemporaryDir* g_root = nullptr;
}

void TestEnvironment::setUp()
{
    if (g_root)
        return;
    // Made before TMPDIR changes below, because tempPath() reads that variable.
    g_root = new QTemporaryDir(QDir::tempPath() + "/zx-test-XXXXXX");
    // Any non-empty ZX_KEEP_TEST_FILES leaves the folder on disk after exit.
    g_root->setAutoRemove(qEnvironmentVariableIsEmpty("ZX_KEEP_TEST_FILES"));
    const QString base = g_root->path();
    for (const char* sub : {"data", "config", "tmp", "runtime"})
        QDir().mkpath(base + "/" + sub);
    // Sockets of per-user services (the show-window hand-over) stay apart
    // from the real session's and from other tests'.
    QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (base + "/runtime").toUtf8());
    qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (base + "/config").toUtf8());
    qputenv("TMPDIR", (base + "/tmp").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestKeychains::isolate();
    // The temporary folder is deleted at exit, after every Qt object is gone.
    std::atexit([] { delete g_root; g_root = nullptr; });
}

QString TestEnvironment::root()
{
    return g_root ? g_root->path() : QString();
}

void TestEnvironment::drainMainQueue(int timeoutMs)
{
    // A few rounds, because delivered work often queues more work behind it.
    for (int round = 0; round < 5; ++round) {
        // Pool tasks finish first, so what they post is delivered in the same round. The timeout
        // bounds each wait, not the whole call: 2000 ms can add up to 10 s.
        QThreadPool::globalInstance()->waitForDone(timeoutMs);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QStringList TestEnvironment::asNobody(const QString& program, bool* ok)
{
    *ok = true;
    if (::geteuid() != 0)
        return {};
    *ok = false;
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return {};
    // The prefix is tried out with "test -x" on the program, and only exit status 0 sets ok and
    // returns it.
    const QStringList prefix{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups"), QStringLiteral("--")};
    *ok = QProcess::execute(prefix.first(), prefix.mid(1) << QStringLiteral("test") << QStringLiteral("-x") << program) == 0;
    return *ok ? prefix : QStringList();
}
