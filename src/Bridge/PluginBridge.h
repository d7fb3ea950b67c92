#pragma once

#include "Bridge/AnsweredFileRows.h"
#include "Database/EventRecord.h"
#include "Plugins/PluginManifest.h"
#include "Plugins/ScopeStore.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/WebHost.h"

class AccessDecision;
class VideoTrimmer;
struct CallReply;

// The gate between plug-in code and the application's data: one bridge per
// caller (a plug-in's page, a headless caller, the user's other devices).
// Every bridge is kept in one registry by plug-in id from the moment it is
// made, so code that knows only an id can reach it. Headless callers and
// other devices reach the namespaces through handleRPC, a page through
// userContentController; both are answered through sendResponse.
class PluginBridge : public std::enable_shared_from_this<PluginBridge> {
public:
    // Makes a bridge and registers it under its plug-in id, replacing the
    // bridge registered there before.
    static std::shared_ptr<PluginBridge> create(const QString& pluginId, std::optional<PluginManifest> manifest,
                                                bool isDeviceProxy);

    // At launch: a headless bridge for every installed plug-in that has no
    // bridge yet, and the "_system" bridge when that made none and none was
    // registered. Main thread.
    static void registerHeadlessBridges();

    // The bridge registered under the id, if any.
    static std::shared_ptr<PluginBridge> registeredBridge(const QString& pluginId);
    // The ids of the bridges made by registerHeadlessBridges, in order.
    static QStringList headlessBridgeIds();
    // Every registered bridge, copied under the registry's lock.
    static QList<std::shared_ptr<PluginBridge>> registeredBridges();
    // Removes the id's entry, unless `bridge` is given and another bridge
    // holds the id now. A bridge unregisters itself when destroyed.
    static void unregister(const QString& pluginId, const PluginBridge* bridge = nullptr);
    ~PluginBridge();

    // The bridge the calls of the user's other devices run on: plug-in id
    // "_device", no manifest, passes every access check. Made and registered
    // at first use; any thread.
    static std::shared_ptr<PluginBridge> deviceProxy();

    // How a headless call is answered: an error text or nothing, and a
    // result or nothing.
    using Completion = std::function<void(std::optional<QString> error, std::optional<QJsonValue> result)>;
    // The entry of callers without a page. A call the access check refuses,
    // or of an unknown namespace, is answered at once; an accepted one is
    // held under "_rpc_<n>" and answered once through sendResponse. A call
    // made while the database moves to another file is taken once the move
    // is over. Main thread.
    void handleRPC(const QString& nameSpace, const QString& method, const QJsonObject& args,
                   const Completion& completion);

    // Binds a page bridge to its page (held weakly), joins the helper
    // link's receivers, pushes "SettingsChanged" into the page and hands it
    // the bus messages of its plug-in. Once per page bridge; main thread.
    void attach(WebHost* webHost);
    WebHost* webView() const { return m_webView; }

    // A message the page posted to the handler `name` ("quarvelline" or
    // "korvintaBus"). A call without an object body or without text "id",
    // "namespace" and "method" is dropped unanswered. Taken once a move of
    // the database is over, as handleRPC does. Main thread.
    void userContentController(const QString& name, const QJsonValue& body);

    // Answers the call `id` on the main thread: completes the headless call
    // held under it, else evaluates the reply script in the page. Any thread.
    void sendResponse(const QString& id, const std::optional<QString>& error,
                      const std::optional<QJsonValue>& result);
    // Runs the script in the page later on the main thread; dropped when the
    // bridge or its page is gone by then. Fire and forget.
    void evaluateScript(const QString& script);
    // Runs `work` (files, listings, walks) on the global pool and answers
    // the call `id` with its reply; a bridge gone by then is not answered.
    void answerFromWorker(const QString& id, std::function<CallReply()> work);

    // The script that adds the user's font sizes to a page as CSS
    // variables (14 px for a size not set).
    static QString cssVariablesScript();

    // --- Access decision (PluginBridgeAccess.cpp) ---
    static const QStringList freeNamespaces;
    static const QStringList readMethods;
    static const QStringList claudeReadOnlyMethods;
    // The scope target of a namespace: its alias ("images" is
    // "clipboard.items") or the namespace itself.
    static QString scopeTarget(const QString& nameSpace);
    // Read when the lower-cased method is a read method, else write.
    static ScopeMode modeOf(const QString& method);
    bool checkAccess(const QString& target, ScopeMode mode);
    bool canAccessChannel(const QString& channel, ScopeMode mode);
    bool canReadChannel(const QString& channel);
    // The live event with that id when this bridge may read its channel.
    // Throws DatabaseError.
    std::optional<EventRecord> readableEvent(const QString& id);
    QString permissionDeniedMessage(const QString& target, ScopeMode mode) const;
    std::optional<QString> claudeMethodDenial(const QString& nameSpace, const QString& method);
    std::optional<QString> claudeChannelDenial(const QString& channel, bool write);
    // "full", "read" or "off": the assistant's dial for one namespace.
    static QString claudeAccessLevel(const QString& nameSpace);

    // --- Pages (PluginBridge.cpp) ---
    // The "SettingsChanged" notification's user info pushed into the page.
    void applySettingsChange(const QVariantMap& userInfo);
    // {"event", "data"} to every registered bridge's page; "clipboard:new"
    // only to bridges that may read "clipboard.items". Any thread.
    static void broadcastEvent(const QString& event, const QJsonValue& data);
    // The same as broadcastEvent.
    static void broadcastToPages(const QString& event, const QJsonValue& data);
    // A bus message of this plug-in into the page's bus object. Main thread.
    void dispatchBusMessage(const QJsonObject& message);

    // --- Namespaces; each answers the call `id` through sendResponse ---
    // PluginBridgeHeadless.cpp
    void handlePluginsCall(const QString& id, const QString& method, const QJsonObject& args);
    void callPluginExportInPage(const QString& id, const QString& pluginId, const QString& method,
                                const QJsonObject& args);
    void handleSettingsRPC(const QString& id, const QString& method, const QJsonObject& args);
    // PluginBridgeClipboard.cpp
    void handleClipboardCall(const QString& id, const QString& method, const QJsonObject& args);
    void handleImagesCall(const QString& id, const QString& method, const QJsonObject& args);
    // PluginBridgeNotes.cpp
    void handleVoiceCall(const QString& id, const QString& method, const QJsonObject& args);
    void handleHelperCall(const QString& id, const QString& method, const QJsonObject& args);
    void handleNotesCall(const QString& id, const QString& method, const QJsonObject& args);

    // --- Events (PluginBridgeEvents.cpp) ---
    // An event posted, updated or emitted on `channel` to every page whose
    // subscriptions match and that may read the channel. Any thread.
    static void deliverEvent(const QString& channel, const QJsonObject& event);
    void handleEventsCall(const QString& id, const QString& method, const QJsonObject& args);
    // The denial text for the channel and mode, nothing when allowed.
    std::optional<QString> eventAccessDenial(const QString& channel, ScopeMode mode);

    // --- Helper messages and files (PluginBridgeFiles.cpp) ---
    // The helper link's calls, on the main thread.
    void helperDidReceiveMessage(const QString& text);
    void helperDidConnect();
    void helperDidDisconnect();
    void handleFilesRPC(const QString& id, const QString& method, const QJsonObject& args);
    // Asks the connected helper to copy `path` into `destDir` for the call
    // `id` ("files_read"); the call is answered by the helper's
    // "files_read_result" or, after `timeoutMs`, "Preview timed out". Main
    // thread.
    void requestHelperPreview(const QString& id, const QString& path, const QString& destDir, int timeoutMs);

    // --- Folders (PluginBridgeFolders.cpp), for files and video ---
    void homeDirectoryResult(const QString& id);
    // "listDir" of the namespace `nameSpace` ("files" or "video").
    void listDirectory(const QString& nameSpace, const QString& id, const QJsonObject& args);
    // A chosen folder is approved for this bridge's plug-in; when the
    // approval could not be stored the call answers folderNotSavedMessage.
    void chooseFolder(const QString& id, const QJsonObject& args);
    // False when nothing was stored (see FolderGrants::save).
    static bool saveFolderBookmark(const QString& folderPath);
    static const QString folderNotSavedMessage;
    // Where the path of a files or video call leads, when that lies inside
    // a folder the user approved for this plug-in or, with
    // `answeredRowsToo`, is where a file index row answered to this bridge
    // leads; nothing otherwise, and the refusal is logged. The call then acts
    // on that location alone, never on its text again; a refused one is
    // answered with folderNotApprovedMessage ("listDir" with its denied
    // result). Main thread with `answeredRowsToo`, else any thread.
    std::optional<QString> approvedLocation(const QString& nameSpace, const QString& method, const QString& path,
                                            bool answeredRowsToo = false) const;
    static const QString folderNotApprovedMessage;
    // The file index rows the files namespace answered to this bridge.
    // Main thread.
    AnsweredFileRows& answeredFileRows() { return m_answeredFileRows; }
    // Restores the saved folder grants once per process.
    static void restoreFolderBookmarksIfNeeded();

    // --- Video (PluginBridgeVideo.cpp) ---
    void handleVideoCall(const QString& id, const QString& method, const QJsonObject& args);

    // --- Agents (PluginBridgeAgents.cpp) ---
    void handleAgentsCall(const QString& id, const QString& method, const QJsonObject& args);
    static QJsonObject agentInfo(const PluginManifest& manifest);

    // --- Assistant workspaces (PluginBridgeClaude.cpp) ---
    void handleClaudeCall(const QString& id, const QString& method, const QJsonObject& args);

    // --- Dictation (PluginBridgeDictation.cpp) ---
    // "startDictation" and "stopDictation" of the claude namespace.
    void handleDictationCall(const QString& id, const QString& method);
    // The recording state behind them, made at the first call. Main thread.
    std::shared_ptr<class DictationSession> dictationSession();

private:
    std::shared_ptr<class DictationSession> m_dictation;

public:
    QString pluginId() const { return m_pluginId; }
    const std::optional<PluginManifest>& manifest() const { return m_manifest; }
    bool isDeviceProxy() const { return m_isDeviceProxy; }

private:
    PluginBridge(const QString& pluginId, std::optional<PluginManifest> manifest, bool isDeviceProxy);
    static void registerBridge(const std::shared_ptr<PluginBridge>& bridge);
    AccessDecision access() const;
    // While the database moves to another file, a main-thread read would
    // fail after a short wait and leave the call without grants or data:
    // `call` then runs again on this bridge once the move is over (dropped
    // when the bridge is gone), and the answer is true.
    bool deferredForMove(std::function<void(PluginBridge&)> call);
    // Routes an accepted call to its namespace's handler; false for a
    // namespace that has none. Pages reach fewer namespaces than headless
    // callers (clipboard, images, voice and settings only through plugins).
    bool routeCall(const QString& nameSpace, const QString& id, const QString& method, const QJsonObject& args,
                   bool fromPage);
    // The reply on the main thread: a held headless completion, else the page.
    void deliverResponse(const QString& id, const std::optional<QString>& error,
                         const std::optional<QJsonValue>& result);

    const QString m_pluginId;
    const std::optional<PluginManifest> m_manifest;
    const bool m_isDeviceProxy;
    // Where the plug-in's copy came from when the bridge was made: its
    // standing for good (AccessDecision).
    const bool m_catalogueCopyWhenMade;
    QPointer<WebHost> m_webView;
    // Headless calls waiting for their reply, by call id. Main thread.
    QHash<QString, Completion> m_rpcCallbacks;
    qint64 m_rpcIdCounter = 0;
    // Set by attach.
    std::unique_ptr<QObject, void (*)(QObject*)> m_helperReceiver{nullptr, nullptr};
    std::optional<quint64> m_settingsObserver;

    // Events: subscription id -> channel pattern. Main thread.
    QHash<QString, QString> m_eventSubscriptions;
    // Files: helper request id -> call id of a preview waiting for the
    // helper. Main thread.
    QHash<QString, QString> m_pendingFileReads;
    AnsweredFileRows m_answeredFileRows;
    // Video: the trim or export in progress.
    std::shared_ptr<VideoTrimmer> m_activeVideoTrimmer;
};
