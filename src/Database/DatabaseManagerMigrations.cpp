#include "DatabaseManager.h"

#include "Database/EventErasure.h"

#include <QSet>

// The schema of the one database, built by named migrations applied in
// order. The names are stored in each database file as the record of what
// it has seen, so they never change. Plain CREATE TABLE on purpose: a table
// that already exists fails its migration instead of being silently reused.

namespace {

// The data-moving statements are kept as first shipped, so every database
// gets the same copies and numbering; the two changes are noted at
// fillCreatedMs and numberUnsequencedRows.
const char* const copyClipboardItems = R"SQL(    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, contentPath, metadata, createdAt, updatedAt, isDeleted, synced)
    SELECT id, 'clipboard.items', type, '', 'clipboard', 'system', 'text', contentText, imagePath,
    json_object('isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END),
                 'imageHash', COALESCE(imageHash, ''), 'name', COALESCE(name, '')),
    timestamp, timestamp, 0, 0
    FROM clipboardItem)SQL";

const char* const copyVoiceRecordings = R"SQL(    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, contentPath, metadata, createdAt, updatedAt, isDeleted, synced)
    SELECT id, 'voice.items', 'recording', '', 'voice', 'system', 'audio', transcription, audioFileName,
    json_object('isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END),
                 'duration', duration, 'recordingMode', recordingMode,
                 'systemAudioFileName', COALESCE(systemAudioFileName, '')),
    timestamp, timestamp, 0, 0
    FROM voiceRecording)SQL";

const char* const copyNotes = R"SQL(    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, metadata, createdAt, updatedAt, isDeleted, synced)
    SELECT id, 'notes.items', 'note', '', 'notes', 'system', 'text', content,
    json_object('title', title, 'isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END),
                 'isPinned', json(CASE WHEN isPinned THEN 'true' ELSE 'false' END)),
    createdAt, updatedAt, 0, 0
    FROM note)SQL";

const char* const copyClaudeSessions = R"SQL(    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, metadata, createdAt, updatedAt, isDeleted, synced)
    SELECT id, 'claude.sessions', 'session', '', 'claude', 'system', 'text', '',
    json_object('workspaceDir', workspaceDir,
                'claudeSessionId', COALESCE(claudeSessionId, ''),
                'cost', COALESCE(totalCost, 0),
                'turns', COALESCE(totalTurns, 0),
                'durationMs', COALESCE(durationMs, 0),
                'isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END)),
    createdAt, createdAt, 0, 0
    FROM claudeSession)SQL";

const char* const copyClaudeMessages = R"SQL(    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, metadata, createdAt, updatedAt, isDeleted, synced)
    SELECT id, 'claude.session-' || sessionId || '.messages', 'message', '', 'claude', role, 'text', content,
    json_object('model', COALESCE(model, '')),
    createdAt, createdAt, 0, 0
    FROM claudeMessage)SQL";

// Rounded, not truncated: julianday() is a double, and truncating its
// product turns about every second millisecond value into the one below
// (1970-01-01 00:00:01.000 would become 999).
const char* const fillCreatedMs = R"SQL(    UPDATE event
    SET createdMs = CAST(ROUND((julianday(createdAt) - 2440587.5) * 86400000) AS INTEGER)
    WHERE createdMs = 0)SQL";

const char* const fillSizeBytes = R"SQL(UPDATE event SET sizeBytes = LENGTH(COALESCE(content, '')) WHERE sizeBytes = 0)SQL";

const char* const renumberOriginSeq = R"SQL(    WITH numbered AS (
        SELECT id,
               ROW_NUMBER() OVER (
                   PARTITION BY sourceDevice
                   ORDER BY createdAt, id
               ) AS rn
        FROM event
    )
    UPDATE event
    SET originSeq = (SELECT rn FROM numbered WHERE numbered.id = event.id))SQL";

const char* const originSeqTrigger = R"SQL(    CREATE TRIGGER IF NOT EXISTS event_origin_seq
    AFTER INSERT ON event
    WHEN NEW.originSeq = 0
    BEGIN
        UPDATE event
        SET originSeq = (
            SELECT COALESCE(MAX(originSeq), 0) + 1
            FROM event
            WHERE sourceDevice = NEW.sourceDevice AND id <> NEW.id
        )
        WHERE id = NEW.id;
    END)SQL";

// A row's number is its place among the rows of its device in (createdAt,
// id) order. Migration 16 numbers the rows with this statement too: as first
// shipped it counted the earlier rows of the device again for every row,
// which grew with the square of the table (minutes at launch for 20,000
// events); the numbers are the same.
const char* const numberUnsequencedRows = R"SQL(    WITH numbered AS (
        SELECT id,
               ROW_NUMBER() OVER (
                   PARTITION BY sourceDevice
                   ORDER BY createdAt, id
               ) AS rn
        FROM event
    )
    UPDATE event
    SET originSeq = (SELECT rn FROM numbered WHERE numbered.id = event.id)
    WHERE originSeq = 0)SQL";

QSet<QString> tableNames(Database& db)
{
    QSet<QString> names;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'")))
        names.insert(row.text(QStringLiteral("name")));
    return names;
}

// A full-text table over columns of `content`, joined on rowid: filled from
// the rows already there, then kept current by triggers that remove the old
// values with FTS5's 'delete' command before adding the new ones.
// The update trigger watches only the indexed columns. Besides sparing the
// index on every flag change, this matters for `event`: its numbering
// trigger updates a new row before the insert trigger here has indexed it,
// and a 'delete' of values that were never added corrupts the index.
// The identifiers are constants of this file, never outside input.
void createSynchronizedFts(Database& db, const QString& fts, const QString& content, const QStringList& columns)
{
    const QString list = columns.join(QStringLiteral(", "));
    const QString newValues = "new." + columns.join(QStringLiteral(", new."));
    const QString oldValues = "old." + columns.join(QStringLiteral(", old."));
    const QString add = QStringLiteral("INSERT INTO %1(rowid, %2) VALUES (new.rowid, %3);").arg(fts, list, newValues);
    const QString remove =
        QStringLiteral("INSERT INTO %1(%1, rowid, %2) VALUES ('delete', old.rowid, %3);").arg(fts, list, oldValues);

    db.execute(QStringLiteral("CREATE VIRTUAL TABLE %1 USING fts5(%2, content='%3', content_rowid='rowid')")
                   .arg(fts, list, content));
    db.execute(QStringLiteral("INSERT INTO %1(%1) VALUES ('rebuild')").arg(fts));
    db.execute(QStringLiteral("CREATE TRIGGER %1_afterInsert AFTER INSERT ON %2 BEGIN %3 END").arg(fts, content, add));
    db.execute(QStringLiteral("CREATE TRIGGER %1_afterDelete AFTER DELETE ON %2 BEGIN %3 END").arg(fts, content, remove));
    db.execute(QStringLiteral("CREATE TRIGGER %1_afterUpdate AFTER UPDATE OF %2 ON %3 BEGIN %4 %5 END")
                   .arg(fts, list, content, remove, add));
}

void v1_createTables(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE clipboardItem (
            id TEXT NOT NULL PRIMARY KEY,
            contentText TEXT,
            type TEXT NOT NULL,
            imagePath TEXT,
            name TEXT,
            isFavorite BOOLEAN NOT NULL DEFAULT 0,
            timestamp DATETIME NOT NULL
        );
        CREATE INDEX idx_clipboardItem_timestamp ON clipboardItem(timestamp);
        CREATE INDEX idx_clipboardItem_isFavorite ON clipboardItem(isFavorite);
        CREATE INDEX idx_clipboardItem_type ON clipboardItem(type);
    )SQL");
    createSynchronizedFts(db, QStringLiteral("clipboardItemFts"), QStringLiteral("clipboardItem"),
                          {QStringLiteral("contentText"), QStringLiteral("name")});
    db.execute(R"SQL(
        CREATE TABLE voiceRecording (
            id TEXT NOT NULL PRIMARY KEY,
            transcription TEXT NOT NULL DEFAULT '',
            audioFileName TEXT,
            duration DOUBLE NOT NULL DEFAULT 0,
            isFavorite BOOLEAN NOT NULL DEFAULT 0,
            timestamp DATETIME NOT NULL
        );
        CREATE INDEX idx_voiceRecording_timestamp ON voiceRecording(timestamp);
        CREATE TABLE syncOperation (
            id TEXT NOT NULL PRIMARY KEY,
            action TEXT NOT NULL,
            itemId TEXT NOT NULL,
            payloadJSON TEXT,
            filePath TEXT,
            filename TEXT,
            mimeType TEXT,
            createdAt DATETIME NOT NULL
        );
        CREATE INDEX idx_syncOperation_itemId ON syncOperation(itemId);
    )SQL");
}

void v2_imageHash_notes(Database& db)
{
    db.execute(R"SQL(
        ALTER TABLE clipboardItem ADD COLUMN imageHash TEXT;
        CREATE TABLE note (
            id TEXT NOT NULL PRIMARY KEY,
            title TEXT NOT NULL DEFAULT '',
            content TEXT NOT NULL DEFAULT '',
            isFavorite BOOLEAN NOT NULL DEFAULT 0,
            isPinned BOOLEAN NOT NULL DEFAULT 0,
            createdAt DATETIME NOT NULL,
            updatedAt DATETIME NOT NULL
        );
        CREATE INDEX idx_note_updatedAt ON note(updatedAt);
        CREATE INDEX idx_note_isFavorite ON note(isFavorite);
    )SQL");
}

void v3_imageHashIndex(Database& db)
{
    db.execute(QStringLiteral("CREATE INDEX idx_clipboardItem_imageHash ON clipboardItem(imageHash)"));
}

void v4_claudeChat(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE claudeSession (
            id TEXT NOT NULL PRIMARY KEY,
            projectDir TEXT NOT NULL DEFAULT '',
            totalCost DOUBLE,
            totalTurns INTEGER,
            durationMs INTEGER,
            createdAt DATETIME NOT NULL
        );
        CREATE TABLE claudeMessage (
            id TEXT NOT NULL PRIMARY KEY,
            sessionId TEXT NOT NULL REFERENCES claudeSession(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            content TEXT NOT NULL DEFAULT '',
            model TEXT,
            createdAt DATETIME NOT NULL
        );
        CREATE INDEX idx_claudeMessage_session ON claudeMessage(sessionId, createdAt);
    )SQL");
}

void v5_claudeSessionFavorite(Database& db)
{
    db.execute(QStringLiteral("ALTER TABLE claudeSession ADD COLUMN isFavorite BOOLEAN NOT NULL DEFAULT 0"));
}

void v6_claudeSessionResumeId(Database& db)
{
    db.execute(QStringLiteral("ALTER TABLE claudeSession ADD COLUMN claudeSessionId TEXT"));
}

void v7_claudeSessionWorkspaceDir(Database& db)
{
    db.execute(QStringLiteral("ALTER TABLE claudeSession ADD COLUMN workspaceDir TEXT NOT NULL DEFAULT ''"));
}

void v8_voiceRecordingMode(Database& db)
{
    db.execute(R"SQL(
        ALTER TABLE voiceRecording ADD COLUMN recordingMode TEXT NOT NULL DEFAULT 'mic';
        ALTER TABLE voiceRecording ADD COLUMN systemAudioFileName TEXT;
    )SQL");
}

void v9_eventTable(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE event (
            id TEXT NOT NULL PRIMARY KEY,
            channel TEXT NOT NULL,
            type TEXT NOT NULL,
            sourceDevice TEXT NOT NULL,
            sourcePlugin TEXT NOT NULL,
            author TEXT NOT NULL DEFAULT 'system',
            contentType TEXT NOT NULL DEFAULT 'text',
            content TEXT,
            contentPath TEXT,
            metadata TEXT NOT NULL DEFAULT '{}',
            parentId TEXT,
            createdAt DATETIME NOT NULL,
            updatedAt DATETIME NOT NULL,
            isDeleted BOOLEAN NOT NULL DEFAULT 0,
            synced BOOLEAN NOT NULL DEFAULT 0
        );
        CREATE INDEX idx_event_channel_created ON event(channel, createdAt);
        CREATE INDEX idx_event_synced ON event(synced);
        CREATE INDEX idx_event_parent ON event(parentId);
    )SQL");
}

void v10_eventFTS(Database& db)
{
    createSynchronizedFts(db, QStringLiteral("eventFts"), QStringLiteral("event"), {QStringLiteral("content")});
}

void v11_migrateDataToEvents(Database& db)
{
    // One savepoint, so the three copies land together or not at all.
    db.execute(QStringLiteral("SAVEPOINT migrateDataToEvents"));
    try {
        const QSet<QString> tables = tableNames(db);
        if (tables.contains(QStringLiteral("clipboardItem")))
            db.execute(QString::fromUtf8(copyClipboardItems));
        if (tables.contains(QStringLiteral("voiceRecording")))
            db.execute(QString::fromUtf8(copyVoiceRecordings));
        if (tables.contains(QStringLiteral("note")))
            db.execute(QString::fromUtf8(copyNotes));
    } catch (...) {
        db.execute(QStringLiteral("ROLLBACK TO SAVEPOINT migrateDataToEvents"));
        db.execute(QStringLiteral("RELEASE SAVEPOINT migrateDataToEvents"));
        throw;
    }
    db.execute(QStringLiteral("RELEASE SAVEPOINT migrateDataToEvents"));
}

void v12_migrateClaudeSessions(Database& db)
{
    const QSet<QString> tables = tableNames(db);
    if (!tables.contains(QStringLiteral("claudeSession")) || !tables.contains(QStringLiteral("claudeMessage")))
        return;
    db.execute(QString::fromUtf8(copyClaudeSessions));
    db.execute(QString::fromUtf8(copyClaudeMessages));
}

void v13_eventEncrypted(Database& db)
{
    db.execute(QStringLiteral("ALTER TABLE event ADD COLUMN encrypted BOOLEAN NOT NULL DEFAULT 0"));
}

void v14_fileIndexing(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE fileAccess (
            id TEXT NOT NULL PRIMARY KEY,
            path TEXT NOT NULL UNIQUE,
            name TEXT NOT NULL,
            ext TEXT NOT NULL,
            size INTEGER NOT NULL DEFAULT 0,
            type TEXT NOT NULL,
            accessCount INTEGER NOT NULL DEFAULT 1,
            lastAccessed DATETIME NOT NULL,
            lastModified DATETIME NOT NULL,
            isNew BOOLEAN NOT NULL DEFAULT 0,
            isFavorite BOOLEAN NOT NULL DEFAULT 0,
            monitoredDirectory TEXT NOT NULL
        );
        CREATE INDEX idx_fileAccess_lastAccessed ON fileAccess(lastAccessed);
        CREATE INDEX idx_fileAccess_accessCount ON fileAccess(accessCount);
        CREATE INDEX idx_fileAccess_monitoredDirectory ON fileAccess(monitoredDirectory);
        CREATE VIRTUAL TABLE fileAccessFts USING fts5(name, path);
    )SQL");
}

void v15_eventOps(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE eventOp (
            id TEXT NOT NULL PRIMARY KEY,
            eventId TEXT NOT NULL,
            channel TEXT NOT NULL,
            kind TEXT NOT NULL,
            payload TEXT,
            originDevice TEXT NOT NULL,
            createdAt DATETIME NOT NULL,
            synced BOOLEAN NOT NULL DEFAULT 0
        );
        CREATE INDEX idx_eventOp_eventId ON eventOp(eventId);
        CREATE INDEX idx_eventOp_synced ON eventOp(synced);
    )SQL");
}

void v16_recordOrdering(Database& db)
{
    db.execute(R"SQL(
        ALTER TABLE event ADD COLUMN createdMs INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE event ADD COLUMN originSeq INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE event ADD COLUMN hasPayload BOOLEAN NOT NULL DEFAULT 1;
        ALTER TABLE event ADD COLUMN sizeBytes INTEGER NOT NULL DEFAULT 0;
    )SQL");
    db.execute(QString::fromUtf8(fillCreatedMs));
    db.execute(QString::fromUtf8(fillSizeBytes));
    db.execute(QString::fromUtf8(numberUnsequencedRows));
    db.execute(R"SQL(
        CREATE INDEX idx_event_origin_seq ON event(sourceDevice, originSeq);
        CREATE INDEX idx_event_createdMs ON event(createdMs);
    )SQL");
}

void v17_originSeqRepair(Database& db)
{
    db.execute(QString::fromUtf8(renumberOriginSeq));
}

void v18_originSeqOnInsert(Database& db)
{
    db.execute(QString::fromUtf8(originSeqTrigger));
    db.execute(QString::fromUtf8(numberUnsequencedRows));
}

void v19_scopeGrants(Database& db)
{
    // Unlike the others: a table left by an earlier build is kept as it is.
    db.execute(R"SQL(
        CREATE TABLE IF NOT EXISTS scopeGrant (
            subject TEXT NOT NULL,
            target TEXT NOT NULL,
            mode TEXT NOT NULL,
            source TEXT NOT NULL DEFAULT 'user',
            grantedAt DATETIME NOT NULL,
            PRIMARY KEY (subject, target)
        )
    )SQL");
}

// Lookups by a metadata key otherwise parse the JSON of every row. Each index
// is partial: it holds only the rows its query can want, and only rows whose
// metadata is valid JSON, because an index over json_extract would make
// every insert of an unreadable metadata text fail. The queries repeat these
// conditions word for word, which is what lets SQLite pick the index.
void v20_eventMetadataIndexes(Database& db)
{
    db.execute(R"SQL(
        CREATE INDEX idx_event_clipboardImageHash ON event(json_extract(metadata, '$.imageHash'))
            WHERE channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata)
              AND json_extract(metadata, '$.imageHash') IS NOT NULL;
        CREATE INDEX idx_event_clipboardName ON event(json_extract(metadata, '$.name'))
            WHERE channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata)
              AND json_extract(metadata, '$.name') IS NOT NULL;
        CREATE INDEX idx_event_favorite_created ON event(channel, createdAt)
            WHERE isDeleted = 0 AND json_valid(metadata) AND json_extract(metadata, '$.isFavorite') = 1;
    )SQL");
}

// The push reads the newest unsynced rows a page at a time; without an index
// in that order each page sorts every unsynced row, content and all.
void v21_unsyncedEventOrder(Database& db)
{
    db.execute(QStringLiteral("CREATE INDEX idx_event_synced_created ON event(synced, createdAt)"));
}

// The Clipboard and Screenshots pages re-read how many live rows their
// channel (and type) holds after every commit; a COUNT over the event table
// read every row of the channel, so each copy cost more the longer the
// history grew. The writes keep the counts here instead, through triggers,
// because sync, imports and plug-ins write events as well as the clipboard.
// Nothing in them can conflict, so the conflict clause of the statement that
// fires them (INSERT OR IGNORE) changes nothing. A count that fell to 0
// keeps its row.
void v22_liveEventCounts(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE eventLiveCount (
            channel TEXT NOT NULL,
            type TEXT NOT NULL,
            liveCount INTEGER NOT NULL,
            PRIMARY KEY (channel, type)
        );
        INSERT INTO eventLiveCount (channel, type, liveCount)
            SELECT channel, type, COUNT(*) FROM event WHERE isDeleted = 0 GROUP BY channel, type;
        CREATE TRIGGER eventLiveCount_afterInsert AFTER INSERT ON event WHEN NEW.isDeleted = 0 BEGIN
            INSERT INTO eventLiveCount (channel, type, liveCount)
                SELECT NEW.channel, NEW.type, 0
                WHERE NOT EXISTS (SELECT 1 FROM eventLiveCount WHERE channel = NEW.channel AND type = NEW.type);
            UPDATE eventLiveCount SET liveCount = liveCount + 1 WHERE channel = NEW.channel AND type = NEW.type;
        END;
        CREATE TRIGGER eventLiveCount_afterDelete AFTER DELETE ON event WHEN OLD.isDeleted = 0 BEGIN
            UPDATE eventLiveCount SET liveCount = liveCount - 1 WHERE channel = OLD.channel AND type = OLD.type;
        END;
        CREATE TRIGGER eventLiveCount_afterUpdate AFTER UPDATE OF channel, type, isDeleted ON event
        WHEN (OLD.isDeleted = 0) IS NOT (NEW.isDeleted = 0) OR OLD.channel IS NOT NEW.channel OR OLD.type IS NOT NEW.type
        BEGIN
            UPDATE eventLiveCount SET liveCount = liveCount - 1
                WHERE OLD.isDeleted = 0 AND channel = OLD.channel AND type = OLD.type;
            INSERT INTO eventLiveCount (channel, type, liveCount)
                SELECT NEW.channel, NEW.type, 0
                WHERE NEW.isDeleted = 0
                  AND NOT EXISTS (SELECT 1 FROM eventLiveCount WHERE channel = NEW.channel AND type = NEW.type);
            UPDATE eventLiveCount SET liveCount = liveCount + 1
                WHERE NEW.isDeleted = 0 AND channel = NEW.channel AND type = NEW.type;
        END;
    )SQL");
}

// Indexes that no query reads, each a second copy of its column for every
// row: the unsynced rows are looked up, and counted, through the index in
// push order (synced, createdAt), and nothing selects events by parent or by
// creation milliseconds.
void v23_dropUnusedEventIndexes(Database& db)
{
    db.execute(R"SQL(
        DROP INDEX IF EXISTS idx_event_synced;
        DROP INDEX IF EXISTS idx_event_parent;
        DROP INDEX IF EXISTS idx_event_createdMs;
    )SQL");
}

// The Screenshots tab loads the live images newest first, at launch and when
// their number changes; through the channel's index that read every
// clipboard row to find the images among them. This one holds the images
// alone, in that order. The query names it and repeats its conditions word
// for word.
void v24_clipboardImageOrder(Database& db)
{
    db.execute(QStringLiteral("CREATE INDEX idx_event_clipboardImages ON event(createdAt) "
                              "WHERE channel = 'clipboard.items' AND type = 'image' AND isDeleted = 0"));
}

// Received pictures this device refused for their size, so that neither a
// later pull nor the media repair fetches them again. Kept here, beside the
// rows they name, so that a refusal costs one insert however many there are,
// and so that a session on another database (the temporary stand-in) neither
// sees nor changes this one's. `seq` gives the order of the refusals, oldest
// first, for the bound the sync engine keeps; ids are lower-case.
void v25_refusedMedia(Database& db)
{
    db.execute(R"SQL(
        CREATE TABLE refusedMedia (
            seq INTEGER PRIMARY KEY,
            eventId TEXT NOT NULL UNIQUE
        )
    )SQL");
}

// What the user deletes leaves the store, and what a lock hides leaves the
// index. Rows deleted before keep their tombstone (what sync needs) and lose
// the rest, as EventRecord writes a deleted row; the operations that carried
// their text, name or lock lose it, and so do the copies in the older
// clipboard table. The index is built again over a view that gives it
// nothing of a deleted or locked row, so a search finds a locked item by its
// name alone and a rebuild cannot bring the words back; built anew, it keeps
// none of the words it had marked removed.
void v26_eraseDeletedText(Database& db)
{
    db.execute(R"SQL(
        DROP TRIGGER eventFts_afterInsert;
        DROP TRIGGER eventFts_afterDelete;
        DROP TRIGGER eventFts_afterUpdate;
        DROP TABLE eventFts;
        UPDATE event SET content = NULL, contentPath = NULL, metadata = '{}', sizeBytes = 0 WHERE isDeleted = 1;
        UPDATE eventOp SET payload = NULL
            WHERE kind <> 'delete' AND kind <> 'undelete' AND payload IS NOT NULL
              AND lower(eventId) IN (SELECT lower(id) FROM event WHERE isDeleted = 1);
        UPDATE clipboardItem SET contentText = NULL, name = NULL, imagePath = NULL, imageHash = NULL
            WHERE lower(id) IN (SELECT lower(id) FROM event WHERE isDeleted = 1 AND channel = 'clipboard.items');
        INSERT INTO clipboardItemFts(clipboardItemFts) VALUES ('optimize');
    )SQL");

    const QString indexed = EventErasure::fullTextContentSQL(QStringLiteral("event"));
    const QString oldIndexed = EventErasure::fullTextContentSQL(QStringLiteral("old"));
    const QString newIndexed = EventErasure::fullTextContentSQL(QStringLiteral("new"));
    const QString add = QStringLiteral("INSERT INTO eventFts(rowid, content) VALUES (new.rowid, %1);").arg(newIndexed);
    const QString remove =
        QStringLiteral("INSERT INTO eventFts(eventFts, rowid, content) VALUES ('delete', old.rowid, %1);").arg(oldIndexed);
    db.execute(QStringLiteral("CREATE VIEW eventFtsContent AS SELECT rowid AS rowid, %1 AS content FROM event")
                   .arg(indexed));
    db.execute(QStringLiteral(
        "CREATE VIRTUAL TABLE eventFts USING fts5(content, content='eventFtsContent', content_rowid='rowid')"));
    db.execute(QStringLiteral("INSERT INTO eventFts(eventFts) VALUES ('rebuild')"));
    db.execute(QStringLiteral("CREATE TRIGGER eventFts_afterInsert AFTER INSERT ON event BEGIN %1 END").arg(add));
    db.execute(QStringLiteral("CREATE TRIGGER eventFts_afterDelete AFTER DELETE ON event BEGIN %1 END").arg(remove));
    // Only a change of what the index holds touches it: a lock, an unlock, a
    // deletion or new text, not a favourite or a name.
    db.execute(QStringLiteral("CREATE TRIGGER eventFts_afterUpdate AFTER UPDATE OF content, metadata, isDeleted ON event "
                              "WHEN %1 IS NOT %2 BEGIN %3 %4 END")
                   .arg(oldIndexed, newIndexed, remove, add));
}

} // namespace

DatabaseMigrator DatabaseManager::migrator()
{
    DatabaseMigrator migrator;
    migrator.registerMigration(QStringLiteral("v1_createTables"), v1_createTables);
    migrator.registerMigration(QStringLiteral("v2_imageHash_notes"), v2_imageHash_notes);
    migrator.registerMigration(QStringLiteral("v3_imageHashIndex"), v3_imageHashIndex);
    migrator.registerMigration(QStringLiteral("v4_claudeChat"), v4_claudeChat);
    migrator.registerMigration(QStringLiteral("v5_claudeSessionFavorite"), v5_claudeSessionFavorite);
    migrator.registerMigration(QStringLiteral("v6_claudeSessionResumeId"), v6_claudeSessionResumeId);
    migrator.registerMigration(QStringLiteral("v7_claudeSessionWorkspaceDir"), v7_claudeSessionWorkspaceDir);
    migrator.registerMigration(QStringLiteral("v8_voiceRecordingMode"), v8_voiceRecordingMode);
    migrator.registerMigration(QStringLiteral("v9_eventTable"), v9_eventTable);
    migrator.registerMigration(QStringLiteral("v10_eventFTS"), v10_eventFTS);
    migrator.registerMigration(QStringLiteral("v11_migrateDataToEvents"), v11_migrateDataToEvents);
    migrator.registerMigration(QStringLiteral("v12_migrateClaudeSessions"), v12_migrateClaudeSessions);
    migrator.registerMigration(QStringLiteral("v13_eventEncrypted"), v13_eventEncrypted);
    migrator.registerMigration(QStringLiteral("v14_fileIndexing"), v14_fileIndexing);
    migrator.registerMigration(QStringLiteral("v15_eventOps"), v15_eventOps);
    migrator.registerMigration(QStringLiteral("v16_recordOrdering"), v16_recordOrdering);
    migrator.registerMigration(QStringLiteral("v17_originSeqRepair"), v17_originSeqRepair);
    migrator.registerMigration(QStringLiteral("v18_originSeqOnInsert"), v18_originSeqOnInsert);
    migrator.registerMigration(QStringLiteral("v19_scopeGrants"), v19_scopeGrants);
    migrator.registerMigration(QStringLiteral("v20_eventMetadataIndexes"), v20_eventMetadataIndexes);
    migrator.registerMigration(QStringLiteral("v21_unsyncedEventOrder"), v21_unsyncedEventOrder);
    migrator.registerMigration(QStringLiteral("v22_liveEventCounts"), v22_liveEventCounts);
    migrator.registerMigration(QStringLiteral("v23_dropUnusedEventIndexes"), v23_dropUnusedEventIndexes);
    migrator.registerMigration(QStringLiteral("v24_clipboardImageOrder"), v24_clipboardImageOrder);
    migrator.registerMigration(QStringLiteral("v25_refusedMedia"), v25_refusedMedia);
    migrator.registerMigration(QStringLiteral("v26_eraseDeletedText"), v26_eraseDeletedText);
    return migrator;
}
