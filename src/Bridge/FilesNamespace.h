#pragma once

#include "Bridge/PluginBridge.h"

#include <QJsonObject>
#include <QString>
#include <optional>

class DatabasePool;
class FileIndexer;
struct FileRecord;

// The files namespace of the plug-in bridge: the file index's lists and
// search, opening and revealing through the companion helper (the desktop
// when it is not running), favourites, preview copies the page can load and
// the monitored folders. Folder listing, the home folder and the folder
// sheet are the bridge's folder members, reached from here. A call that
// takes a path acts only on where it leads, and only when that lies inside
// a folder approved for the calling plug-in ("open" and "reveal": or is a
// row the index answered this bridge); else it is refused with the
// folder-not-approved text. Every call is
// answered exactly once: at once, or later from a background job, dropped
// when the bridge is gone by then. Runs on the main thread (the bridge moves
// other callers there).
class FilesNamespace {
public:
    // On the application's database and file indexer.
    explicit FilesNamespace(PluginBridge& bridge);
    // On the given ones (tests); both must outlive the calls' answers.
    FilesNamespace(PluginBridge& bridge, DatabasePool& pool, FileIndexer& indexer);

    // `reply` answers the call `id`; the helper's preview and the folder
    // members answer `id` through the bridge instead.
    void handle(const QString& id, const QString& method, const QJsonObject& args,
                const PluginBridge::Completion& reply);

    // A file index row as pages see it: eleven keys, dates in UTC with a
    // "Z", no monitored folder.
    static QJsonObject pageFileRecord(const FileRecord& record);
    // Where previews of this namespace go, whoever asks: the files plug-in's
    // ".preview" folder.
    static QString previewFolderPath();
    // How long a preview waits for the helper; tests shorten it. Main thread.
    static inline int helperPreviewTimeoutMs = 5000;

private:
    void recent(int limit, const PluginBridge::Completion& reply);
    void search(const QJsonObject& args, int limit, const PluginBridge::Completion& reply);
    // `location`: where the call's `path` leads, as the check found it;
    // only the location is acted on, `path` is what the page wrote.
    // The index's own path of the answered row that leads to `location`,
    // else the location itself.
    QString asIndexed(const QString& location) const;
    void open(const QString& path, const QString& location, const PluginBridge::Completion& reply);
    static void recordAccess(DatabasePool& pool, const QString& path);
    void reveal(const QString& path, const QString& location, const PluginBridge::Completion& reply);
    void favorite(const QString& location, const QJsonObject& args, const PluginBridge::Completion& reply);
    // The copy is named after `path`.
    void readPreview(const QString& id, const QString& path, const QString& location,
                     const PluginBridge::Completion& reply);
    // Hands an open or reveal of the location to the helper; false when it
    // is not connected.
    static bool sendToHelper(const QString& action, const QString& location);

    PluginBridge& m_bridge;
    DatabasePool& m_pool;
    FileIndexer& m_indexer;
};
