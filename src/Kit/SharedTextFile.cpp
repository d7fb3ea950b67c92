/*
 * Writes shared text to a file in a newly made folder and returns either its path or an error. A
 * failed write removes the folder again, while a successful one leaves it in place.
 */
#include "Kit/SharedTextFile.h"

#include <QSaveFile>
#include <QTemporaryDir>

QString SharedTextFile::fileName(const std::optional<QString>& name)
{
    const QString base = name && !name->isEmpty() ? *name : QStringLiteral("clipboard");
    // A slash would be read as a folder separator: "a/b" becomes "a-b.txt".
    return QString(base).replace(QLatin1Char('/'), QLatin1Char('-')) + QStringLiteral(".txt");
}

SharedTextFile::Result SharedTextFile::write(const std::optional<QString>& name, const QString& text,
                                             const QString& tempRoot)
{
    // mkdtemp makes the folder 0700.
    QTemporaryDir folder(QDir(tempRoot).filePath(QStringLiteral("zephraxis-share-XXXXXX")));
    if (!folder.isValid())
        return {{}, folder.errorString()};
    // Otherwise the folder and its file would vanish when this function returns.
    folder.setAutoRemove(false);
    const QString path = folder.filePath(fileName(name));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        // Taken before the clean-up, while it still describes the failed step.
        const QString error = file.errorString();
        QDir(folder.path()).removeRecursively();
        return {{}, error};
    }
    return {path, {}};
}
