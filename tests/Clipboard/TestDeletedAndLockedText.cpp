// What the user deletes leaves the store, and what a lock hides is found by
// nothing but the item's name. The store is read as anyone could read it
// once the application has quit: every column of every table, and the bytes
// of the file.

#include "ClipboardManagerFixture.h"
#include "TestMain.h"

#include <QFile>

class TestDeletedAndLockedText : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    // Words with first letters no other word here has, so that the full-text
    // index, which stores a word after the letters it shares with the one
    // before, stores each whole.
    static inline const QString deletedText = QStringLiteral("xylophone quokka");
    static inline const QString deletedName = QStringLiteral("jabberwock");
    static inline const QString lockedText = QStringLiteral("zeppelin");
    static inline const QString keptText = QStringLiteral("keep me");

    ClipboardItemPtr addText(ClipboardManager& manager, const QString& text)
    {
        const ClipboardItemPtr item = manager.addItem(text, ClipboardItemType::text);
        clock->advance(1000);
        return item;
    }

    int fullTextMatches(const QString& word)
    {
        return pool->read([&](Database& db) {
            return db.fetchValue(QStringLiteral("SELECT count(*) FROM eventFts WHERE eventFts MATCH ?"), {word}).toInt();
        });
    }

    // "table.column" of every stored column that holds the text, read through
    // SQLite from the closed file; the full-text index's pages included.
    static QStringList columnsHolding(const QString& path, const QString& text)
    {
        Database db(path, Database::Mode::ReadOnly);
        QStringList found;
        const auto tables = db.fetchAll(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'"));
        for (const Row& table : tables) {
            const QString name = table.text(QStringLiteral("name"));
            for (const Row& column : db.fetchAll(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {name})) {
                const QString columnName = column.text(QStringLiteral("name"));
                const int rows = db.fetchValue(QStringLiteral("SELECT count(*) FROM \"%1\" WHERE "
                                                              "instr(CAST(\"%2\" AS BLOB), CAST(? AS BLOB)) > 0")
                                                   .arg(name, columnName),
                                               {text})
                                     .toInt();
                if (rows > 0)
                    found << name + u'.' + columnName;
            }
        }
        return found;
    }

    static QByteArray fileBytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init() { startTest(); }
    void cleanup() { endTest(); }

    // A delete from the row's menu and Clear History: the rows stay as
    // tombstones for sync, and nothing of their text, name or lock is left
    // in any table, in the index or in the file's bytes.
    void deletedTextLeavesTheStore_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("delete from the row") << false;
        QTest::newRow("clear history") << true;
    }
    void deletedTextLeavesTheStore()
    {
        QFETCH(bool, clear);
        auto manager = makeManager();
        const ClipboardItemPtr kept = addText(*manager, keptText);
        const ClipboardItemPtr named = addText(*manager, deletedText);
        manager->renameItem(named, deletedName);
        const ClipboardItemPtr locked = addText(*manager, lockedText);
        QVERIFY(manager->setPassword(locked->id, QStringLiteral("hunter2")).result());
        const QString hash = ClipboardManager::passwordHash(QStringLiteral("hunter2"));
        settle(*manager);
        QCOMPARE(fullTextMatches(QStringLiteral("xylophone")), 1);

        if (clear) {
            manager->addToFavorites(kept);
            manager->clearHistory();
        } else {
            manager->deleteItem(named);
            manager->deleteItem(locked);
        }
        settle(*manager);

        // What the push sends for a delete: the row as a tombstone and its
        // delete operation.
        for (const ClipboardItemPtr& item : {named, locked}) {
            const std::optional<EventRecord> tombstone = row(item->id);
            QVERIFY(tombstone);
            QVERIFY(tombstone->isDeleted);
            QCOMPARE(tombstone->channel, EventRecord::clipboardChannel);
            QCOMPARE(tombstone->type, QStringLiteral("text"));
            QVERIFY(tombstone->createdAt.isValid() && tombstone->updatedAt.isValid());
            QVERIFY(!tombstone->content);
            QCOMPARE(tombstone->metadata, QStringLiteral("{}"));
            QCOMPARE(operations(item->id).back().kind, EventOpRecord::deleteKind);
            const auto unsynced = pool->read([](Database& db) { return EventRecord::fetchUnsynced(db, 200); });
            QVERIFY(std::any_of(unsynced.begin(), unsynced.end(),
                                [&](const EventRecord& r) { return r.id == tombstone->id && r.isDeleted; }));
        }
        for (const char* word : {"xylophone", "quokka", "zeppelin", "jabberwock"})
            QCOMPARE(fullTextMatches(QString::fromLatin1(word)), 0);
        QCOMPARE(fullTextMatches(QStringLiteral("keep")), 1);

        const QString path = pool->path();
        manager.reset();
        pool.reset(); // the last connection copies the write-ahead log into the file
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        // Still there: the scan does see what is kept.
        QVERIFY(columnsHolding(path, QStringLiteral("keep")).contains(QStringLiteral("event.content")));
        const QByteArray bytes = fileBytes(path);
        for (const QString& gone : {QStringLiteral("xylophone"), QStringLiteral("quokka"), deletedName, lockedText,
                                    hash}) {
            QVERIFY2(columnsHolding(path, gone).isEmpty(),
                     qPrintable(gone + QStringLiteral(" in ") + columnsHolding(path, gone).join(u',')));
            QVERIFY2(!bytes.contains(gone.toUtf8()), qPrintable(gone));
        }
    }

    // A deleted picture's row keeps no path, and its file goes with it.
    void aDeletedPictureLeavesItsFile()
    {
        auto manager = makeManager();
        const ClipboardItemPtr kept = manager->addItem(picture(Qt::green), ClipboardItemType::image);
        const ClipboardItemPtr deleted = manager->addItem(picture(Qt::cyan), ClipboardItemType::image);
        settle(*manager);
        const QString file = row(deleted->id)->contentPath.value_or(QString());
        QVERIFY(QFile::exists(file));

        manager->deleteItem(deleted);
        settle(*manager);
        QVERIFY(row(deleted->id)->isDeleted);
        QVERIFY(!row(deleted->id)->contentPath);
        QVERIFY(!row(deleted->id)->metaString(QStringLiteral("imageHash")));
        QVERIFY(!QFile::exists(file));
        QVERIFY(QFile::exists(*row(kept->id)->contentPath));
    }

    // A locked item is found by its name alone, in the store's search, its
    // fallback, and the lists in memory; once the lock is removed its words
    // find it again.
    void searchFindsALockedItemByItsNameOnly()
    {
        auto manager = makeManager();
        const ClipboardItemPtr secret = addText(*manager, QStringLiteral("the lazy fox"));
        const ClipboardItemPtr named = addText(*manager, QStringLiteral("a lazy dog"));
        manager->renameItem(named, QStringLiteral("Dog notes"));
        addText(*manager, QStringLiteral("lazy afternoon"));
        QVERIFY(manager->setPassword(secret->id, QStringLiteral("pw")).result());
        QVERIFY(manager->setPassword(named->id, QStringLiteral("pw")).result());
        settle(*manager);
        manager->loadFromDatabase();
        const auto search = [&](const QString& query) { return texts(manager->searchHistory(query)); };
        const auto likeSearch = [&](const QString& query) {
            QStringList found;
            for (const EventRecord& event :
                 pool->read([&](Database& db) { return EventRecord::searchClipboardLike(db, query); }))
                found << event.content.value_or(QString());
            return found;
        };

        QCOMPARE(search(QStringLiteral("lazy")), QStringList({"lazy afternoon"}));
        QCOMPARE(search(QStringLiteral("fox")), QStringList());
        QCOMPARE(likeSearch(QStringLiteral("lazy")), QStringList({"lazy afternoon"}));
        QCOMPARE(search(QStringLiteral("dog")), QStringList({"a lazy dog"}));
        QCOMPARE(likeSearch(QStringLiteral("dog")), QStringList({"a lazy dog"}));
        // The index holds none of a locked item's words.
        QCOMPARE(fullTextMatches(QStringLiteral("fox")), 0);
        // Unlocking for this launch shows the item; its words stay hidden
        // from search while it has a password.
        manager->unlockItem(secret->id);
        QCOMPARE(search(QStringLiteral("fox")), QStringList());

        QVERIFY(manager->removePassword(secret->id).result());
        settle(*manager);
        QCOMPARE(search(QStringLiteral("fox")), QStringList({"the lazy fox"}));
        QCOMPARE(search(QStringLiteral("lazy")), QStringList({"lazy afternoon", "the lazy fox"}));
    }

    // The search of the lists in memory, used when the store cannot be read,
    // keeps to the same rule.
    void memorySearchFindsALockedItemByItsNameOnly()
    {
        auto manager = makeManager();
        const ClipboardItemPtr secret = addText(*manager, QStringLiteral("the lazy fox"));
        const ClipboardItemPtr named = addText(*manager, QStringLiteral("lazy dog"));
        manager->renameItem(named, QStringLiteral("Dog notes"));
        QVERIFY(manager->setPassword(secret->id, QStringLiteral("pw")).result());
        QVERIFY(manager->setPassword(named->id, QStringLiteral("pw")).result());
        settle(*manager);
        manager->loadFromDatabase();
        QCOMPARE(texts(manager->finishSearchResults(QStringLiteral("lazy"))), QStringList());
        QCOMPARE(texts(manager->finishSearchResults(QStringLiteral("dog"))), QStringList({"lazy dog"}));
    }
};

ZX_TEST_MAIN(TestDeletedAndLockedText)
#include "TestDeletedAndLockedText.moc"
