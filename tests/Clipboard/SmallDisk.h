#pragma once

// A small tmpfs of the test's own, mounted for one test so that a full disk
// is a real one: writes fail with ENOSPC and SQLite answers SQLITE_FULL.
// Mounting needs a mount namespace of the test's own (the test runs under
// tests/support/with-private-mounts.sh); without one `unavailable` says why
// and the test skips.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

class SmallDisk {
public:
    explicit SmallDisk(const QString& folder, qint64 bytes = 16 * 1024 * 1024) : path(folder)
    {
        if (qEnvironmentVariable("ZX_PRIVATE_MOUNTS") != QLatin1String("1")) {
            unavailable = QStringLiteral("no mount namespace of its own (run through with-private-mounts.sh)");
            return;
        }
        if (!QDir().mkpath(folder)) {
            unavailable = QStringLiteral("cannot make ") + folder;
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("zx-small-disk", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData())
            != 0) {
            unavailable = QStringLiteral("mount -t tmpfs refused: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted = true;
    }
    ~SmallDisk()
    {
        if (filler >= 0)
            ::close(filler);
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes every free byte: writes a filler file until the disk refuses.
    bool fill()
    {
        if (filler < 0)
            filler = ::open(QFile::encodeName(path + QStringLiteral("/filler")).constData(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (filler < 0)
            return false;
        const QByteArray chunk(64 * 1024, 'f');
        qsizetype size = chunk.size();
        while (size > 0) {
            const ssize_t put = ::write(filler, chunk.constData(), size_t(size));
            if (put >= 0)
                continue;
            if (errno == EINTR)
                continue;
            if (errno != ENOSPC)
                return false;
            size /= 2;
        }
        return available() == 0;
    }

    // After fill(): gives back just the blocks that a file of `bytes` takes.
    bool leaveRoomFor(qint64 bytes)
    {
        struct stat status {};
        if (filler < 0 || ::fstat(filler, &status) != 0)
            return false;
        const qint64 block = blockSize();
        const qint64 usedBlocks = (qint64(status.st_size) + block - 1) / block;
        const qint64 wanted = (bytes + block - 1) / block;
        if (::ftruncate(filler, (usedBlocks - wanted) * block) != 0)
            return false;
        return available() == wanted * block;
    }

    // Gives everything the filler took back.
    bool makeRoom() { return filler >= 0 && ::ftruncate(filler, 0) == 0 && available() > 0; }

    qint64 available() const
    {
        struct statvfs status {};
        if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
            return -1;
        return qint64(status.f_bavail) * qint64(status.f_frsize);
    }
    qint64 blockSize() const
    {
        struct statvfs status {};
        if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
            return 4096;
        return qint64(status.f_frsize);
    }

    const QString path;
    bool mounted = false;
    QString unavailable;

private:
    int filler = -1;
};
