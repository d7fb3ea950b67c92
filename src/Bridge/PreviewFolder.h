#pragma once

#include <QString>
#include <optional>

// The folder a plug-in page loads preview copies from (".preview" inside the
// plug-in's folder). It holds the last preview only: every local preview
// empties it first.
//
// Use (any thread; file work, so off the GUI thread):
//     PreviewFolder folder(pluginsDirectory + "/video/.preview");
//     if (auto error = folder.reset()) return "Preview failed: " + *error;
//     const QString name = PreviewFolder::previewName(path, true);
//     if (auto error = folder.place(location, name, PreviewFolder::Placement::linkFirst))
//         return "Preview failed: " + *error;
//     reply {"file": ".preview/" + name}
//
// Failures come back as the system's description of the error, ready for
// the caller's "Preview failed: " text.
class PreviewFolder {
public:
    enum class Placement {
        copy,      // always a copy of the bytes
        linkFirst, // a hard link when the file system allows, else a copy
    };

    explicit PreviewFolder(QString path) : m_path(std::move(path)) {}
    QString path() const { return m_path; }

    // Removes the folder with everything in it and creates it again with its
    // intermediate folders. A link put in the folder's place is removed
    // itself: what it points to stays untouched. Errors while removing are
    // ignored; a folder that cannot be created is reported.
    std::optional<QString> reset() const;

    // Puts the file at `location` (where a checked path led, as
    // FolderGrants::resolvedLocation gives it) into the folder under `name`,
    // opened only while the location still leads there: a link put on the
    // way since is refused. Only regular files: a FIFO, a device or a folder
    // would block the copy or never end, so they are refused.
    std::optional<QString> place(const QString& location, const QString& name, Placement placement) const;

    // "preview." + the source's extension, or "preview" when its name has
    // none (a leading dot alone, as in ".profile", is no extension).
    // `lowerCaseExtension`: "Clip.MOV" gives "preview.mov" instead of
    // "preview.MOV".
    static QString previewName(const QString& source, bool lowerCaseExtension);

private:
    QString m_path;
};
