#include "AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString AppPaths::applicationSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quarvelline";
}

QString AppPaths::temporaryDirectory()
{
    QString path = QDir::tempPath();
    if (!path.endsWith('/'))
        path += '/';
    return path;
}

bool AppPaths::ensureApplicationSupportDirectory(QString* error)
{
    const QString path = applicationSupportDirectory();
    QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists()) {
        if (error)
            *error = QStringLiteral("The file \"%1\" couldn't be saved because a file with the same name already exists.").arg(path);
        return false;
    }
    if (!QDir().mkpath(path)) {
        if (error)
            *error = QStringLiteral("You don't have permission to save the file \"%1\".").arg(path);
        return false;
    }
    return true;
}
