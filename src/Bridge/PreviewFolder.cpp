#include "PreviewFolder.h"

#include "Bridge/FolderGrants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int error)
{
    return qt_error_string(error);
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::optional<QString> copyBytes(int from, const QByteArray& destination)
{
    const FileDescriptor to(::open(destination.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (to.fd < 0)
        return errnoText(errno);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), size_t(buffer.size()));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errnoText(errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to.fd, buffer.constData() + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errnoText(errno);
            }
            done += put;
        }
    }
    return std::nullopt;
}

// mkdir -p that keeps the reason of a failure (0 on success).
int makePath(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0755) == 0)
        return 0;
    const int error = errno;
    if (error == EEXIST) {
        struct stat info {};
        return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    }
    if (error != ENOENT)
        return error;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0)
        return error;
    if (const int parentError = makePath(path.left(slash)))
        return parentError;
    if (::mkdir(path.constData(), 0755) == 0)
        return 0;
    return errno == EEXIST ? makePath(path) : errno;
}

} // namespace

std::optional<QString> PreviewFolder::reset() const
{
    const QByteArray encoded = QFile::encodeName(m_path);
    struct stat info {};
    // A link (or any other non-folder) in the folder's place goes by itself;
    // removing recursively through it would empty its target.
    if (::lstat(encoded.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            QDir(m_path).removeRecursively();
        else
            ::unlink(encoded.constData());
    }
    if (const int error = makePath(encoded))
        return errnoText(error);
    return std::nullopt;
}

std::optional<QString> PreviewFolder::place(const QString& location, const QString& name, Placement placement) const
{
    // Opened without blocking so a FIFO cannot hold the caller, and only
    // while the location still leads there; everything after is checked on
    // the opened file itself, not on the path again.
    const FileDescriptor from(FolderGrants::openLocation(location, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (from.fd < 0)
        return errnoText(errno);
    struct stat info {};
    if (::fstat(from.fd, &info) != 0)
        return errnoText(errno);
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("Not a regular file");
    const int flags = ::fcntl(from.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(from.fd, F_SETFL, flags & ~O_NONBLOCK);

    const QByteArray destination = QFile::encodeName(m_path + u'/' + name);
    if (placement == Placement::linkFirst) {
        // Links the opened file, whatever the path names by now.
        const QByteArray opened = "/proc/self/fd/" + QByteArray::number(from.fd);
        if (::linkat(AT_FDCWD, opened.constData(), AT_FDCWD, destination.constData(), AT_SYMLINK_FOLLOW) == 0)
            return std::nullopt;
    }
    return copyBytes(from.fd, destination);
}

QString PreviewFolder::previewName(const QString& source, bool lowerCaseExtension)
{
    const QString fileName = QFileInfo(source).fileName();
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0 || dot == fileName.size() - 1)
        return QStringLiteral("preview");
    const QString extension = fileName.mid(dot + 1);
    return QStringLiteral("preview.") + (lowerCaseExtension ? extension.toLower() : extension);
}
