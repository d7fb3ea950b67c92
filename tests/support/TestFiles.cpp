/*
 * Reads and writes whole files for checks, reporting failure through the return value, so an
 * unreadable file and an empty one look alike to read().
 */
#include "TestFiles.h"

#include "Logging/Logger.h"

#include <QFile>
#include <sys/stat.h>

QByteArray TestFiles::read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestFiles::readText(const QString& path)
{
    return QString::fromUtf8(read(path));
}

QByteArray TestFiles::logText()
{
    return read(Logger::shared().logFilePath());
}

bool TestFiles::write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

int TestFiles::mode(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type bits: 0100644 becomes 0644.
    return int(info.st_mode & 07777);
}
