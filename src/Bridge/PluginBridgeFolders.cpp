#include "PluginBridge.h"

void PluginBridge::homeDirectoryResult(const QString& id)
{
    sendResponse(id, QStringLiteral("Unknown method: files.home"), std::nullopt);
}

void PluginBridge::listDirectory(const QString& id, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("Unknown method: files.listDir"), std::nullopt);
}

void PluginBridge::chooseFolder(const QString& id, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("No window"), std::nullopt);
}

void PluginBridge::saveFolderBookmark(const QString& folderPath)
{
    Q_UNUSED(folderPath);
}

void PluginBridge::restoreFolderBookmarksIfNeeded()
{
}
