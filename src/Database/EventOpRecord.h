#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

class Database;
class EventRecord;
class Row;

// One row of the table `eventOp`: a change to an existing event ("delete",
// "undelete", "meta", "content"), recorded and applied to its event in the
// caller's one write so both commit or roll back together. Sync carries
// these rows between devices; they are never changed or pruned here except
// for `synced`. Every operation runs inside the caller's pool closure (a
// write for all but fetchUnsynced) and passes DatabaseError on unchanged.
class EventOpRecord {
public:
    static inline const QString deleteKind = QStringLiteral("delete");
    static inline const QString undeleteKind = QStringLiteral("undelete");
    static inline const QString metaKind = QStringLiteral("meta");
    static inline const QString contentKind = QStringLiteral("content");

    QString id;
    // The event's id as the producer found it (its letter case may differ
    // from the stored row's when the operation came from another device).
    QString eventId;
    QString channel;
    QString kind;
    // A JSON object as text: the keys to set for "meta", {"content": text}
    // for "content"; not read for the other kinds.
    std::optional<QString> payload;
    QString originDevice;
    QDateTime createdAt;
    bool synced = false;

    // Record mapping (see Database/RecordMapping.h).
    static QString databaseTableName();
    static QStringList primaryKeyColumns();
    QVariantMap encode() const;
    static EventOpRecord decode(const Row& row);

    // 0 "delete", 1 "undelete", 2 "meta", 3 "content", 4 anything else
    // (matched exactly, case-sensitive).
    static int kindCaseIndex(const QString& kind);
    int kindCaseIndex() const { return kindCaseIndex(kind); }

    // A new operation of this device on the event: a new id, the event's id
    // and channel, made now, not yet synced.
    static EventOpRecord local(const EventRecord& event, const QString& kind, const std::optional<QString>& payload,
                               const QString& originDevice);

    // Records the operation and applies it, unless one with its id is already
    // recorded (then nothing happens: a repeated delivery changes nothing).
    static void recordAndApply(const EventOpRecord& op, Database& db);
    // Applies the operation to its event without recording it. A missing
    // event is no error: the recorded operation waits for a replay.
    static void apply(const EventOpRecord& op, Database& db);
    // Unsynced operations, oldest first, at most `limit`.
    static std::vector<EventOpRecord> fetchUnsynced(Database& db, int limit);
    // Marks the operations with these ids synced; one statement, none for an
    // empty list.
    static void markSynced(const QStringList& ids, Database& db);
    // Applies every recorded operation of the event again, oldest first
    // (the id matched as given, upper-case and lower-case).
    static void replayOps(const QString& eventId, Database& db);
};
