#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

class Database;
class Row;

// One row of the table `event`, the one store of every channel's items
// (clipboard items, voice recordings, notes, assistant sessions and messages,
// plug-in data). A plain value; none of the member operations touches the
// database. The type-level queries take the connection that a pool closure
// hands out and pass database errors (DatabaseError) to the caller unchanged.
class EventRecord {
public:
    static inline const QString clipboardChannel = QStringLiteral("clipboard.items");
    static inline const QString voiceChannel = QStringLiteral("voice.items");
    static inline const QString notesChannel = QStringLiteral("notes.items");
    // Both clipboard searches stop here.
    static constexpr int searchLimit = 200;

    QString id;
    QString channel;
    QString type;
    QString sourceDevice;
    QString sourcePlugin;
    QString author = QStringLiteral("system");
    QString contentType = QStringLiteral("text");
    std::optional<QString> content;
    std::optional<QString> contentPath;
    // A JSON object as text; "{}" when empty.
    QString metadata = QStringLiteral("{}");
    std::optional<QString> parentId;
    QDateTime createdAt;
    QDateTime updatedAt;
    bool isDeleted = false;
    bool synced = false;
    bool encrypted = false;
    qint64 createdMs = 0;
    // Left 0 by every writer: the insert trigger numbers the row.
    qint64 originSeq = 0;
    bool hasPayload = true;
    qint64 sizeBytes = 0;

    // Record mapping (see Database/RecordMapping.h).
    static QString databaseTableName();
    static QStringList primaryKeyColumns();
    // Every column of the table, in table order.
    static const QStringList& columnNames();
    QVariantMap encode() const;
    static EventRecord decode(const Row& row);

    // Metadata. Reading is tolerant: text that is not JSON, or whose top
    // level is not an object, reads as an empty object. Parsed afresh on
    // every call.
    QJsonObject metadataObject() const;
    // JSON true; the string "true" exactly; a whole number other than 0.
    bool metaBool(const QString& key) const;
    // Only a JSON string; numbers and booleans are not converted.
    std::optional<QString> metaString(const QString& key) const;
    // Only a JSON number; numeric strings are not converted.
    std::optional<double> metaDouble(const QString& key) const;
    // Sets the key, or removes it when the value is absent (or undefined); a
    // JSON null is stored as null. Moves `updatedAt` to now either way.
    void setMeta(const QString& key, const std::optional<QJsonValue>& value);
    // Copies "isLocked", "passwordHash" and "_encrypted" from the other
    // record's metadata where it has them; nothing else, `updatedAt` kept.
    void mergeMetadata(const EventRecord& other);

    // The form handed to plug-in pages and remote devices: twelve keys always
    // ("metadata" as its JSON text, dates as ISO 8601 UTC whole seconds),
    // plus "content", "contentPath" and "parentId" when set.
    QVariantMap toDictionary() const;

    // ---- Lookups of one event -------------------------------------------
    // The id as given, then its upper-case form, then its lower-case form
    // (each only when different); deleted rows included.
    static std::optional<EventRecord> fetchById(Database& db, const QString& id);
    // The forms of an id a lookup tries, in order: as given, upper case, lower
    // case (other devices may send ids in lower case); no form twice.
    static QStringList idVariants(const QString& id);
    // Exact id; deleted rows included.
    static std::optional<EventRecord> fetchOneByKey(Database& db, const QString& id);
    // Exact id; live rows only.
    static std::optional<EventRecord> fetchLiveById(Database& db, const QString& id);
    // A live clipboard row whose metadata `imageHash` equals the hash.
    static std::optional<EventRecord> fetchClipboardImageEvent(Database& db, const QString& imageHash);

    // ---- Lists (live rows, newest first) --------------------------------
    static std::vector<EventRecord> fetchClipboardItems(Database& db, int limit, bool favoritesOnly);
    static std::vector<EventRecord> fetchClipboardImages(Database& db);
    // Ordered by the column `dateColumn` names (a column of `event`; any
    // other name is a DatabaseError).
    static std::vector<EventRecord> fetchChannelItems(Database& db, bool favoritesOnly, const QString& channel,
                                                      const QString& dateColumn);
    static std::vector<EventRecord> fetchVoiceItems(Database& db, bool favoritesOnly);
    static std::vector<EventRecord> fetchNotes(Database& db, bool favoritesOnly);
    // Rows not yet accepted by the service, deleted ones included, newest
    // `createdAt` first.
    static std::vector<EventRecord> fetchUnsynced(Database& db, int limit);

    // ---- Searches -------------------------------------------------------
    // Full-text prefix search over clipboard content, or metadata `name`
    // containing the query; at most 200 rows. A query the full-text engine
    // rejects (an unbalanced quote, a bare AND ...) throws DatabaseError; the
    // clipboard history then falls back to searchClipboardLike.
    static std::vector<EventRecord> searchClipboard(Database& db, const QString& query);
    // The full-text query searchClipboard builds: each space-separated piece
    // followed by "*". Empty for an empty or all-space query.
    static QString clipboardFullTextQuery(const QString& query);
    // Content or metadata `name` containing the query, "%", "_" and "\"
    // taken literally, ASCII letters in either case; at most 200 rows.
    static std::vector<EventRecord> searchClipboardLike(Database& db, const QString& query);
    static std::vector<EventRecord> searchVoiceItems(Database& db, const QString& query);
    // Full-text search over every channel, optionally limited to channels
    // (a trailing "*" is a wildcard) and to rows created at or after
    // `since`; at most min(limit, 200) rows. Full-text syntax errors throw.
    static std::vector<EventRecord> search(Database& db, const QString& query,
                                           const std::optional<QStringList>& channels,
                                           const std::optional<QDateTime>& since, int limit);
    // The full-text query `search` builds (double quotes removed).
    static QString eventFullTextQuery(const QString& query);

    // Whether a channel is covered by a subscription pattern: equal; or
    // "base.*" covering "base" and "base.<anything>"; or "*" standing for any
    // run of characters, every other character literal.
    static bool channelMatches(const QString& channel, const QString& pattern);
};
