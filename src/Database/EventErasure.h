#pragma once

#include <QString>
#include <optional>

class Database;
class EventRecord;

// What leaves the store with a deletion, and what the full-text index may
// hold of a row. A deleted row itself is written as a tombstone by
// EventRecord::encode; this removes the rest: the operations that carried
// its text, name or lock, its copy in the older clipboard table, and the
// words the index only marks removed until its segments are merged.
class EventErasure {
public:
    // The text the full-text index holds for the row: the content of a live
    // row without a lock; nothing for a deleted or locked one, so neither a
    // search nor the index file gives its words away.
    static std::optional<QString> fullTextContent(const EventRecord& event);
    // The same in SQL over the columns of `row` (a table name or alias, or
    // "new"/"old" in a trigger), and the lock test it uses (metaBool's
    // reading of "isLocked"). The index's view and triggers are stored built
    // from these: changing them needs a migration that builds those again.
    static QString fullTextContentSQL(const QString& row);
    static QString lockedSQL(const QString& row);
    // Inside the write that deleted the row with this id: its operations and
    // its older copy.
    static void eraseTraces(Database& db, const QString& id);
    // Asks the write for one compaction of the full-text index before its
    // commit, for a write that took a row's words out of the index. It
    // rewrites the whole index (some 15 ms for 1,000 texts of 250
    // characters, 150-200 ms for 20,000), so only such writes ask.
    static void purgeFullTextBeforeCommit(Database& db);
};
