// The read operations over `event`: lookups, channel lists, searches and the
// subscription pattern test. Every value reaches SQL as a bound argument;
// none of these opens a transaction, writes or logs.

#include "EventRecord.h"

#include "Database/Database.h"
#include "Database/DatabaseDate.h"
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

const QString favoritesCondition = QStringLiteral(" AND json_extract(metadata, '$.isFavorite') = ?");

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
    return fetchRecord(db,
                       QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                                      "AND json_extract(metadata, '$.imageHash') = ?"),
                       {clipboardChannel, imageHash});
}

// ---- Lists ------------------------------------------------------------------

std::vector<EventRecord> EventRecord::fetchClipboardItems(Database& db, int limit, bool favoritesOnly)
{
    QString sql = QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0");
    QVariantList arguments{clipboardChannel};
    if (favoritesOnly) {
        sql += favoritesCondition;
        arguments << true;
    }
    sql += QStringLiteral(" ORDER BY createdAt DESC LIMIT ?");
    arguments << limit;
    return fetchRecords(db, sql, arguments);
}

std::vector<EventRecord> EventRecord::fetchClipboardImages(Database& db)
{
    return fetchRecords(db,
                        QStringLiteral("SELECT * FROM event WHERE channel = ? AND type = ? AND isDeleted = 0 "
                                       "ORDER BY createdAt DESC"),
                        {clipboardChannel, QStringLiteral("image")});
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
    if (favoritesOnly) {
        sql += favoritesCondition;
        arguments << true;
    }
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
    static const QString sql = QStringLiteral(
        "SELECT event.* FROM event "
        "WHERE event.channel = 'clipboard.items' AND event.isDeleted = 0 "
        "AND (event.rowid IN (SELECT rowid FROM eventFts WHERE eventFts MATCH ?) "
        "OR json_extract(event.metadata, '$.name') LIKE ?) "
        "ORDER BY event.createdAt DESC LIMIT 200");
    return fetchRecords(db, sql, {fullText, likePattern(query)});
}

std::vector<EventRecord> EventRecord::searchClipboardLike(Database& db, const QString& query)
{
    const QString pattern = likePattern(query);
    return fetchRecords(db,
                        QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                                       "AND (content LIKE ? OR json_extract(metadata, '$.name') LIKE ?) "
                                       "ORDER BY createdAt DESC LIMIT ?"),
                        {clipboardChannel, pattern, pattern, searchLimit});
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
