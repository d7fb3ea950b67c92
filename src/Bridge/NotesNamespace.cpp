/*
 * Serves a page's note calls: handle() looks the method up, and the chosen member answers with an
 * error text or a result. Notes are rows of the shared event table, told apart by their channel.
 * Creating inserts a row, while updating and deleting record operations that are applied in the
 * same database write. Only after a write went through are the search index and the sync service
 * told, and then the page is answered. Sharing and exporting prepare their text first, queue the
 * dialog on the main thread and answer without waiting for the user.
 */
#include "NotesNamespace.h"

#include "Bridge/CallArguments.h"
#include "Bridge/NoteSharing.h"
#include "Clipboard/SpotlightIndexer.h"
#include "Database/Database.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/LikePattern.h"
#include "Database/RecordMapping.h"
#include "Database/Row.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Service/BusClient.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Whole seconds only: a time ending in 12:00:00.750 UTC is sent as 12:00:00Z.
QString isoDate(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void replyError(const PluginBridge::Completion& reply, const QString& text)
{
    reply(text, std::nullopt);
}

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

} // namespace

// Every key is present in each record: a missing title or content becomes an empty text, so pages
// need no check for absent fields.
QJsonObject NotesNamespace::noteRecord(const EventRecord& event)
{
    return {
        {QStringLiteral("id"), event.id},
        {QStringLiteral("title"), event.metaString(QStringLiteral("title")).value_or(QString())},
        {QStringLiteral("content"), event.content.value_or(QString())},
        {QStringLiteral("isFavorite"), event.metaBool(QStringLiteral("isFavorite"))},
        {QStringLiteral("isPinned"), event.metaBool(QStringLiteral("isPinned"))},
        {QStringLiteral("createdAt"), isoDate(event.createdAt)},
        {QStringLiteral("updatedAt"), isoDate(event.updatedAt)},
    };
}

// Only builds the record in memory; create() stores it and tells the others.
EventRecord NotesNamespace::newNoteEvent(const QString& title, const QString& content, const QString& deviceId)
{
    EventRecord note;
    note.id = UUIDString::newString();
    note.channel = EventRecord::notesChannel;
    note.type = QStringLiteral("note");
    note.sourceDevice = deviceId;
    note.sourcePlugin = QStringLiteral("notes");
    note.author = QStringLiteral("system");
    note.contentType = QStringLiteral("text");
    note.content = content;
    // Title and flags live in the metadata JSON, not in columns of their own; noteRecord() and the
    // title search read them back from there.
    note.metadata = compactJson({{QStringLiteral("title"), title},
                                 {QStringLiteral("isFavorite"), false},
                                 {QStringLiteral("isPinned"), false}});
    note.createdAt = Clock::now();
    note.updatedAt = Clock::now();
    // Taken from createdAt, not from another clock reading, so that both name the same instant.
    note.createdMs = note.createdAt.toMSecsSinceEpoch();
    note.hasPayload = true;
    // Counts UTF-8 bytes, not characters: "naïve" has 5 characters but a size of 6.
    note.sizeBytes = content.toUtf8().size();
    return note;
}

QJsonObject NotesNamespace::newNoteBusMessage(const EventRecord& note)
{
    const QJsonObject payload{
        {QStringLiteral("id"), note.id},
        {QStringLiteral("title"), note.metaString(QStringLiteral("title")).value_or(QString())},
        {QStringLiteral("content"), note.content.value_or(QString())},
        {QStringLiteral("createdAt"), isoDate(note.createdAt)},
    };
    // The message has an id of its own; the note's id is inside the payload. Likewise "ts" is the
    // time of the message, and the payload's "createdAt" that of the note.
    return {
        {QStringLiteral("id"), UUIDString::newString()},
        {QStringLiteral("to"), QStringLiteral("broadcast")},
        {QStringLiteral("plugin"), QStringLiteral("notes")},
        {QStringLiteral("kind"), QStringLiteral("data")},
        {QStringLiteral("topic"), QStringLiteral("items")},
        {QStringLiteral("payload"), payload},
        {QStringLiteral("ts"), isoDate(Clock::now())},
        {QStringLiteral("persist"), false},
        {QStringLiteral("encrypted"), false},
    };
}

std::vector<EventRecord> NotesNamespace::searchNotes(Database& db, const QString& query)
{
    // Metadata that is no JSON has no title; it must not fail the search.
    const QString pattern = LikePattern::containing(query);
    // The doubled backslash is a single one in the SQL and has to be the character LikePattern
    // escapes with. The CASE has no ELSE, so unreadable metadata yields NULL: such a note can
    // still be found by its content. The pattern is bound twice, once for each LIKE, in the order
    // of the question marks.
    const std::vector<Row> rows = db.fetchAll(
        QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                       "AND (content LIKE ? ESCAPE '\\' "
                       "OR CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.title') END LIKE ? ESCAPE '\\') "
                       "ORDER BY updatedAt DESC"),
        {EventRecord::notesChannel, pattern, pattern});
    std::vector<EventRecord> records;
    records.reserve(rows.size());
    for (const Row& row : rows)
        records.push_back(EventRecord::decode(row));
    return records;
}

void NotesNamespace::handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply)
{
    using Handler = void (NotesNamespace::*)(const QJsonObject&, const PluginBridge::Completion&);
    // Built once, on the first call, and shared by all instances, since it holds member pointers
    // and no object. A new method needs its entry here to be reachable.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("list"), &NotesNamespace::list},     {QStringLiteral("get"), &NotesNamespace::get},
        {QStringLiteral("create"), &NotesNamespace::create}, {QStringLiteral("update"), &NotesNamespace::update},
        {QStringLiteral("delete"), &NotesNamespace::remove}, {QStringLiteral("search"), &NotesNamespace::search},
        {QStringLiteral("share"), &NotesNamespace::share},   {QStringLiteral("exportOne"), &NotesNamespace::exportOne},
    };
    // value() gives a null member pointer for a name that is not in the table, which the next test
    // relies on.
    const Handler handler = handlers.value(method);
    if (!handler) {
        replyError(reply, QStringLiteral("Unknown method: notes.") + method);
        return;
    }
    (this->*handler)(args, reply);
}

namespace {

QJsonArray noteRecords(const std::vector<EventRecord>& events)
{
    QJsonArray records;
    for (const EventRecord& event : events)
        records.append(NotesNamespace::noteRecord(event));
    return records;
}

} // namespace

void NotesNamespace::list(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    // A missing filter, or one with any other text, lists all notes.
    const bool favoritesOnly =
        CallArguments(args).string(QStringLiteral("filter")).value_or(QString()) == QStringLiteral("favorites");
    try {
        const auto notes = pool().read([&](Database& db) { return EventRecord::fetchNotes(db, favoritesOnly); });
        reply(std::nullopt, noteRecords(notes));
    } catch (const DatabaseError& error) {
        replyError(reply, QStringLiteral("Failed to list notes: ") + error.localizedDescription());
    }
}

void NotesNamespace::search(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<QString> query = CallArguments(args).string(QStringLiteral("query"));
    if (!query) {
        replyError(reply, QStringLiteral("Missing query"));
        return;
    }
    try {
        const auto notes = pool().read([&](Database& db) { return searchNotes(db, *query); });
        reply(std::nullopt, noteRecords(notes));
    } catch (const DatabaseError& error) {
        replyError(reply, QStringLiteral("Failed to search notes: ") + error.localizedDescription());
    }
}

// An empty result means that the reply has already been made, whether for a missing id, a database
// error or a note not found. Callers must then return without replying. `failure` is the caller's
// own prefix for database errors, so each method keeps its wording.
std::optional<EventRecord> NotesNamespace::readableNote(const QJsonObject& args, const QString& failure,
                                                       const PluginBridge::Completion& reply)
{
    const std::optional<QString> id = CallArguments(args).string(QStringLiteral("id"));
    if (!id) {
        replyError(reply, QStringLiteral("Missing id"));
        return std::nullopt;
    }
    std::optional<EventRecord> note;
    try {
        note = m_bridge.readableEvent(*id);
    } catch (const DatabaseError& error) {
        replyError(reply, failure + error.localizedDescription());
        return std::nullopt;
    }
    if (!note)
        replyError(reply, QStringLiteral("Note not found"));
    return note;
}

void NotesNamespace::get(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    if (const std::optional<EventRecord> note = readableNote(args, QStringLiteral("Failed to get note: "), reply))
        reply(std::nullopt, noteRecord(*note));
}

void NotesNamespace::create(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    // Neither argument is required: a missing title or content is stored as an empty text, so a
    // call without arguments creates an empty note.
    const CallArguments arguments(args);
    const EventRecord note = newNoteEvent(arguments.string(QStringLiteral("title")).value_or(QString()),
                                          arguments.string(QStringLiteral("content")).value_or(QString()),
                                          SyncConfiguration::deviceID());
    try {
        pool().write([&](Database& db) { Records::insert(db, note); });
    } catch (const DatabaseError& error) {
        replyError(reply, QStringLiteral("Failed to create note: ") + error.localizedDescription());
        return;
    }
    // Reached only once the note is stored. A failed insert returns above, so neither the index
    // nor the bus hears of a note that does not exist.
    SpotlightIndexer::shared().indexNoteEvent(note);
    BusClient::shared().publish(newNoteBusMessage(note));
    SyncService::shared().schedulePush();
    reply(std::nullopt, noteRecord(note));
}

void NotesNamespace::update(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> id = arguments.string(QStringLiteral("id"));
    const std::optional<QJsonObject> fields = arguments.object(QStringLiteral("fields"));
    if (!id || !fields) {
        replyError(reply, QStringLiteral("Missing id or fields"));
        return;
    }
    // Only the fields picked out below take effect; others are dropped without an error. For
    // {"title": "A", "color": "red"} the patch is just {"title": "A"}.
    const CallArguments given(*fields);
    QJsonObject patch;
    if (const auto title = given.string(QStringLiteral("title")))
        patch.insert(QStringLiteral("title"), *title);
    // A flag that was not given stays out of the patch rather than being set to false, so that
    // changing a title does not unpin the note.
    for (const QString key : {QStringLiteral("isFavorite"), QStringLiteral("isPinned")}) {
        if (const auto flag = given.boolean(key))
            patch.insert(key, *flag);
    }
    // Kept apart from the patch because content is not part of the metadata and is changed by an
    // operation of its own kind.
    const std::optional<QString> content = given.string(QStringLiteral("content"));
    const QString device = SyncConfiguration::deviceID();

    std::optional<EventRecord> updated;
    try {
        // Only notes: a grant to read another channel gives no right to
        // write operations into its events.
        const std::optional<EventRecord> readable = m_bridge.readableEvent(*id);
        if (readable && readable->channel == EventRecord::notesChannel) {
            updated = pool().write([&](Database& db) -> std::optional<EventRecord> {
                // Fetched again inside the write, as the note may have been deleted since the
                // check above. Operations are recorded only against the state seen here.
                const std::optional<EventRecord> note = EventRecord::fetchLiveById(db, readable->id);
                if (!note || note->channel != EventRecord::notesChannel)
                    return std::nullopt;
                // With no usable field at all, neither operation is recorded, yet the note is
                // still returned and the call succeeds.
                if (!patch.isEmpty())
                    EventOpRecord::recordAndApply(
                        EventOpRecord::local(*note, EventOpRecord::metaKind, compactJson(patch), device), db);
                if (content)
                    EventOpRecord::recordAndApply(
                        EventOpRecord::local(*note, EventOpRecord::contentKind,
                                             compactJson({{QStringLiteral("content"), *content}}), device),
                        db);
                // `note` holds the values from before the operations, so the row is read once more
                // for the answer and the index.
                return EventRecord::fetchLiveById(db, note->id);
            });
        }
    } catch (const DatabaseError& error) {
        replyError(reply, QStringLiteral("Failed to update note: ") + error.localizedDescription());
        return;
    }
    // An unknown id, an event the caller may not read, one of another channel and a note deleted
    // meanwhile all get this same answer.
    if (!updated) {
        replyError(reply, QStringLiteral("Note not found"));
        return;
    }
    SpotlightIndexer::shared().indexNoteEvent(*updated);
    SyncService::shared().schedulePush();
    reply(std::nullopt, noteRecord(*updated));
}

void NotesNamespace::remove(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<QString> id = CallArguments(args).string(QStringLiteral("id"));
    if (!id) {
        replyError(reply, QStringLiteral("Missing id"));
        return;
    }
    const QString device = SyncConfiguration::deviceID();
    try {
        pool().write([&](Database& db) {
            // Only a note is deleted here (a deleted one again, too); sync
            // would spread the deletion of a clipboard item or a session.
            const std::optional<EventRecord> event = EventRecord::fetchOneByKey(db, *id);
            if (event && event->channel == EventRecord::notesChannel)
                EventOpRecord::recordAndApply(
                    EventOpRecord::local(*event, EventOpRecord::deleteKind, std::nullopt, device), db);
        });
    } catch (const DatabaseError& error) {
        replyError(reply, QStringLiteral("Failed to delete note: ") + error.localizedDescription());
        return;
    }
    SyncService::shared().schedulePush();
    SpotlightIndexer::shared().removeNote(*id);
    // True does not prove that something was deleted: an id that matches no note leaves the table
    // alone and gets the same answer, so repeating the call is no error.
    reply(std::nullopt, true);
}

void NotesNamespace::share(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<EventRecord> note = readableNote(args, QStringLiteral("Failed to share note: "), reply);
    if (!note)
        return;
    const QString text = NoteSharing::shareText(*note);
    const std::weak_ptr<PluginBridge> bridge = m_bridge.weak_from_this();
    // The lambda owns the text and a weak pointer, as the note and this object may be gone when
    // the main thread gets to it. The weak pointer also keeps a waiting picker from prolonging the
    // bridge's life.
    Dispatch::mainAsync([bridge, text] { NoteSharing::showNoteSharePicker(bridge, text); });
    // Says that the picker was asked for, not that the user shared anything.
    reply(std::nullopt, true);
}

void NotesNamespace::exportOne(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<EventRecord> note = readableNote(args, QStringLiteral("Failed to export note: "), reply);
    if (!note)
        return;
    // Markdown is the default only when no format is given. Another word, such as "pdf", is not
    // refused: it gives plain text and a name ending in ".txt".
    const QString format = CallArguments(args).string(QStringLiteral("format")).value_or(QStringLiteral("md"));
    // Text and name are fixed now, so the saved file holds the note as it was at the call, even if
    // it is edited while the panel is open.
    const QString text = NoteSharing::exportText(*note, format);
    const QString fileName = NoteSharing::exportFileName(*note, format);
    const std::weak_ptr<PluginBridge> bridge = m_bridge.weak_from_this();
    Dispatch::mainAsync([bridge, fileName, text] { NoteSharing::presentNoteSavePanel(bridge, fileName, text); });
    reply(std::nullopt, true);
}
