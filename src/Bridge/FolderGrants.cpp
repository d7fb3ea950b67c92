#include "FolderGrants.h"

#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"

#include <QFile>
#include <QVariantMap>
#include <sys/stat.h>

namespace {

bool isFolder(const QString& path)
{
    // A NUL would cut the path short and name another folder.
    if (!path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

const QString FolderGrants::defaultsKey = QStringLiteral("VideoFolderBookmarks");

FolderGrants& FolderGrants::shared()
{
    static FolderGrants grants;
    return grants;
}

std::optional<QByteArray> FolderGrants::bookmark(const QString& folderPath)
{
    if (!isFolder(folderPath))
        return std::nullopt;
    return folderPath.toUtf8();
}

std::optional<QString> FolderGrants::resolve(const QByteArray& bookmark)
{
    const QString path = QString::fromUtf8(bookmark);
    if (!isFolder(path))
        return std::nullopt;
    return path;
}

void FolderGrants::save(const QString& folderPath)
{
    const std::optional<QByteArray> data = bookmark(folderPath);
    if (!data)
        return;
    QVariantMap saved = UserDefaults::shared().dictionary(defaultsKey).value_or(QVariantMap());
    saved.insert(folderPath, *data);
    UserDefaults::shared().set(defaultsKey, saved);
}

void FolderGrants::restoreIfNeeded()
{
    // Set before the work, so it runs once even when it finds nothing.
    if (m_restored.exchange(true))
        return;
    const std::optional<QVariantMap> saved = UserDefaults::shared().dictionary(defaultsKey);
    if (!saved)
        return;
    QVariantMap kept;
    for (auto entry = saved->cbegin(); entry != saved->cend(); ++entry) {
        if (entry.value().typeId() != QMetaType::QByteArray)
            continue;
        const QByteArray data = entry.value().toByteArray();
        if (const std::optional<QString> folder = resolve(data))
            kept.insert(*folder, data);
    }
    UserDefaults::shared().set(defaultsKey, kept);
    LOG(QStringLiteral("[PluginBridge] Folder bookmarks restored: ") + QString::number(kept.size()));
}
