/*
 * Drives the Spotlight indexer against a migrated test database and an index file in a temporary
 * folder, then checks the resulting entries, the log and the file on disk. Tests build rows as
 * EventRow values, which makeEvent turns into records for insert() or for direct indexing. Index
 * requests run on the index's own thread, so results are read through settledEntries() and
 * spotlightLog(), which first wait until the index is idle. init() gives each test its own pool,
 * index, indexer and log position, and cleanup() takes the objects down again. Failures are
 * provoked with simulated index errors, a blocked folder or a database that lacks its table.
 */
#include "Clipboard/SpotlightIndexer.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/SpotlightIndex.h"
#include "Platform/UUIDString.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <semaphore>
#include <sys/stat.h>

// Qt Test carries data columns as QVariant, so a type without built-in support must be declared as
// a metatype before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(ClipboardItemType)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A row with defaults for a live, unlocked clipboard text, so a test names just the fields it
// cares about. Designated initializers must follow the declaration order here, so moving a field
// breaks the callers. The id is generated when a row is built from its defaults; copying a row
// copies the id too.
struct EventRow {
    QString channel = EventRecord::clipboardChannel;
    std::optional<QString> content;
    QString metadata = QStringLiteral("{}");
    bool isDeleted = false;
    QString type = QStringLiteral("text");
    QString id = UUIDString::newString();
};

// Builds a full record from a row. The id comes from the row, so two calls with one row give the
// same id but different times.
EventRecord makeEvent(const EventRow& row)
{
    // Shared by all calls in the process, so no two records have the same creation time: the first
    // is stamped 00:01 on 1 January 2025, the second 00:02, whichever test asks.
    static int minute = 0;
    EventRecord record;
    record.id = row.id;
    record.channel = row.channel;
    record.type = row.type;
    record.sourceDevice = QStringLiteral("mac-TEST");
    record.sourcePlugin = QStringLiteral("test");
    record.content = row.content;
    record.metadata = row.metadata;
    record.createdAt = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC).addSecs(60 * ++minute);
    record.updatedAt = record.createdAt;
    // Derived from createdAt so that the two forms of the time agree; the first record gets
    // 1735689660000.
    record.createdMs = record.createdAt.toMSecsSinceEpoch();
    record.isDeleted = row.isDeleted;
    return record;
}

// Takes the list by value, so the caller's list keeps its order. Ids are random, so expected lists
// have to be sorted before they can be compared with identifiers().
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Reduces entries to their sorted identifiers, which lets a test compare which entries exist
// without depending on the order the index returns them in.
QStringList identifiers(const std::vector<SearchableItem>& items)
{
    QStringList list;
    for (const SearchableItem& item : items)
        list << item.uniqueIdentifier;
    list.sort();
    return list;
}

} // namespace

class TestSpotlightIndexer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the index folders. The temporary directory lives as long as the test object, so
    // without a new number each time a test would open the file its predecessor left.
    int m_counter = 0;
    QString m_indexPath;
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<SpotlightIndex> m_index;
    std::unique_ptr<SpotlightIndexer> m_indexer;
    // Size of the log file in bytes when the test began. The log is shared by the whole process,
    // and everything before this offset belongs to earlier tests.
    qint64 m_logStart = 0;

    // Writes the rows in the order given, in a single write call on the pool. It bypasses the
    // indexer, so nothing reaches the index until a test asks for a rebuild.
    void insert(const std::vector<EventRow>& rows)
    {
        m_pool->write([&](Database& db) {
            for (const EventRow& row : rows)
                Records::insert(db, makeEvent(row));
        });
    }

    // Requests return before they are carried out; reading without the wait could see the index
    // halfway through the queue.
    std::vector<SearchableItem> settledEntries()
    {
        m_index->waitUntilIdle();
        return m_index->entries();
    }

    // The messages the indexer logged since the test began, in order.
    QStringList spotlightLog()
    {
        // Completions log from the index's thread, so the queue has to drain before the file is
        // read or late messages would be missed.
        m_index->waitUntilIdle();
        QStringList messages;
        const QString marker = QStringLiteral("[Core:Spotlight] ");
        // The cut is made on the raw bytes, before decoding, because m_logStart counts bytes and
        // not characters.
        for (const QString& line : QString::fromUtf8(TestFiles::logText().mid(m_logStart)).split(u'\n')) {
            // Lines from other parts of the program lack the marker and are skipped. Searching for
            // "(): " from the marker onwards drops the timestamp and function name, so a line
            // ending in "reindexNotes(): Spotlight: indexed 2 notes" yields "Spotlight: indexed 2
            // notes".
            const qsizetype at = line.indexOf(marker);
            if (at < 0)
                continue;
            // "<function>(): <message>"
            messages << line.mid(line.indexOf(QStringLiteral("(): "), at) + 4);
        }
        return messages;
    }

private slots:
    // Qt Test calls this before each test function and again for each data row, so rows can't see
    // each other's entries. The numbered folder is not created here, which lets tests check that a
    // call which submits nothing leaves no file behind.
    void init()
    {
        ++m_counter;
        m_pool = TestDatabase::migratedPool(QStringLiteral("events"));
        m_indexPath = m_dir.filePath(QString("index-%1/spotlight-index.sqlite").arg(m_counter));
        m_index = std::make_unique<SpotlightIndex>(m_indexPath);
        m_indexer = std::make_unique<SpotlightIndexer>(*m_index, *m_pool);
        // Taken last, so that anything logged while the pool, index and indexer were set up stays
        // out of spotlightLog().
        m_logStart = QFileInfo(Logger::shared().logFilePath()).size();
    }

    // The indexer was built on references to the index and the pool, so it goes first. The index
    // goes before the pool because rebuilds running on its thread read from the database.
    void cleanup()
    {
        m_indexer.reset();
        m_index.reset();
        m_pool.reset();
    }

    // Two limits are covered: a title holds at most 100 user-perceived characters, a description
    // at most 300 UTF-16 units without splitting a character. For the family emoji, three
    // surrogate pairs and two joiners make 8 units, so 37 of them take 296 units and a 38th would
    // end at 304.
    void clipboardEntry_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");

        const QString ascii150 = QStringLiteral("abcdefghij").repeated(15);
        QTest::newRow("150 characters") << ascii150 << ascii150.left(100) << ascii150;
        QTest::newRow("101 characters") << ascii150.left(101) << ascii150.left(100) << ascii150.left(101);
        QTest::newRow("exactly 100") << ascii150.left(100) << ascii150.left(100) << ascii150.left(100);
        QTest::newRow("short") << QStringLiteral("hello") << QStringLiteral("hello") << QStringLiteral("hello");
        // One user-perceived character each, two UTF-16 units.
        const QString thumbs = QStringLiteral("\U0001F44D");
        // Exactly at the description's limit: 150 emoji of two units are 300 units, so all are
        // kept. The title keeps 100 emoji, which is 200 units; a limit counted in units would have
        // stopped at 50.
        QTest::newRow("150 emoji") << thumbs.repeated(150) << thumbs.repeated(100) << thumbs.repeated(150);
        // A family: five code points joined into one character.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // 150 of them are 1,200 units: the description stops at the last
        // whole one inside its 300.
        QTest::newRow("joined emoji, description cut between two") << family.repeated(150) << family.repeated(100)
                                                                   << family.repeated(37);
        // A letter followed by a combining mark: two code points and two units, but one character.
        // Here 150 of them again fill the 300 units exactly.
        const QString accented = QStringLiteral("e\u0301");
        QTest::newRow("combining accents") << accented.repeated(150) << accented.repeated(100) << accented.repeated(150);
        // The hundredth character is an emoji with a skin tone: kept whole.
        const QString toned = QStringLiteral("\U0001F44D\U0001F3FD");
        // The thumb and its skin tone are four units, so the title is 99 + 4 = 103 units long yet
        // still 100 characters. Cutting by code points would lose the tone.
        QTest::newRow("modifier at the cut") << QString("a").repeated(99) + toned + "bbb" << QString("a").repeated(99) + toned
                                             << QString("a").repeated(99) + toned + "bbb";
        // 200 units but just 100 characters, so the title must equal the whole text.
        QTest::newRow("100 with combining marks") << accented.repeated(100) << accented.repeated(100) << accented.repeated(100);

        // The description keeps the start of a long text, 300 UTF-16 units
        // at most (what a search result shows under the title), and never
        // half a character.
        const QString page = QStringLiteral("0123456789abcdef").repeated(256);
        QTest::newRow("300 units kept whole") << page.left(300) << page.left(100) << page.left(300);
        QTest::newRow("long text, description cut to what a result shows") << page.repeated(3) + "tail" << page.left(100) << page.left(300);
        // The emoji's two halves sit at offsets 299 and 300. A plain cut at 300 units would keep
        // the first half alone, so the description ends before it, at 299.
        QTest::newRow("emoji across the description's cut") << page.left(299) + thumbs + "tail" << page.left(100) << page.left(299);
        // The accent at offset 300 belongs to the letter at offset 299. Keeping that letter
        // without its accent would be half a character, so both are dropped and 299 units remain.
        QTest::newRow("accent after the description's cut") << page.left(300) + QStringLiteral("\u0301tail") << page.left(100) << page.left(299);
    }
    void clipboardEntry()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, description);
        const QString id = UUIDString::newString();
        m_indexer->indexClipboardItem(id, text, ClipboardItemType::text, false);

        const std::vector<SearchableItem> entries = settledEntries();
        QCOMPARE(entries.size(), size_t(1));
        const SearchableItem& entry = entries.front();
        QCOMPARE(entry.uniqueIdentifier, "clipboard-" + id);
        QCOMPARE(entry.domainIdentifier, QStringLiteral("clipboard"));
        QCOMPARE(entry.title, title);
        // The expected text is wrapped because the entry holds an optional and QCOMPARE needs the
        // same type on both sides.
        QCOMPARE(entry.contentDescription, std::optional<QString>(description));
        QCOMPARE(entry.keywords, QStringList{"clipboard"});
        QCOMPARE(entry.expirationDate, SpotlightIndex::distantFuture());
        QVERIFY(spotlightLog().isEmpty());
    }

    void noEntryWithoutText_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<ClipboardItemType>("type");
        // An optional that holds an empty string and one that holds nothing are different values,
        // and both must lead to no entry.
        QTest::newRow("empty text") << std::optional<QString>(QString()) << ClipboardItemType::text;
        QTest::newRow("missing text") << std::optional<QString>() << ClipboardItemType::text;
        QTest::newRow("image") << std::optional<QString>() << ClipboardItemType::image;
    }
    void noEntryWithoutText()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(ClipboardItemType, type);
        // Were anything submitted, this would make it fail loudly in the log.
        m_index->setSimulatedError(SpotlightIndex::Operation::Index, QStringLiteral("must not be asked"));
        m_indexer->indexClipboardItem(UUIDString::newString(), text, type, true);
        QVERIFY(settledEntries().empty());
        QVERIFY(spotlightLog().isEmpty());
        // The index creates its file with the first write, so a missing file shows that nothing
        // was written, not just that nothing remained.
        QVERIFY(!QFileInfo::exists(m_indexPath));
    }

    void typeDoesNotChangeTheEntry()
    {
        const QString id = UUIDString::newString();
        m_indexer->indexClipboardItem(id, QStringLiteral("https://example.org"), ClipboardItemType::url, false);
        m_index->waitUntilIdle();
        const std::optional<SearchableItem> asUrl = m_index->entry("clipboard-" + id);
        // Saves under the same id as the url, so this entry takes the other's place. The first
        // entry had to be copied out before this call.
        m_indexer->indexClipboardItem(id, QStringLiteral("https://example.org"), ClipboardItemType::text, false);
        m_index->waitUntilIdle();
        // Checked first because two missing entries would also compare equal.
        QVERIFY(asUrl);
        QCOMPARE(m_index->entry("clipboard-" + id), asUrl);
    }

    void favouriteKeywordsAndReplacement()
    {
        const QString id = UUIDString::newString();
        m_indexer->indexClipboardItem(id, QStringLiteral("first"), ClipboardItemType::text, true);
        m_index->waitUntilIdle();
        // List comparison respects order, so "favorite" has to come before the domain keyword.
        QCOMPARE(m_index->entry("clipboard-" + id)->keywords, (QStringList{"favorite", "clipboard"}));

        // Saving the same item again replaces its one entry.
        m_indexer->indexClipboardItem(id, QStringLiteral("second"), ClipboardItemType::text, false);
        const std::vector<SearchableItem> entries = settledEntries();
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries.front().keywords, QStringList{"clipboard"});
        QCOMPARE(entries.front().title, QStringLiteral("second"));
    }

    // Covers how the metadata JSON becomes a title and a favourite flag. A missing, empty or
    // non-string title falls back to "Untitled Note". The flag reads as true from a JSON true, the
    // number 1 or the exact text "true".
    void noteEntry_data()
    {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<std::optional<QString>>("content");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("keywords");

        const QStringList plain{"note"};
        const QStringList favourite{"favorite", "note"};
        // 165 characters including the trailing space, well past the clipboard title's limit of
        // 100; a note's title is neither cut nor trimmed.
        const QString longTitle = QStringLiteral("Long title ").repeated(15);
        QTest::newRow("no title key") << "{}" << std::optional<QString>("body") << "Untitled Note" << plain;
        QTest::newRow("empty title") << R"({"title":""})" << std::optional<QString>("body") << "Untitled Note" << plain;
        QTest::newRow("title not a string")
            << R"({"title":42})" << std::optional<QString>("body") << "Untitled Note" << plain;
        QTest::newRow("long title kept whole")
            << QString(R"({"title":"%1"})").arg(longTitle) << std::optional<QString>("body") << longTitle << plain;
        QTest::newRow("favourite") << R"({"title":"Groceries","isFavorite":true})" << std::optional<QString>("milk")
                                   << "Groceries" << favourite;
        QTest::newRow("favourite as text")
            << R"({"isFavorite":"true"})" << std::optional<QString>("x") << "Untitled Note" << favourite;
        QTest::newRow("capitalised text is not a flag")
            << R"({"isFavorite":"True"})" << std::optional<QString>("x") << "Untitled Note" << plain;
        QTest::newRow("favourite as number") << R"({"isFavorite":1})" << std::optional<QString>("x") << "Untitled Note"
                                             << favourite;
        QTest::newRow("metadata not JSON") << "not json" << std::optional<QString>("x") << "Untitled Note" << plain;
        // Unlike a clipboard item without text, a note without content still gets an entry,
        // because its title can be searched.
        QTest::newRow("no content") << R"({"title":"Empty"})" << std::optional<QString>() << "Empty" << plain;
    }
    void noteEntry()
    {
        QFETCH(QString, metadata);
        QFETCH(std::optional<QString>, content);
        QFETCH(QString, title);
        QFETCH(QStringList, keywords);

        const EventRecord note =
            makeEvent({.channel = EventRecord::notesChannel, .content = content, .metadata = metadata, .type = "note"});
        m_indexer->indexNoteEvent(note);

        const std::vector<SearchableItem> entries = settledEntries();
        QCOMPARE(entries.size(), size_t(1));
        const SearchableItem& entry = entries.front();
        QCOMPARE(entry.uniqueIdentifier, "note-" + note.id);
        QCOMPARE(entry.domainIdentifier, QStringLiteral("note"));
        QCOMPARE(entry.title, title);
        // Content passes through unchanged, and a missing one stays missing instead of turning
        // into an empty string.
        QCOMPARE(entry.contentDescription, content);
        QCOMPARE(entry.keywords, keywords);
        QCOMPARE(entry.expirationDate, SpotlightIndex::distantFuture());
    }

    void removalsAreByDomain()
    {
        // Ids are used as carried, letter case included.
        const QString id = QStringLiteral("0f8e2d4c-1111-4222-8333-444455556666");
        // The id contains letters, so its upper-case form is a different string. Together with the
        // note under the same id this gives three entries that a removal could confuse.
        m_indexer->indexClipboardItem(id, QStringLiteral("clip"), ClipboardItemType::text, false);
        m_indexer->indexNoteEvent(makeEvent({.channel = EventRecord::notesChannel, .content = "n", .id = id}));
        m_indexer->indexClipboardItem(id.toUpper(), QStringLiteral("other"), ClipboardItemType::text, false);
        QCOMPARE(identifiers(settledEntries()), sorted({"clipboard-" + id.toUpper(), "clipboard-" + id, "note-" + id}));

        m_indexer->removeClipboardItem(id);
        QCOMPARE(identifiers(settledEntries()), sorted({"clipboard-" + id.toUpper(), "note-" + id}));
        m_indexer->removeNote(id);
        // Removing an identifier that has no entry is not an error; the empty log below confirms
        // it.
        m_indexer->removeNote(QStringLiteral("never-indexed"));
        QCOMPARE(identifiers(settledEntries()), QStringList{"clipboard-" + id.toUpper()});
        QVERIFY(spotlightLog().isEmpty());

        // What was removed stays removed for the next reader of the file.
        SpotlightIndex reopened(m_indexPath);
        QCOMPARE(identifiers(reopened.entries()), QStringList{"clipboard-" + id.toUpper()});
    }

    // Queues five requests without waiting in between. Any reordering would show: a late removal
    // would leave no clipboard entry, and a late first save would leave the title "gone".
    void requestsApplyInOrder()
    {
        const QString id = UUIDString::newString();
        m_indexer->indexClipboardItem(id, QStringLiteral("gone"), ClipboardItemType::text, false);
        m_indexer->removeClipboardItem(id);
        m_indexer->indexNoteEvent(makeEvent({.channel = EventRecord::notesChannel, .content = std::nullopt, .id = id}));
        m_indexer->removeNote(id);
        m_indexer->indexClipboardItem(id, QStringLiteral("back"), ClipboardItemType::text, false);
        QCOMPARE(identifiers(settledEntries()), QStringList{"clipboard-" + id});
        QCOMPARE(m_index->entry("clipboard-" + id)->title, QStringLiteral("back"));
    }

    void indexFileSurvivesReopening()
    {
        const QString clip = UUIDString::newString();
        const EventRecord note = makeEvent({.channel = EventRecord::notesChannel, .content = std::nullopt, .metadata = R"({"isFavorite":true})"});
        m_indexer->indexClipboardItem(clip, QString("x").repeated(120), ClipboardItemType::text, true);
        m_indexer->indexNoteEvent(note);
        const std::vector<SearchableItem> before = settledEntries();
        QCOMPARE(before.size(), size_t(2));

        SpotlightIndex reopened(m_indexPath);
        // Compares whole entries and their order, so all stored fields have to come back from the
        // file as they were.
        QCOMPARE(reopened.entries(), before);
        QCOMPARE(reopened.entry("note-" + note.id)->contentDescription, std::optional<QString>());
    }

    void indexFileIsPrivateToTheUser()
    {
        m_indexer->indexClipboardItem(QStringLiteral("A"), QStringLiteral("private text"), ClipboardItemType::text,
                                      false);
        m_index->waitUntilIdle();
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(m_indexPath).constData(), &status), 0);
        // The mask strips the file-type bits that st_mode also carries, leaving the permissions:
        // read and write for the owner, nothing for group or others.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
    }

    void sharedIndexRemovesTheOldJsonFile()
    {
        // Earlier versions kept every text in full in this file.
        const QString folder = AppPaths::applicationSupportDirectory();
        const QString oldFile = folder + QStringLiteral("/spotlight-index.json");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestFiles::write(oldFile, R"({"version":1,"items":[{"uniqueIdentifier":"clipboard-A","title":"old"}]})"));

        // The old file has to be in place before this first use of the shared index, since the
        // clean-up runs ahead of the requests made afterwards.
        SpotlightIndex& shared = SpotlightIndex::shared();
        QCOMPARE(shared.filePath(), folder + QStringLiteral("/spotlight-index.sqlite"));
        // Requests run in order, after the clean-up.
        shared.deleteSearchableItems({QStringLiteral("clipboard-A")});
        shared.waitUntilIdle();
        QVERIFY(!QFileInfo::exists(oldFile));
        // The old file named an entry "clipboard-A"; none of its contents may be carried over into
        // the new index.
        QVERIFY(shared.entries().empty());
    }

    void unreadableIndexFileStartsEmpty()
    {
        // Written before any request is made, so the index meets a file that it can't read as its
        // own. The test then uses its own index and indexer on that path.
        QFile file(m_indexPath);
        QVERIFY(QDir().mkpath(QFileInfo(m_indexPath).absolutePath()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{ this is not json");
        file.close();

        SpotlightIndex index(m_indexPath);
        QVERIFY(index.entries().empty());
        SpotlightIndexer indexer(index, *m_pool);
        indexer.indexClipboardItem(QStringLiteral("A"), QStringLiteral("text"), ClipboardItemType::text, false);
        index.waitUntilIdle();
        // A fresh index on the same path reads from disk, which proves that the unreadable file
        // was replaced by a working one and not merely ignored in memory.
        QCOMPARE(identifiers(SpotlightIndex(m_indexPath).entries()), QStringList{"clipboard-A"});
    }

    void reindexClipboardTakesLiveUnlockedTexts()
    {
        const EventRow favourite{.content = "favourite text", .metadata = R"({"isFavorite":true})"};
        const EventRow plain{.content = "plain text"};
        const EventRow link{.content = "https://example.org", .type = "url"};
        insert({favourite, plain, link,
                {.content = "deleted", .isDeleted = true},
                {.content = std::nullopt, .type = "image"},
                {.content = ""},
                {.content = "secret", .metadata = R"({"isLocked":true,"passwordHash":"abc"})"},
                {.content = "secret too", .metadata = R"({"isLocked":"true"})"},
                {.channel = EventRecord::notesChannel, .content = "a note", .type = "note"},
                {.channel = EventRecord::voiceChannel, .content = "a transcript", .type = "recording"}});
        // An unlocked row with a lock flag that does not read as true stays.
        const EventRow unlockedFlag{.content = "open", .metadata = R"({"isLocked":false,"passwordHash":""})"};
        // This is the eleventh row. Four qualify: the favourite, the plain text, the link and this
        // one. The others are deleted, locked, without text or on another channel.
        insert({unlockedFlag});

        m_indexer->reindexClipboard();
        const std::vector<SearchableItem> entries = settledEntries();
        QCOMPARE(identifiers(entries), sorted({"clipboard-" + favourite.id, "clipboard-" + plain.id,
                                               "clipboard-" + link.id, "clipboard-" + unlockedFlag.id}));
        QCOMPARE(m_index->entry("clipboard-" + favourite.id)->keywords, (QStringList{"favorite", "clipboard"}));
        QCOMPARE(m_index->entry("clipboard-" + plain.id)->keywords, QStringList{"clipboard"});
        QCOMPARE(spotlightLog(), QStringList{"Spotlight: indexed 4 clipboard items"});
    }

    void reindexClipboardPagesThroughALongHistory()
    {
        // More rows than one page holds, with the page ends falling on rows
        // that make no entry, and texts longer than an entry keeps.
        const int pages = 3;
        // 24,000 characters, far beyond the 300 units a description keeps, so the rebuild has to
        // shorten the text just as a single save does.
        const QString longText = QStringLiteral("a long text ").repeated(2000);
        std::vector<EventRow> rows;
        QStringList expected;
        // Three full pages and seven rows more, so the rebuild has to go on to a last, partly
        // filled page. Each hundredth row carries the long text and each third is a favourite.
        for (int n = 0; n < pages * SpotlightIndexer::reindexPageSize + 7; ++n) {
            EventRow row{.content = n % 100 == 0 ? longText + QString::number(n) : QStringLiteral("text %1").arg(n),
                         .metadata = n % 3 == 0 ? R"({"isFavorite":true})" : "{}"};
            // Locks the last row of each full page. A rebuild that took its next starting point
            // from the last entry made, and not from the last row read, would repeat or lose rows
            // here.
            if (n % SpotlightIndexer::reindexPageSize == SpotlightIndexer::reindexPageSize - 1)
                row.metadata = R"({"isLocked":true})";
            else
                expected << "clipboard-" + row.id;
            rows.push_back(row);
        }
        insert(rows);

        m_indexer->reindexClipboard();
        QCOMPARE(identifiers(settledEntries()), sorted(expected));
        QCOMPARE(spotlightLog(), QStringList{QStringLiteral("Spotlight: indexed %1 clipboard items").arg(expected.size())});
        // The same entries as the items' own saves make.
        for (int n : {0, 1, 300, pages * SpotlightIndexer::reindexPageSize + 6}) {
            const EventRow& row = rows[size_t(n)];
            QCOMPARE(m_index->entry("clipboard-" + row.id),
                     m_indexer->makeClipboardEntry(row.id, row.content, n % 3 == 0));
        }
    }

    void reindexClipboardReportsAFailedPageOnce()
    {
        // The vector is filled with copies of one EventRow, so all rows start with the same id;
        // the loop below gives each its own. One row more than two pages makes three pages in all.
        std::vector<EventRow> rows(size_t(2 * SpotlightIndexer::reindexPageSize + 1), EventRow{.content = "text"});
        for (EventRow& row : rows)
            row.id = UUIDString::newString();
        insert(rows);
        m_index->setSimulatedError(SpotlightIndex::Operation::Index, QStringLiteral("boom"));
        m_indexer->reindexClipboard();
        // Exactly one message for the whole rebuild, and no "indexed" line with a count beside it.
        QCOMPARE(spotlightLog(), QStringList{"Spotlight reindex clipboard error: boom"});
        QVERIFY(settledEntries().empty());
    }

    void indexerDestroyedWithRebuildsInFlight()
    {
        // Each rebuild runs in the delete-all completion on the index's
        // thread while the indexer is being destroyed on this one; under
        // ASan or TSan a completion that reaches a destroyed indexer is
        // caught here.
        std::vector<EventRow> rows(200, EventRow{.content = "text"});
        for (EventRow& row : rows)
            row.id = UUIDString::newString();
        insert(rows);
        // Repeats the race many times. Odd rounds give up the processor first, which varies how
        // far the index's thread has got when the indexer is destroyed.
        for (int round = 0; round < 50; ++round) {
            auto indexer = std::make_unique<SpotlightIndexer>(*m_index, *m_pool);
            indexer->reindexAll();
            if (round % 2)
                QThread::yieldCurrentThread();
            indexer.reset();
        }
        m_index->waitUntilIdle();
        // Every rebuild that started finished whole.
        const std::vector<SearchableItem> entries = settledEntries();
        // Either no rebuild got to start or the last one to run wrote all 200 rows; a number in
        // between would mean that destruction cut one short.
        QVERIFY(entries.empty() || entries.size() == rows.size());
        // The loop accepts an empty log, but a read error, a partial count or any other message
        // fails.
        for (const QString& line : spotlightLog())
            QCOMPARE(line, QStringLiteral("Spotlight: indexed 200 clipboard items"));
    }

    void reindexClipboardWithNothingLeftSubmitsNothing()
    {
        insert({{.content = "deleted", .isDeleted = true},
                {.content = std::nullopt, .type = "image"},
                {.content = ""},
                {.content = "secret", .metadata = R"({"isLocked":true})"}});
        m_index->setSimulatedError(SpotlightIndex::Operation::Index, QStringLiteral("must not be asked"));
        m_indexer->reindexClipboard();
        QVERIFY(settledEntries().empty());
        QVERIFY(spotlightLog().isEmpty());
        // No file means that the rebuild wrote nothing, and the empty log shows that it does not
        // report a count of zero either.
        QVERIFY(!QFileInfo::exists(m_indexPath));
    }

    void reindexNotesTakesLiveNotes()
    {
        const EventRow favourite{.channel = EventRecord::notesChannel, .content = "milk",
                            .metadata = R"({"title":"Groceries","isFavorite":true})", .type = "note"};
        // Has neither title nor content, and must still be indexed under the fallback title.
        const EventRow untitled{.channel = EventRecord::notesChannel, .content = std::nullopt, .type = "note"};
        insert({favourite, untitled,
                {.channel = EventRecord::notesChannel, .content = "gone", .isDeleted = true, .type = "note"},
                {.content = "a clipboard text"}});

        m_indexer->reindexNotes();
        QCOMPARE(identifiers(settledEntries()), sorted({"note-" + favourite.id, "note-" + untitled.id}));
        QCOMPARE(m_index->entry("note-" + favourite.id)->keywords, (QStringList{"favorite", "note"}));
        QCOMPARE(m_index->entry("note-" + untitled.id)->title, QStringLiteral("Untitled Note"));
        QCOMPARE(spotlightLog(), QStringList{"Spotlight: indexed 2 notes"});
    }

    // The one note is deleted, so the rebuild finds nothing to submit and logs no "indexed 0
    // notes".
    void reindexNotesWithNoNotesSubmitsNothing()
    {
        insert({{.channel = EventRecord::notesChannel, .content = "gone", .isDeleted = true, .type = "note"}});
        m_indexer->reindexNotes();
        QVERIFY(settledEntries().empty());
        QVERIFY(spotlightLog().isEmpty());
    }

    void reindexAll_data()
    {
        QTest::addColumn<bool>("deleteAllFails");
        QTest::newRow("delete-all succeeds") << false;
        QTest::newRow("delete-all fails") << true;
    }
    void reindexAll()
    {
        QFETCH(bool, deleteAllFails);
        const EventRow clip{.content = "clip"};
        const EventRow lockedClip{.content = "locked", .metadata = R"({"isLocked":true})"};
        const EventRow note{.channel = EventRecord::notesChannel, .content = "note", .type = "note"};
        insert({clip, lockedClip, note});
        // Left over from earlier runs: an entry of an item long gone, and one
        // of an item that has since been locked.
        m_indexer->indexClipboardItem(QStringLiteral("STALE"), QStringLiteral("old"), ClipboardItemType::text, false);
        m_indexer->indexClipboardItem(lockedClip.id, QStringLiteral("locked"), ClipboardItemType::text, false);
        m_index->waitUntilIdle();
        // Set once the leftover entries are in place. The error applies to the delete-all
        // operation, so the index requests that follow it still succeed.
        if (deleteAllFails)
            m_index->setSimulatedError(SpotlightIndex::Operation::DeleteAll, QStringLiteral("index unavailable"));

        m_indexer->reindexAll();

        QStringList expected{"clipboard-" + clip.id, "note-" + note.id};
        QStringList log{"Spotlight: indexed 1 clipboard items", "Spotlight: indexed 1 notes"};
        // A failed delete-all is logged first and the rebuild goes ahead anyway. Nothing was
        // cleared, so the two leftovers stay beside the two rebuilt entries, four in all; the
        // rebuild adds live rows but does not remove the locked one.
        if (deleteAllFails) {
            expected << "clipboard-STALE" << "clipboard-" + lockedClip.id;
            log.prepend("Spotlight deleteAll error: index unavailable");
        }
        expected.sort();
        QCOMPARE(identifiers(settledEntries()), expected);
        QCOMPARE(spotlightLog(), log);
    }

    void reindexAllAfterTheIndexerIsGoneDoesNotRebuild()
    {
        insert({{.content = "clip"}});
        // Hold the index's worker so that the delete-all completes only after
        // the indexer has been destroyed.
        std::binary_semaphore gate(0);
        // An empty request whose completion blocks in acquire(). It runs on the index's only
        // worker, so the delete-all queued next can't start until the gate is released.
        m_index->indexSearchableItems({}, [&gate](const std::optional<QString>&) { gate.acquire(); });
        m_indexer->reindexAll();
        // Must return while the worker is still held: if destruction waited for the delete-all,
        // the test would hang here, because the gate opens on the next line.
        m_indexer.reset();
        gate.release();
        // Waiting for the queue also ensures that the completion is done with the gate, a local
        // variable it holds by reference.
        QVERIFY(settledEntries().empty());
        QVERIFY(spotlightLog().isEmpty());
    }

    // Each row pairs a simulated failure with the call that meets it and the one message expected.
    // The operation travels as an int because its enum is not declared as a metatype, and the call
    // as a name that the test maps to a method.
    void indexErrorsAreLogged_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("message");
        const int index = int(SpotlightIndex::Operation::Index);
        const int remove = int(SpotlightIndex::Operation::Delete);
        QTest::newRow("index clipboard") << index << "indexClipboardItem" << "Spotlight index clipboard error: boom";
        QTest::newRow("remove clipboard") << remove << "removeClipboardItem" << "Spotlight remove clipboard error: boom";
        QTest::newRow("index note") << index << "indexNoteEvent" << "Spotlight index note event error: boom";
        QTest::newRow("remove note") << remove << "removeNote" << "Spotlight remove note error: boom";
        QTest::newRow("reindex clipboard") << index << "reindexClipboard" << "Spotlight reindex clipboard error: boom";
        QTest::newRow("reindex notes") << index << "reindexNotes" << "Spotlight reindex notes error: boom";
    }
    void indexErrorsAreLogged()
    {
        QFETCH(int, operation);
        QFETCH(QString, call);
        QFETCH(QString, message);
        const EventRow clip{.content = "clip"};
        const EventRow note{.channel = EventRecord::notesChannel, .content = "note", .type = "note"};
        insert({clip, note});
        // Both entries are saved before the error is set, so each failing call has something it
        // could wrongly change or remove.
        m_indexer->indexClipboardItem(clip.id, QStringLiteral("clip"), ClipboardItemType::text, false);
        m_indexer->indexNoteEvent(makeEvent(note));
        const std::vector<SearchableItem> before = settledEntries();

        m_index->setSimulatedError(SpotlightIndex::Operation(operation), QStringLiteral("boom"));
        // The new text and flag differ from what was saved, so a request that got through despite
        // the error would show in the comparison at the end. A name not matched in this chain ends
        // up in reindexNotes().
        if (call == "indexClipboardItem")
            m_indexer->indexClipboardItem(clip.id, QStringLiteral("changed"), ClipboardItemType::text, true);
        else if (call == "removeClipboardItem")
            m_indexer->removeClipboardItem(clip.id);
        else if (call == "indexNoteEvent")
            m_indexer->indexNoteEvent(makeEvent({.channel = EventRecord::notesChannel, .content = "x", .id = note.id}));
        else if (call == "removeNote")
            m_indexer->removeNote(note.id);
        else if (call == "reindexClipboard")
            m_indexer->reindexClipboard();
        else
            m_indexer->reindexNotes();

        QCOMPARE(spotlightLog(), QStringList{message});
        // A failed request has to leave the index as it was, in content and in order.
        QCOMPARE(m_index->entries(), before);
    }

    void unwritableIndexFileIsReportedAndLeavesEntries()
    {
        // A plain file where the index's folder should be.
        const QString blocker = m_dir.filePath(QString("blocker-%1").arg(m_counter));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The path runs through a plain file, so its folder can't be created and the first write
        // is bound to fail.
        SpotlightIndex index(blocker + "/spotlight-index.sqlite");
        SpotlightIndexer indexer(index, *m_pool);

        indexer.indexClipboardItem(QStringLiteral("A"), QStringLiteral("text"), ClipboardItemType::text, false);
        index.waitUntilIdle();
        QVERIFY(index.entries().empty());
        const QStringList log = spotlightLog();
        QCOMPARE(log.size(), 1);
        // Checks just the prefix and that the path is named, since the rest of the message is the
        // system's own wording.
        QVERIFY2(log.front().startsWith("Spotlight index clipboard error: ") && log.front().contains(blocker),
                 qPrintable(log.front()));
    }

    void readErrorsAreLoggedAndStop_data()
    {
        QTest::addColumn<bool>("notes");
        QTest::newRow("clipboard") << false;
        QTest::newRow("notes") << true;
    }
    void readErrorsAreLoggedAndStop()
    {
        QFETCH(bool, notes);
        // A database without the event table.
        DatabasePool bare(TestDatabase::newPath(QStringLiteral("bare")));
        SpotlightIndexer indexer(*m_index, bare);
        m_index->setSimulatedError(SpotlightIndex::Operation::Index, QStringLiteral("must not be asked"));
        notes ? indexer.reindexNotes() : indexer.reindexClipboard();
        const QString prefix = notes ? QStringLiteral("Spotlight reindex notes read error: ")
                                     : QStringLiteral("Spotlight reindex clipboard read error: ");
        // One message with SQLite's error text and nothing more: the simulated index error would
        // have added its own line if the rebuild had gone on to submit anything.
        QCOMPARE(spotlightLog(), QStringList{prefix + "SQLite error 1: no such table: event"});
        QVERIFY(settledEntries().empty());
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
ZX_TEST_MAIN(TestSpotlightIndexer)
#include "TestSpotlightIndexer.moc"
