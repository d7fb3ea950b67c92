#include "Bridge/FilesNamespace.h"

#include "Bridge/CallArguments.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/PreviewFolder.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/FileRecord.h"
#include "Database/RecordMapping.h"
#include "HelperLink/FileIndexer.h"
#include "HelperLink/HelperClient.h"
#include "Kit/AppHost.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/FileViewer.h"
#include "Platform/SystemLog.h"
#include "Platform/UUIDString.h"
#include "Platform/Workspace.h"
#include "Plugins/PluginManager.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <unistd.h>

namespace {

constexpr int defaultLimit = 50;

QJsonArray pageFileRecords(const std::vector<FileRecord>& records)
{
    QJsonArray list;
    for (const FileRecord& record : records)
        list.append(FilesNamespace::pageFileRecord(record));
    return list;
}

QString dateText(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}

// A path argument; a NUL in it names no file the system could reach.
std::optional<QString> pathArgument(const QJsonObject& args)
{
    const std::optional<QString> path = CallArguments(args).string(QStringLiteral("path"));
    if (!path || path->contains(QChar(0)))
        return std::nullopt;
    return path;
}

// "Preview unavailable" and the like, with the helper hint outside the
// store edition.
QString withoutHelper(const QString& text)
{
    return AppHost::isAppStoreBuild() ? text : text + QStringLiteral(" (Helper not running)");
}

// Answers a list read, remembered as answered to the bridge, or `failure` +
// the database error's description. Read off the main thread and answered
// back there: the window never waits for the database, which a salvage of a
// damaged file holds for seconds. Dropped when the bridge is gone.
// `logRead`, when given, is told of the read's error or of how many rows it
// found.
template <typename Read>
void answerList(PluginBridge& bridge, DatabasePool& pool, const QString& failure, const PluginBridge::Completion& reply,
                Read read, std::function<void(const DatabaseError*, size_t)> logRead = {})
{
    Dispatch::globalAsync([pool = &pool, failure, reply, read = std::move(read), logRead = std::move(logRead),
                           weak = bridge.weak_from_this()] {
        std::vector<FileRecord> records;
        std::optional<QString> error;
        try {
            records = pool->read(read);
            if (logRead)
                logRead(nullptr, records.size());
        } catch (const DatabaseError& readError) {
            if (logRead)
                logRead(&readError, 0);
            error = failure + readError.fullDescription();
        }
        Dispatch::mainAsync([weak, reply, records = std::move(records), error] {
            const std::shared_ptr<PluginBridge> bridge = weak.lock();
            if (!bridge)
                return;
            if (error)
                return reply(*error, std::nullopt);
            bridge->answeredFileRows().remember(records);
            reply(std::nullopt, pageFileRecords(records));
        });
    });
}

// A reply that outlives this call: dropped once the bridge is gone.
PluginBridge::Completion whileBridgeLives(PluginBridge& bridge, const PluginBridge::Completion& reply)
{
    return [weak = bridge.weak_from_this(), reply](std::optional<QString> error, std::optional<QJsonValue> result) {
        if (weak.lock())
            reply(std::move(error), std::move(result));
    };
}

} // namespace

FilesNamespace::FilesNamespace(PluginBridge& bridge)
    : FilesNamespace(bridge, DatabaseManager::shared().dbPool(), FileIndexer::shared())
{
}

FilesNamespace::FilesNamespace(PluginBridge& bridge, DatabasePool& pool, FileIndexer& indexer)
    : m_bridge(bridge), m_pool(pool), m_indexer(indexer)
{
}

QString FilesNamespace::previewFolderPath()
{
    return PluginManager::pluginsDirectory() + QStringLiteral("/files/.preview");
}

QJsonObject FilesNamespace::pageFileRecord(const FileRecord& record)
{
    return {
        {QStringLiteral("id"), record.id},
        {QStringLiteral("path"), record.path},
        {QStringLiteral("name"), record.name},
        {QStringLiteral("ext"), record.ext},
        {QStringLiteral("size"), record.size},
        {QStringLiteral("type"), record.type},
        {QStringLiteral("accessCount"), record.accessCount},
        {QStringLiteral("lastAccessed"), dateText(record.lastAccessed)},
        {QStringLiteral("lastModified"), dateText(record.lastModified)},
        {QStringLiteral("isNew"), record.isNew},
        {QStringLiteral("isFavorite"), record.isFavorite},
    };
}

void FilesNamespace::handle(const QString& id, const QString& method, const QJsonObject& args,
                            const PluginBridge::Completion& reply)
{
    PluginBridge::restoreFolderBookmarksIfNeeded();
    const int limit = CallArguments(args).integer(QStringLiteral("limit")).value_or(defaultLimit);

    if (method == u"recent")
        return recent(limit, reply);
    if (method == u"favorites")
        return answerList(m_bridge, m_pool, QStringLiteral("Failed to fetch favorites: "), reply,
                          [limit](Database& db) { return FileRecord::fetchFavorites(db, limit); });
    if (method == u"frequent")
        return answerList(m_bridge, m_pool, QStringLiteral("Failed to fetch frequent files: "), reply,
                          [limit](Database& db) { return FileRecord::fetchFrequent(db, limit); });
    if (method == u"new")
        return answerList(m_bridge, m_pool, QStringLiteral("Failed to fetch new files: "), reply,
                          [](Database& db) { return FileRecord::fetchRecentlyModified(db); });
    if (method == u"search")
        return search(args, limit, reply);
    if (method == u"getMonitoredDirs")
        return reply(std::nullopt, QJsonArray::fromStringList(m_indexer.monitoredDirectories));
    if (method == u"listDir")
        return m_bridge.listDirectory(QStringLiteral("files"), id, args);
    if (method == u"home")
        return m_bridge.homeDirectoryResult(id);
    if (method == u"chooseFolder")
        return m_bridge.chooseFolder(id, args);

    static const QStringList pathMethods = {QStringLiteral("open"),        QStringLiteral("reveal"),
                                            QStringLiteral("favorite"),    QStringLiteral("readPreview"),
                                            QStringLiteral("addMonitoredDir"), QStringLiteral("removeMonitoredDir")};
    if (!pathMethods.contains(method))
        return reply(QStringLiteral("Unknown method: files.") + method, std::nullopt);
    const std::optional<QString> path = pathArgument(args);
    if (!path)
        return reply(QStringLiteral("Missing path"), std::nullopt);
    // What the index answered this bridge may be opened and revealed
    // wherever it lies: the user's files grant already shows it.
    const bool answeredRowsToo = method == u"open" || method == u"reveal";
    const std::optional<QString> location =
        m_bridge.approvedLocation(QStringLiteral("files"), method, *path, answeredRowsToo);
    if (!location)
        return reply(PluginBridge::folderNotApprovedMessage, std::nullopt);

    // From here on only the location is acted on: the text may say
    // elsewhere ("link/.." taken as text leaves the folder the link's
    // target lies in).
    if (method == u"open")
        return open(*path, *location, reply);
    if (method == u"reveal")
        return reveal(*path, *location, reply);
    if (method == u"favorite")
        return favorite(*location, args, reply);
    if (method == u"readPreview")
        return readPreview(id, *path, *location, reply);
    if (method == u"addMonitoredDir") {
        m_indexer.addMonitoredDirectory(*location);
    } else {
        // Every entry that leads to the same folder, however it was written.
        m_indexer.monitoredDirectories.removeIf([&](const QString& folder) {
            return folder == *location || FolderGrants::resolvedLocation(folder) == location;
        });
    }
    reply(std::nullopt, true);
}

void FilesNamespace::recent(int limit, const PluginBridge::Completion& reply)
{
    const QString failure = QStringLiteral("Failed to fetch recent files: ");
    qint64 count = 0;
    try {
        count = m_pool.read([](Database& db) {
            return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM ") + FileRecord::databaseTableName()).toLongLong();
        });
    } catch (const DatabaseError& error) {
        return reply(failure + error.fullDescription(), std::nullopt);
    }
    if (count > 0)
        return answerList(m_bridge, m_pool, failure, reply,
                          [limit](Database& db) { return FileRecord::fetchRecent(db, limit); });

    LOG(QStringLiteral("[FILES] Index empty, indexing apps in background"));
    Dispatch::globalAsync([pool = &m_pool, indexer = &m_indexer, limit, weak = m_bridge.weak_from_this(), reply] {
        indexer->indexApplications();
        std::vector<FileRecord> records;
        try {
            records = pool->read([&](Database& db) { return FileRecord::fetchRecent(db, limit); });
        } catch (const DatabaseError&) {
        }
        Dispatch::mainAsync([weak, reply, records = std::move(records)] {
            const std::shared_ptr<PluginBridge> bridge = weak.lock();
            if (!bridge)
                return;
            bridge->answeredFileRows().remember(records);
            reply(std::nullopt, pageFileRecords(records));
        });
    });
}

void FilesNamespace::search(const QJsonObject& args, int limit, const PluginBridge::Completion& reply)
{
    const std::optional<QString> query = CallArguments(args).string(QStringLiteral("query"));
    if (!query || query->isEmpty()) {
        SystemLog::write(QStringLiteral("[FILES] Search called with empty query"));
        return reply(QStringLiteral("Missing or empty query"), std::nullopt);
    }
    SystemLog::write(QStringLiteral("[FILES] Searching for: ") + *query);
    answerList(
        m_bridge, m_pool, QStringLiteral("Failed to search files: "), reply,
        [query = *query, limit](Database& db) { return FileRecord::search(db, query, limit); },
        [](const DatabaseError* error, size_t found) {
            SystemLog::write(error ? QStringLiteral("[FILES] Search error: ") + error->localizedDescription()
                                   : QStringLiteral("[FILES] Search found %1 results").arg(found));
        });
}

bool FilesNamespace::sendToHelper(const QString& action, const QString& location)
{
    HelperClient& helper = HelperClient::shared();
    if (!helper.connected())
        return false;
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("files")},
                              {QStringLiteral("action"), action},
                              {QStringLiteral("path"), location},
                              {QStringLiteral("requestId"), UUIDString::newString()}};
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    LOG(QStringLiteral("[FILES] Sending to Helper: ") + text);
    helper.sendRaw(text);
    return true;
}

QString FilesNamespace::asIndexed(const QString& location) const
{
    // A row the index answered is acted on as the index holds it: an
    // application's entry that is a link (as Flatpak exports them) is an
    // application only in its applications folder, never at its target.
    return m_bridge.answeredFileRows().rowPath(location).value_or(location);
}

void FilesNamespace::open(const QString& path, const QString& location, const PluginBridge::Completion& reply)
{
    LOG(QStringLiteral("[FILES] open() called with path: ") + path);
    const QString target = asIndexed(location);
    if (sendToHelper(QStringLiteral("open"), target)) {
        recordAccess(m_pool, target);
        return reply(std::nullopt, true);
    }
    // The opener is waited on until it reports, off the main thread: a call
    // that starts nothing answers so.
    Dispatch::globalAsync([pool = &m_pool, target, reply = whileBridgeLives(m_bridge, reply)] {
        const bool opened = QFileInfo::exists(target) && Workspace::shared().openURL(QUrl::fromLocalFile(target));
        LOG(QStringLiteral("[FILES] NSWorkspace fallback open ok=") +
            (opened ? QStringLiteral("true") : QStringLiteral("false")));
        // The desktop was asked in the helper's place, so its failure is the
        // cause: nothing here opens the file.
        if (!opened)
            return reply(QFileInfo(target).isFile()
                             ? QStringLiteral("No program on this computer can open this kind of file")
                             : QStringLiteral("Cannot open this file"),
                         std::nullopt);
        recordAccess(*pool, target);
        reply(std::nullopt, true);
    });
}

void FilesNamespace::recordAccess(DatabasePool& pool, const QString& path)
{
    try {
        pool.write([&](Database& db) { FileRecord::recordAccess(db, path); });
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("[FILES] Error recording access: ") + error.localizedDescription());
    }
}

void FilesNamespace::reveal(const QString& path, const QString& location, const PluginBridge::Completion& reply)
{
    LOG(QStringLiteral("[FILES] reveal() called with path: ") + path);
    const QString target = asIndexed(location);
    if (sendToHelper(QStringLiteral("reveal"), target))
        return reply(std::nullopt, true);
    // The file manager's D-Bus interface answers later and falls back to the
    // folder itself: handing it over is all there is to report.
    FileViewer::reveal(target);
    LOG(QStringLiteral("[FILES] NSWorkspace fallback reveal ok=true"));
    reply(std::nullopt, true);
}

void FilesNamespace::favorite(const QString& location, const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<bool> requested = CallArguments(args).boolean(QStringLiteral("isFavorite"));
    // The row the page was shown, when it leads there.
    const QString path = m_bridge.answeredFileRows().rowPath(location).value_or(location);
    std::optional<bool> flag;
    try {
        flag = m_pool.write([&](Database& db) -> std::optional<bool> {
            std::optional<FileRecord> row = FileRecord::fetchByPath(db, path);
            if (!row)
                return std::nullopt;
            row->isFavorite = requested.value_or(!row->isFavorite);
            Records::update(db, *row);
            return row->isFavorite;
        });
    } catch (const DatabaseError& error) {
        return reply(QStringLiteral("Failed to update favorite: ") + error.fullDescription(), std::nullopt);
    }
    if (!flag)
        return reply(QStringLiteral("File not found in index"), std::nullopt);
    reply(std::nullopt, QJsonObject{{QStringLiteral("isFavorite"), *flag}});
}

void FilesNamespace::readPreview(const QString& id, const QString& path, const QString& location,
                                 const PluginBridge::Completion& reply)
{
    const QString folderPath = previewFolderPath();
    // The copy is made from where the checked path led, opened only while
    // it still leads there (PreviewFolder::place), so a link put on the way
    // since cannot take it elsewhere; its name still comes from the path.
    if (::access(QFile::encodeName(location).constData(), R_OK) == 0) {
        Dispatch::globalAsync([path, location, folderPath, reply = whileBridgeLives(m_bridge, reply)] {
            const PreviewFolder folder(folderPath);
            const QString name = PreviewFolder::previewName(path, false);
            std::optional<QString> error = folder.reset();
            if (!error)
                error = folder.place(location, name, PreviewFolder::Placement::copy);
            Dispatch::mainAsync([reply, error, name] {
                if (error)
                    reply(QStringLiteral("Preview failed: ") + *error, std::nullopt);
                else
                    reply(std::nullopt, QJsonObject{{QStringLiteral("file"), QStringLiteral(".preview/") + name}});
            });
        });
        return;
    }
    if (!HelperClient::shared().connected())
        return reply(withoutHelper(QStringLiteral("Preview unavailable")), std::nullopt);
    m_bridge.requestHelperPreview(id, location, folderPath, helperPreviewTimeoutMs);
}
