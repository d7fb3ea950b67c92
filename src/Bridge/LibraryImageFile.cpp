#include "Bridge/LibraryImageFile.h"

#include "Clipboard/ClipboardPersistence.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<QFile> LibraryImageFile::open(const std::optional<QString>& contentPath)
{
    if (!contentPath || !QDir::isAbsolutePath(*contentPath))
        return nullptr;
    const QString folder = QFileInfo(ClipboardPersistence::imagesDirectory()).canonicalFilePath();
    const QString resolved = QFileInfo(*contentPath).canonicalFilePath();
    if (folder.isEmpty() || resolved.isEmpty() || !resolved.startsWith(folder + u'/'))
        return nullptr;
    // The resolved path is opened without following a link put there since,
    // and must still be a regular file once open (no FIFO, no device).
    const int descriptor = ::open(QFile::encodeName(resolved).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return nullptr;
    return file;
}

std::optional<QByteArray> LibraryImageFile::read(const std::optional<QString>& contentPath)
{
    const std::unique_ptr<QFile> file = open(contentPath);
    if (!file)
        return std::nullopt;
    QByteArray bytes = file->readAll();
    if (file->error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}
