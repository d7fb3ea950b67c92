/*
 * Answers a page's `claude` calls. handle checks the channel right and the arguments on the
 * calling thread, then passes file work to one serial queue. Panels and menus hop from the queue
 * to the main thread, and chosen files go back to the queue for copying. Queued stages hold the
 * bridge weakly and lock it again, so a bridge that goes away between stages ends the call without
 * a reply.
 */
#include "ClaudeNamespace.h"

#include "Bridge/AssistantWorkspace.h"
#include "Bridge/CallArguments.h"
#include "Bridge/PluginBridge.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/ShareMenu.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/WindowLevel.h"

#include <QFileDialog>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

namespace {

const QString channel = QStringLiteral("claude");

// One queue for every workspace: calls run in the order they came, so a
// write is done before the read asked after it. Kept to the end of the
// process.
SerialQueue& workspaceQueue()
{
    static SerialQueue* queue = new SerialQueue(QStringLiteral("claude.workspaces"));
    return *queue;
}

void answer(PluginBridge& bridge, const QString& id, const CallReply& reply)
{
    bridge.sendResponse(id, reply.error, reply.result);
}

} // namespace

std::optional<QString> ClaudeNamespace::getWorkspaceDir(PluginBridge& bridge, const QString& sessionId)
{
    std::optional<EventRecord> session;
    // A read that throws counts as no session, so the caller can still answer the call and no
    // exception leaves the queued task.
    try {
        session = bridge.readableEvent(sessionId);
    } catch (...) {
        return std::nullopt;
    }
    if (!session)
        return std::nullopt;
    const QJsonDocument metadata = QJsonDocument::fromJson(session->metadata.toUtf8());
    // Malformed metadata parses to a null document, which fails this test as well.
    if (!metadata.isObject())
        return std::nullopt;
    const QJsonValue stored = metadata.object().value(QStringLiteral("workspaceDir"));
    if (!stored.isString() || stored.toString().isEmpty())
        return std::nullopt;
    const QString path = stored.toString();
    // The path comes from stored metadata, so it is checked at every lookup, before a caller
    // touches any file under it.
    if (!AssistantWorkspace::isInsideWorkspaceRoot(path)) {
        LOG(QStringLiteral("[PluginBridge] Refusing workspace outside the workspace root: ") + path);
        return std::nullopt;
    }
    return path;
}

void ClaudeNamespace::handle(const QString& id, const QString& method, const QJsonObject& args)
{
    const std::shared_ptr<PluginBridge> bridge = m_bridge.lock();
    if (!bridge)
        return;
    // The right needed depends on the method, so this check comes before any argument is looked
    // at.
    const ScopeMode mode = PluginBridge::modeOf(method);
    if (!bridge->canAccessChannel(channel, mode)) {
        bridge->sendResponse(id, bridge->permissionDeniedMessage(channel, mode), std::nullopt);
        return;
    }
    const CallArguments arguments(args);
    const std::optional<QString> sessionId = arguments.string(QStringLiteral("sessionId"));
    const std::optional<QString> fileName = arguments.string(QStringLiteral("fileName"));
    // Captures locals by reference, so it may only be called before handle returns, never from
    // queued work.
    const auto refuse = [&](const QString& text) { bridge->sendResponse(id, text, std::nullopt); };

    if (method == u"createWorkspace") {
        if (!sessionId)
            return refuse(QStringLiteral("Missing sessionId"));
        onQueue(id, [sessionId](PluginBridge&) { return AssistantWorkspace::createWorkspace(*sessionId); });
    } else if (method == u"pickFiles") {
        if (!sessionId)
            return refuse(QStringLiteral("Missing sessionId"));
        pickFiles(id, *sessionId);
    } else if (method == u"listWorkspaceFiles") {
        if (!sessionId)
            return refuse(QStringLiteral("Missing sessionId"));
        onQueue(id, [sessionId](PluginBridge& bridge) {
            const std::optional<QString> workspace = getWorkspaceDir(bridge, *sessionId);
            // Listing treats a session without a workspace as an empty list, while reading,
            // writing and removing fail for it through inWorkspace.
            return CallReply::success(workspace ? AssistantWorkspace::listFiles(*workspace) : QJsonArray());
        });
    } else if (method == u"removeWorkspaceFile") {
        if (!sessionId || !fileName)
            return refuse(QStringLiteral("Missing sessionId or fileName"));
        // Copies the optionals, since the work runs after handle has returned; the test above
        // makes dereferencing them valid.
        inWorkspace(id, *sessionId, [=](const QString& workspace) {
            return AssistantWorkspace::removeFile(workspace, *fileName);
        });
    } else if (method == u"readWorkspaceFile") {
        if (!sessionId || !fileName)
            return refuse(QStringLiteral("Missing sessionId or fileName"));
        inWorkspace(id, *sessionId, [=](const QString& workspace) {
            return AssistantWorkspace::readFile(workspace, *fileName);
        });
    } else if (method == u"writeWorkspaceFile") {
        const std::optional<QString> content = arguments.string(QStringLiteral("content"));
        if (!sessionId || !fileName || !content)
            return refuse(QStringLiteral("Missing sessionId, fileName, or content"));
        inWorkspace(id, *sessionId, [=](const QString& workspace) {
            return AssistantWorkspace::writeFile(workspace, *fileName, *content);
        });
    } else if (method == u"startDictation" || method == u"stopDictation") {
        // The bridge takes over the call id here, so nothing is answered in this branch.
        bridge->handleDictationCall(id, method);
    } else if (method == u"share") {
        const std::optional<QString> text = arguments.string(QStringLiteral("text"));
        if (!text || text->isEmpty())
            return refuse(QStringLiteral("Missing text"));
        // The session id is optional for sharing and is passed on even when absent.
        share(id, *text, sessionId);
    } else {
        refuse(QStringLiteral("Unknown method: claude.") + method);
    }
}

void ClaudeNamespace::onQueue(const QString& id, std::function<CallReply(PluginBridge&)> work) const
{
    // Captures a copy of the weak pointer instead of `this`, so the task does not depend on this
    // object's life. The lock is held while `work` runs, which keeps its bridge reference valid;
    // if the bridge is already gone, `work` is not run at all.
    workspaceQueue().async([bridge = m_bridge, id, work = std::move(work)] {
        if (const std::shared_ptr<PluginBridge> strong = bridge.lock())
            answer(*strong, id, work(*strong));
    });
}

void ClaudeNamespace::inWorkspace(const QString& id, const QString& sessionId,
                                  std::function<CallReply(const QString&)> work) const
{
    onQueue(id, [sessionId, work = std::move(work)](PluginBridge& bridge) {
        // The lookup happens on the queue too, so it sees the session row as it is when the call's
        // turn comes.
        const std::optional<QString> workspace = getWorkspaceDir(bridge, sessionId);
        return workspace ? work(*workspace) : CallReply::failure(QStringLiteral("Session not found"));
    });
}

// Runs in three stages: the workspace lookup on the queue, the panel on the main thread, the
// copying on the queue again. The queue is free while the panel is open, so other workspace calls
// may run before the files are copied.
void ClaudeNamespace::pickFiles(const QString& id, const QString& sessionId) const
{
    workspaceQueue().async([bridge = m_bridge, id, sessionId] {
        const std::shared_ptr<PluginBridge> strong = bridge.lock();
        if (!strong)
            return;
        const std::optional<QString> workspace = getWorkspaceDir(*strong, sessionId);
        if (!workspace) {
            strong->sendResponse(id, QStringLiteral("Session not found or no workspace"), std::nullopt);
            return;
        }
        // Hands on the weak pointer, not `strong`, so a waiting panel does not keep the bridge
        // alive.
        Dispatch::mainAsync([bridge, id, workspace] { presentAttachPanel(bridge, id, *workspace); });
    });
}

void ClaudeNamespace::presentAttachPanel(const std::weak_ptr<PluginBridge>& bridge, const QString& id,
                                         const QString& workspaceDir)
{
    const std::shared_ptr<PluginBridge> strong = bridge.lock();
    if (!strong)
        return;
    QWidget* page = strong->webView();
    if (!page) {
        strong->sendResponse(id, QStringLiteral("No window"), std::nullopt);
        return;
    }
    // Qt's own panel, so it is a sheet of the page's window on every
    // desktop; opened, never run in a loop of its own.
    auto* panel = new QFileDialog(page->window(), attachPanelTitle);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // finished comes for accept and cancel alike, so the main window is restored and the call
    // answered either way, with an empty array on cancel.
    QObject::connect(panel, &QDialog::finished, panel, [panel, bridge, id, workspaceDir](int result) {
        ClipboardSharing::restoreMainWindow();
        // Read now, because the panel deletes itself after closing and the queued work may run
        // later.
        const QStringList chosen = result == QDialog::Accepted ? panel->selectedFiles() : QStringList();
        workspaceQueue().async([bridge, id, workspaceDir, chosen] {
            const QJsonArray entries =
                chosen.isEmpty() ? QJsonArray() : AssistantWorkspace::attachFiles(workspaceDir, chosen);
            // Locked only after the copying, which needs no bridge. updateClaudeMd then runs
            // before the reply, so the page hears of the files once that step is over.
            const std::shared_ptr<PluginBridge> strong = bridge.lock();
            if (!strong)
                return;
            if (!chosen.isEmpty())
                AssistantWorkspace::updateClaudeMd(workspaceDir);
            strong->sendResponse(id, std::nullopt, entries);
        });
    });
    // Paired with restoreMainWindow in the finished handler; open returns at once, so the
    // restoring cannot be done here.
    ClipboardSharing::lowerMainWindow();
    panel->open();
}

void ClaudeNamespace::share(const QString& id, const QString& text, const std::optional<QString>& sessionId) const
{
    workspaceQueue().async([bridge = m_bridge, id, text, sessionId] {
        // The file is written before the bridge is locked, so this step happens even when the
        // bridge is gone.
        const QString path = AssistantWorkspace::writeShareFile(text, sessionId);
        const std::shared_ptr<PluginBridge> strong = bridge.lock();
        if (!strong)
            return;
        // The picker is only posted, and the reply does not wait for it: `true` is sent whether
        // the user later picks a service or dismisses the menu.
        Dispatch::mainAsync([bridge, path] { showSharePicker(bridge, path); });
        strong->sendResponse(id, std::nullopt, true);
    });
}

void ClaudeNamespace::showSharePicker(const std::weak_ptr<PluginBridge>& bridge, const QString& path)
{
    const std::shared_ptr<PluginBridge> strong = bridge.lock();
    QWidget* page = strong ? strong->webView() : nullptr;
    // No error is sent from here, since share answers the call itself.
    if (!page)
        return;
    // The page's window drops to the normal level while the picker is up,
    // so the picker is not hidden under it.
    const QPointer<QWidget> window = page->window();
    WindowLevel::shared().setLevel(window, WindowLevel::normal);
    // Holds the window through a QPointer, which turns null if the window is destroyed while the
    // menu is up.
    const auto restore = [window] {
        if (window)
            WindowLevel::shared().setLevel(window, WindowLevel::maximum);
    };
    // The desktop's services; one for the process, it outlives every menu.
    static DefaultShareServiceProvider provider;
    auto* menu = new ShareMenu(provider, ShareItem::ofFile(QUrl::fromLocalFile(path)), false, window);
    // Either signal ends the menu. It is freed with deleteLater because the handler runs inside
    // the menu's own signal, where a direct delete would destroy the sender.
    QObject::connect(menu, &ShareMenu::serviceFinished, menu, [menu, restore] {
        restore();
        menu->deleteLater();
    });
    QObject::connect(menu, &ShareMenu::dismissed, menu, [menu, restore] {
        restore();
        menu->deleteLater();
    });
    // Places the menu at the page's top-left corner, converted to screen coordinates.
    menu->popup(page->mapToGlobal(QPoint(0, 0)));
}
