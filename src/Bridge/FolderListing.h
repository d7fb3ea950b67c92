#pragma once

#include "Bridge/CallReply.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// One folder's direct contents as plug-in pages browse them ("listDir" of
// the files and video namespaces): folders first, then by name in the
// user's locale, case ignored; hidden items left out. Plain data, no
// threads of its own: the bridge reads off the GUI thread and answers.
class FolderListing {
public:
    struct Entry {
        QString name;
        QString path;
        bool isDirectory = false;
        QString ext;
        qint64 size = 0;
        // Absent when the item's attributes could not be read.
        std::optional<QDateTime> modified;

        QJsonObject toJson() const;
    };

    // The folder a listing call asks for: "path" must be text beginning with
    // "/"; it comes back standardised. Nothing otherwise ("Missing or
    // non-absolute path").
    static std::optional<QString> requestedFolder(const QJsonObject& args);
    // "." and ".." resolved by the text alone (".." at the root stays at
    // the root), repeated and trailing slashes dropped. Absolute paths only.
    static QString standardised(const QString& absolutePath);
    // The folder above; nothing for "/".
    static std::optional<QString> parentOf(const QString& folderPath);

    // Reads the folder at `location`, where the checked `folderPath` led
    // (FolderGrants::resolvedLocation), opened only while it still leads
    // there (FolderGrants::openLocation), and answers as a page gets it,
    // naming the folder and its items by `folderPath`: the listing {"path",
    // "entries", "parent"}; {"denied": true, "path"} when the system refuses
    // for lack of permission or a link was put on the way since the check;
    // otherwise the error "Cannot read this folder: " + the system's reason.
    // Items that are links are followed: a link to a folder lists as a
    // folder, one whose target cannot be reached (dangling, a loop) as a
    // non-folder of size 0 without "modified". Blocking, any thread.
    static CallReply read(const QString& folderPath, const QString& location);

    // The entries of the readable folder at `location`, unsorted, their
    // paths under `folderPath`; the system's error number when the folder
    // cannot be opened or read.
    static QList<Entry> entriesOf(const QString& folderPath, const QString& location, int* error);
    // Folders first, then by name as the user's locale sorts, case ignored.
    static void sort(QList<Entry>& entries);
    // The extension of a file name in lower case, "" when it has none.
    static QString extensionOf(const QString& name);
};
