#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

class QFile;

// The image file an event names, opened only when it is one of the image
// library's: a regular file inside the images folder, links resolved (the
// folder itself may be a link). Plug-ins set `contentPath` on events of
// their own, so any other path, even of a file that exists, is treated as
// a missing file: a read grant must not become a read of the user's files.
class LibraryImageFile {
public:
    LibraryImageFile() = delete;

    // The file opened for reading; null when it is no library file or cannot
    // be opened.
    static std::unique_ptr<QFile> open(const std::optional<QString>& contentPath);
    // Its bytes; nothing as for open(), or when reading fails.
    static std::optional<QByteArray> read(const std::optional<QString>& contentPath);
};
