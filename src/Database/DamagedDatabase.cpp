#include "DamagedDatabase.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {
const QStringList& databaseFileSuffixes()
{
    static const QStringList suffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
    return suffixes;
}

bool anyDatabaseFileAt(const QString& path)
{
    for (const QString& suffix : databaseFileSuffixes())
        if (QFileInfo(path + suffix).exists() || QFileInfo(path + suffix).isSymLink())
            return true;
    return false;
}
} // namespace

std::optional<QString> DamagedDatabase::keepAside(const QString& path, const QDateTime& now, QString* failure)
{
    const QFileInfo info(path);
    const QString stem = info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-damaged-") +
                         now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem + QStringLiteral(".sqlite");
    for (int n = 2; anyDatabaseFileAt(target); ++n)
        target = stem + QStringLiteral("-%1.sqlite").arg(n);

    QStringList moved;
    for (const QString& suffix : databaseFileSuffixes()) {
        QFile file(path + suffix);
        if (!file.exists())
            continue;
        // QFile::rename never replaces an existing file.
        if (!file.rename(target + suffix)) {
            if (failure)
                *failure = QStringLiteral("could not move %1: %2").arg(path + suffix, file.errorString());
            // The file and its log belong together: put back what moved.
            for (const QString& back : moved)
                QFile::rename(target + back, path + back);
            return std::nullopt;
        }
        moved << suffix;
    }
    return target;
}
