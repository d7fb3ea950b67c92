#include "Database/DatabaseManager.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QDateTime>
#include <map>
#include <sqlite3.h>

namespace {

// The order counts: the list is compared as a whole with the names recorded in a database and with
// the names the migrator declares, and its first twelve entries stand for a run that stops at v12.
// A new migration has to be added here at its place in the chain, or the tests that compare the
// full list fail.
const QStringList kMigrationNames = {
    "v1_createTables",        "v2_imageHash_notes",           "v3_imageHashIndex",     "v4_claudeChat",
    "v5_claudeSessionFavorite", "v6_claudeSessionResumeId",   "v7_claudeSessionWorkspaceDir",
    "v8_voiceRecordingMode",  "v9_eventTable",                "v10_eventFTS",          "v11_migrateDataToEvents",
    "v12_migrateClaudeSessions", "v13_eventEncrypted",        "v14_fileIndexing",      "v15_eventOps",
    "v16_recordOrdering",     "v17_originSeqRepair",          "v18_originSeqOnInsert", "v19_scopeGrants",
    "v20_eventMetadataIndexes", "v21_unsyncedEventOrder", "v22_liveEventCounts", "v23_dropUnusedEventIndexes",
    "v24_clipboardImageOrder", "v25_refusedMedia", "v26_eraseDeletedText",
};

// Indexes of the event table that no query reads, built by the early
// migrations and dropped by a later one.
const QStringList kDroppedIndexes = {"idx_event_synced", "idx_event_parent", "idx_event_createdMs"};

// The partial indexes over metadata keys that the twentieth migration adds.
const QStringList kMetadataIndexes = {"idx_event_clipboardImageHash", "idx_event_clipboardName",
                                      "idx_event_favorite_created"};

// Returns the first column of each result row as text. A NULL and an empty string both come out as
// an empty string here, which is why queries that must tell them apart wrap the column in COALESCE
// with '-'.
QStringList texts(Database& db, const QString& sql, const QVariantList& arguments = {})
{
    QStringList values;
    for (const Row& row : db.fetchAll(sql, arguments))
        values << row.value(0).toString();
    return values;
}

// An event row as the early schema (before the ordering columns) takes it.
void insertEvent(Database& db, const QString& id, const QString& device, const QString& createdAt,
                 const QVariant& content = QString(), qint64 originSeq = -1)
{
    // A negative number means that the statement must not mention originSeq at all, because the
    // column does not exist before v16. Zero is different: it is written as a real value and means
    // "not numbered yet" to v18 and to the insert trigger. A caller at v16 or later that wants to
    // set the number must therefore pass 0 or more.
    if (originSeq < 0) {
        db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, createdAt, updatedAt) "
                   "VALUES (?, 'test.items', 'text', ?, 'test', ?, ?, ?)",
                   {id, device, content, createdAt, createdAt});
    } else {
        db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, createdAt, updatedAt, originSeq) "
                   "VALUES (?, 'test.items', 'text', ?, 'test', ?, ?, ?, ?)",
                   {id, device, content, createdAt, createdAt, originSeq});
    }
}

// Keyed by event id, so that expected numbers can be compared as a whole map: a missing, extra or
// wrongly numbered row makes it differ, while the order in which SQLite returns the rows does not
// matter.
QMap<QString, qint64> originSeqs(DatabasePool& pool)
{
    return pool.read([](Database& db) {
        QMap<QString, qint64> seqs;
        for (const Row& row : db.fetchAll("SELECT id, originSeq FROM event"))
            seqs[row.text("id")] = row.integer("originSeq");
        return seqs;
    });
}

} // namespace

// Qt Test runs each private slot as a test, once for each data row where a slot with the suffix
// _data exists. The shared database m_copied is only read by the tests that use it,
// olderRowsAreCopiedIntoEvents and eachOlderRowBecomesOneEvent; a test that wrote to it could
// change what the other one sees.
class TestMigrations : public QObject {
    Q_OBJECT

    // One database with rows in every older table, migrated through the copies.
    std::unique_ptr<DatabasePool> m_copied;

    std::unique_ptr<DatabasePool> newPool()
    {
        return TestDatabase::emptyPool(QStringLiteral("db"));
    }
    // A new database that has seen the migrations up to and including `upTo`.
    std::unique_ptr<DatabasePool> poolAt(const QString& upTo)
    {
        // Migrations run in order and are recorded in the database, so a pool stopped here can be
        // filled with old-style rows and then handed to migrate(), which goes on with the first
        // migration not yet applied.
        auto pool = newPool();
        DatabaseManager::migrator().migrate(*pool, upTo);
        return pool;
    }
    // With an empty upTo the chain runs to its end; otherwise it stops after the named migration.
    static void migrate(DatabasePool& pool, const QString& upTo = {}) { DatabaseManager::migrator().migrate(pool, upTo); }
    static QStringList applied(DatabasePool& pool)
    {
        return pool.read([](Database& db) { return DatabaseMigrator::appliedMigrations(db); });
    }

private slots:
    // Qt Test calls this once before the first test. The rows are written at v10 because v11 and
    // v12 do the copying into events: rows added later would not be copied, and the old tables
    // have all the needed columns by then.
    void initTestCase()
    {
        m_copied = poolAt("v10_eventFTS");
        m_copied->write([](Database& db) {
            // The three rows cover different cases: C1 is a named favourite without an image hash,
            // C2 an image whose text is NULL, and C3 shares its id with an event inserted next, so
            // the copy meets a duplicate key.
            db.execute("INSERT INTO clipboardItem (id, contentText, type, imagePath, name, isFavorite, timestamp, imageHash) VALUES "
                       "('C1', 'Hello', 'text', NULL, 'Greeting', 1, '2024-01-02 03:04:05.006', NULL),"
                       "('C2', NULL, 'image', '/images/C2.png', NULL, 0, '2024-01-03 00:00:00.000', 'abc123'),"
                       "('C3', 'copied before', 'text', NULL, NULL, 0, '2024-01-04 00:00:00.000', NULL)");
            // An event that already holds a clipboard row's id stays as it is.
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, createdAt, updatedAt, synced) "
                       "VALUES ('C3', 'clipboard.items', 'text', 'PHONE', 'clipboard', 'from the phone', '{\"x\":1}', "
                       "'2024-05-05 00:00:00.000', '2024-05-06 00:00:00.000', 1)");
            // V1 sets every column of the table, including the second audio file, so that each
            // value can be followed into the event's metadata.
            db.execute("INSERT INTO voiceRecording (id, transcription, audioFileName, duration, isFavorite, timestamp, recordingMode, systemAudioFileName) VALUES "
                       "('V1', 'Hi there', 'V1.m4a', 12.5, 1, '2024-02-01 10:00:00.000', 'micAndSystem', 'V1-system.m4a')");
            // Only the columns without a default are given. The table fills in an empty
            // transcription, duration 0 and the mode 'mic', and audioFileName stays NULL; the copy
            // has to cope with both kinds of absence.
            db.execute("INSERT INTO voiceRecording (id, timestamp) VALUES ('V2', '2024-02-02 10:00:00.000')");
            db.execute("INSERT INTO note (id, title, content, isFavorite, isPinned, createdAt, updatedAt) VALUES "
                       "('N1', 'Plan', 'Buy milk', 0, 1, '2024-03-01 08:00:00.000', '2024-03-02 09:00:00.000')");
            // The NULLs are spread over the two sessions: S1 lacks cost, duration and the resume
            // id, S2 lacks the turns. Each has to become 0 or an empty string in the metadata. S1
            // also has different projectDir and workspaceDir values, which shows that the copy
            // takes the workspace.
            db.execute("INSERT INTO claudeSession (id, projectDir, totalCost, totalTurns, durationMs, createdAt, isFavorite, claudeSessionId, workspaceDir) VALUES "
                       "('S1', '/old', NULL, 3, NULL, '2024-04-01 12:00:00.000', 1, NULL, '/work/project'),"
                       "('S2', '', 0.25, NULL, 1500, '2024-04-02 12:00:00.000', 0, 'resume-7', '')");
            db.execute("INSERT INTO claudeMessage (id, sessionId, role, content, model, createdAt) VALUES "
                       "('M1', 'S1', 'assistant', 'Sure', 'opus', '2024-04-01 12:00:01.000'),"
                       "('M2', 'S1', 'user', 'Do it', NULL, '2024-04-01 12:00:00.500')");
        });
        // Stops right after the copying, because the expected rows describe the events as v12
        // leaves them, before later migrations add columns or touch the data.
        migrate(*m_copied, "v12_migrateClaudeSessions");
    }

    void emptyDatabaseGetsTheWholeSchema()
    {
        auto pool = newPool();
        migrate(*pool);

        // QCOMPARE and QVERIFY leave the function they stand in when they fail. Inside a lambda
        // that is the lambda alone, so lambdas that check return nothing, and the code after the
        // read still runs although the test is already marked as failed.
        pool->read([](Database& db) {
            QStringList ordinary, fullText, other;
            const auto tables = db.fetchAll("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
            // Virtual tables are told apart by the text of their CREATE statement, since
            // sqlite_master lists them with type 'table' like the others. Their names are needed
            // first, to recognise the helper tables in the next loop.
            for (const Row& row : tables)
                if (row.text("sql").startsWith("CREATE VIRTUAL TABLE"))
                    fullText << row.text("name");
            for (const Row& row : tables) {
                const QString name = row.text("name");
                if (fullText.contains(name) || name == DatabaseMigrator::bookkeepingTable)
                    continue;
                // FTS5 keeps its data in ordinary tables named after the virtual table, such as
                // eventFts_data for eventFts. They depend on the SQLite library rather than on the
                // migrations, so they are left out of the comparison.
                const bool shadow = std::any_of(fullText.begin(), fullText.end(),
                                                [&](const QString& fts) { return name.startsWith(fts + "_"); });
                if (!shadow)
                    ordinary << name;
            }
            QCOMPARE(ordinary, (QStringList{"claudeMessage", "claudeSession", "clipboardItem", "event", "eventLiveCount", "eventOp",
                                            "fileAccess", "note", "refusedMedia", "scopeGrant", "syncOperation",
                                            "voiceRecording"}));
            QCOMPARE(fullText, (QStringList{"clipboardItemFts", "eventFts", "fileAccessFts"}));

            // The automatic indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints are
            // filtered out, leaving those created by name. The count starts from the 20 listed in
            // indexesCoverTheirColumns_data: 20 - 3 dropped + 1 for image order + 3 over metadata
            // = 21. A new index needs a change to this sum.
            QStringList indexes = texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' "
                                            "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
            // The three dropped, the images' order added.
            QCOMPARE(indexes.size(), 20 - kDroppedIndexes.size() + 1 + kMetadataIndexes.size());
            for (const QString& index : kDroppedIndexes)
                QVERIFY2(!indexes.contains(index), qPrintable(index));
            for (const QString& index : kMetadataIndexes)
                QVERIFY2(indexes.contains(index), qPrintable(index));

            // The total is 1 numbering trigger + 2 × 3 for eventFts and clipboardItemFts + 3 for
            // the counts = 10. fileAccessFts has no triggers, as it is filled directly.
            const QStringList triggers = texts(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
            QVERIFY(triggers.contains("event_origin_seq"));
            // Besides it the three synchronisation triggers of each kept-in-step
            // full-text table and the three that keep the live counts.
            QCOMPARE(triggers.size(), 10);
        });
        // The first list comes from what the database recorded, the second from what the migrator
        // declares; both must match in content and order.
        QCOMPARE(applied(*pool), kMigrationNames);
        QCOMPARE(DatabaseManager::migrator().migrationNames(), kMigrationNames);

        // A second run applies nothing and changes nothing.
        const auto schema = [&] {
            // The whole schema as text, so that a dropped, added or altered object shows up.
            // COALESCE is needed because automatic indexes have a NULL sql, and in SQL joining
            // NULL to a string makes the entire line NULL, which would hide the object's name.
            return pool->read([](Database& db) { return texts(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"); });
        };
        const QStringList before = schema();
        migrate(*pool);
        QCOMPARE(schema(), before);
        QCOMPARE(applied(*pool), kMigrationNames);
    }

    // Each row is the full column list of a table, compared as one string, so order, spacing and
    // every constraint count. SQLite's ADD COLUMN puts a new column last; a migration that adds
    // one therefore extends the end of the string here.
    void tablesHaveTheirColumns_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("columns");
        // name type [NOT NULL] [DEFAULT value] [PK n], in declaration order.
        QTest::newRow("clipboardItem") << "clipboardItem"
            << "id TEXT NOT NULL PK 1, contentText TEXT, type TEXT NOT NULL, imagePath TEXT, name TEXT, "
               "isFavorite BOOLEAN NOT NULL DEFAULT 0, timestamp DATETIME NOT NULL, imageHash TEXT";
        QTest::newRow("voiceRecording") << "voiceRecording"
            << "id TEXT NOT NULL PK 1, transcription TEXT NOT NULL DEFAULT '', audioFileName TEXT, "
               "duration DOUBLE NOT NULL DEFAULT 0, isFavorite BOOLEAN NOT NULL DEFAULT 0, timestamp DATETIME NOT NULL, "
               "recordingMode TEXT NOT NULL DEFAULT 'mic', systemAudioFileName TEXT";
        QTest::newRow("syncOperation") << "syncOperation"
            << "id TEXT NOT NULL PK 1, action TEXT NOT NULL, itemId TEXT NOT NULL, payloadJSON TEXT, filePath TEXT, "
               "filename TEXT, mimeType TEXT, createdAt DATETIME NOT NULL";
        QTest::newRow("note") << "note"
            << "id TEXT NOT NULL PK 1, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', "
               "isFavorite BOOLEAN NOT NULL DEFAULT 0, isPinned BOOLEAN NOT NULL DEFAULT 0, "
               "createdAt DATETIME NOT NULL, updatedAt DATETIME NOT NULL";
        QTest::newRow("claudeSession") << "claudeSession"
            << "id TEXT NOT NULL PK 1, projectDir TEXT NOT NULL DEFAULT '', totalCost DOUBLE, totalTurns INTEGER, "
               "durationMs INTEGER, createdAt DATETIME NOT NULL, isFavorite BOOLEAN NOT NULL DEFAULT 0, "
               "claudeSessionId TEXT, workspaceDir TEXT NOT NULL DEFAULT ''";
        QTest::newRow("claudeMessage") << "claudeMessage"
            << "id TEXT NOT NULL PK 1, sessionId TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', "
               "model TEXT, createdAt DATETIME NOT NULL";
        QTest::newRow("event") << "event"
            << "id TEXT NOT NULL PK 1, channel TEXT NOT NULL, type TEXT NOT NULL, sourceDevice TEXT NOT NULL, "
               "sourcePlugin TEXT NOT NULL, author TEXT NOT NULL DEFAULT 'system', contentType TEXT NOT NULL DEFAULT 'text', "
               "content TEXT, contentPath TEXT, metadata TEXT NOT NULL DEFAULT '{}', parentId TEXT, "
               "createdAt DATETIME NOT NULL, updatedAt DATETIME NOT NULL, isDeleted BOOLEAN NOT NULL DEFAULT 0, "
               "synced BOOLEAN NOT NULL DEFAULT 0, encrypted BOOLEAN NOT NULL DEFAULT 0, "
               "createdMs INTEGER NOT NULL DEFAULT 0, originSeq INTEGER NOT NULL DEFAULT 0, "
               "hasPayload BOOLEAN NOT NULL DEFAULT 1, sizeBytes INTEGER NOT NULL DEFAULT 0";
        QTest::newRow("fileAccess") << "fileAccess"
            << "id TEXT NOT NULL PK 1, path TEXT NOT NULL, name TEXT NOT NULL, ext TEXT NOT NULL, "
               "size INTEGER NOT NULL DEFAULT 0, type TEXT NOT NULL, accessCount INTEGER NOT NULL DEFAULT 1, "
               "lastAccessed DATETIME NOT NULL, lastModified DATETIME NOT NULL, isNew BOOLEAN NOT NULL DEFAULT 0, "
               "isFavorite BOOLEAN NOT NULL DEFAULT 0, monitoredDirectory TEXT NOT NULL";
        QTest::newRow("eventOp") << "eventOp"
            << "id TEXT NOT NULL PK 1, eventId TEXT NOT NULL, channel TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT, "
               "originDevice TEXT NOT NULL, createdAt DATETIME NOT NULL, synced BOOLEAN NOT NULL DEFAULT 0";
        // The key spans two columns, so PK 1 and PK 2 give their positions within it: a subject
        // may have many targets but one grant for each.
        QTest::newRow("scopeGrant") << "scopeGrant"
            << "subject TEXT NOT NULL PK 1, target TEXT NOT NULL PK 2, mode TEXT NOT NULL, "
               "source TEXT NOT NULL DEFAULT 'user', grantedAt DATETIME NOT NULL";
        QTest::newRow("refusedMedia") << "refusedMedia" << "seq INTEGER PK 1, eventId TEXT NOT NULL";
    }
    void tablesHaveTheirColumns()
    {
        QFETCH(QString, table);
        QFETCH(QString, columns);
        auto pool = newPool();
        migrate(*pool);
        const QString actual = pool->read([&](Database& db) {
            QStringList described;
            for (const Row& row : db.fetchAll("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {table})) {
                QString column = row.text("name") + " " + row.text("type");
                if (row.boolean("notnull"))
                    column += " NOT NULL";
                // NULL means that no default is declared. A default of the empty string arrives as
                // two quote characters and so is not mistaken for a missing one.
                if (!row.isNull("dflt_value"))
                    column += " DEFAULT " + row.text("dflt_value");
                // pk is the column's position in the primary key counted from 1, or 0 for a column
                // outside it.
                if (row.integer("pk") > 0)
                    column += " PK " + QString::number(row.integer("pk"));
                described << column;
            }
            return described.join(", ");
        });
        QCOMPARE(actual, columns);
    }

    void indexesCoverTheirColumns_data()
    {
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("columns");
        // Includes the three indexes dropped later, which the test looks up at an earlier
        // migration. The order inside each column list is part of the expectation.
        const struct { const char* index; const char* table; QStringList columns; } rows[] = {
            {"idx_clipboardItem_timestamp", "clipboardItem", {"timestamp"}},
            {"idx_clipboardItem_isFavorite", "clipboardItem", {"isFavorite"}},
            {"idx_clipboardItem_type", "clipboardItem", {"type"}},
            {"idx_voiceRecording_timestamp", "voiceRecording", {"timestamp"}},
            {"idx_syncOperation_itemId", "syncOperation", {"itemId"}},
            {"idx_note_updatedAt", "note", {"updatedAt"}},
            {"idx_note_isFavorite", "note", {"isFavorite"}},
            {"idx_clipboardItem_imageHash", "clipboardItem", {"imageHash"}},
            {"idx_claudeMessage_session", "claudeMessage", {"sessionId", "createdAt"}},
            {"idx_event_channel_created", "event", {"channel", "createdAt"}},
            {"idx_event_synced", "event", {"synced"}},
            {"idx_event_parent", "event", {"parentId"}},
            {"idx_fileAccess_lastAccessed", "fileAccess", {"lastAccessed"}},
            {"idx_fileAccess_accessCount", "fileAccess", {"accessCount"}},
            {"idx_fileAccess_monitoredDirectory", "fileAccess", {"monitoredDirectory"}},
            {"idx_eventOp_eventId", "eventOp", {"eventId"}},
            {"idx_eventOp_synced", "eventOp", {"synced"}},
            {"idx_event_origin_seq", "event", {"sourceDevice", "originSeq"}},
            {"idx_event_createdMs", "event", {"createdMs"}},
            {"idx_event_synced_created", "event", {"synced", "createdAt"}},
        };
        for (const auto& row : rows)
            QTest::newRow(row.index) << row.index << row.table << row.columns;
    }
    void indexesCoverTheirColumns()
    {
        QFETCH(QString, index);
        QFETCH(QString, table);
        QFETCH(QStringList, columns);
        auto pool = newPool();
        // The dropped ones as the migrations that built them left them.
        migrate(*pool, kDroppedIndexes.contains(index) ? QStringLiteral("v21_unsyncedEventOrder") : QString());
        pool->read([&](Database& db) {
            // seqno is the position inside the index. Order matters to the queries: with channel
            // before createdAt, the rows of one channel lie together, already sorted by time; the
            // other way round they would not.
            QCOMPARE(texts(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index}), columns);
            const auto listed = db.fetchOne("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?", {table, index});
            QVERIFY(listed);
            // These indexes exist for speed and must not reject equal values, such as two
            // clipboard items with the same timestamp. A partial index would serve only queries
            // that repeat its condition, so these have to cover every row.
            QCOMPARE(listed->integer("unique"), 0);
            QCOMPARE(listed->integer("partial"), 0);
        });
    }

    // Each holds only the rows its lookup can want, and only rows whose
    // metadata is valid JSON.
    void metadataIndexesArePartial_data()
    {
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QString>("where");
        // "<expr>" stands for an indexed expression, which has no column name. The condition is
        // written out in full because the test compares it literally with the stored statement.
        QTest::newRow("image hash") << "idx_event_clipboardImageHash" << "<expr>"
            << "channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata) "
               "AND json_extract(metadata, '$.imageHash') IS NOT NULL";
        QTest::newRow("name") << "idx_event_clipboardName" << "<expr>"
            << "channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata) "
               "AND json_extract(metadata, '$.name') IS NOT NULL";
        // json_extract turns a JSON true into the integer 1, hence the comparison with 1. The
        // channel is an indexed column here and not part of the condition, so the index serves
        // favourites of any channel.
        QTest::newRow("favourites") << "idx_event_favorite_created" << "channel, createdAt"
            << "isDeleted = 0 AND json_valid(metadata) AND json_extract(metadata, '$.isFavorite') = 1";
    }
    void metadataIndexesArePartial()
    {
        QFETCH(QString, index);
        QFETCH(QString, columns);
        QFETCH(QString, where);
        auto pool = newPool();
        migrate(*pool);
        pool->read([&](Database& db) {
            QStringList described;
            for (const Row& row : db.fetchAll("SELECT cid, name FROM pragma_index_info(?) ORDER BY seqno", {index}))
                described << (row.integer("cid") == -2 ? QString("<expr>") : row.text("name"));
            QCOMPARE(described.join(", "), columns);
            const auto listed = db.fetchOne("SELECT \"unique\", partial FROM pragma_index_list('event') WHERE name = ?", {index});
            QVERIFY(listed);
            QCOMPARE(listed->integer("unique"), 0);
            QCOMPARE(listed->integer("partial"), 1);
            const QString sql = db.fetchValue("SELECT sql FROM sqlite_master WHERE name = ?", {index}).toString();
            // SQLite keeps the text of the CREATE statement as it was written. simplified() turns
            // line breaks and runs of spaces into single spaces, so the layout in the migration is
            // free, but the wording and the order of the conditions are not.
            QVERIFY2(sql.simplified().endsWith("WHERE " + where), qPrintable(sql));
        });
    }

    // Every index kept on the event table serves a query the application
    // makes (its plan names it); the ones nothing read are gone, and the
    // lookups that could have used them use a kept one.
    void keptEventIndexesServeTheirQueries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("index");
        QTest::newRow("clipboard list") << "SELECT * FROM event WHERE channel = ? AND isDeleted = 0 ORDER BY createdAt DESC LIMIT ?"
                                        << "idx_event_channel_created";
        QTest::newRow("clipboard favourites")
            << "SELECT * FROM event WHERE channel = ? AND isDeleted = 0 AND json_valid(metadata) "
               "AND json_extract(metadata, '$.isFavorite') = 1 ORDER BY createdAt DESC LIMIT ?"
            << "idx_event_favorite_created";
        // SQLite uses a partial index only if it can prove that the query's conditions imply the
        // index's own. That is why the query spells out json_valid and IS NOT NULL besides
        // comparing the hash; dropping them can cost it the index.
        QTest::newRow("image by hash")
            << "SELECT * FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata) "
               "AND json_extract(metadata, '$.imageHash') IS NOT NULL AND json_extract(metadata, '$.imageHash') = ?"
            << "idx_event_clipboardImageHash";
        QTest::newRow("names in a search")
            << "SELECT rowid FROM event INDEXED BY idx_event_clipboardName WHERE channel = 'clipboard.items' "
               "AND isDeleted = 0 AND json_valid(metadata) AND json_extract(metadata, '$.name') IS NOT NULL "
               "AND json_extract(metadata, '$.name') LIKE ?"
            << "idx_event_clipboardName";
        // With the device fixed by the first index column, its numbers lie in order in the second,
        // so the largest is found at the end of the range instead of by reading all the device's
        // rows.
        QTest::newRow("next sequence number of a device")
            << "SELECT COALESCE(MAX(originSeq), 0) + 1 FROM event WHERE sourceDevice = ? AND id <> ?"
            << "idx_event_origin_seq";
        // Named by the query, which fails if the index cannot serve it.
        QTest::newRow("screenshots list")
            << "SELECT * FROM event INDEXED BY idx_event_clipboardImages WHERE channel = 'clipboard.items' "
               "AND type = 'image' AND isDeleted = 0 ORDER BY createdAt DESC"
            << "idx_event_clipboardImages";
        QTest::newRow("unsynced page") << "SELECT * FROM event WHERE synced = 0 ORDER BY createdAt DESC LIMIT 200"
                                       << "idx_event_synced_created";
        QTest::newRow("unsynced count") << "SELECT COUNT(*) FROM event WHERE synced = 0"
                                                                  << "idx_event_synced_created";
    }
    void keptEventIndexesServeTheirQueries()
    {
        QFETCH(QString, query);
        QFETCH(QString, index);
        auto pool = newPool();
        migrate(*pool);
        pool->read([&](Database& db) {
            // Checked first, so that a missing index is reported as such and not as an error or an
            // unexpected plan from the query below.
            QVERIFY(db.fetchValue("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {index}).isValid());
            QVariantList arguments;
            // One value is bound for each question mark. The value hardly matters, even for LIMIT,
            // since EXPLAIN QUERY PLAN describes the query without running it. A question mark
            // inside a string literal would be counted too, so the listed queries have none.
            for (int n = query.count(u'?'); n > 0; --n)
                arguments << QStringLiteral("x");
            QStringList steps;
            for (const Row& row : db.fetchAll("EXPLAIN QUERY PLAN " + query, arguments))
                steps << row.text("detail");
            const QString plan = steps.join(u'\n');
            QVERIFY2(plan.contains(index), qPrintable(plan));
            // A plain search for the name would give false hits: "idx_event_synced" is also the
            // beginning of "idx_event_synced_created", which is kept. The name therefore counts
            // only when a space follows it or the plan ends with it.
            for (const QString& dropped : kDroppedIndexes)
                QVERIFY2(!plan.contains(dropped + u' ') && !plan.endsWith(dropped), qPrintable(plan));
        });
    }

    // The push's page of newest unsynced rows walks the index instead of
    // sorting every unsynced row.
    void unsyncedPageReadsInIndexOrder()
    {
        auto pool = newPool();
        migrate(*pool);
        pool->read([](Database& db) {
            QStringList steps;
            for (const Row& row : db.fetchAll("EXPLAIN QUERY PLAN SELECT * FROM event "
                                              "WHERE synced = 0 ORDER BY createdAt DESC LIMIT 200"))
                steps << row.text("detail");
            const QString plan = steps.join(u'\n');
            // "USE TEMP B-TREE FOR ORDER BY" is how SQLite announces a separate sort. With synced
            // fixed to 0, the index already yields its rows by createdAt, so reading it backwards
            // gives the newest first and the query can stop after 200.
            QVERIFY2(plan.contains("idx_event_synced_created") && !plan.contains("TEMP B-TREE"), qPrintable(plan));
        });
    }

    // An index over json_extract would refuse every row whose metadata is
    // not JSON; these rows are kept out of the indexes instead, both when the
    // indexes are built over older rows and when a row is written later.
    void unreadableMetadataStaysWritable()
    {
        // Stops before v20, which builds the metadata indexes, so that the row "before" already
        // exists when they are built.
        auto pool = poolAt("v19_scopeGrants");
        const auto insertClipboard = [](Database& db, const QString& id, const QString& metadata) {
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, createdAt, updatedAt) "
                       "VALUES (?, 'clipboard.items', 'text', 'D', 'clipboard', 'x', ?, '2024-01-01 00:00:00.000', "
                       "'2024-01-01 00:00:00.000')",
                       {id, metadata});
        };
        pool->write([&](Database& db) {
            insertClipboard(db, "before", "not json");
            // Meets the conditions of all three metadata indexes: it has a name, a hash and
            // isFavorite true.
            insertClipboard(db, "named", R"({"name":"kept","imageHash":"h","isFavorite":true})");
        });
        migrate(*pool);
        QCOMPARE(applied(*pool), kMigrationNames);
        pool->write([&](Database& db) {
            // Broken JSON arrives in two ways after the indexes exist: by a new row, and by an
            // update that takes "named" out of all three. The last update makes its metadata valid
            // again with a name alone, so the row returns to the name index only.
            insertClipboard(db, "after", "{\"isFavorite\":tr");
            db.execute("UPDATE event SET metadata = '[' WHERE id = 'named'");
            db.execute("UPDATE event SET metadata = '{\"name\":\"back\"}' WHERE id = 'named'");
        });
        QCOMPARE(pool->read([](Database& db) { return texts(db, "SELECT id FROM event ORDER BY id"); }),
                 (QStringList{"after", "before", "named"}));
        // Besides the file structure, this compares the indexes with their table, so an entry left
        // behind or missing after the updates would be reported instead of the single line "ok".
        QCOMPARE(pool->read([](Database& db) { return texts(db, "PRAGMA integrity_check"); }), QStringList{"ok"});
    }

    void olderRowsAreCopiedIntoEvents_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("sourcePlugin");
        QTest::addColumn<QString>("author");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QVariant>("contentPath");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("createdAt");
        QTest::addColumn<QString>("updatedAt");
        // An invalid QVariant stands for SQL NULL. It is kept apart from an empty string: C2 has
        // NULL content because its text was NULL, while V2 has "" because its transcription was
        // empty.
        const QVariant null;
        // The metadata is compared as text, so key order and number format are fixed too. Flags
        // stored as 0 or 1 have to become JSON false or true, and a missing hash or name becomes
        // an empty string rather than JSON null.
        QTest::newRow("favourite clipboard text with a name")
            << "C1" << "clipboard.items" << "text" << "clipboard" << "system" << "text" << QVariant("Hello") << null
            << R"({"isFavorite":true,"imageHash":"","name":"Greeting"})"
            << "2024-01-02 03:04:05.006" << "2024-01-02 03:04:05.006";
        QTest::newRow("clipboard image")
            << "C2" << "clipboard.items" << "image" << "clipboard" << "system" << "text" << null << QVariant("/images/C2.png")
            << R"({"isFavorite":false,"imageHash":"abc123","name":""})"
            << "2024-01-03 00:00:00.000" << "2024-01-03 00:00:00.000";
        QTest::newRow("existing event untouched")
            << "C3" << "clipboard.items" << "text" << "clipboard" << "system" << "text" << QVariant("from the phone") << null
            << R"({"x":1})" << "2024-05-05 00:00:00.000" << "2024-05-06 00:00:00.000";
        QTest::newRow("voice recording, both sources")
            << "V1" << "voice.items" << "recording" << "voice" << "system" << "audio" << QVariant("Hi there") << QVariant("V1.m4a")
            << R"({"isFavorite":true,"duration":12.5,"recordingMode":"micAndSystem","systemAudioFileName":"V1-system.m4a"})"
            << "2024-02-01 10:00:00.000" << "2024-02-01 10:00:00.000";
        // The duration reads 0.0 and not 0 because the old column has a floating-point type, so
        // its value is a real number even when it comes from the default.
        QTest::newRow("voice recording with defaults")
            << "V2" << "voice.items" << "recording" << "voice" << "system" << "audio" << QVariant("") << null
            << R"({"isFavorite":false,"duration":0.0,"recordingMode":"mic","systemAudioFileName":""})"
            << "2024-02-02 10:00:00.000" << "2024-02-02 10:00:00.000";
        QTest::newRow("pinned note")
            << "N1" << "notes.items" << "note" << "notes" << "system" << "text" << QVariant("Buy milk") << null
            << R"({"title":"Plan","isFavorite":false,"isPinned":true})"
            << "2024-03-01 08:00:00.000" << "2024-03-02 09:00:00.000";
        // Missing cost and duration become a plain 0, unlike the recording's 0.0, because here the
        // columns were NULL and the copy supplies the number itself.
        QTest::newRow("assistant session with missing numbers")
            << "S1" << "claude.sessions" << "session" << "claude" << "system" << "text" << QVariant("") << null
            << R"({"workspaceDir":"/work/project","claudeSessionId":"","cost":0,"turns":3,"durationMs":0,"isFavorite":true})"
            << "2024-04-01 12:00:00.000" << "2024-04-01 12:00:00.000";
        QTest::newRow("assistant session resumable")
            << "S2" << "claude.sessions" << "session" << "claude" << "system" << "text" << QVariant("") << null
            << R"({"workspaceDir":"","claudeSessionId":"resume-7","cost":0.25,"turns":0,"durationMs":1500,"isFavorite":false})"
            << "2024-04-02 12:00:00.000" << "2024-04-02 12:00:00.000";
        // The session id becomes part of the channel name, which is what ties a message to its
        // session, as parentId stays NULL. The message's role goes into the author field.
        QTest::newRow("assistant message")
            << "M1" << "claude.session-S1.messages" << "message" << "claude" << "assistant" << "text" << QVariant("Sure") << null
            << R"({"model":"opus"})" << "2024-04-01 12:00:01.000" << "2024-04-01 12:00:01.000";
        QTest::newRow("user message without a model")
            << "M2" << "claude.session-S1.messages" << "message" << "claude" << "user" << "text" << QVariant("Do it") << null
            << R"({"model":""})" << "2024-04-01 12:00:00.500" << "2024-04-01 12:00:00.500";
    }
    void olderRowsAreCopiedIntoEvents()
    {
        QFETCH(QString, id);
        const auto row = m_copied->read([&](Database& db) { return db.fetchOne("SELECT * FROM event WHERE id = ?", {id}); });
        QVERIFY(row);
        QTEST(row->text("channel"), "channel");
        QTEST(row->text("type"), "type");
        QTEST(row->text("sourcePlugin"), "sourcePlugin");
        QTEST(row->text("author"), "author");
        QTEST(row->text("contentType"), "contentType");
        QFETCH(QVariant, content);
        QCOMPARE(row->value("content"), content);
        QFETCH(QVariant, contentPath);
        QCOMPARE(row->value("contentPath"), contentPath);
        QTEST(row->text("metadata"), "metadata");
        QTEST(row->text("createdAt"), "createdAt");
        QTEST(row->text("updatedAt"), "updatedAt");
        // C3 was an event before the copy ran, so it keeps its device and its synced flag. Events
        // made by the copy have an empty sourceDevice and start as unsynced.
        const bool preexisting = id == "C3";
        QCOMPARE(row->text("sourceDevice"), preexisting ? QString("PHONE") : QString());
        QCOMPARE(row->integer("synced"), preexisting ? 1 : 0);
        QCOMPARE(row->integer("isDeleted"), 0);
        QVERIFY(row->isNull("parentId"));
    }

    void eachOlderRowBecomesOneEvent()
    {
        // Ten ids from eleven inserts: the clipboard row C3 and the event C3 share an id and must
        // end up as one event.
        const QStringList ids = m_copied->read([](Database& db) { return texts(db, "SELECT id FROM event ORDER BY id"); });
        QCOMPARE(ids, (QStringList{"C1", "C2", "C3", "M1", "M2", "N1", "S1", "S2", "V1", "V2"}));
        // The older tables stay.
        QCOMPARE(m_copied->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM clipboardItem").toInt(); }), 3);
    }

    void missingSourceTablesAreSkipped()
    {
        auto pool = poolAt("v10_eventFTS");
        pool->write([](Database& db) {
            // v11 reads the recordings and notes, v12 the sessions and messages. One clipboard row
            // and one session remain as sources, to show which of them is still copied.
            db.execute("DROP TABLE voiceRecording; DROP TABLE note; DROP TABLE claudeMessage");
            db.execute("INSERT INTO clipboardItem (id, contentText, type, timestamp) VALUES ('C1', 'x', 'text', '2024-01-01 00:00:00.000')");
            db.execute("INSERT INTO claudeSession (id, createdAt) VALUES ('S1', '2024-01-01 00:00:00.000')");
        });
        migrate(*pool, "v12_migrateClaudeSessions");
        // mid(0, 12) is v1 to v12: a migration that finds its source tables gone still counts as
        // applied instead of stopping the chain.
        QCOMPARE(applied(*pool), kMigrationNames.mid(0, 12));
        // No session becomes an event while its messages' table is gone.
        QCOMPARE(pool->read([](Database& db) { return texts(db, "SELECT id FROM event"); }), QStringList{"C1"});
    }

    void orderingColumnsAreFilled_data()
    {
        QTest::addColumn<QString>("createdAt");
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<qint64>("createdMs");
        QTest::addColumn<qint64>("sizeBytes");
        // createdMs is the time in milliseconds since 1970, with createdAt read as UTC: one second
        // after the epoch gives 1000. sizeBytes is the length of the content, here 3 for "abc".
        QTest::newRow("one second after the epoch") << "1970-01-01 00:00:01.000" << QVariant("abc") << qint64(1000) << qint64(3);
        QTest::newRow("the epoch, empty content") << "1970-01-01 00:00:00.000" << QVariant("") << qint64(0) << qint64(0);
        QTest::newRow("missing content") << "2001-09-09 01:46:40.000" << QVariant() << qint64(1'000'000'000'000) << qint64(0);
        // The text has 11 characters but 13 bytes in UTF-8, as é and ö take two each. The expected
        // 11 fixes that characters are counted, whatever the column's name suggests.
        QTest::newRow("non-ASCII counts characters") << "2024-06-01 12:00:00.000" << QVariant("héllo wörld")
                                                     << qint64(1'717'243'200'000) << qint64(11);
        QTest::newRow("milliseconds kept exactly") << "2025-03-04 09:05:07.123" << QVariant("x")
                                                   << qint64(1'741'079'107'123) << qint64(1);
        // The emoji counts as one character, so the text gives 4. In QString's UTF-16 units it
        // would be 5 and in UTF-8 bytes 7.
        QTest::newRow("outside the basic plane") << "2024-06-01 12:00:00.500" << QVariant("😀 ok")
                                                 << qint64(1'717'243'200'500) << qint64(4);
    }
    void orderingColumnsAreFilled()
    {
        QFETCH(QString, createdAt);
        QFETCH(QVariant, content);
        // v15 is the last state without the ordering columns, so the row goes in without them and
        // v16 has to compute the values from createdAt and content.
        auto pool = poolAt("v15_eventOps");
        pool->write([&](Database& db) { insertEvent(db, "E", "MAC", createdAt, content); });
        migrate(*pool, "v16_recordOrdering");
        const Row row = *pool->read([](Database& db) { return db.fetchOne("SELECT createdMs, sizeBytes, hasPayload, originSeq FROM event"); });
        QTEST(row.integer("createdMs"), "createdMs");
        QTEST(row.integer("sizeBytes"), "sizeBytes");
        QCOMPARE(row.integer("hasPayload"), 1);
        QCOMPARE(row.integer("originSeq"), 1);
    }

    void originSeqIsNumberedPerDevice()
    {
        const QString t0 = "2024-01-01 00:00:00.000", t1 = "2024-01-01 00:00:01.000", t2 = "2024-01-01 00:00:02.000";
        auto pool = poolAt("v15_eventOps");
        pool->write([&](Database& db) {
            for (const char* id : {"c", "a", "b"})
                insertEvent(db, id, "A", t1);
            insertEvent(db, "x", "B", t1);
            insertEvent(db, "y", "B", t0);
        });
        migrate(*pool, "v16_recordOrdering");
        // Within a device, rows are numbered from 1 by createdAt and then by id. The three rows of
        // A share a time, so the ids decide: a, b, c, although they were inserted as c, a, b. In
        // B, y is the older row and comes before x.
        QCOMPARE(originSeqs(*pool), (QMap<QString, qint64>{{"a", 1}, {"b", 2}, {"c", 3}, {"y", 1}, {"x", 2}}));

        // The repair renumbers every row, not only those still at 0.
        pool->write([&](Database& db) {
            db.execute("UPDATE event SET originSeq = 5 WHERE sourceDevice = 'A'");
            insertEvent(db, "d", "A", t0, QString(), 0);
        });
        migrate(*pool, "v17_originSeqRepair");
        // The three fives in A are thrown away. d has the earliest time and gets 1, pushing a, b
        // and c to 2, 3 and 4. B was already in order and keeps its numbers.
        QCOMPARE(originSeqs(*pool), (QMap<QString, qint64>{{"d", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"y", 1}, {"x", 2}}));

        // Migration 18 numbers rows still at 0 and leaves the others.
        pool->write([&](Database& db) {
            insertEvent(db, "z", "B", t2, QString(), 0);
            insertEvent(db, "k", "A", t2, QString(), 9);
        });
        migrate(*pool, "v18_originSeqOnInsert");
        const auto seqs = originSeqs(*pool);
        // z was at 0 and follows B's largest number, 2 + 1 = 3. k keeps its 9; renumbering A from
        // scratch would have made it 5.
        QCOMPARE(seqs["z"], 3);
        QCOMPARE(seqs["k"], 9);
        QCOMPARE(seqs["c"], 4);
    }

    // Migration 16 numbers rows with the window function of migration 17;
    // as first shipped it counted, for every row, the rows of its device
    // that come before it (the query below). The numbers must be the same:
    // several devices (an empty one, and two that differ only in letter
    // case), ties of createdAt broken by id, ids not in insertion order.
    void recordOrderingNumbersAsTheCountingStatementDid()
    {
        auto pool = poolAt("v15_eventOps");
        pool->write([](Database& db) {
            const char* devices[] = {"A", "B", "", "a"};
            // The first moment appears twice, so each of the six rounds adds ties: a device ends
            // up with 30 rows, 12 of them at that same time. The neighbours lie one millisecond
            // before and after it, which checks that the fraction takes part in the ordering.
            const char* moments[] = {"2024-01-01 00:00:00.000", "2024-01-01 00:00:00.000", "2023-12-31 23:59:59.999",
                                     "2024-01-01 00:00:00.001", "2024-01-02 00:00:00.000"};
            int n = 0;
            for (int round = 0; round < 6; ++round) {
                for (const char* device : devices) {
                    for (const char* moment : moments) {
                        // The running number keeps ids unique, while the letter jumps about so
                        // that id order differs from insertion order: n = 0 gives "z-0", n = 1
                        // gives "s-1" and n = 4 gives "x-4".
                        insertEvent(db, QString("%1-%2").arg(QChar('z' - (n * 7) % 26)).arg(n), device, moment);
                        ++n;
                    }
                }
            }
        });
        // Has to run before v16, so that the reference numbers come from the raw rows alone. The
        // comparison of ids includes equality, so a row counts itself and the first of a device
        // gets 1.
        const QMap<QString, qint64> counted = pool->read([](Database& db) {
            QMap<QString, qint64> seqs;
            for (const Row& row : db.fetchAll("SELECT id, (SELECT COUNT(*) FROM event AS e2"
                                              "  WHERE e2.sourceDevice = event.sourceDevice"
                                              "    AND (e2.createdAt < event.createdAt"
                                              "         OR (e2.createdAt = event.createdAt AND e2.id <= event.id))"
                                              ") AS seq FROM event"))
                seqs[row.text("id")] = row.integer("seq");
            return seqs;
        });
        // 6 rounds × 4 devices × 5 moments = 120. Without this check, colliding ids or an empty
        // result could shrink both maps alike and still compare equal.
        QCOMPARE(counted.size(), 120);
        migrate(*pool, "v16_recordOrdering");
        QCOMPARE(originSeqs(*pool), counted);
    }

    void insertTriggerNumbersNewRows_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<qint64>("given");
        QTest::addColumn<qint64>("stored");
        // D already holds 3 and 7, so the next number is 8: gaps are not filled, and the 40 of the
        // other device has no influence.
        QTest::newRow("next after the largest") << "D" << qint64(0) << qint64(8);
        QTest::newRow("explicit number kept") << "D" << qint64(12) << qint64(12);
        QTest::newRow("first of a new device") << "NEW" << qint64(0) << qint64(1);
        QTest::newRow("empty device counts as a device") << "" << qint64(0) << qint64(1);
    }
    void insertTriggerNumbersNewRows()
    {
        QFETCH(QString, device);
        QFETCH(qint64, given);
        auto pool = newPool();
        migrate(*pool);
        const qint64 stored = pool->write([&](Database& db) {
            // Rows with an explicit number set the scene, since the trigger leaves them as they
            // are. The tested row goes in last and is read back in the same write, when the
            // trigger has already done its work.
            insertEvent(db, "d3", "D", "2024-01-01 00:00:00.000", QString(), 3);
            insertEvent(db, "d7", "D", "2024-01-01 00:00:00.000", QString(), 7);
            insertEvent(db, "other", "OTHER", "2024-01-01 00:00:00.000", QString(), 40);
            insertEvent(db, "new", device, "2024-01-02 00:00:00.000", QString(), given);
            return db.fetchValue("SELECT originSeq FROM event WHERE id = 'new'").toLongLong();
        });
        QTEST(stored, "stored");
    }

    void fileIndexDefaultsAndUniquePath()
    {
        auto pool = newPool();
        migrate(*pool);
        // Leaves out accessCount, size, isNew and isFavorite, so the row shows the defaults of the
        // table. Only id and path vary between the two uses.
        const char* insert = "INSERT INTO fileAccess (id, path, name, ext, type, lastAccessed, lastModified, monitoredDirectory) "
                             "VALUES (?, ?, 'a.txt', 'txt', 'file', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000', '/docs')";
        pool->write([&](Database& db) { db.execute(insert, {"F1", "/docs/a.txt"}); });
        const Row row = *pool->read([](Database& db) { return db.fetchOne("SELECT accessCount, size, isNew, isFavorite FROM fileAccess"); });
        QCOMPARE(row.integer("accessCount"), 1);
        QCOMPARE(row.integer("size"), 0);
        QCOMPARE(row.integer("isNew"), 0);
        QCOMPARE(row.integer("isFavorite"), 0);

        try {
            pool->write([&](Database& db) { db.execute(insert, {"F2", "/docs/a.txt"}); });
            QFAIL("a second row with the same path was stored");
        } catch (const DatabaseError& error) {
            // The second row has a new id, so only the path can clash. This is SQLite's extended
            // code for a UNIQUE constraint; a repeated primary key would give a different one.
            QCOMPARE(error.resultCode(), SQLITE_CONSTRAINT_UNIQUE);
        }

        // The file index's full-text table keeps its own copy of what it is given.
        pool->write([](Database& db) { db.execute("INSERT INTO fileAccessFts (name, path) VALUES ('report.pdf', '/docs/report.pdf')"); });
        // The entry was written without any row in fileAccess, yet its path can be read back, so
        // the full-text table does not depend on that table. Code that changes a file's row has to
        // update this one itself.
        QCOMPARE(pool->read([](Database& db) { return db.fetchValue("SELECT path FROM fileAccessFts WHERE fileAccessFts MATCH 'report'").toString(); }),
                 QString("/docs/report.pdf"));
    }

    void deletingASessionDeletesItsMessages()
    {
        auto pool = newPool();
        migrate(*pool);
        pool->write([](Database& db) {
            db.execute("INSERT INTO claudeSession (id, createdAt) VALUES ('S1', '2024-01-01 00:00:00.000'), ('S2', '2024-01-01 00:00:00.000')");
            db.execute("INSERT INTO claudeMessage (id, sessionId, role, createdAt) VALUES "
                       "('M1', 'S1', 'user', '2024-01-01 00:00:00.000'), ('M2', 'S1', 'assistant', '2024-01-01 00:00:01.000'),"
                       "('M3', 'S2', 'user', '2024-01-01 00:00:00.000')");
        });
        // Deleting S1 must take M1 and M2 with it and leave M3, which belongs to S2. SQLite
        // follows such references only on connections where foreign keys are switched on, so this
        // also shows that the pool's writing connection has them on.
        pool->write([](Database& db) { db.execute("DELETE FROM claudeSession WHERE id = 'S1'"); });
        QCOMPARE(pool->read([](Database& db) { return texts(db, "SELECT id FROM claudeMessage"); }), QStringList{"M3"});

        // The reference is checked at once, not at commit.
        try {
            pool->write([](Database& db) {
                db.execute("INSERT INTO claudeMessage (id, sessionId, role, createdAt) VALUES ('M4', 'missing', 'user', '2024-01-01 00:00:00.000')");
            });
            QFAIL("a message without its session was stored");
        } catch (const DatabaseError& error) {
            QCOMPARE(error.resultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
        }
    }

    void fullTextTablesFollowTheirRows_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("fts");
        QTest::addColumn<QString>("insert");
        QTest::addColumn<QString>("update");
        // The two statements take their arguments in different order: the insert expects id and
        // then text, the update text and then id. A new row must keep to this, as the test binds
        // by position.
        QTest::newRow("events") << "event" << "eventFts"
            << "INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, createdAt, updatedAt) "
               "VALUES (?, 'c', 't', 'D', 'p', ?, '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')"
            << "UPDATE event SET content = ? WHERE id = ?";
        QTest::newRow("clipboard items") << "clipboardItem" << "clipboardItemFts"
            << "INSERT INTO clipboardItem (id, contentText, type, timestamp) VALUES (?, ?, 'text', '2024-01-01 00:00:00.000')"
            << "UPDATE clipboardItem SET contentText = ? WHERE id = ?";
    }
    void fullTextTablesFollowTheirRows()
    {
        QFETCH(QString, table);
        QFETCH(QString, fts);
        QFETCH(QString, insert);
        QFETCH(QString, update);
        auto pool = newPool();
        migrate(*pool);
        // A full-text entry and its source row share a rowid, which makes the join possible. The
        // name before MATCH is the hidden column that FTS5 names after its table, so it still
        // works although the table has the alias f.
        const QString match = QString("SELECT t.id FROM %1 t JOIN %2 f ON f.rowid = t.rowid WHERE %2 MATCH ? ORDER BY t.id").arg(table, fts);
        const auto find = [&](const QString& words) {
            return pool->read([&](Database& db) { return texts(db, match, {words}); });
        };
        // The 'delete' command needs exactly the old values; the check compares the index with the rows.
        const auto checkIntegrity = [&] {
            // The rank of 1 makes FTS5 compare the index with the source table as well; without it
            // only the index's own structure is checked. A mismatch makes the INSERT fail.
            pool->write([&](Database& db) { db.execute(QString("INSERT INTO %1(%1, rank) VALUES ('integrity-check', 1)").arg(fts)); });
        };

        // "bravo" occurs in both rows on purpose: changing or deleting one of them must remove
        // that row's entry and leave the other's.
        pool->write([&](Database& db) {
            db.execute(insert, {"one", "alpha bravo"});
            db.execute(insert, {"two", "bravo charlie"});
        });
        QCOMPARE(find("alpha"), QStringList{"one"});
        QCOMPARE(find("bravo"), (QStringList{"one", "two"}));
        checkIntegrity();

        // An update has to remove the old words as well as add the new one, so "alpha" must find
        // nothing and "bravo" only the untouched row.
        pool->write([&](Database& db) { db.execute(update, {"delta", "one"}); });
        QCOMPARE(find("alpha"), QStringList());
        QCOMPARE(find("bravo"), QStringList{"two"});
        QCOMPARE(find("delta"), QStringList{"one"});
        checkIntegrity();

        pool->write([&](Database& db) { db.execute(QString("DELETE FROM %1 WHERE id = 'two'").arg(table)); });
        QCOMPARE(find("bravo"), QStringList());
        QCOMPARE(find("charlie"), QStringList());
        QCOMPARE(find("delta"), QStringList{"one"});
        checkIntegrity();

        pool->write([&](Database& db) { db.execute(QString("INSERT INTO %1(%1, rank) VALUES ('integrity-check', 1)").arg(fts)); });
    }

    void eventFtsStartsWithTheExistingEvents()
    {
        // The triggers that v10 brings see only later changes. An event written at v9 can be found
        // only if the migration itself fills the index from the existing rows.
        auto pool = poolAt("v9_eventTable");
        pool->write([](Database& db) { insertEvent(db, "E1", "D", "2024-01-01 00:00:00.000", "written before the index"); });
        migrate(*pool, "v10_eventFTS");
        QCOMPARE(pool->read([](Database& db) {
                     return texts(db, "SELECT e.id FROM event e JOIN eventFts f ON f.rowid = e.rowid WHERE eventFts MATCH 'index'");
                 }),
                 QStringList{"E1"});
    }

    // A store written before deletions erased and locks hid: its deleted
    // rows become tombstones, their operations and older copies lose the
    // text, and the index, built again, holds neither deleted nor locked
    // words; unlocking brings a row's words back.
    void earlierDeletionsAreErasedAndLocksHidden()
    {
        auto pool = poolAt("v25_refusedMedia");
        pool->write([](Database& db) {
            const QString insert = "INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, contentPath, "
                                   "metadata, createdAt, updatedAt, isDeleted, sizeBytes) VALUES "
                                   "(?, 'clipboard.items', 'text', 'D', 'clipboard', ?, ?, ?, '2024-01-01 00:00:00.000', "
                                   "'2024-01-01 00:00:00.000', ?, 10)";
            db.execute(insert, {"L1", "alpha live", QVariant(), "{\"name\":\"kept\"}", 0});
            // The id is lower case here, while the operations and the clipboard row below name it
            // "D1". The expected erasure of both shows that v26 matches ids without regard to
            // case.
            db.execute(insert, {"d1", "bravo gone", "/images/D1.png", "{\"name\":\"secretname\",\"passwordHash\":\"h\"}", 1});
            // Locked but not deleted: the row keeps its text in the table and loses only its words
            // in the index, so that unlocking can restore them.
            db.execute(insert, {"K1", "charlie locked", QVariant(), "{\"isLocked\":true}", 0});
            const QString op = "INSERT INTO eventOp (id, eventId, channel, kind, payload, originDevice, createdAt, synced) "
                               "VALUES (?, ?, 'clipboard.items', ?, ?, 'D', '2024-01-01 00:00:00.000', 0)";
            db.execute(op, {"o1", "D1", "meta", "{\"name\":\"secretname\"}"});
            db.execute(op, {"o2", "D1", "delete", QVariant()});
            // Belongs to a live event, so its payload has to survive the erasure.
            db.execute(op, {"o3", "L1", "meta", "{\"name\":\"kept\"}"});
            db.execute("INSERT INTO clipboardItem (id, contentText, type, name, timestamp) VALUES "
                       "('D1', 'bravo gone', 'text', 'secretname', '2024-01-01 00:00:00.000'), "
                       "('L1', 'alpha live', 'text', NULL, '2024-01-01 00:00:00.000')");
        });
        migrate(*pool);
        QCOMPARE(applied(*pool), kMigrationNames);

        // What remains of a deleted event is its identity: id, channel, times and the deleted
        // flag. Content and path become NULL, the metadata an empty object and the size 0 instead
        // of the 10 it was inserted with.
        const auto tombstone = pool->read([](Database& db) { return *db.fetchOne("SELECT * FROM event WHERE id = 'd1'"); });
        QCOMPARE(tombstone.value("isDeleted").toInt(), 1);
        QCOMPARE(tombstone.text("channel"), QString("clipboard.items"));
        QCOMPARE(tombstone.text("createdAt"), QString("2024-01-01 00:00:00.000"));
        QVERIFY(tombstone.value("content").isNull());
        QVERIFY(tombstone.value("contentPath").isNull());
        QCOMPARE(tombstone.text("metadata"), QString("{}"));
        QCOMPARE(tombstone.value("sizeBytes").toInt(), 0);
        // In order of o1, o2 and o3: the first payload was erased, the second was NULL from the
        // start, and the third belongs to the live L1. The '-' makes NULL visible, which texts()
        // would show as an empty string.
        QCOMPARE(pool->read([](Database& db) { return texts(db, "SELECT coalesce(payload, '-') FROM eventOp ORDER BY id"); }),
                 (QStringList{"-", "-", "{\"name\":\"kept\"}"}));
        QCOMPARE(pool->read([](Database& db) { return texts(db, "SELECT coalesce(contentText, '-') FROM clipboardItem ORDER BY id"); }),
                 (QStringList{"-", "alpha live"}));

        const auto find = [&](const QString& words) {
            return pool->read([&](Database& db) {
                return texts(db, "SELECT e.id FROM event e JOIN eventFts f ON f.rowid = e.rowid WHERE eventFts MATCH ?", {words});
            });
        };
        const auto checkIntegrity = [&] {
            pool->write([](Database& db) { db.execute("INSERT INTO eventFts(eventFts, rank) VALUES ('integrity-check', 1)"); });
        };
        // Looks for the word's bytes in the stored index pages. A search without a hit is not
        // proof enough, since FTS5 can mark an entry as deleted and leave the word in older pages
        // until they are merged. The cast to BLOB makes instr compare bytes with bytes.
        const auto indexPagesHold = [&](const QString& word) {
            return pool->read([&](Database& db) {
                return db.fetchValue("SELECT count(*) FROM eventFts_data WHERE instr(block, CAST(? AS BLOB)) > 0", {word}).toInt();
            });
        };
        QCOMPARE(find("alpha"), QStringList{"L1"});
        QCOMPARE(find("bravo"), QStringList());
        QCOMPARE(find("charlie"), QStringList());
        QCOMPARE(indexPagesHold("bravo"), 0);
        QCOMPARE(indexPagesHold("charlie"), 0);
        checkIntegrity();

        // Only the metadata changes here, yet the content has to enter the index, so the triggers
        // must react to the lock as well as to the text.
        pool->write([](Database& db) { db.execute("UPDATE event SET metadata = '{\"isLocked\":false}' WHERE id = 'K1'"); });
        QCOMPARE(find("charlie"), QStringList{"K1"});
        checkIntegrity();
        // The number 1 locks as well as the JSON value true, because json_extract yields 1 for
        // both. The word must leave the index again.
        pool->write([](Database& db) { db.execute("UPDATE event SET metadata = '{\"isLocked\":1}' WHERE id = 'K1'"); });
        QCOMPARE(find("charlie"), QStringList());
        checkIntegrity();
    }

    void scopeGrantsKeepAnEarlierTable()
    {
        // Stops just before v19, the migration for this table, and creates the table by hand. The
        // chain has to accept it as it stands and keep its row, rather than fail because the name
        // is taken.
        auto pool = poolAt("v18_originSeqOnInsert");
        pool->write([](Database& db) {
            db.execute("CREATE TABLE scopeGrant (subject TEXT NOT NULL, target TEXT NOT NULL, mode TEXT NOT NULL, "
                       "source TEXT NOT NULL DEFAULT 'user', grantedAt DATETIME NOT NULL, PRIMARY KEY (subject, target))");
            db.execute("INSERT INTO scopeGrant (subject, target, mode, grantedAt) VALUES ('plugin.notes', 'clipboard', 'read', '2024-01-01 00:00:00.000')");
        });
        migrate(*pool);
        QCOMPARE(applied(*pool), kMigrationNames);
        // The row was inserted without a source, so 'user' comes from the default. Reading it back
        // after the migration also shows that the row is still there.
        QCOMPARE(pool->read([](Database& db) { return db.fetchValue("SELECT source FROM scopeGrant").toString(); }), QString("user"));
    }
};

// The include after this line brings in the code that Qt's moc generates for the class. It is
// needed because a class with Q_OBJECT is declared in a .cpp file here, and it must come after the
// class definition.
ZX_TEST_MAIN(TestMigrations)
#include "TestMigrations.moc"
