#pragma once

#include <QString>

// Where the application keeps its files: the folder that stands for the
// user's Application Support/Quarvelline, and the temporary folder.
class AppPaths {
public:
    // $XDG_DATA_HOME/Quarvelline (not created here).
    static QString applicationSupportDirectory();
    // The temporary folder, always ending in a path separator.
    static QString temporaryDirectory();
    // Creates the application folder with its parents; returns false with a
    // description when a plain file or a read-only parent stands in the way.
    static bool ensureApplicationSupportDirectory(QString* error = nullptr);
};
