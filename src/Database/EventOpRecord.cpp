/*
 * Keeps changes to events as rows of the table `eventOp` and carries them out on the event rows. A
 * change made here is built by local and handed to recordAndApply, which stores it and passes it
 * to apply; apply loads the event, alters it in memory and writes it back. replayOps sends the
 * recorded operations of one event through apply again, while fetchUnsynced and markSynced serve
 * the hand-over to sync. No method opens a transaction, so the caller's write must enclose the
 * calls that belong together.
 */
#include "EventOpRecord.h"

#include "Database/Database.h"
#include "Database/DatabaseDate.h"
#include "Database/EventErasure.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Absent, not JSON, or not an object: an empty object.
QJsonObject payloadObject(const std::optional<QString>& payload)
{
    if (!payload)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload->toUtf8(), &error);
    // Valid JSON of another shape, such as [1], also ends up as the empty object, so apply finds
    // no keys to set and no content.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

} // namespace

QString EventOpRecord::databaseTableName()
{
    return QStringLiteral("eventOp");
}

QStringList EventOpRecord::primaryKeyColumns()
{
    return {QStringLiteral("id")};
}

QVariantMap EventOpRecord::encode() const
{
    // A missing payload is bound as NULL, not as empty text, so that decode gives back an empty
    // optional and the IS NOT NULL test in eraseTraces skips the row.
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("eventId"), eventId},
        {QStringLiteral("channel"), channel},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("payload"), payload ? QVariant(*payload) : QVariant()},
        {QStringLiteral("originDevice"), originDevice},
        {QStringLiteral("createdAt"), DatabaseDate::toText(createdAt)},
        {QStringLiteral("synced"), synced},
    };
}

EventOpRecord EventOpRecord::decode(const Row& row)
{
    EventOpRecord op;
    op.id = row.text(QStringLiteral("id"));
    op.eventId = row.text(QStringLiteral("eventId"));
    op.channel = row.text(QStringLiteral("channel"));
    op.kind = row.text(QStringLiteral("kind"));
    op.payload = row.optionalText(QStringLiteral("payload"));
    op.originDevice = row.text(QStringLiteral("originDevice"));
    op.createdAt = DatabaseDate::fromText(row.text(QStringLiteral("createdAt")));
    op.synced = row.boolean(QStringLiteral("synced"));
    return op;
}

// apply switches on these numbers, so a changed or added index must be followed there.
int EventOpRecord::kindCaseIndex(const QString& kind)
{
    if (kind == deleteKind)
        return 0;
    if (kind == undeleteKind)
        return 1;
    if (kind == metaKind)
        return 2;
    if (kind == contentKind)
        return 3;
    return 4;
}

EventOpRecord EventOpRecord::local(const EventRecord& event, const QString& kind,
                                   const std::optional<QString>& payload, const QString& originDevice)
{
    EventOpRecord op;
    op.id = UUIDString::newString();
    op.eventId = event.id;
    op.channel = event.channel;
    op.kind = kind;
    op.payload = payload;
    op.originDevice = originDevice;
    op.createdAt = Clock::now();
    op.synced = false;
    return op;
}

// The insert comes before apply because apply may erase payloads. When a "meta" operation arrives
// for an event already deleted, eraseTraces then also clears the payload of the row just stored;
// in the other order that text would stay in the table.
void EventOpRecord::recordAndApply(const EventOpRecord& op, Database& db)
{
    if (db.fetchOne(QStringLiteral("SELECT 1 FROM eventOp WHERE id = ?"), {op.id}))
        return;
    Records::insert(db, op);
    apply(op, db);
}

void EventOpRecord::apply(const EventOpRecord& op, Database& db)
{
    std::optional<EventRecord> event = EventRecord::fetchById(db, op.eventId);
    if (!event)
        return;
    // Taken before the switch alters the event, since the test at the end compares the state
    // before with the state after.
    const bool wasIndexed = EventErasure::fullTextContent(*event).has_value();

    switch (op.kindCaseIndex()) {
    case 0:
        event->isDeleted = true;
        break;
    // Only the flag returns: a row that was written as a tombstone has no content left to show
    // until another change supplies it.
    case 1:
        event->isDeleted = false;
        break;
    // A shallow merge: {"a":1,"b":2} changed by {"b":3} becomes {"a":1,"b":3}. A nested object is
    // replaced whole, and a null in the payload is stored as null instead of removing the key.
    case 2: {
        QJsonObject metadata = event->metadataObject();
        const QJsonObject changes = payloadObject(op.payload);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            metadata.insert(it.key(), it.value());
        const QByteArray text = QJsonDocument(metadata).toJson(QJsonDocument::Compact);
        if (!text.isEmpty())
            event->metadata = QString::fromUtf8(text);
        break;
    }
    // A payload without a text under "content" leaves the old content; an empty text counts as
    // content and replaces it.
    case 3: {
        const QJsonValue content = payloadObject(op.payload).value(QLatin1String("content"));
        if (content.isString())
            event->content = content.toString();
        break;
    }
    default:
        return; // not a kind this build knows: nothing to save
    }

    // The date only moves forward. An operation from 11:00 applied to an event updated at 12:00
    // still makes its change but leaves 12:00, so a replay of old operations does not set the
    // event back.
    if (op.createdAt >= event->updatedAt || !event->updatedAt.isValid())
        event->updatedAt = op.createdAt;
    Records::update(db, *event);
    // A deleted row keeps nothing of its content (see EventRecord::encode),
    // neither do the operations that changed it; a lock takes the text out
    // of the index.
    if (event->isDeleted)
        EventErasure::eraseTraces(db, event->id);
    // Replacing one indexed text by another does not ask for the costly compaction; only a row
    // that had text in the index and now has none does.
    if (wasIndexed && !EventErasure::fullTextContent(*event))
        EventErasure::purgeFullTextBeforeCommit(db);
}

// Reading does not mark anything: the same operations are returned again until markSynced is
// called with their ids.
std::vector<EventOpRecord> EventOpRecord::fetchUnsynced(Database& db, int limit)
{
    return Records::fetchAll<EventOpRecord>(db, QStringLiteral("synced = 0"), {}, QStringLiteral("createdAt ASC"),
                                            limit);
}

void EventOpRecord::markSynced(const QStringList& ids, Database& db)
{
    if (ids.isEmpty())
        return;
    // One placeholder for each id, so three ids give "?,?,?" and the values are bound, not written
    // into the SQL.
    QStringList marks;
    QVariantList arguments;
    for (const QString& id : ids) {
        marks << QStringLiteral("?");
        arguments << id;
    }
    db.execute(QStringLiteral("UPDATE eventOp SET synced = 1 WHERE id IN (") + marks.join(u',') + u')', arguments);
}

void EventOpRecord::replayOps(const QString& eventId, Database& db)
{
    const QStringList keys = EventRecord::idVariants(eventId);
    QStringList marks;
    QVariantList arguments;
    for (const QString& key : keys) {
        marks << QStringLiteral("?");
        arguments << key;
    }
    // All operations are read into memory before the first is applied. A deletion among them
    // clears payloads in the table, but the later ones in this list still carry theirs, so
    // "delete", "undelete", "content" ends with the content set.
    const std::vector<EventOpRecord> ops = Records::fetchAll<EventOpRecord>(
        db, QStringLiteral("eventId IN (") + marks.join(u',') + u')', arguments, QStringLiteral("createdAt ASC"));
    // These rows are already recorded, so recordAndApply would return at its id check without
    // applying them.
    for (const EventOpRecord& op : ops)
        apply(op, db);
    // A version stored deleted as it came, over a row whose words the index
    // held, is erased all the same, whether or not an operation here records
    // the deletion.
    if (const std::optional<EventRecord> event = EventRecord::fetchById(db, eventId); event && event->isDeleted) {
        // apply asks for compaction only if it saw the text indexed beforehand; a row that was
        // already deleted when it was loaded never meets that test, so the request is made here
        // without it.
        EventErasure::eraseTraces(db, event->id);
        EventErasure::purgeFullTextBeforeCommit(db);
    }
}
