#include "PluginBridge.h"

#include "Bridge/CallArguments.h"
#include "Bridge/FolderAccessSheet.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/FolderListing.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

#include <QDir>
#include <QFile>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The user's own home folder from the user database, else what the
// process was told ($HOME).
QString homeFolder()
{
    passwd entry {};
    passwd* found = nullptr;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : size_t(16384));
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return QFile::decodeName(found->pw_dir);
    return QDir::homePath();
}

} // namespace

void PluginBridge::homeDirectoryResult(const QString& id)
{
    sendResponse(id, std::nullopt, QJsonObject{{"home", homeFolder()}});
}

void PluginBridge::listDirectory(const QString& nameSpace, const QString& id, const QJsonObject& args)
{
    const std::optional<QString> folder = FolderListing::requestedFolder(args);
    if (!folder) {
        sendResponse(id, QStringLiteral("Missing or non-absolute path"), std::nullopt);
        return;
    }
    // The standardised path is the one answered, so it is the one checked;
    // the folder read is where the check found it leads. A folder outside
    // the approved ones is one the application may not read: the page can
    // then offer the folder sheet.
    const std::optional<QString> location = approvedLocation(nameSpace, QStringLiteral("listDir"), *folder);
    if (!location) {
        sendResponse(id, std::nullopt, QJsonObject{{"denied", true}, {"path", *folder}});
        return;
    }
    answerFromWorker(id, [path = *folder, location = *location] { return FolderListing::read(path, location); });
}

std::optional<QString> PluginBridge::approvedLocation(const QString& nameSpace, const QString& method,
                                                      const QString& path, bool answeredRowsToo) const
{
    std::optional<QString> location = FolderGrants::shared().approvedLocation(m_pluginId, path);
    if (!location && answeredRowsToo) {
        // Compared where both lead, never as text.
        const std::optional<QString> resolved = FolderGrants::resolvedLocation(path);
        if (resolved && m_answeredFileRows.contains(*resolved))
            location = resolved;
    }
    if (!location)
        LOG(QStringLiteral("[PluginBridge] Refused ") + nameSpace + u'.' + method + QStringLiteral(" for '") +
            m_pluginId + QStringLiteral("' outside its approved folders: ") + path);
    return location;
}

const QString PluginBridge::folderNotApprovedMessage =
    QStringLiteral("This folder is not approved for this plug-in. Use Choose Folder… to approve it.");

void PluginBridge::chooseFolder(const QString& id, const QJsonObject& args)
{
    const std::weak_ptr<PluginBridge> weak = weak_from_this();
    const std::optional<QString> start = CallArguments(args).string(QStringLiteral("path"));
    Dispatch::mainAsync([weak, id, start] {
        const std::shared_ptr<PluginBridge> bridge = weak.lock();
        if (!bridge)
            return;
        if (!bridge->m_webView) {
            bridge->sendResponse(id, QStringLiteral("No window"), std::nullopt);
            return;
        }
        // Named as its tab is.
        const QString name = bridge->m_manifest && !bridge->m_manifest->name.trimmed().isEmpty()
                                 ? bridge->m_manifest->name
                                 : bridge->m_pluginId;
        FolderAccessSheet::present(bridge->m_webView->window(), name, start, [weak, id](std::optional<QString> folder) {
            const std::shared_ptr<PluginBridge> asker = weak.lock();
            if (!asker)
                return;
            if (!folder) {
                asker->sendResponse(id, std::nullopt, QJsonObject{{"cancelled", true}});
                return;
            }
            // A folder answered as chosen must be one the next call may use:
            // with the settings file full, nothing was kept.
            if (!saveFolderBookmark(*folder) || !FolderGrants::shared().approve(asker->m_pluginId, *folder)) {
                LOG(QStringLiteral("[PluginBridge] Folder approval for '") + asker->m_pluginId +
                    QStringLiteral("' not stored: ") + *folder);
                asker->sendResponse(id, folderNotSavedMessage, std::nullopt);
                return;
            }
            asker->sendResponse(id, std::nullopt, QJsonObject{{"path", *folder}});
        });
    });
}

const QString PluginBridge::folderNotSavedMessage =
    QStringLiteral("This folder could not be approved: the approval could not be saved.");

bool PluginBridge::saveFolderBookmark(const QString& folderPath)
{
    return FolderGrants::shared().save(folderPath);
}

void PluginBridge::restoreFolderBookmarksIfNeeded()
{
    FolderGrants::shared().restoreIfNeeded();
}
