#pragma once

#include <QString>

// Where the application keeps its files: the folder that stands for the
// user's Application Support/Quarvelline, and the temporary folder.
class AppPaths {
public:
    // $XDG_DATA_HOME/Quarvelline (not created here).
    static QString applicationSupportDirectory();
    // This user's private (0700) folder inside the system's temporary folder,
    // made when missing; always ends in a path separator.
    static QString temporaryDirectory();
    // The installed plug-ins' folder inside the application folder (not
    // created here).
    static QString pluginsDirectory();
    // The read-only files shipped with the program: the folder "resources"
    // beside the executable, or the folder a test set.
    static QString resourcesDirectory();
    // Points resourcesDirectory at another folder; empty goes back to the
    // one beside the executable.
    static void setResourcesDirectory(const QString& path);
    // Creates the application folder with its parents, as a private folder
    // (see ensurePrivateDirectory); returns false with a description when a
    // plain file or a read-only parent stands in the way.
    static bool ensureApplicationSupportDirectory(QString* error = nullptr);

    // Creates the folder with its parents. The folder itself is for its owner
    // only (0700); an existing one is tightened to that, and so is every
    // regular file directly in it (0600), since what it holds (the copied
    // history, passwords among it) is nobody else's to read.
    static bool ensurePrivateDirectory(const QString& path, QString* error = nullptr);
    // Creates an empty file that only its owner may read and write, when
    // nothing exists at the path; never opens or changes an existing one.
    static void createPrivateFile(const QString& path);
};
