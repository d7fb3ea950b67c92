#pragma once

#include <QString>

// Shows one file selected in the desktop's file manager: the freedesktop
// FileManager1 interface on the session bus, or, when no file manager
// answers there, the folder holding the file through the workspace.
class FileViewer {
public:
    // Returns at once; a D-Bus answer and the fallback come later on the
    // main thread.
    static void reveal(const QString& path);
};
