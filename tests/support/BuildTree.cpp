/*
 * Walks up from the running program's folder until a CMakeCache.txt opens, reads the source folder
 * from it, and keeps both paths for the life of the process.
 */
#include "BuildTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

struct Found {
    QString root;
    QString sourceRoot;
};

Found find()
{
    // The program's own file, whatever the current folder: tests run from
    // their own build folders, the sync driver from a test's.
    QDir dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).dir();
    do {
        QFile cache(dir.filePath(QStringLiteral("CMakeCache.txt")));
        if (cache.open(QIODevice::ReadOnly)) {
            const QByteArray key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            while (!cache.atEnd()) {
                const QByteArray line = cache.readLine().trimmed();
                // The key ends with its equals sign, so CMAKE_HOME_DIRECTORY:INTERNAL=/home/me/app
                // leaves exactly /home/me/app.
                if (line.startsWith(key))
                    return {dir.absolutePath(), QString::fromUtf8(line.mid(key.size()))};
            }
            qFatal("%s names no source folder", qPrintable(cache.fileName()));
        }
    } while (dir.cdUp());
    qFatal("no build folder above %s", qPrintable(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))));
    return {};
}

const Found& found()
{
    // A local static runs the search once, at the first call, so a program that asks for no path
    // never reaches the fatal exits.
    static const Found value = find();
    return value;
}

} // namespace

QString BuildTree::root()
{
    return found().root;
}

QString BuildTree::sourceRoot()
{
    return found().sourceRoot;
}
