#pragma once

#include <QByteArray>
#include <QString>

// Whole-file reads and writes for checks on what the code under test wrote.
class TestFiles {
public:
    // The file's bytes; empty when it cannot be opened.
    static QByteArray read(const QString& path);
    // The file as UTF-8 text; empty when it cannot be opened.
    static QString readText(const QString& path);
    // The shared logger's file as it stands now.
    static QByteArray logText();
    // Replaces the file's content; false when it cannot be opened or not all
    // bytes were written.
    static bool write(const QString& path, const QByteArray& bytes);
    // The permission bits of what is at the path, links not followed (0644
    // and the like); -1 when there is nothing.
    static int mode(const QString& path);
};
