/*
 * Answers a page's event calls. handle() picks a handler by method name. The handler checks its
 * arguments, gets the channel decided through the bridge, does its work and replies, and every
 * early return comes after a reply. The two static queries build SQL text and its bound values
 * side by side, so a condition and its value must be added together and in the same order.
 * Changing an existing event takes two steps: writableEvent() reads the row and decides its
 * channel outside any write, then the write fetches the row again and compares channels. Pages are
 * told of a stored change only after its write succeeded.
 */
#include "EventsNamespace.h"

#include "Bridge/CallArguments.h"
#include "Bridge/ChannelPattern.h"
#include "Database/Database.h"
#include "Database/DatabaseDate.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/RecordMapping.h"
#include "Database/Row.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/SerializableVoiceRecording.h"

#include <QJsonDocument>

namespace {

const QString sessionPrefix = QStringLiteral("claude.session-");
const QString messagesSuffix = QStringLiteral(".messages");

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

// A reply carries an error text or a result: failures leave the second argument empty, successes
// pass std::nullopt as the first.
void fail(const PluginBridge::Completion& reply, const QString& text)
{
    reply(text, std::nullopt);
}

// An image's or a recording's file is the application's own, written by it
// under a name of its own; the sync engine uploads and serves it as the
// event's media. A page (or another device through the device proxy) that
// could set that path could send any file off the machine.
bool isMediaEvent(const QString& type, const QString& contentType)
{
    // Either mark is enough: type "image" with contentType "text" counts, and so does type
    // "message" with contentType "audio".
    return type == QLatin1String("image") || contentType == QLatin1String("audio");
}

// Shared by post() and update(), which each put their own "Failed to ..." text in front.
const QString mediaPathRefusal = QStringLiteral("the file of an image or a recording cannot be set by a page");

// The text argument under `key`; without one the call is answered
// `missing`.
std::optional<QString> requiredText(const QJsonObject& args, const QString& key, const QString& missing,
                                    const PluginBridge::Completion& reply)
{
    std::optional<QString> text = CallArguments(args).string(key);
    if (!text)
        fail(reply, missing);
    // An empty return means the reply has already been given, so the caller must return without
    // answering again.
    return text;
}

// Binds `arguments` to the placeholders of `sql` by position and decodes the rows while the caller
// still holds the database, so the records can leave the pool's closure on their own.
std::vector<EventRecord> fetchRecords(Database& db, const QString& sql, const QVariantList& arguments)
{
    const std::vector<Row> rows = db.fetchAll(sql, arguments);
    std::vector<EventRecord> records;
    records.reserve(rows.size());
    for (const Row& row : rows)
        records.push_back(EventRecord::decode(row));
    return records;
}

// Metadata as given: a text unchanged (not checked as JSON), an object as
// its compact JSON; nothing for any other value.
std::optional<QString> metadataText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // The callers treat this differently: for a number or an array, post() stores "{}", while
    // update() leaves the stored metadata as it was.
    return std::nullopt;
}

// A date argument; a text that is no internet date-time with whole seconds
// and a zone counts as absent.
std::optional<QDateTime> dateArgument(const QJsonObject& args, const QString& key)
{
    return SerializableVoiceRecording::iso8601Date(args.value(key));
}

// A list of texts with at least one; anything else counts as not given.
std::optional<QStringList> textList(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue& element : value.toArray()) {
        // One element that is no text drops the whole list: ["a", 5] counts as not given, rather
        // than as ["a"].
        if (!element.isString())
            return std::nullopt;
        texts << element.toString();
    }
    // An empty list must not reach search() as a given one: it would add no channel condition to
    // the SQL and yet skip the filtering of rows by channel.
    if (texts.isEmpty())
        return std::nullopt;
    return texts;
}

} // namespace

QJsonObject EventsNamespace::dictionary(const EventRecord& event)
{
    return QJsonObject::fromVariantMap(event.toDictionary());
}

// Cuts the fixed prefix (15 characters) and suffix (9) off the channel:
// "claude.session-ab12.messages" has 28 characters, so the 4 from position 15 are taken, giving
// "ab12". The prefix ends in "-" and the suffix starts with ".", so the two cannot overlap and the
// length never goes below zero. With nothing between them the id is an empty text, not an absent
// one.
std::optional<QString> EventsNamespace::messagesSessionId(const QString& channel)
{
    if (!channel.startsWith(sessionPrefix) || !channel.endsWith(messagesSuffix))
        return std::nullopt;
    return channel.mid(sessionPrefix.size(), channel.size() - sessionPrefix.size() - messagesSuffix.size());
}

// Starts from a statement that already has its WHERE, so each part that is given can add itself
// with " AND " whether or not another came before it. With only type and author set, the text
// gains "event.type = ?" and "event.author = ?", and the values follow in that same order.
std::vector<EventRecord> EventsNamespace::queryEvents(Database& db, const Query& query)
{
    QString sql = QStringLiteral("SELECT * FROM event WHERE event.isDeleted = 0");
    QVariantList arguments;
    if (query.channel) {
        const ChannelPattern::Condition condition = ChannelPattern::queryCondition(*query.channel);
        sql += QStringLiteral(" AND ") + condition.sql;
        arguments << condition.value;
    }
    if (query.type) {
        sql += QStringLiteral(" AND event.type = ?");
        arguments << *query.type;
    }
    if (query.author) {
        sql += QStringLiteral(" AND event.author = ?");
        arguments << *query.author;
    }
    // Both bounds are exclusive: an event created exactly at `after` or at `before` is left out.
    // The dates are compared as the database's own date text, hence the conversion.
    if (query.after) {
        sql += QStringLiteral(" AND event.createdAt > ?");
        arguments << DatabaseDate::toText(*query.after);
    }
    if (query.before) {
        sql += QStringLiteral(" AND event.createdAt < ?");
        arguments << DatabaseDate::toText(*query.before);
    }
    // Column and direction are chosen among fixed texts, never taken from
    // the caller.
    sql += query.byUpdatedAt ? QStringLiteral(" ORDER BY event.updatedAt") : QStringLiteral(" ORDER BY event.createdAt");
    sql += query.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
    sql += QStringLiteral(" LIMIT ? OFFSET ?");
    // The limit comes first and the offset second, matching the order of the two placeholders at
    // the end of the statement.
    arguments << query.limit << query.offset;
    return fetchRecords(db, sql, arguments);
}

// Finds the matches in the full-text table and joins them to their event rows by rowid, because
// deletion, channel and date are read from the event table. The optional channel and date
// conditions then narrow the matches before the limit applies.
std::vector<EventRecord> EventsNamespace::searchEvents(Database& db, const QString& text, const QStringList& channels,
                                                       const std::optional<QDateTime>& since, int limit)
{
    const QString fullText = EventRecord::eventFullTextQuery(text);
    // A text that leaves nothing to search for finds nothing, and no statement is run.
    if (fullText.isEmpty())
        return {};
    QString sql = QStringLiteral("SELECT event.* FROM event JOIN eventFts ON eventFts.rowid = event.rowid "
                                 "WHERE event.isDeleted = 0 AND eventFts MATCH ?");
    QVariantList arguments{fullText};
    if (!channels.isEmpty()) {
        // Conditions and values grow together in this loop, after the full-text value already in
        // the list, so the placeholders keep their order.
        QStringList conditions;
        for (const QString& channel : channels) {
            const ChannelPattern::Condition condition = ChannelPattern::searchCondition(channel);
            conditions << condition.sql;
            arguments << condition.value;
        }
        // The brackets are needed because AND binds more tightly than OR: without them, a row of
        // the second channel would pass whether or not it is deleted or matches the text.
        sql += QStringLiteral(" AND (") + conditions.join(QStringLiteral(" OR ")) + u')';
    }
    // Unlike the bounds of queryEvents(), this one is inclusive: an event created exactly at
    // `since` is found.
    if (since) {
        sql += QStringLiteral(" AND event.createdAt >= ?");
        arguments << DatabaseDate::toText(*since);
    }
    sql += QStringLiteral(" ORDER BY event.createdAt DESC LIMIT ?");
    // std::min needs both sides to be of one type, hence the conversion. With the cap at 200, a
    // limit of 500 becomes 200 and one of 50 stays 50.
    arguments << std::min(limit, int(EventRecord::searchLimit));
    return fetchRecords(db, sql, arguments);
}

void EventsNamespace::handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply)
{
    using Handler = void (EventsNamespace::*)(const QJsonObject&, const PluginBridge::Completion&);
    // Built on the first call and shared by all bridges, since it holds only member pointers. Two
    // methods have other names here because `delete` is a C++ keyword and `emit` a Qt macro.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("post"), &EventsNamespace::post},       {QStringLiteral("update"), &EventsNamespace::update},
        {QStringLiteral("get"), &EventsNamespace::get},         {QStringLiteral("search"), &EventsNamespace::search},
        {QStringLiteral("query"), &EventsNamespace::query},     {QStringLiteral("delete"), &EventsNamespace::remove},
        {QStringLiteral("subscribe"), &EventsNamespace::subscribe}, {QStringLiteral("emit"), &EventsNamespace::emitEvent},
    };
    // A name not in the table gives a null member pointer, which must be caught before the call
    // below.
    const Handler handler = handlers.value(method);
    if (!handler) {
        fail(reply, QStringLiteral("Unknown events method: ") + method);
        return;
    }
    (this->*handler)(args, reply);
}

// The first denial wins and its text is what the page gets, so the order of the two checks decides
// which reason is reported.
std::optional<QString> EventsNamespace::channelDenial(const QString& channel, ScopeMode mode)
{
    if (std::optional<QString> denial = m_bridge.claudeChannelDenial(channel, mode == ScopeMode::write))
        return denial;
    return m_bridge.eventAccessDenial(channel, mode);
}

// Filters nothing: use it only for rows of channels that were already decided for this bridge.
QJsonArray EventsNamespace::allRows(const std::vector<EventRecord>& rows)
{
    QJsonArray array;
    for (const EventRecord& row : rows)
        array.append(dictionary(row));
    return array;
}

// For reads that named no channel, where the rows may come from many. The order of the rows is
// kept.
QJsonArray EventsNamespace::readableRows(const std::vector<EventRecord>& rows)
{
    QHash<QString, bool> readable;
    QJsonArray array;
    for (const EventRecord& row : rows) {
        // The answers are remembered for this one call only, so a changed grant counts from the
        // next call on. After an insert, the iterator is replaced by the one the insert returns,
        // as growing the hash may invalidate older ones.
        auto decided = readable.constFind(row.channel);
        if (decided == readable.constEnd())
            decided = readable.insert(row.channel, m_bridge.canReadChannel(row.channel));
        if (*decided)
            array.append(dictionary(row));
    }
    return array;
}

// Builds the whole record before touching the database, stores it, and then hands the same JSON
// form to the subscribed pages and to the caller.
void EventsNamespace::post(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> channel =
        requiredText(args, QStringLiteral("channel"), QStringLiteral("Missing channel"), reply);
    if (!channel)
        return;
    if (const std::optional<QString> denial = channelDenial(*channel, ScopeMode::write)) {
        fail(reply, *denial);
        return;
    }
    // One reading of the clock serves both dates, the milliseconds and the session row, so they
    // all name the same instant.
    const QDateTime now = Clock::now();
    EventRecord event;
    event.id = UUIDString::newString();
    event.channel = *channel;
    event.type = arguments.string(QStringLiteral("type")).value_or(QStringLiteral("message"));
    event.author = arguments.string(QStringLiteral("author")).value_or(QStringLiteral("system"));
    event.contentType = arguments.string(QStringLiteral("contentType")).value_or(QStringLiteral("text"));
    // The device and the plug-in are filled in by the application and not read from the arguments;
    // the author, by contrast, is whatever the page gives.
    event.sourceDevice = SyncConfiguration::deviceID();
    event.sourcePlugin = m_bridge.pluginId();
    event.content = arguments.string(QStringLiteral("content"));
    event.contentPath = arguments.string(QStringLiteral("contentPath"));
    // Checked on the event's final type and contentType, after the defaults are filled in. Without
    // a contentPath, a page may still post an event of these kinds.
    if (event.contentPath && isMediaEvent(event.type, event.contentType)) {
        fail(reply, QStringLiteral("Failed to post event: ") + mediaPathRefusal);
        return;
    }
    event.parentId = arguments.string(QStringLiteral("parentId"));
    event.metadata = metadataText(args.value(QStringLiteral("metadata"))).value_or(QStringLiteral("{}"));
    event.createdAt = now;
    event.updatedAt = now;
    event.createdMs = now.toMSecsSinceEpoch();
    // Counts UTF-8 bytes, not characters: "é" counts as 2. An event without content counts as 0.
    event.sizeBytes = event.content ? event.content->toUtf8().size() : 0;
    const std::optional<QString> session = messagesSessionId(*channel);
    try {
        pool().write([&](Database& db) {
            Records::insert(db, event);
            // The session row's last change follows its newest message.
            if (session)
                db.execute(QStringLiteral("UPDATE event SET updatedAt = ? WHERE id = ? AND channel = 'claude.sessions'"),
                           {DatabaseDate::toText(now), *session});
        });
    } catch (const DatabaseError& error) {
        fail(reply, QStringLiteral("Failed to post event: ") + error.localizedDescription());
        return;
    }
    const QJsonObject posted = dictionary(event);
    // Comes after the write, so that no page hears of an event that failed to be stored.
    PluginBridge::deliverEvent(event.channel, posted);
    reply(std::nullopt, posted);
}

// Callers must look at both the return value and `event`: true with no event means that nothing
// has been answered yet. update() then reports "Event not found", while remove() answers true.
bool EventsNamespace::writableEvent(const QString& id, const QString& failure, std::optional<EventRecord>& event,
                                    const PluginBridge::Completion& reply)
{
    // The grant store loads its cache through the same pool, which refuses
    // an access nested in a transaction (the store would then hold no
    // grants at all): the channel is decided between the read and the
    // write, which finds the row again.
    try {
        event = pool().read([&](Database& db) { return EventRecord::fetchLiveById(db, id); });
    } catch (const DatabaseError& error) {
        fail(reply, failure + error.localizedDescription());
        return false;
    }
    if (!event)
        return true;
    if (const std::optional<QString> denial = m_bridge.eventAccessDenial(event->channel, ScopeMode::write)) {
        fail(reply, failure + *denial);
        return false;
    }
    return true;
}

// Changes only content, contentPath and metadata, each only when given, and sets a new updatedAt.
// The id, channel, type and creation date stay as stored.
void EventsNamespace::update(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> id =
        requiredText(args, QStringLiteral("eventId"), QStringLiteral("Missing eventId"), reply);
    if (!id)
        return;
    const QString failure = QStringLiteral("Failed to update event: ");
    std::optional<EventRecord> checked;
    if (!writableEvent(*id, failure, checked, reply))
        return;
    const std::optional<QString> content = arguments.string(QStringLiteral("content"));
    const std::optional<QString> contentPath = arguments.string(QStringLiteral("contentPath"));
    if (checked && contentPath && isMediaEvent(checked->type, checked->contentType)) {
        fail(reply, failure + mediaPathRefusal);
        return;
    }
    const std::optional<QString> metadata = metadataText(args.value(QStringLiteral("metadata")));
    std::optional<EventRecord> updated;
    if (checked) {
        try {
            // The return type is spelled out because the closure returns both std::nullopt and an
            // optional record, from which no single type could be deduced.
            updated = pool().write([&](Database& db) -> std::optional<EventRecord> {
                std::optional<EventRecord> event = EventRecord::fetchLiveById(db, *id);
                // The row may have been deleted or moved since it was checked. The permission was
                // decided for the old channel, so a row now in another one is left alone and
                // counts as not found.
                if (!event || event->channel != checked->channel)
                    return std::nullopt;
                // An argument left out keeps the stored value, so a call with only metadata does
                // not wipe the content.
                if (content)
                    event->content = content;
                if (contentPath)
                    event->contentPath = contentPath;
                if (metadata)
                    event->metadata = *metadata;
                event->updatedAt = Clock::now();
                Records::update(db, *event);
                return event;
            });
        } catch (const DatabaseError& error) {
            fail(reply, failure + error.localizedDescription());
            return;
        }
    }
    // Reached when no live event had the id at first and also when the write no longer found it in
    // the checked channel; the page gets the same answer for both.
    if (!updated) {
        fail(reply, QStringLiteral("Event not found"));
        return;
    }
    const QJsonObject changed = dictionary(*updated);
    PluginBridge::deliverEvent(updated->channel, changed);
    reply(std::nullopt, changed);
}

void EventsNamespace::get(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<QString> id =
        requiredText(args, QStringLiteral("eventId"), QStringLiteral("Missing eventId"), reply);
    if (!id)
        return;
    std::optional<EventRecord> event;
    try {
        // The bridge does both the lookup and the decision here, so no channel check follows. When
        // it gives no event, the page hears "Event not found" without a further reason.
        event = m_bridge.readableEvent(*id);
    } catch (const DatabaseError& error) {
        fail(reply, QStringLiteral("Failed to get event: ") + error.localizedDescription());
        return;
    }
    if (!event) {
        fail(reply, QStringLiteral("Event not found"));
        return;
    }
    reply(std::nullopt, dictionary(*event));
}

void EventsNamespace::search(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> text = arguments.string(QStringLiteral("query"));
    if (!text || text->isEmpty()) {
        fail(reply, QStringLiteral("Missing query"));
        return;
    }
    const std::optional<QStringList> channels = textList(args.value(QStringLiteral("channels")));
    // One denied channel refuses the whole search, with no partial result from the others. This
    // must come before the read, because the rows of named channels are not filtered afterwards.
    for (const QString& channel : channels.value_or(QStringList())) {
        if (const std::optional<QString> denial = channelDenial(channel, ScopeMode::read)) {
            fail(reply, *denial);
            return;
        }
    }
    const std::optional<QDateTime> since = dateArgument(args, QStringLiteral("since"));
    const int limit = arguments.integer(QStringLiteral("limit")).value_or(50);
    std::vector<EventRecord> rows;
    try {
        rows = pool().read(
            [&](Database& db) { return searchEvents(db, *text, channels.value_or(QStringList()), since, limit); });
    } catch (const DatabaseError& error) {
        fail(reply, QStringLiteral("Search failed: ") + error.localizedDescription());
        return;
    }
    // Without named channels the rows are filtered after the limit has been applied, so fewer may
    // come back: of 50 rows found, 20 in unreadable channels leave 30.
    reply(std::nullopt, channels ? allRows(rows) : readableRows(rows));
}

void EventsNamespace::query(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    Query query;
    query.channel = arguments.string(QStringLiteral("channel"));
    // A named channel is decided once, here, and its rows then go out unfiltered; without one, the
    // rows are filtered by channel after the read.
    if (query.channel) {
        if (const std::optional<QString> denial = channelDenial(*query.channel, ScopeMode::read)) {
            fail(reply, *denial);
            return;
        }
    }
    query.type = arguments.string(QStringLiteral("type"));
    query.author = arguments.string(QStringLiteral("author"));
    query.limit = arguments.integer(QStringLiteral("limit")).value_or(100);
    query.offset = arguments.integer(QStringLiteral("offset")).value_or(0);
    // An absent optional equals no text, so a missing or unknown order means ascending, and a
    // missing or unknown orderBy means the creation date.
    query.descending = arguments.string(QStringLiteral("order")) == QStringLiteral("desc");
    query.byUpdatedAt = arguments.string(QStringLiteral("orderBy")) == QStringLiteral("updatedAt");
    query.after = dateArgument(args, QStringLiteral("after"));
    query.before = dateArgument(args, QStringLiteral("before"));
    std::vector<EventRecord> rows;
    try {
        rows = pool().read([&](Database& db) { return queryEvents(db, query); });
    } catch (const DatabaseError& error) {
        fail(reply, QStringLiteral("Failed to query events: ") + error.localizedDescription());
        return;
    }
    // The limit and the offset counted rows before this filter.
    reply(std::nullopt, query.channel ? allRows(rows) : readableRows(rows));
}

// Deletes by recording a delete operation and applying it in the same write, instead of removing
// the row with a statement of its own.
void EventsNamespace::remove(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const std::optional<QString> id =
        requiredText(args, QStringLiteral("eventId"), QStringLiteral("Missing eventId"), reply);
    if (!id)
        return;
    const QString failure = QStringLiteral("Failed to delete event: ");
    std::optional<EventRecord> checked;
    if (!writableEvent(*id, failure, checked, reply))
        return;
    if (checked) {
        const QString device = SyncConfiguration::deviceID();
        try {
            pool().write([&](Database& db) {
                const std::optional<EventRecord> event = EventRecord::fetchLiveById(db, *id);
                // The same second look as in update(): an event that is gone or has changed
                // channel since the check is left untouched.
                if (event && event->channel == checked->channel)
                    EventOpRecord::recordAndApply(
                        EventOpRecord::local(*event, EventOpRecord::deleteKind, std::nullopt, device), db);
            });
        } catch (const DatabaseError& error) {
            fail(reply, failure + error.localizedDescription());
            return;
        }
    }
    // Also reached when there was nothing to delete, so repeating a delete answers true again. A
    // database error or a denial has returned before this.
    SyncService::shared().schedulePush();
    reply(std::nullopt, true);
}

// Keeps the pattern in the bridge's own map and answers with the id the page chose. Nothing is
// read from the database, and past events are not sent.
void EventsNamespace::subscribe(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> pattern = arguments.string(QStringLiteral("pattern"));
    const std::optional<QString> subId = arguments.string(QStringLiteral("subId"));
    if (!pattern || !subId) {
        fail(reply, QStringLiteral("Missing pattern or subId"));
        return;
    }
    // Everything at once, or a pattern of no namespace, is refused to every
    // caller, the device proxy included.
    const QString nameSpace = ScopeStore::namespaceOf(*pattern);
    // Read access is asked for the pattern's namespace, not for the pattern itself, so the empty
    // namespace has to be ruled out first.
    if (*pattern == u"*" || nameSpace.isEmpty() || !m_bridge.canAccessChannel(nameSpace, ScopeMode::read)) {
        fail(reply, m_bridge.permissionDeniedMessage(*pattern, ScopeMode::read));
        return;
    }
    // Subscribing again under the same id replaces the earlier pattern; the same pattern under two
    // ids is kept twice.
    m_subscriptions.insert(*subId, *pattern);
    reply(std::nullopt, *subId);
}

// Sends the page's data to the subscribed pages without storing it, so a later query or search
// does not find it. The write check comes first, as for a posted event.
void EventsNamespace::emitEvent(const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    const std::optional<QString> channel =
        requiredText(args, QStringLiteral("channel"), QStringLiteral("Missing channel"), reply);
    if (!channel)
        return;
    if (const std::optional<QString> denial = m_bridge.eventAccessDenial(*channel, ScopeMode::write)) {
        fail(reply, *denial);
        return;
    }
    // Without a data object the pages still get the event, with an empty object in its place.
    PluginBridge::deliverEvent(*channel, arguments.object(QStringLiteral("data")).value_or(QJsonObject()));
    reply(std::nullopt, true);
}
