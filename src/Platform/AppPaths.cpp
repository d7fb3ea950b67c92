#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QMutex>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t privateFolderMode = 0700;
constexpr mode_t privateFileMode = 0600;

// Drops the group and other bits of every regular file directly in the
// folder. Links and anything that is not a regular file are left alone.
void tightenFiles(const QString& folder)
{
    const QByteArray name = QFile::encodeName(folder);
    const int dir = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info;
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            (info.st_mode & 077) == 0)
            continue;
        const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            ::fchmod(fd, info.st_mode & 0700);
        ::close(fd);
    }
    ::closedir(listing);
}

QMutex resourcesOverrideLock;
QString resourcesOverride;

} // namespace

QString AppPaths::applicationSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quarvelline";
}

QString AppPaths::pluginsDirectory()
{
    return applicationSupportDirectory() + QStringLiteral("/plugins");
}

QString AppPaths::resourcesDirectory()
{
    {
        QMutexLocker lock(&resourcesOverrideLock);
        if (!resourcesOverride.isEmpty())
            return resourcesOverride;
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
}

void AppPaths::setResourcesDirectory(const QString& path)
{
    QMutexLocker lock(&resourcesOverrideLock);
    resourcesOverride = path;
}

QString AppPaths::temporaryDirectory()
{
    // The system's temporary folder is shared by every user: recordings and
    // conversions go to a folder of this user's that nobody else can enter.
    const QString base = QDir::tempPath() + QStringLiteral("/zephraxis-") + QString::number(::getuid());
    const QByteArray name = QFile::encodeName(base);
    if (::mkdir(name.constData(), privateFolderMode) == 0 || errno == EEXIST) {
        struct stat status;
        // Not a link, and ours alone: a folder another user made under this
        // name first is not used.
        if (::lstat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid()) {
            if ((status.st_mode & 077) != 0)
                ::chmod(name.constData(), privateFolderMode);
            return base + u'/';
        }
    }
    // The name is taken (or the folder cannot be made): a fresh folder of
    // this process's own.
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(pattern.data()))
        return QFile::decodeName(pattern) + u'/';
    return QDir::tempPath() + u'/';
}

bool AppPaths::ensureApplicationSupportDirectory(QString* error)
{
    return ensurePrivateDirectory(applicationSupportDirectory(), error);
}

bool AppPaths::ensurePrivateDirectory(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    QFileInfo info(path);
    if (info.isDir()) {
        struct stat status;
        if (::stat(name.constData(), &status) == 0 && (status.st_mode & 077) != 0)
            ::chmod(name.constData(), status.st_mode & privateFolderMode);
        tightenFiles(path);
        return true;
    }
    if (info.exists()) {
        if (error)
            *error = QStringLiteral("The file \"%1\" couldn't be saved because a file with the same name already exists.").arg(path);
        return false;
    }
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent) || (::mkdir(name.constData(), privateFolderMode) != 0 && errno != EEXIST)) {
        if (error)
            *error = QStringLiteral("You don't have permission to save the file \"%1\".").arg(path);
        return false;
    }
    return true;
}

void AppPaths::createPrivateFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          privateFileMode);
    if (fd >= 0)
        ::close(fd);
}
