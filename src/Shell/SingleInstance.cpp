#include "SingleInstance.h"

#include "Database/DatabaseManager.h"
#include "Platform/AppPaths.h"
#include "Platform/DistributedNotifications.h"
#include "Platform/SystemLog.h"
#include "Platform/Workspace.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
// Kept open, and the lock with it, until the process ends: the system drops
// the lock however the process exits. Not inherited by programs we start, or
// they would keep holding it after we are gone.
int lockDescriptor = -1;
} // namespace

bool acquireSingleInstanceLock(const QString& path)
{
    if (lockDescriptor >= 0)
        return true;
    // On the very first launch the folder is not there yet; without it two
    // copies started together would both go on to the database. An existing
    // folder is left as it is: a second copy changes nothing in it.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        AppPaths::ensurePrivateDirectory(folder);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        SystemLog::write(
            QStringLiteral("[INSTANCE] Could not open lock file at %1 (errno %2) - continuing").arg(path).arg(error));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockDescriptor = fd;
    return true;
}

bool handOverToRunningInstance()
{
    if (acquireSingleInstanceLock(DatabaseManager::lockFilePath()))
        return false;

    Workspace& workspace = Workspace::shared();
    std::optional<RunningApplication> other;
    for (const RunningApplication& application : workspace.runningApplications(workspace.ownBundleIdentifier())) {
        if (application.processIdentifier != QCoreApplication::applicationPid()) {
            other = application;
            break;
        }
    }
    SystemLog::write(QStringLiteral("[APPDELEGATE] Another instance holds the database lock - handing over"));
    // Posted even when the holder is not found among our windows (another
    // build of the application, say); it does not wait for an answer.
    DistributedNotifications::post(QString::fromLatin1(showWindowNotificationName));
    if (other)
        workspace.activate(*other);
    return true;
}

void forgetSingleInstanceLockForTesting()
{
    if (lockDescriptor >= 0)
        ::close(lockDescriptor);
    lockDescriptor = -1;
}
