#pragma once

#include <QDateTime>
#include <QException>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class DatabasePool;

// Why an image could not be kept as a file. Failures of the file system itself
// are thrown as FileSystemError (Platform/FileSystemError.h) instead.
class ClipboardPersistenceError : public QException {
public:
    enum Code {
        invalidContent,      // the image has no PNG form
        fileOperationFailed, // kept for callers that match on it; not raised here
        imageTooLarge,       // the PNG form is larger than the limit
    };

    explicit ClipboardPersistenceError(Code code);
    Code code() const { return m_code; }

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    ClipboardPersistenceError* clone() const override { return new ClipboardPersistenceError(*this); }

private:
    Code m_code;
};

// The clipboard images folder: one PNG file per image item, named by the
// item's id, written once and removed only by the launch clean-up once no
// clipboard event names it any more.
class ClipboardPersistence {
public:
    ClipboardPersistence() = delete;

    // Largest PNG kept: 10 MiB (exactly this size is accepted).
    static constexpr qint64 maxImageBytes = 10'485'760;

    // Application Support/Quarvelline/images, computed on each use and not
    // created here.
    static QString imagesDirectory();

    // The image's PNG form; nothing when it has none (a null image).
    static std::optional<QByteArray> pngData(const QImage& image);

    // Writes <images>/<ID>.png unless it exists and returns its absolute path.
    // The same id always gives the same path and an existing file is never
    // rewritten. Throws ClipboardPersistenceError (invalidContent,
    // imageTooLarge) or FileSystemError; a failed save leaves no file behind.
    static QString saveImageToFile(const QImage& image, const QUuid& itemId);
    // The same with the PNG form already made (the copy of an image is
    // encoded once, for its hash and its file alike). Empty data is
    // invalidContent.
    static QString savePngDataToFile(const QByteArray& png, const QUuid& itemId);

    // The image file an event's `contentPath` names, opened for reading only
    // when it is one of the library's: a regular file inside the images
    // folder, links resolved (the folder itself may be a link). Pages and
    // other devices have set paths on events before, so any other path, even
    // of a file that exists, counts as no file: an image must never become a
    // way to read, upload or serve the user's other files. Null when it is no
    // library file or cannot be opened.
    static std::unique_ptr<QFile> openImageFile(const std::optional<QString>& contentPath);

    // Removes every image file of the images folder whose name is not the last
    // path component of one of `validPaths`. Only regular files named
    // "<UUID>.png" go, the files this application writes: never a folder, a
    // link or any other file (the folder may be a link to a disk the user
    // keeps other things on). Refuses to remove anything when `validPaths`
    // is empty. Files modified at or after `queryBegan` (the moment the paths
    // were read, in the file system's time; the call's start as the file
    // system tells it when not given) are kept: they may belong to an item
    // saved while the paths were being read.
    static void cleanupOrphanedImages(const QSet<QString>& validPaths,
                                      std::optional<QDateTime> queryBegan = std::nullopt);

    // Reads every clipboard event's content path, deleted events included, and
    // cleans up with it, holding the pool's writer throughout so that no row
    // is written between the read and the removals. A failed read is logged
    // and deletes nothing. Blocking: callers run it off the main thread.
    static void cleanupOrphanedImages(DatabasePool& pool);

private:
    static QString imageFilePathCreatingFolder(const QUuid& itemId);
};
