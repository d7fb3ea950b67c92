/*
 * Tests the manager's favourites and its password locks against a real migrated store. Items are
 * added through the manager, changed, and then looked at from several sides: the manager's memory,
 * the event row, the list of stored operations, the search index, the log and the count of sync
 * pushes. Favourite changes reach the store in the background, so a test calls settle() before it
 * reads rows or counters. Lock changes return a future whose result() tells whether the write
 * succeeded. The clock, store, effects and manager are made anew for every test.
 */
#include "ClipboardManagerFixture.h"
#include "Service/SyncConfiguration.h"
#include "TestMain.h"

#include <QRegularExpression>

// The fixture is a private base, so its pool, clock and helpers are used as the test's own
// members. The manager is kept here rather than in the fixture, which makes this class responsible
// for destroying it before the fixture's pool and effects go.
class TestClipboardFavorites : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<ClipboardManager> m_manager;

    // Adds a text and returns the manager's own entry for it, taken from the front of the history,
    // where the newest item stands. The clock otherwise stands still, so moving it on by 1000 ms
    // gives consecutive items different times and a definite order. The save may still be queued
    // on return.
    ClipboardItemPtr addText(const QString& text)
    {
        m_manager->addItem(text, ClipboardItemType::text);
        clock->advance(1000);
        return m_manager->historySnapshot().front();
    }

    // Tries a password against the stored row in a read of its own, so the answer does not depend
    // on whether the manager counts the item as unlocked.
    bool check(const QUuid& id, const QString& password)
    {
        return pool->read([&](Database& db) { return ClipboardManager::checkPasswordInDatabase(db, id, password); });
    }

private slots:
    // Qt Test runs this before each test function and before each row of a data-driven one.
    // startTest() has to come first, since makeManager() hands the manager references to the pool
    // and effects it creates.
    void init()
    {
        startTest();
        m_manager = makeManager();
    }

    // The manager goes first because it works with the pool and effects by reference, and
    // endTest() destroys both.
    void cleanup()
    {
        m_manager.reset();
        endTest();
    }

    // ---- favourites ---------------------------------------------------------------

    void addToFavoritesIsIdempotent()
    {
        const ClipboardItemPtr item = addText(QStringLiteral("star me"));
        settle(*m_manager);
        // Registered after the add has settled, so that the count covers the favourite changes
        // alone.
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));

        m_manager->addToFavorites(item);
        settle(*m_manager);
        QCOMPARE(favoritesUpdated.count, 1);
        QVERIFY(logText().contains("Added item to favorites: 1 total"));
        // The log size and push count are read once the first call's background work is done;
        // otherwise a late push or log line would be blamed on the repeated call below.
        const qsizetype logSize = logText().size();
        const int pushes = firedPushes();

        m_manager->addToFavorites(item);
        settle(*m_manager);
        QCOMPARE(m_manager->favoritesSnapshot().size(), size_t(1));
        QCOMPARE(favoritesUpdated.count, 1);
        QCOMPARE(logText().size(), logSize);
        QCOMPARE(firedPushes(), pushes);
        const auto ops = operations(item->id);
        // One operation for two calls: the repeat left no trace in the store either.
        QCOMPARE(ops.size(), size_t(1));
        QCOMPARE(payloadObject(ops.front()), QJsonObject({{"isFavorite", true}}));
        QVERIFY(row(item->id)->metaBool(QStringLiteral("isFavorite")));
    }

    // A new favourite goes to the front, so the list runs [second, first] after the set-up,
    // [second] after the first toggle and [first, second] after the next one. Toggling back
    // therefore does not restore the old position.
    void toggleFavoriteTwiceStoresTwoOperations()
    {
        const ClipboardItemPtr first = addText(QStringLiteral("first"));
        const ClipboardItemPtr second = addText(QStringLiteral("second"));
        m_manager->addToFavorites(first);
        m_manager->addToFavorites(second); // first now stands second
        settle(*m_manager);
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));
        const int pushes = firedPushes();

        m_manager->toggleFavorite(first);
        // Read without settle() on purpose: the list in memory must change at once, ahead of the
        // stored write.
        QVERIFY(!m_manager->isFavorite(*first));
        QCOMPARE(texts(m_manager->favoritesSnapshot()), QStringList({"second"}));
        m_manager->toggleFavorite(first);
        settle(*m_manager);

        QVERIFY(m_manager->isFavorite(*first));
        QCOMPARE(texts(m_manager->favoritesSnapshot()), QStringList({"first", "second"}));
        QCOMPARE(favoritesUpdated.count, 2);
        QVERIFY(firedPushes() > pushes);
        const auto ops = operations(first->id);
        // Operations are added, never merged or cancelled out: true from the set-up, then false,
        // then true, in rowid order.
        QCOMPARE(ops.size(), size_t(3));
        QCOMPARE(payloadObject(ops[1]), QJsonObject({{"isFavorite", false}}));
        QCOMPARE(payloadObject(ops[2]), QJsonObject({{"isFavorite", true}}));
        for (const EventOpRecord& op : ops) {
            QCOMPARE(op.kind, QStringLiteral("meta"));
            QCOMPARE(op.originDevice, SyncConfiguration::deviceID());
            QVERIFY(!op.synced);
        }
        QVERIFY(row(first->id)->metaBool(QStringLiteral("isFavorite")));
    }

    void favouriteOfAnUnstoredItemStaysInMemory()
    {
        // Made directly and never passed to addItem(), so no event row exists that an operation
        // could belong to.
        const auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QStringLiteral("loose"),
                                              Clock::now());
        const int pushes = firedPushes();
        m_manager->toggleFavorite(item);
        settle(*m_manager);
        QVERIFY(m_manager->isFavorite(*item));
        QVERIFY(operations(item->id).empty());
        // Nothing stored, yet a push is asked for as after any change.
        QVERIFY(firedPushes() > pushes);
    }

    // ---- password locks -----------------------------------------------------------

    void passwordHashIsUnsaltedSha256Hex_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hash");
        QTest::newRow("abc") << "abc" << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        QTest::newRow("empty") << "" << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        // UTF-8 bytes, not normalised: "é" precomposed.
        QTest::newRow("non-ASCII") << QStringLiteral("\u00e9")
                                   << "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c";
    }
    void passwordHashIsUnsaltedSha256Hex()
    {
        QFETCH(QString, password);
        QFETCH(QString, hash);
        QCOMPARE(ClipboardManager::passwordHash(password), hash);
        // The expected hex is turned back into raw digest bytes and formatted again, which checks
        // the formatting (lower case, two digits a byte) apart from the hashing.
        QCOMPARE(ClipboardManager::hexDigestString(QByteArray::fromHex(hash.toLatin1())), hash);
    }

    // Takes one item through its whole life with a lock: set, checked, relocked, unlocked,
    // removed. Being locked and being unlocked are separate states: isLocked is stored with the
    // item, while isItemUnlocked() is the manager's own note, so both are true right after
    // setPassword().
    void lockCycle()
    {
        const ClipboardItemPtr item = addText(QStringLiteral("my secret"));
        settle(*m_manager);
        // The text has to be in the index beforehand, or its absence after the lock would prove
        // nothing.
        QVERIFY(spotlightEntry(item->idString()));
        const int pushes = firedPushes();

        QVERIFY(m_manager->setPassword(item->id, QStringLiteral("s3cret")).result());
        QVERIFY(m_manager->isItemUnlocked(item->id));
        // The views read the lock at once, not after the next load.
        QVERIFY(m_manager->historySnapshot().front()->isLocked);
        settle(*m_manager);
        QVERIFY(firedPushes() > pushes);
        auto stored = row(item->id);
        QVERIFY(stored->metaBool(QStringLiteral("isLocked")));
        QCOMPARE(stored->metaString(QStringLiteral("passwordHash")),
                 std::optional<QString>(ClipboardManager::passwordHash(QStringLiteral("s3cret"))));
        // Operations are fetched in rowid order, so the last one is the lock just written.
        const EventOpRecord lockOp = operations(item->id).back();
        QCOMPARE(lockOp.kind, QStringLiteral("meta"));
        QCOMPARE(lockOp.eventId, stored->id);
        QCOMPARE(lockOp.channel, QStringLiteral("clipboard.items"));
        QCOMPARE(payloadObject(lockOp),
                 QJsonObject({{"passwordHash", ClipboardManager::passwordHash(QStringLiteral("s3cret"))},
                              {"isLocked", true}}));
        // Locked text leaves system search.
        QVERIFY(!spotlightEntry(item->idString()));

        QVERIFY(check(item->id, QStringLiteral("s3cret")));
        QVERIFY(!check(item->id, QStringLiteral("S3cret")));
        QVERIFY(!check(item->id, QString()));

        m_manager->relockItem(item->id);
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        // Unlocking twice must leave a single state to undo: one removePassword() below is enough
        // to end it.
        m_manager->unlockItem(item->id);
        m_manager->unlockItem(item->id);
        QVERIFY(m_manager->isItemUnlocked(item->id));

        QVERIFY(m_manager->removePassword(item->id).result());
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        QVERIFY(!m_manager->historySnapshot().front()->isLocked);
        stored = row(item->id);
        QVERIFY(!stored->metaBool(QStringLiteral("isLocked")));
        // Removal stores an empty hash rather than dropping the key: the optional must hold a
        // value, and that value is an empty string.
        QCOMPARE(stored->metaString(QStringLiteral("passwordHash")), std::optional<QString>(QString()));
        QCOMPARE(payloadObject(operations(item->id).back()),
                 QJsonObject({{"passwordHash", ""}, {"isLocked", false}}));
        QVERIFY(!check(item->id, QStringLiteral("s3cret")));
        // An empty stored hash never matches, not even an empty password.
        QVERIFY(!check(item->id, QString()));
    }

    // Unlocking lives in the manager's memory, so a second manager on the same pool starts with
    // the item locked again, although the first one had it open. The settle() before the change
    // makes sure the new manager loads finished rows.
    void relaunchLocksEveryLockedItem()
    {
        const ClipboardItemPtr locked = addText(QStringLiteral("locked"));
        const ClipboardItemPtr open = addText(QStringLiteral("open"));
        QVERIFY(m_manager->setPassword(locked->id, QStringLiteral("pw")).result());
        QVERIFY(m_manager->isItemUnlocked(locked->id));
        settle(*m_manager);

        m_manager = makeManager();
        const auto history = m_manager->historySnapshot();
        QCOMPARE(texts(history), QStringList({"open", "locked"}));
        QVERIFY(history[1]->isLocked);
        QVERIFY(!history[0]->isLocked);
        QVERIFY(!m_manager->isItemUnlocked(locked->id));
        QVERIFY(check(locked->id, QStringLiteral("pw")));
    }

    void samePasswordGivesTheSameStoredHash()
    {
        const ClipboardItemPtr first = addText(QStringLiteral("one"));
        const ClipboardItemPtr second = addText(QStringLiteral("two"));
        QVERIFY(m_manager->setPassword(first->id, QStringLiteral("shared")).result());
        QVERIFY(m_manager->setPassword(second->id, QStringLiteral("shared")).result());
        // The rows are read without settle(): once result() has returned, the lock is already
        // stored.
        const auto firstHash = row(first->id)->metaString(QStringLiteral("passwordHash"));
        QVERIFY(firstHash);
        QCOMPARE(firstHash->size(), 64);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(*firstHash).hasMatch());
        QCOMPARE(row(second->id)->metaString(QStringLiteral("passwordHash")), firstHash);
    }

    // Crosses both operations with both reasons for failure: a working store that lacks the event,
    // and a store without tables.
    void lockChangesWithoutAStoredEventFail_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("brokenStore");
        QTest::newRow("set, no event") << true << false;
        QTest::newRow("remove, no event") << false << false;
        QTest::newRow("set, failing store") << true << true;
        QTest::newRow("remove, failing store") << false << true;
    }
    void lockChangesWithoutAStoredEventFail()
    {
        QFETCH(bool, setting);
        QFETCH(bool, brokenStore);
        const auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QStringLiteral("nowhere"),
                                              Clock::now());
        if (brokenStore) {
            // The old manager must be gone before openDatabase() replaces the pool it refers to.
            m_manager.reset();
            openDatabase(false);
            m_manager = makeManager();
        }
        // A removal must not relock an item the user had unlocked.
        if (!setting)
            m_manager->unlockItem(item->id);
        settle(*m_manager);
        const int pushes = firedPushes();
        const qsizetype logBefore = logText().size();

        const bool written = setting ? m_manager->setPassword(item->id, QStringLiteral("pw")).result()
                                     : m_manager->removePassword(item->id).result();
        settle(*m_manager);
        QVERIFY(!written);
        // A failed change leaves the unlocked state as it was: still not unlocked after a failed
        // set, still unlocked after a failed removal.
        QCOMPARE(m_manager->isItemUnlocked(item->id), !setting);
        QCOMPARE(firedPushes(), pushes);
        const QByteArray expectedLog = setting ? "Failed to set password: " : "Failed to remove password: ";
        // Searches just the part of the log written since logBefore, so an earlier message cannot
        // satisfy the check.
        QVERIFY(logText().mid(logBefore).contains(expectedLog));
        if (!brokenStore)
            QVERIFY(operations(item->id).empty());
    }

    void failedLockWriteChangesNothing()
    {
        const ClipboardItemPtr item = addText(QStringLiteral("guarded"));
        settle(*m_manager);
        // The trigger refuses each new operation while the event row itself stays writable. The
        // lock's change to the row must then be undone along with the operation, or the item would
        // be locked here with nothing to tell other devices.
        pool->write([](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuseOps BEFORE INSERT ON eventOp "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        });
        QVERIFY(!m_manager->setPassword(item->id, QStringLiteral("pw")).result());
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        QVERIFY(!row(item->id)->metaBool(QStringLiteral("isLocked")));
        // Still findable: the lock did not happen.
        QVERIFY(spotlightEntry(item->idString()));
    }

    void lockRightAfterAnAddFindsTheRow()
    {
        // No settle between the add and the lock: the save is still queued.
        for (int round = 0; round < 20; ++round) {
            // Twenty rounds give the queued save and the lock many chances to meet in the wrong
            // order; a lock that overtook its save would find no row and return false.
            const ClipboardItemPtr item = addText(QStringLiteral("quick %1").arg(round));
            QVERIFY(m_manager->setPassword(item->id, QStringLiteral("pw")).result());
            QVERIFY(m_manager->isItemUnlocked(item->id));
        }
        settle(*m_manager);
        for (const EventRecord& stored : clipboardRows()) {
            QVERIFY(stored.metaBool(QStringLiteral("isLocked")));
            // Indexing asked for by the add must not put the text back into search after the lock
            // has removed it.
            QVERIFY(!spotlightEntry(stored.id));
        }
    }
};

ZX_TEST_MAIN(TestClipboardFavorites)
#include "TestClipboardFavorites.moc"
