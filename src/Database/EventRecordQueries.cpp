// The read operations over `event`: lookups, channel lists, searches and the
// subscription pattern test. Every value reaches SQL as a bound argument;
// none of these opens a transaction, writes or logs.

#include "EventRecord.h"

#include "Database/Database.h"
#include "Database/DatabaseDate.h"
#include "Database/EventErasure.h"
#include "Database/LikePattern.h"
#include "Database/RecordMapping.h"

#include <QRegularExpression>
#include <sqlite3.h>

namespace {

std::vector<EventRecord> fetchRecords(Database& db, const QString& sql, const QVariantList& arguments)
{
    std::vector<EventRecord> records;
    const std::vector<Row> rows = db.fetchAll(sql, arguments);
    records.reserve(rows.size());
    for (const Row& row : rows)
        records.push_back(EventRecord::decode(row));
    return records;
}

std::optional<EventRecord> fetchRecord(Database& db, const QString& sql, const QVariantList& arguments)
{
    const std::optional<Row> row = db.fetchOne(sql, arguments);
    if (!row)
        return std::nullopt;
    return EventRecord::decode(*row);
}

// The conditions below repeat the WHERE clauses of the partial indexes on
// metadata keys word for word: SQLite uses a partial index only for a query
// whose conditions contain the index's own. The favourite test compares with
// 1, the integer a bound `true` is, so JSON true and the number 1 count as
// before, and the text "true" does not.
const QString favoritesCondition =
    QStringLiteral(" AND json_valid(metadata) AND json_extract(metadata, '$.isFavorite') = 1");

const QString liveClipboardWithMetadata =
    QStringLiteral("channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata)");

// Rowids of the live clipboard rows whose metadata `name` is LIKE ?2; walks
// only the rows that have a name.
const QString namedClipboardRowids =
    QStringLiteral("SELECT rowid FROM event INDEXED BY idx_event_clipboardName WHERE ") + liveClipboardWithMetadata
    + QStringLiteral(" AND json_extract(metadata, '$.name') IS NOT NULL"
                     " AND json_extract(metadata, '$.name') LIKE ?2");

// The clipboard search: the newest 200 of the rows that match the full-text
// query ?1 or whose name matches ?2. The matches are collected once. Up to
// `fewMatches` of them are looked up by rowid and sorted (a rare word: no
// other row is read); more are found by walking the clipboard rows newest
// first until 200 match (a common word or the first letters of one: the
// walk stops early). Exactly one of the two arms has a limit other than 0,
// and an arm with limit 0 does not run. Ties in `createdAt` come newest row
// first in both, as the index walk gives them.
constexpr int fewMatches = 1000;
const QString searchClipboardStatement =
    QStringLiteral("WITH matches(rid) AS MATERIALIZED (\n"
                   "    SELECT rowid FROM eventFts WHERE eventFts MATCH ?1\n"
                   "    UNION ALL %1),\n"
                   "few(yes) AS MATERIALIZED (SELECT count(*) <= %2 FROM matches)\n"
                   "SELECT * FROM (\n"
                   "    SELECT event.* FROM event NOT INDEXED\n"
                   "    WHERE event.rowid IN (SELECT rid FROM matches)\n"
                   "      AND event.channel = 'clipboard.items' AND event.isDeleted = 0\n"
                   "    ORDER BY event.createdAt DESC, event.rowid DESC LIMIT (SELECT yes * %3 FROM few))\n"
                   "UNION ALL\n"
                   "SELECT * FROM (\n"
                   "    SELECT event.* FROM event INDEXED BY idx_event_channel_created\n"
                   "    WHERE event.channel = 'clipboard.items' AND event.isDeleted = 0\n"
                   "      AND event.rowid IN (SELECT rid FROM matches)\n"
                   "    ORDER BY event.createdAt DESC, event.rowid DESC LIMIT (SELECT (1 - yes) * %3 FROM few))")
        .arg(namedClipboardRowids)
        .arg(fewMatches)
        .arg(EventRecord::searchLimit);

// Pieces of the query between U+0020 spaces, empty ones dropped; tabs and
// line breaks stay inside the pieces.
QStringList spaceSeparatedPieces(const QString& query)
{
    return query.split(u' ', Qt::SkipEmptyParts);
}

QString likePattern(const QString& query)
{
    return u'%' + query + u'%';
}

} // namespace

// ---- Lookups of one event ---------------------------------------------------

QStringList EventRecord::idVariants(const QString& id)
{
    QStringList keys{id};
    const QString upper = id.toUpper();
    if (upper != id)
        keys << upper;
    const QString lower = id.toLower();
    if (lower != id && lower != upper)
        keys << lower;
    return keys;
}

std::optional<EventRecord> EventRecord::fetchById(Database& db, const QString& id)
{
    for (const QString& key : idVariants(id)) {
        if (auto record = fetchOneByKey(db, key))
            return record;
    }
    return std::nullopt;
}

std::optional<EventRecord> EventRecord::fetchOneByKey(Database& db, const QString& id)
{
    return fetchRecord(db, QStringLiteral("SELECT * FROM event WHERE id = ?"), {id});
}

std::optional<EventRecord> EventRecord::fetchLiveById(Database& db, const QString& id)
{
    return fetchRecord(db, QStringLiteral("SELECT * FROM event WHERE id = ? AND isDeleted = 0"), {id});
}

std::optional<EventRecord> EventRecord::fetchClipboardImageEvent(Database& db, const QString& imageHash)
{
    static const QString sql = QStringLiteral("SELECT * FROM event WHERE ") + liveClipboardWithMetadata
        + QStringLiteral(" AND json_extract(metadata, '$.imageHash') IS NOT NULL"
                         " AND json_extract(metadata, '$.imageHash') = ?");
    return fetchRecord(db, sql, {imageHash});
}

// ---- Lists ------------------------------------------------------------------

std::vector<EventRecord> EventRecord::fetchClipboardItems(Database& db, int limit, bool favoritesOnly)
{
    QString sql = QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0");
    QVariantList arguments{clipboardChannel};
    if (favoritesOnly)
        sql += favoritesCondition;
    sql += QStringLiteral(" ORDER BY createdAt DESC LIMIT ?");
    arguments << limit;
    return fetchRecords(db, sql, arguments);
}

std::vector<EventRecord> EventRecord::fetchClipboardImages(Database& db)
{
    // The index of the live images alone; without it the channel's index
    // reads every clipboard row to find them.
    return fetchRecords(db,
                        QStringLiteral("SELECT * FROM event INDEXED BY idx_event_clipboardImages "
                                       "WHERE channel = 'clipboard.items' AND type = 'image' AND isDeleted = 0 "
                                       "ORDER BY createdAt DESC"),
                        {});
}

std::vector<EventRecord> EventRecord::fetchChannelItems(Database& db, bool favoritesOnly, const QString& channel,
                                                        const QString& dateColumn)
{
    // A column name cannot be bound; only the table's own columns are let
    // through to the SQL text.
    if (!columnNames().contains(dateColumn))
        throw DatabaseError(SQLITE_ERROR, QStringLiteral("no such column: ") + dateColumn);
    QString sql = QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0");
    QVariantList arguments{channel};
    if (favoritesOnly)
        sql += favoritesCondition;
    sql += QStringLiteral(" ORDER BY ") + Records::quoted(dateColumn) + QStringLiteral(" DESC");
    return fetchRecords(db, sql, arguments);
}

std::vector<EventRecord> EventRecord::fetchVoiceItems(Database& db, bool favoritesOnly)
{
    return fetchChannelItems(db, favoritesOnly, voiceChannel, QStringLiteral("createdAt"));
}

std::vector<EventRecord> EventRecord::fetchNotes(Database& db, bool favoritesOnly)
{
    return fetchChannelItems(db, favoritesOnly, notesChannel, QStringLiteral("updatedAt"));
}

std::vector<EventRecord> EventRecord::fetchUnsynced(Database& db, int limit)
{
    return fetchRecords(db, QStringLiteral("SELECT * FROM event WHERE synced = 0 ORDER BY createdAt DESC LIMIT ?"),
                        {limit});
}

// ---- Searches -----------------------------------------------------------------

QString EventRecord::clipboardFullTextQuery(const QString& query)
{
    QStringList terms;
    for (const QString& piece : spaceSeparatedPieces(query))
        terms << piece + u'*';
    return terms.join(u' ');
}

std::vector<EventRecord> EventRecord::searchClipboard(Database& db, const QString& query)
{
    const QString fullText = clipboardFullTextQuery(query);
    if (fullText.isEmpty())
        return {};
    return fetchRecords(db, searchClipboardStatement, {fullText, likePattern(query)});
}

std::vector<EventRecord> EventRecord::searchClipboardLike(Database& db, const QString& query)
{
    // The user's text is taken literally: "100%" does not match "1000".
    // A locked row is found by its name alone, as in the full-text search.
    const QString pattern = LikePattern::containing(query);
    static const QString statement =
        QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                       "AND ((NOT %1 AND content LIKE ? ESCAPE '\\') OR json_extract(metadata, '$.name') LIKE ? ESCAPE '\\') "
                       "ORDER BY createdAt DESC LIMIT ?")
            .arg(EventErasure::lockedSQL(QStringLiteral("event")));
    return fetchRecords(db, statement, {clipboardChannel, pattern, pattern, searchLimit});
}

std::vector<EventRecord> EventRecord::searchVoiceItems(Database& db, const QString& query)
{
    return fetchRecords(db,
                        QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 AND content LIKE ? "
                                       "ORDER BY createdAt DESC"),
                        {voiceChannel, likePattern(query)});
}

QString EventRecord::eventFullTextQuery(const QString& query)
{
    QStringList terms;
    for (QString piece : spaceSeparatedPieces(query)) {
        piece.remove(u'"');
        terms << piece + u'*';
    }
    return terms.join(u' ');
}

std::vector<EventRecord> EventRecord::search(Database& db, const QString& query,
                                             const std::optional<QStringList>& channels,
                                             const std::optional<QDateTime>& since, int limit)
{
    const QString fullText = eventFullTextQuery(query);
    if (fullText.isEmpty())
        return {};
    QString sql = QStringLiteral("    SELECT event.* FROM event\n"
                                 "    JOIN eventFts ON eventFts.rowid = event.rowid\n"
                                 "    WHERE event.isDeleted = 0 AND eventFts MATCH ?");
    QVariantList arguments{fullText};
    if (channels && !channels->isEmpty()) {
        QStringList clauses;
        for (const QString& channel : *channels) {
            if (channel.endsWith(u'*')) {
                clauses << QStringLiteral("event.channel LIKE ?");
                arguments << QString(channel).replace(u'*', u'%');
            } else {
                clauses << QStringLiteral("event.channel = ?");
                arguments << channel;
            }
        }
        sql += QStringLiteral(" AND (") + clauses.join(QStringLiteral(" OR ")) + u')';
    }
    if (since) {
        sql += QStringLiteral(" AND event.createdAt >= ?");
        arguments << DatabaseDate::toText(*since);
    }
    sql += QStringLiteral(" ORDER BY event.createdAt DESC LIMIT ?");
    arguments << std::min(limit, int(searchLimit));
    return fetchRecords(db, sql, arguments);
}

// ---- Subscription patterns ------------------------------------------------

bool EventRecord::channelMatches(const QString& channel, const QString& pattern)
{
    if (channel == pattern)
        return true;
    if (pattern.endsWith(QLatin1String(".*"))) {
        const QString prefix = pattern.chopped(2);
        return channel == prefix || channel.startsWith(prefix + u'.');
    }
    if (!pattern.contains(u'*'))
        return false;
    // Every character but "*" stands for itself: a channel name may hold
    // "+", "(", "?" and the like, which must not act as regex operators.
    QStringList literals;
    for (const QString& part : pattern.split(u'*'))
        literals << QRegularExpression::escape(part);
    const QRegularExpression expression(QRegularExpression::anchoredPattern(literals.join(QStringLiteral(".*"))));
    if (!expression.isValid())
        return false;
    return expression.match(channel).hasMatch();
}
