/*
 * Opens and reads an event's image file; read() goes through open(), so both accept the same
 * files.
 */
#include "Bridge/LibraryImageFile.h"

#include "Clipboard/ClipboardPersistence.h"

#include <QFile>

std::unique_ptr<QFile> LibraryImageFile::open(const std::optional<QString>& contentPath)
{
    return ClipboardPersistence::openImageFile(contentPath);
}

std::optional<QByteArray> LibraryImageFile::read(const std::optional<QString>& contentPath)
{
    const std::unique_ptr<QFile> file = open(contentPath);
    if (!file)
        return std::nullopt;
    QByteArray bytes = file->readAll();
    // readAll() may return part of the file before an error, so the bytes alone do not prove
    // success.
    if (file->error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}
