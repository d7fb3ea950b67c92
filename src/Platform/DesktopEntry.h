#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// An installed application as the Linux desktop lists it: a desktop entry
// file (freedesktop.org's format) in one of the applications folders of the
// XDG data folders, where the other platform has its application bundles.
// An application's desktop-file id is the entry's path below its
// applications folder with '/' turned into '-' ("kde/kate.desktop" is
// "kde-kate.desktop"); an id found in an earlier folder hides every entry of
// that id in later ones, whatever the earlier entry says.
class DesktopEntry {
public:
    // The entry file.
    QString path;
    // The applications folder it was found in (not a subfolder of it).
    QString folder;
    QString id;
    // "Name" of the [Desktop Entry] group, unescaped.
    QString name;

    // $XDG_DATA_HOME/applications (~/.local/share by default), then each
    // folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share by default)
    // followed by "/applications". Relative folders are ignored, as the base
    // directory rules say; a folder listed twice counts once.
    static QStringList applicationFolders();

    // The applications the menus show, the earlier folders first: entries of
    // type Application with a name, neither Hidden nor NoDisplay. A folder
    // that cannot be listed and a file that cannot be read are passed over.
    static std::vector<DesktopEntry> installedApplications();

    // The entry in the file, when it is an application's; `folder` and `id`
    // are left empty. Nothing when the file cannot be read, has no
    // [Desktop Entry] group, is of another type, has no name, or is Hidden
    // or NoDisplay.
    static std::optional<DesktopEntry> read(const QString& path);

    // The entry file `path` names, cleaned of "." and "..", when it is an
    // application's entry (as `read` takes it) inside one of the
    // applications folders: what the desktop starts when it is opened.
    // Nothing for any other path.
    static std::optional<QString> installedApplication(const QString& path);

    // How long the launcher may take to spawn the application; a loaded
    // machine takes a few seconds at most.
    static constexpr int launchTimeoutMs = 30000;

    // Starts the entry's application the way the desktop does (GLib's
    // launcher reads its Exec line; no shell is involved). True once the
    // launcher reports the application spawned; false when it could not be
    // run, failed (no such program, an entry it cannot read), or did not
    // finish in time. Waits for the launcher, not for the application: call
    // it off the main thread.
    static bool launch(const QString& path);
};
