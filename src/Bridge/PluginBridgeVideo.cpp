#include "PluginBridge.h"

#include "Bridge/BridgeScripts.h"
#include "Bridge/CallArguments.h"
#include "Bridge/CallReply.h"
#include "Bridge/PreviewFolder.h"
#include "Bridge/VideoSearch.h"
#include "HelperLink/HelperClient.h"
#include "Kit/AppHost.h"
#include "Platform/Dispatch.h"
#include "Plugins/PluginManager.h"
#include "Plugins/VideoTrimmer.h"

#include <QFile>

#include <unistd.h>

namespace {

// The helper may have to ask the user for access first.
constexpr int helperPreviewTimeoutMs = 20000;

PreviewFolder videoPreviewFolder()
{
    return PreviewFolder(PluginManager::pluginsDirectory() + QStringLiteral("/video/.preview"));
}

// Named after the path asked for, made from where it led (opened only while
// it still leads there).
CallReply localPreview(const QString& path, const QString& location)
{
    const PreviewFolder folder = videoPreviewFolder();
    if (const auto error = folder.reset())
        return CallReply::failure(QStringLiteral("Preview failed: ") + *error);
    const QString name = PreviewFolder::previewName(path, true);
    if (const auto error = folder.place(location, name, PreviewFolder::Placement::linkFirst))
        return CallReply::failure(QStringLiteral("Preview failed: ") + *error);
    return CallReply::success(QJsonObject{{QStringLiteral("file"), QStringLiteral(".preview/") + name}});
}

QJsonObject outcomeResult(const VideoTrimmer::Outcome& outcome)
{
    QJsonObject result{
        {QStringLiteral("outputPath"), outcome.outputPath},
        {QStringLiteral("mode"),
         outcome.mode == VideoTrimRequest::Mode::overwrite ? QStringLiteral("overwrite") : QStringLiteral("copy")},
    };
    if (outcome.backupPath)
        result.insert(QStringLiteral("backupPath"), *outcome.backupPath);
    return result;
}

} // namespace

void PluginBridge::handleVideoCall(const QString& id, const QString& method, const QJsonObject& args)
{
    restoreFolderBookmarksIfNeeded();
    const std::weak_ptr<PluginBridge> weak = weak_from_this();

    if (method == u"home") {
        homeDirectoryResult(id);
    } else if (method == u"listDir") {
        listDirectory(QStringLiteral("video"), id, args);
    } else if (method == u"chooseFolder") {
        chooseFolder(id, args);
    } else if (method == u"search") {
        auto search = VideoSearch::fromArguments(args);
        if (const QString* error = std::get_if<QString>(&search))
            return sendResponse(id, *error, std::nullopt);
        // The cleaned root is the one answered, so it is the one checked; the
        // walk starts where the check found it leads.
        const std::optional<QString> location =
            approvedLocation(QStringLiteral("video"), method, std::get<VideoSearch>(search).root());
        if (!location)
            return sendResponse(id, folderNotApprovedMessage, std::nullopt);
        answerFromWorker(id, [search = std::get<VideoSearch>(std::move(search)), location = *location] {
            return CallReply::success(search.run(location));
        });
    } else if (method == u"preview") {
        const std::optional<QString> path = CallArguments(args).string(QStringLiteral("path"));
        // No file system path holds a NUL: such a path names nothing.
        if (!path || !path->startsWith(u'/') || path->contains(QChar(0)))
            return sendResponse(id, QStringLiteral("Missing or non-absolute path"), std::nullopt);
        const std::optional<QString> location = approvedLocation(QStringLiteral("video"), method, *path);
        if (!location)
            return sendResponse(id, folderNotApprovedMessage, std::nullopt);
        if (::access(QFile::encodeName(*location).constData(), R_OK) == 0)
            return answerFromWorker(id, [path = *path, location = *location] { return localPreview(path, location); });
        if (!HelperClient::shared().connected())
            return sendResponse(id,
                                AppHost::isAppStoreBuild()
                                    ? QStringLiteral("Preview unavailable")
                                    : QStringLiteral("Preview unavailable (Helper not running)"),
                                std::nullopt);
        // The helper writes into an emptied folder; emptying it is file work.
        Dispatch::globalAsync([weak, id, location = *location] {
            const PreviewFolder folder = videoPreviewFolder();
            (void)folder.reset();
            Dispatch::mainAsync([weak, id, location, destination = folder.path()] {
                if (const auto bridge = weak.lock())
                    bridge->requestHelperPreview(id, location, destination, helperPreviewTimeoutMs);
            });
        });
    } else if (method == u"trim" || method == u"export") {
        // One job per bridge; a second one is refused, not queued.
        if (m_activeVideoTrimmer)
            return sendResponse(id, QStringLiteral("An export is already running"), std::nullopt);
        const VideoTrimValidation request = VideoTrimRequest::parse(args, method == u"trim");
        if (const QString* error = std::get_if<QString>(&request))
            return sendResponse(id, *error, std::nullopt);
        // The result is written beside the source, or over it: inside the
        // same folder.
        if (!approvedLocation(QStringLiteral("video"), method, std::get<VideoTrimRequest>(request).path))
            return sendResponse(id, folderNotApprovedMessage, std::nullopt);
        m_activeVideoTrimmer = std::make_shared<VideoTrimmer>();
        // Both arrive on the main thread; the trimmer dies with the bridge
        // and then reports nothing.
        m_activeVideoTrimmer->trim(
            std::get<VideoTrimRequest>(request),
            [weak](double progress) {
                if (const auto bridge = weak.lock())
                    bridge->evaluateScript(BridgeScripts::videoProgress(progress));
            },
            [weak, id](const std::variant<VideoTrimmer::Outcome, QString>& result) {
                const auto bridge = weak.lock();
                if (!bridge)
                    return;
                bridge->m_activeVideoTrimmer.reset();
                if (const auto* outcome = std::get_if<VideoTrimmer::Outcome>(&result))
                    return bridge->sendResponse(id, std::nullopt, outcomeResult(*outcome));
                const QString& error = std::get<QString>(result);
                bridge->sendResponse(id, error.isEmpty() ? QStringLiteral("Export failed") : error, std::nullopt);
            });
    } else {
        sendResponse(id, QStringLiteral("Unknown method: video.") + method, std::nullopt);
    }
}
