/*
 * Answers the voice calls of a plug-in by reading event records and turning them into JSON.
 * handle() checks the arguments, fetches through the database pool or the bridge, and shapes the
 * result with voiceListEntry() or voiceDetail(). Database errors are caught there and become an
 * error text in the reply.
 */
#include "VoiceNamespace.h"

#include "Bridge/CallArguments.h"
#include "Database/Database.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/LikePattern.h"
#include "Database/Row.h"

#include <QJsonArray>
#include <algorithm>

// Missing data becomes a plain value, so each entry has the same keys: no content gives an empty
// transcription and no duration gives 0. The time is converted to UTC first and written to whole
// seconds.
QJsonObject VoiceNamespace::voiceListEntry(const EventRecord& event)
{
    return {
        {QStringLiteral("id"), event.id},
        {QStringLiteral("transcription"), event.content.value_or(QString())},
        {QStringLiteral("duration"), event.metaDouble(QStringLiteral("duration")).value_or(0.0)},
        {QStringLiteral("isFavorite"), event.metaBool(QStringLiteral("isFavorite"))},
        {QStringLiteral("timestamp"), event.createdAt.toUTC().toString(Qt::ISODate)},
    };
}

QJsonObject VoiceNamespace::voiceDetail(const EventRecord& event)
{
    // Built on the list entry, so a field added there shows up in both answers.
    QJsonObject detail = voiceListEntry(event);
    if (event.contentPath)
        detail.insert(QStringLiteral("audioFileName"), *event.contentPath);
    return detail;
}

std::vector<EventRecord> VoiceNamespace::fetchVoiceList(Database& db, const QString& search)
{
    if (search.isEmpty())
        return EventRecord::fetchVoiceItems(db, false);
    std::vector<EventRecord> records;
    // The search text is bound as a parameter, never joined into the SQL. The ESCAPE clause has to
    // name the same character LikePattern puts before "%" and "_", or those would act as wildcards
    // again.
    const std::vector<Row> rows =
        db.fetchAll(QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                                   "AND content LIKE ? ESCAPE '\\' ORDER BY createdAt DESC"),
                    {EventRecord::voiceChannel, LikePattern::containing(search)});
    records.reserve(rows.size());
    for (const Row& row : rows)
        records.push_back(EventRecord::decode(row));
    return records;
}

void VoiceNamespace::handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply)
{
    const CallArguments arguments(args);
    if (method == u"list") {
        // A negative limit lists nothing, as 0 does.
        const int limit = std::max(0, arguments.integer(QStringLiteral("limit")).value_or(defaultLimit));
        const QString search = arguments.string(QStringLiteral("search")).value_or(QString());
        try {
            // The records are returned by value, so the JSON is built after the read has ended.
            // The limit is no part of the query; it is applied in the loop below.
            const std::vector<EventRecord> rows = DatabaseManager::shared().dbPool().read(
                [&](Database& db) { return fetchVoiceList(db, search); });
            QJsonArray entries;
            // The cast relies on the limit being raised to 0 above: a negative one would turn into
            // a huge unsigned number and list everything.
            for (size_t index = 0; index < rows.size() && index < size_t(limit); ++index)
                entries.append(voiceListEntry(rows[index]));
            reply(std::nullopt, entries);
        } catch (const DatabaseError& error) {
            reply(QStringLiteral("Failed: ") + error.localizedDescription(), std::nullopt);
        }
        // Each branch must return once it has replied, or the call would be answered a second time
        // as an unknown method.
        return;
    }
    if (method == u"get") {
        const std::optional<QString> id = arguments.string(QStringLiteral("id"));
        if (!id) {
            reply(QStringLiteral("Missing id"), std::nullopt);
            return;
        }
        try {
            const std::optional<EventRecord> event = m_bridge.readableEvent(*id);
            if (!event)
                reply(QStringLiteral("Recording not found"), std::nullopt);
            else
                reply(std::nullopt, voiceDetail(*event));
        } catch (const DatabaseError& error) {
            reply(QStringLiteral("Failed: ") + error.localizedDescription(), std::nullopt);
        }
        return;
    }
    reply(QStringLiteral("Unknown voice method: ") + method, std::nullopt);
}
