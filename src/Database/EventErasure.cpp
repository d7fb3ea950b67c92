#include "EventErasure.h"

#include "Database/BeforeCommit.h"
#include "Database/Database.h"
#include "Database/EventRecord.h"

#include <QStringList>
#include <QVariantList>

std::optional<QString> EventErasure::fullTextContent(const EventRecord& event)
{
    if (event.isDeleted || event.metaBool(QStringLiteral("isLocked")))
        return std::nullopt;
    return event.content;
}

QString EventErasure::lockedSQL(const QString& row)
{
    // JSON true, the text "true", a whole number other than 0. CASE, not
    // AND: json_type fails on text that is not JSON.
    return QStringLiteral("(CASE WHEN NOT json_valid(%1.metadata) THEN 0 ELSE "
                          "CASE json_type(%1.metadata, '$.isLocked') "
                          "WHEN 'true' THEN 1 "
                          "WHEN 'text' THEN json_extract(%1.metadata, '$.isLocked') = 'true' "
                          "WHEN 'integer' THEN json_extract(%1.metadata, '$.isLocked') <> 0 "
                          "WHEN 'real' THEN json_extract(%1.metadata, '$.isLocked') <> 0 "
                          "AND json_extract(%1.metadata, '$.isLocked') = "
                          "CAST(json_extract(%1.metadata, '$.isLocked') AS INTEGER) "
                          "ELSE 0 END END)")
        .arg(row);
}

QString EventErasure::fullTextContentSQL(const QString& row)
{
    return QStringLiteral("(CASE WHEN %1.isDeleted = 0 AND NOT %2 THEN %1.content END)").arg(row, lockedSQL(row));
}

void EventErasure::eraseTraces(Database& db, const QString& id)
{
    QStringList marks;
    QVariantList keys;
    for (const QString& key : EventRecord::idVariants(id)) {
        marks << QStringLiteral("?");
        keys << key;
    }
    const QString ids = marks.join(u',');
    // Deletions and undeletions carry nothing; a row brought back by another
    // device comes back with that device's content.
    db.execute(QStringLiteral("UPDATE eventOp SET payload = NULL WHERE eventId IN (%1) "
                              "AND kind <> 'delete' AND kind <> 'undelete' AND payload IS NOT NULL")
                   .arg(ids),
               keys);
    // Imported stores keep each item in the older table the event was copied
    // from; nothing reads it once copied.
    db.execute(QStringLiteral("UPDATE clipboardItem SET contentText = NULL, name = NULL, imagePath = NULL, "
                              "imageHash = NULL WHERE id IN (%1) "
                              "AND (contentText IS NOT NULL OR name IS NOT NULL OR imagePath IS NOT NULL)")
                   .arg(ids),
               keys);
    if (db.changesCount() > 0)
        BeforeCommit::add(db, QStringLiteral("optimize clipboardItemFts"), [](Database& connection) {
            connection.execute(QStringLiteral("INSERT INTO clipboardItemFts(clipboardItemFts) VALUES ('optimize')"));
        });
}

void EventErasure::purgeFullTextBeforeCommit(Database& db)
{
    // Removing a row's words from the index only marks them removed; merging
    // every segment into one drops them from the file's pages.
    BeforeCommit::add(db, QStringLiteral("optimize eventFts"), [](Database& connection) {
        connection.execute(QStringLiteral("INSERT INTO eventFts(eventFts) VALUES ('optimize')"));
    });
}
