/*
 * Reads a regular file whole into memory, up to a cap. The path is checked first, then the opened
 * descriptor again, and only then does the loop read until the end of the file. The buffer never
 * exceeds the cap by more than one byte, and that byte is what reveals a file grown too large.
 */
#include "RegularFileReader.h"

#include <QFile>
#include <QScopeGuard>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RegularFileReader::Result refused(RegularFileReader::Status status, qint64 size = 0)
{
    RegularFileReader::Result result;
    result.status = status;
    result.size = size;
    return result;
}

RegularFileReader::Result systemFailure(int error)
{
    RegularFileReader::Result result;
    result.status = RegularFileReader::Status::Failed;
    result.error = QString::fromLocal8Bit(std::strerror(error));
    return result;
}

} // namespace

RegularFileReader::Result RegularFileReader::read(const QString& path, qint64 maximumSize)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    // stat() follows links, so a link that leads nowhere counts as missing too.
    if (::stat(name.constData(), &info) != 0)
        return errno == ENOENT ? refused(Status::Missing) : systemFailure(errno);
    if (!S_ISREG(info.st_mode))
        return refused(Status::NotRegular);
    if (info.st_size > maximumSize)
        return refused(Status::TooLarge, info.st_size);
    // Non-blocking, and checked again once open, in case something else was
    // put in the file's place in between.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return systemFailure(errno);
    // Closes on every return below; the error text is made before that, so close() cannot change
    // the errno it reports.
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &info) != 0)
        return systemFailure(errno);
    if (!S_ISREG(info.st_mode))
        return refused(Status::NotRegular);
    if (info.st_size > maximumSize)
        return refused(Status::TooLarge, info.st_size);

    // A file that grows while it is read is read up to the cap and refused
    // beyond it.
    Result result;
    QByteArray& bytes = result.bytes;
    // The spare byte lets an unchanged file end without growing the buffer: 100 bytes go into 101,
    // and the next read returns 0.
    bytes.resize(qsizetype(info.st_size) + 1);
    qsizetype total = 0;
    for (;;) {
        if (total == bytes.size()) {
            // A full buffer beyond the cap proves there are too many bytes. Otherwise it grows,
            // from 101 to 4,298 for instance, but to no more than the cap plus one.
            if (total > maximumSize)
                return refused(Status::GrewTooLarge);
            bytes.resize(qMin<qint64>(maximumSize + 1, qint64(total) * 2 + 4096));
        }
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return systemFailure(errno);
        }
        if (got == 0)
            break;
        total += got;
    }
    bytes.truncate(total);
    result.status = Status::Read;
    result.size = total;
    return result;
}
