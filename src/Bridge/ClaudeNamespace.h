#pragma once

#include "Bridge/CallReply.h"

#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class PluginBridge;

// The claude namespace of a bridge: the assistant's session workspaces
// (create, attach through an open panel, list, read, write, remove), the
// sharing picker for a chat transcript, and dictation, which goes to the
// bridge's dictation entry. Every call passes the bridge's right on the
// channel "claude" first.
//
// Workspace work runs on one serial queue, in the order the calls came and
// off the GUI thread; the panel and the picker are shown on the main
// thread over the page's window. Work holds the bridge weakly: once the
// bridge is gone nothing is answered (copies already chosen are still made).
class ClaudeNamespace {
public:
    explicit ClaudeNamespace(const std::shared_ptr<PluginBridge>& bridge) : m_bridge(bridge) {}

    // Answers the call `id` once through the bridge's sendResponse.
    void handle(const QString& id, const QString& method, const QJsonObject& args);

    // The workspace recorded in the session row's metadata "workspaceDir",
    // exactly as stored: none when the bridge may not read the row, the
    // read fails, there is no such text or it lies outside the workspaces
    // root (logged). Any thread.
    static std::optional<QString> getWorkspaceDir(PluginBridge& bridge, const QString& sessionId);

    // The attach panel's title.
    static inline const QString attachPanelTitle = QStringLiteral("Attach Files");

private:
    // `work` on the workspace queue; its reply goes to the call while the
    // bridge exists.
    void onQueue(const QString& id, std::function<CallReply(PluginBridge&)> work) const;
    // `work` on the session's workspace on the queue; "Session not found"
    // when it has none.
    void inWorkspace(const QString& id, const QString& sessionId, std::function<CallReply(const QString&)> work) const;
    void pickFiles(const QString& id, const QString& sessionId) const;
    void share(const QString& id, const QString& text, const std::optional<QString>& sessionId) const;
    static void presentAttachPanel(const std::weak_ptr<PluginBridge>& bridge, const QString& id,
                                   const QString& workspaceDir);
    static void showSharePicker(const std::weak_ptr<PluginBridge>& bridge, const QString& path);

    std::weak_ptr<PluginBridge> m_bridge;
};
