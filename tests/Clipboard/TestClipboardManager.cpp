/*
 * Drives a ClipboardManager over a test database, a pasteboard the test controls and recorded
 * effects, and compares the lists in memory with the rows of the event table and with what goes
 * out as pushes, bus messages and search entries. Memory changes during the call but rows are
 * written later, so a test calls settle before it reads them. Time comes from a clock that is
 * moved by hand, which makes order and timestamps exact. The bus, the log and the effects keep
 * growing, so checks on them often compare with a count taken beforehand.
 */
#include "ClipboardManagerFixture.h"
#include "HeldMove.h"
#include "Database/DatabaseManager.h"
#include "Keys/E2EEManager.h"
#include "Service/BusClient.h"
#include "Service/SyncConfiguration.h"
#include "TestMain.h"

#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/PictureTooLargeAlert.h"
#include "ImageFileLimit.h"
#include "ScriptedAlerts.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <future>
#include <thread>

// Lets the enum travel through QVariant, which addColumn and QFETCH need. It has to stand at
// global scope, before the first table that uses the type.
Q_DECLARE_METATYPE(ClipboardItemType)

class TestClipboardManager : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

private slots:
    void init() { startTest(); }
    // A failed check returns from the test function at once, so teardown belongs here, where Qt
    // Test still runs it, and not at the end of each test.
    void cleanup() { endTest(); }

    // ---- construction ---------------------------------------------------------

    void historySizeComesFromTheSetting_data()
    {
        // Only a whole number above zero is taken as the size; the other rows fall back to 1000.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("expected");
        // An invalid QVariant means that the setting is not written at all.
        QTest::newRow("absent") << QVariant() << 1000;
        QTest::newRow("zero") << QVariant(qint64(0)) << 1000;
        QTest::newRow("negative") << QVariant(qint64(-5)) << 1000;
        // A string is not converted, even when it spells a usable number: "25" gives 1000, not 25.
        QTest::newRow("not a number") << QVariant(QStringLiteral("25")) << 1000;
        QTest::newRow("one") << QVariant(qint64(1)) << 1;
        QTest::newRow("twenty-five") << QVariant(qint64(25)) << 25;
    }
    void historySizeComesFromTheSetting()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expected);
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("HistorySize"), stored);
        // The setting has to be written before this, because the manager is checked right after it
        // is built and gets no later hint to read it again.
        auto manager = makeManager();
        QCOMPARE(manager->maxHistorySize, expected);
    }

    // A first manager fills the store and is destroyed; a second one, built on the same pool, can
    // know the items only from there.
    void constructionTakesThePasteboardCountAndLoadsTheStore()
    {
        {
            auto first = makeManager();
            first->addItem(QStringLiteral("older"), ClipboardItemType::text);
            clock->advance(1000);
            first->addItem(QStringLiteral("newer"), ClipboardItemType::text);
            // The history is newest first, so back() is "older". The favourite is thus not the
            // item at the front, and the two lists must come out different.
            first->toggleFavorite(first->historySnapshot().back());
            settle(*first);
        }
        // Set before construction: the manager takes the count it finds as its starting point.
        pasteboard.count = 42;
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));
        RecordingDelegate delegate;
        // The delegate is attached before the main queue turns again, so the report of the load,
        // which is delivered from there, still reaches it.
        auto manager = std::make_unique<ClipboardManager>(*pool, pasteboard, *effects);
        manager->delegate = &delegate;
        QCOMPARE(manager->lastChangeCount, qint64(42));
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"newer", "older"}));
        QCOMPARE(texts(manager->favoritesSnapshot()), QStringList({"older"}));
        QVERIFY(manager->isFavorite(*manager->historySnapshot().back()));
        // A recent favourite is two objects with one id, one in each list.
        QVERIFY(manager->historySnapshot().back() != manager->favoritesSnapshot().front());
        // The delegate and the notification hear of the load later, on the
        // main queue.
        QCOMPARE(delegate.calls, 0);
        settle(*manager);
        QCOMPARE(delegate.calls, 1);
        QCOMPARE(favoritesUpdated.count, 1);
        QVERIFY(logText().contains("Loaded 2 items, 1 favorites from event table"));
    }

    // One row that cannot be converted must not cost the others: the load skips it and goes on.
    void loadDropsRowsThatDoNotConvert()
    {
        auto manager = makeManager();
        manager->addItem(picture(Qt::red), ClipboardItemType::image);
        manager->addItem(QStringLiteral("kept"), ClipboardItemType::text);
        settle(*manager);
        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(2));
        QVERIFY(rows.front().contentPath.has_value());
        // Without its file the picture's row no longer converts to an item, although the row
        // itself is intact.
        QVERIFY(QFile::remove(*rows.front().contentPath));

        // Called on the main thread with the database at rest, the load has replaced the lists by
        // the time it returns, so no settle is needed before the check.
        manager->loadFromDatabase();
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"kept"}));
    }

    // A load that fails must leave the lists as they were, and must not tell the delegate about a
    // change that did not happen.
    void failedLoadKeepsTheListsAndIsLogged()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("in memory"), ClipboardItemType::text);
        settle(*manager);
        RecordingDelegate delegate;
        // Attached after the add has settled, so calls caused by the add are not counted.
        manager->delegate = &delegate;
        // With the table renamed the load's query fails, while the pool itself keeps working.
        pool->write([](Database& db) { db.execute(QStringLiteral("ALTER TABLE event RENAME TO eventAway")); });

        manager->loadFromDatabase();
        settle(*manager);
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"in memory"}));
        QCOMPARE(delegate.calls, 0);
        QVERIFY(logText().contains("Failed to load from event table: "));
    }

    // ---- adding and duplicates ------------------------------------------------

    void duplicatesFoldIntoOneEntry_data()
    {
        // Two adds fold when they have the same type and the same text, where canonically
        // equivalent Unicode counts as the same. "entries" is 1 for a fold and 2 for separate
        // items.
        QTest::addColumn<QString>("first");
        QTest::addColumn<ClipboardItemType>("firstType");
        QTest::addColumn<QString>("second");
        QTest::addColumn<ClipboardItemType>("secondType");
        QTest::addColumn<int>("entries");

        const auto text = ClipboardItemType::text;
        QTest::newRow("same text") << "hello" << text << "hello" << text << 1;
        QTest::newRow("same link") << "https://a.example" << ClipboardItemType::url << "https://a.example"
                                   << ClipboardItemType::url << 1;
        QTest::newRow("text and link") << "https://a.example" << text << "https://a.example" << ClipboardItemType::url
                                       << 2;
        QTest::newRow("text and rich text") << "hello" << text << "hello" << ClipboardItemType::rtf << 2;
        // U+00E9 and "e" followed by U+0301 are the same character in Unicode's canonical sense,
        // so they fold although their code units differ.
        QTest::newRow("composed and decomposed") << QStringLiteral("caf\u00e9") << text << QStringLiteral("cafe\u0301")
                                                 << text << 1;
        // U+D55C decomposes into exactly these three jamo, so this is the same canonical case
        // without a Latin letter.
        QTest::newRow("Hangul syllable and jamo") << QStringLiteral("\uD55C") << text
                                                  << QStringLiteral("\u1112\u1161\u11AB") << text << 1;
        QTest::newRow("letter case counts") << "Hello" << text << "hello" << text << 2;
        QTest::newRow("white space counts") << "hello" << text << "hello " << text << 2;
        // The ligature U+FB01 equals "fi" only under compatibility normalization. That one is not
        // applied, so the two stay apart.
        QTest::newRow("compatibility forms differ") << QStringLiteral("\uFB01") << text << "fi" << text << 2;
    }
    // The first add settles before the counts are taken, so the differences below belong to the
    // second add alone.
    void duplicatesFoldIntoOneEntry()
    {
        QFETCH(QString, first);
        QFETCH(ClipboardItemType, firstType);
        QFETCH(QString, second);
        QFETCH(ClipboardItemType, secondType);
        QFETCH(int, entries);

        auto manager = makeManager();
        manager->addItem(first, firstType);
        settle(*manager);
        const int pushesBefore = firedPushes();
        const qsizetype broadcastsBefore = BusClient::shared().outbox().size();

        clock->advance(5000);
        manager->addItem(second, secondType);
        settle(*manager);

        QCOMPARE(int(manager->historySnapshot().size()), entries);
        QCOMPARE(int(clipboardRows().size()), entries);
        // The first add is already in the baseline: one entry means 0 new events, two entries mean
        // 1. A fold therefore causes neither a push nor a broadcast.
        const int newEvents = entries - 1;
        QCOMPARE(firedPushes() - pushesBefore, newEvents);
        QCOMPARE(BusClient::shared().outbox().size() - broadcastsBefore, qsizetype(newEvents));
    }

    // Adding a text that is already listed moves its item to the front of the list and rewrites
    // the time of its row, but leaves the item in memory untouched.
    void duplicateMovesToTheFrontAndRefreshesOnlyTheStoredTime()
    {
        auto manager = makeManager();
        const QDateTime firstTime = clock->now();
        manager->addItem(QStringLiteral("alpha"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(QStringLiteral("beta"), ClipboardItemType::text);
        settle(*manager);
        RecordingDelegate delegate;
        manager->delegate = &delegate;

        clock->advance(60'000);
        const QDateTime touchTime = clock->now();
        // alpha was added at 0 ms, beta at 1,000 ms, and alpha comes again at 61,000 ms. The item
        // keeps the time 0; the row gets 61,000 for both createdAt and updatedAt.
        manager->addItem(QStringLiteral("alpha"), ClipboardItemType::text);
        settle(*manager);

        const auto history = manager->historySnapshot();
        QCOMPARE(texts(history), QStringList({"alpha", "beta"}));
        QCOMPARE(history.front()->timestamp, firstTime);
        // The order of the list changed, so the delegate hears of it once, just as for a new item.
        QCOMPARE(delegate.calls, 1);
        const auto stored = row(history.front()->id);
        QVERIFY(stored);
        QCOMPARE(stored->createdAt, touchTime);
        QCOMPARE(stored->updatedAt, touchTime);
        // The touch stays on this device: no operation to sync.
        QVERIFY(operations(history.front()->id).empty());
    }

    // Pictures are matched by the hash in the stored row's metadata, not by object or by a
    // comparison of pixels in the list.
    void imageMatchedByStoredHashIsNotAddedAgain()
    {
        auto manager = makeManager();
        manager->addItem(picture(Qt::blue), ClipboardItemType::image);
        clock->advance(1000);
        manager->addItem(QStringLiteral("after the image"), ClipboardItemType::text);
        settle(*manager);
        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(2));
        // Without a stored hash the second add would have nothing to match, so this is checked
        // first.
        QVERIFY(rows.front().metaString(QStringLiteral("imageHash")));
        const int pushesBefore = firedPushes();

        clock->advance(60'000);
        // Another object with the same pixels: the same PNG and hash.
        manager->addItem(picture(Qt::blue), ClipboardItemType::image);
        settle(*manager);

        QCOMPARE(clipboardRows().size(), size_t(2));
        const auto history = manager->historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        QCOMPARE(history.front()->type, ClipboardItemType::image);
        QCOMPARE(UUIDString::string(history.front()->id), rows.front().id);
        // The clock has not moved since the second add, so now() is exactly the time that add must
        // have written.
        QCOMPARE(row(history.front()->id)->createdAt, clock->now());
        QCOMPARE(firedPushes(), pushesBefore);
    }

    // The match is made against the store, which holds more than the list. A hit that is no longer
    // listed does not bring the picture back; only its row gets the new time.
    void imageStoredButOutOfTheHistoryOnlyRefreshesItsTime()
    {
        // With room for one item, the text below drops the picture from the list while its row
        // stays.
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(1));
        auto manager = makeManager();
        manager->addItem(picture(Qt::green), ClipboardItemType::image);
        clock->advance(1000);
        manager->addItem(QStringLiteral("pushes the image out"), ClipboardItemType::text);
        settle(*manager);
        // The id comes from the row, since the history no longer holds the picture.
        const QString imageId = clipboardRows().front().id;

        clock->advance(60'000);
        manager->addItem(picture(Qt::green), ClipboardItemType::image);
        settle(*manager);

        QCOMPARE(texts(manager->historySnapshot()), QStringList({"pushes the image out"}));
        QCOMPARE(clipboardRows().size(), size_t(2));
        QCOMPARE(row(*UUIDString::parse(imageId))->createdAt, clock->now());
    }

    // Deleting takes the hash out of the row's metadata. The later lookup therefore finds no
    // match, and the same picture becomes a new item with a new id and a new row.
    void imageEqualToADeletedOneIsAddedAsNew()
    {
        auto manager = makeManager();
        manager->addItem(picture(Qt::yellow), ClipboardItemType::image);
        settle(*manager);
        const ClipboardItemPtr first = manager->historySnapshot().front();
        manager->deleteItem(first);
        settle(*manager);

        manager->addItem(picture(Qt::yellow), ClipboardItemType::image);
        settle(*manager);

        const auto history = manager->historySnapshot();
        QCOMPARE(history.size(), size_t(1));
        QVERIFY(history.front()->id != first->id);
        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(2));
        // The deleted row stays in the table with its mark, so there are two rows for one listed
        // item.
        QVERIFY(rows[0].isDeleted);
        QVERIFY(!rows[1].isDeleted);
        // The deleted row keeps no hash; the new one has the picture's.
        QVERIFY(!rows[0].metaString(QStringLiteral("imageHash")));
        QCOMPARE(rows[1].metaString(QStringLiteral("imageHash")),
                 std::optional<QString>(computeImageHash(picture(Qt::yellow))));
    }

    // Follows one new text through its row, its push and its search entry.
    void newItemIsStoredAsThisDevicesUnsyncedEvent()
    {
        auto manager = makeManager();
        RecordingDelegate delegate;
        manager->delegate = &delegate;
        const int pushesBefore = firedPushes();
        manager->addItem(QStringLiteral("stored text"), ClipboardItemType::text);
        // Checked before settle: the delegate is called during the add, without waiting for the
        // row to be written.
        QCOMPARE(delegate.calls, 1);
        settle(*manager);

        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(1));
        const EventRecord& stored = rows.front();
        QCOMPARE(stored.id, manager->historySnapshot().front()->idString());
        QCOMPARE(stored.type, QStringLiteral("text"));
        QCOMPARE(stored.content, std::optional<QString>(QStringLiteral("stored text")));
        // The row is attributed to this device and starts out unsynced, which goes with the one
        // push counted below.
        QCOMPARE(stored.sourceDevice, SyncConfiguration::deviceID());
        QVERIFY(!stored.synced);
        QVERIFY(!stored.metaBool(QStringLiteral("isFavorite")));
        QCOMPARE(firedPushes() - pushesBefore, 1);
        // Search entries are looked up by the id of the row, the same id the item has.
        const auto entry = spotlightEntry(stored.id);
        QVERIFY(entry);
        QCOMPARE(entry->contentDescription, std::optional<QString>(QStringLiteral("stored text")));
    }

    // The size limits the list in memory only. With a limit of 3, the fourth add drops "one" from
    // the list, yet four rows remain and none is marked deleted.
    void historyIsTrimmedButTheStoreKeepsEverything()
    {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(3));
        auto manager = makeManager();
        for (const char* text : {"one", "two", "three", "four"}) {
            manager->addItem(QString::fromLatin1(text), ClipboardItemType::text);
            // Distinct times give the rows a clear order.
            clock->advance(1000);
        }
        settle(*manager);
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"four", "three", "two"}));
        QCOMPARE(clipboardRows().size(), size_t(4));
        for (const EventRecord& stored : clipboardRows())
            QVERIFY(!stored.isDeleted);
    }

    // Favourites have a list of their own that the history limit does not touch: after b, c and d
    // the first text is gone from the history and still a favourite.
    void favouriteOutlivesATrim()
    {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(3));
        auto manager = makeManager();
        manager->addItem(QStringLiteral("keep me"), ClipboardItemType::text);
        const ClipboardItemPtr favourite = manager->historySnapshot().front();
        manager->toggleFavorite(favourite);
        for (const char* text : {"b", "c", "d"}) {
            clock->advance(1000);
            manager->addItem(QString::fromLatin1(text), ClipboardItemType::text);
        }
        settle(*manager);
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"d", "c", "b"}));
        QCOMPARE(texts(manager->favoritesSnapshot()), QStringList({"keep me"}));
        // The answer still holds although the item has left the history, so it cannot come from
        // there.
        QVERIFY(manager->isFavorite(*favourite));
        QVERIFY(row(favourite->id)->metaBool(QStringLiteral("isFavorite")));
    }

    // When a text is saved, its favourite flag comes from a comparison with the content of the
    // favourites, not with their ids.
    void favouriteFlagOfASaveIsDecidedByContent()
    {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(1));
        auto manager = makeManager();
        manager->addItem(QStringLiteral("favourite text"), ClipboardItemType::text);
        const ClipboardItemPtr favourite = manager->historySnapshot().front();
        manager->addToFavorites(favourite);
        clock->advance(1000);
        manager->addItem(QStringLiteral("pushes it out"), ClipboardItemType::text);
        clock->advance(1000);
        // The first copy has left the history, which holds one item here, so nothing folds: this
        // add makes a second item with an id of its own.
        manager->addItem(QStringLiteral("favourite text"), ClipboardItemType::text);
        settle(*manager);

        const ClipboardItemPtr fresh = manager->historySnapshot().front();
        QVERIFY(fresh->id != favourite->id);
        // The new row is a favourite from its first save, because a favourite with the same text
        // exists.
        QVERIFY(row(fresh->id)->metaBool(QStringLiteral("isFavorite")));
        // Memory follows at the next load, which lists both rows.
        QCOMPARE(manager->favoritesSnapshot().size(), size_t(1));
        manager->loadFromDatabase();
        QCOMPARE(manager->favoritesSnapshot().size(), size_t(2));
        QVERIFY(manager->isFavorite(*fresh));
    }

    // ---- the bus broadcast ------------------------------------------------------

    void newTextIsBroadcastOnTheBus()
    {
        // The milliseconds are chosen to show how "ts" and "created_at" are formed: 05.678 s
        // becomes "05Z", cut off and not rounded to 06.
        clock->set(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::UTC));
        auto manager = makeManager();
        const qsizetype before = BusClient::shared().outbox().size();
        manager->addItem(QStringLiteral("broadcast me"), ClipboardItemType::url);
        // The message is in the outbox as soon as addItem returns; it does not wait for the row.
        QCOMPARE(BusClient::shared().outbox().size(), before + 1);
        // Through the manager's effects, not around them.
        QCOMPARE(effects->published(), QList<QJsonObject>({BusClient::shared().outbox().back()}));

        const QJsonObject message = BusClient::shared().outbox().back();
        // QJsonObject gives its keys in sorted order, so this list has to be sorted too. It is
        // complete: one more key in the message fails the test.
        const QStringList keys{"encrypted", "id", "kind", "payload", "persist", "plugin", "to", "topic", "ts"};
        QCOMPARE(message.keys(), keys);
        QVERIFY(UUIDString::parse(message.value("id").toString()));
        // The message has an id of its own. The item's id travels in the payload, where a receiver
        // can find it.
        QVERIFY(message.value("id").toString() != manager->historySnapshot().front()->idString());
        QCOMPARE(message.value("to"), QJsonValue("broadcast"));
        QCOMPARE(message.value("plugin"), QJsonValue("clipboard"));
        QCOMPARE(message.value("kind"), QJsonValue("data"));
        QCOMPARE(message.value("topic"), QJsonValue("items"));
        QCOMPARE(message.value("ts"), QJsonValue("2024-01-02T03:04:05Z"));
        QCOMPARE(message.value("persist"), QJsonValue(false));
        QCOMPARE(message.value("encrypted"), QJsonValue(false));
        const QJsonObject payload = message.value("payload").toObject();
        // The payload carries these four fields and no others, again in sorted order.
        QCOMPARE(payload.keys(), QStringList({"content", "created_at", "id", "type"}));
        QCOMPARE(payload.value("id"), QJsonValue(manager->historySnapshot().front()->idString()));
        QCOMPARE(payload.value("type"), QJsonValue("url"));
        QCOMPARE(payload.value("content"), QJsonValue("broadcast me"));
        QCOMPARE(payload.value("created_at"), QJsonValue("2024-01-02T03:04:05Z"));
        settle(*manager);
    }

    // A copy made while the temporary stand-in holds the history (the
    // database could not be opened) is not kept, and its push does not go
    // out: it is not broadcast either. It is still stored there.
    void copyOnTheStandInIsNotBroadcast()
    {
        DatabasePool& shared = DatabaseManager::shared().dbPool();
        const auto migrate = [](DatabasePool& moved) { DatabaseManager::migrator().migrate(moved); };
        shared.moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrate);
        // Runs on an early return as well, so a failed check cannot leave the shared pool on the
        // fallback file for the tests that follow. It is declared before the manager and so runs
        // after the manager is gone.
        const auto back = qScopeGuard([&] { shared.moveTo(DatabaseManager::databasePath(), {}, migrate); });
        QVERIFY(DatabaseManager::shared().isOnFallback());
        // Built on the shared pool, because it is that pool, and not the fixture's own, that was
        // moved to the fallback file.
        auto manager = std::make_unique<ClipboardManager>(shared, pasteboard, *effects);
        settle(*manager);
        const qsizetype before = BusClient::shared().outbox().size();

        manager->addItem(QStringLiteral("copied on the stand-in"), ClipboardItemType::text);
        settle(*manager);

        // Checked after settle, so a broadcast sent late, together with the stored write, would be
        // caught too.
        QCOMPARE(BusClient::shared().outbox().size(), before);
        const QString id = manager->historySnapshot().front()->idString();
        QVERIFY(shared.read([&](Database& db) { return EventRecord::fetchById(db, id); }));
        manager.reset();
    }

    // Two kinds of item are kept off the bus and stored all the same: pictures, and texts on a
    // device whose key version has moved on.
    void imagesAndUnsealableTextsAreNotBroadcast()
    {
        auto manager = makeManager();
        const qsizetype before = BusClient::shared().outbox().size();
        manager->addItem(picture(Qt::cyan), ClipboardItemType::image);
        QCOMPARE(BusClient::shared().outbox().size(), before);

        // A device that moved past the first key never sends plain text.
        UserDefaults::shared().set(QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion"), 2);
        // The key version is set just around this call. That is enough, since the decision to
        // broadcast falls while addItem runs.
        manager->addItem(QStringLiteral("secret"), ClipboardItemType::text);
        UserDefaults::shared().remove(QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion"));
        QCOMPARE(BusClient::shared().outbox().size(), before);
        settle(*manager);
        // Stored and pushed all the same.
        QCOMPARE(clipboardRows().size(), size_t(2));
    }

    // ---- changes ------------------------------------------------------------------

    void renameStoresTheName_data()
    {
        // The columns are optionals because an empty name and no name are different arguments that
        // must have the same effect.
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("inMemory");
        QTest::addColumn<QString>("stored");
        QTest::newRow("a name") << std::optional<QString>("Label") << std::optional<QString>("Label") << "Label";
        // An empty name and none both clear the name in memory. The row keeps the key with an
        // empty string, so the operation carries {"name": ""} and the clearing is visible in it.
        QTest::newRow("empty") << std::optional<QString>("") << std::optional<QString>() << "";
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>() << "";
    }
    void renameStoresTheName()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(std::optional<QString>, inMemory);
        QFETCH(QString, stored);

        auto manager = makeManager();
        manager->addItem(QStringLiteral("named"), ClipboardItemType::text);
        const ClipboardItemPtr item = manager->historySnapshot().front();
        manager->addToFavorites(item);
        // Gives the item a name first; otherwise the two clearing rows would pass without any
        // change being made.
        manager->renameItem(item, QStringLiteral("Old name"));
        settle(*manager);
        manager->loadFromDatabase(); // separate objects in the two lists again

        // The item held here is older than the load and is in neither list any more. The rename
        // has to find both entries by id.
        manager->renameItem(item, name);
        settle(*manager);
        QCOMPARE(manager->historySnapshot().front()->name, inMemory);
        QCOMPARE(manager->favoritesSnapshot().front()->name, inMemory);
        QCOMPARE(row(item->id)->metaString(QStringLiteral("name")), std::optional<QString>(stored));
        QVERIFY(row(item->id)->metaBool(QStringLiteral("isFavorite")));
        const auto ops = operations(item->id);
        // The operation holds just the field that changed. The favourite flag is in the row but
        // not repeated here.
        QCOMPARE(payloadObject(ops.back()), QJsonObject({{"name", stored}}));
    }

    // An edit replaces the item under the same id in both lists and writes its row anew, so
    // everything the edit does not mention has to be carried over.
    void updatedContentReplacesTheItemAndKeepsTheLock()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("first draft"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(QStringLiteral("other"), ClipboardItemType::text);
        const ClipboardItemPtr item = manager->historySnapshot().back();
        manager->addToFavorites(item);
        // result() blocks until the lock has been carried out, so the edit below starts from a
        // locked item.
        QVERIFY(manager->setPassword(item->id, QStringLiteral("pw")).result());

        clock->advance(1000);
        manager->updateItemContent(item, QStringLiteral("second draft"), QStringLiteral("Draft"));
        settle(*manager);

        // The edited item comes first, although it was the older of the two before the edit.
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"second draft", "other"}));
        QCOMPARE(texts(manager->favoritesSnapshot()), QStringList({"second draft"}));
        QCOMPARE(manager->historySnapshot().front()->id, item->id);
        const auto stored = row(item->id);
        QCOMPARE(stored->content, std::optional<QString>(QStringLiteral("second draft")));
        QCOMPARE(stored->metaString(QStringLiteral("name")), std::optional<QString>(QStringLiteral("Draft")));
        QVERIFY(stored->metaBool(QStringLiteral("isFavorite")));
        // The lock and the password hash are not arguments of the edit. Lost here, they would
        // leave an item the user had locked open to read.
        QVERIFY(stored->metaBool(QStringLiteral("isLocked")));
        QCOMPARE(stored->metaString(QStringLiteral("passwordHash")),
                 std::optional<QString>(ClipboardManager::passwordHash(QStringLiteral("pw"))));
        // A locked text never reaches system search, not even when saved again.
        QVERIFY(!spotlightEntry(stored->id));
    }

    // originSeq numbers the rows of one source device. Saving a row again keeps its number as long
    // as the device stays the same, and takes a new one when the row passes to this device.
    void savedAgainKeepsItsPlaceInTheDeviceSequence()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("one"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(QStringLiteral("two"), ClipboardItemType::text);
        settle(*manager);
        const ClipboardItemPtr first = manager->historySnapshot().back();
        const qint64 firstSeq = row(first->id)->originSeq;
        // Saved rows count from 1, whereas fromClipboardItem leaves originSeq at 0, so the number
        // is given when the row is stored.
        QVERIFY(firstSeq > 0);

        manager->updateItemContent(first, QStringLiteral("one, edited"), std::nullopt);
        settle(*manager);
        QCOMPARE(row(first->id)->originSeq, firstSeq);

        // A row of another device that is saved here becomes this device's,
        // with the next number of this device's sequence.
        const QUuid remoteId = QUuid::createUuid();
        // Written past the manager, as a row that came from another device: already synced, and
        // number 5 in the sequence of "phone-1".
        pool->write([&](Database& db) {
            db.execute(QStringLiteral("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, "
                                      "metadata, createdAt, updatedAt, synced, originSeq) VALUES (?, "
                                      "'clipboard.items', 'text', 'phone-1', 'clipboard', 'from the phone', '{}', "
                                      "'2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000', 1, 5)"),
                       {UUIDString::string(remoteId)});
        });
        // The manager does not know of the inserted row until it loads again.
        manager->loadFromDatabase();
        ClipboardItemPtr remote;
        // Found by id, because its place in the list depends on its date relative to the test
        // clock.
        for (const auto& item : manager->historySnapshot())
            if (item->id == remoteId)
                remote = item;
        QVERIFY(remote);
        // Read before the edit, so the expected number is one above what this device has used so
        // far. The phone's 5 plays no part in it.
        const qint64 highest = pool->read([](Database& db) {
            return db.fetchValue(QStringLiteral("SELECT MAX(originSeq) FROM event WHERE sourceDevice = ?"),
                                 {SyncConfiguration::deviceID()}).toLongLong();
        });
        manager->updateItemContent(remote, QStringLiteral("edited here"), std::nullopt);
        settle(*manager);
        QCOMPARE(row(remoteId)->sourceDevice, SyncConfiguration::deviceID());
        QCOMPARE(row(remoteId)->originSeq, highest + 1);
    }

    // Deleting removes the item from both lists, marks its row instead of removing it, records an
    // operation and takes the entry out of system search.
    void deleteMarksTheEventDeleted()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("to delete"), ClipboardItemType::text);
        const ClipboardItemPtr item = manager->historySnapshot().front();
        manager->addToFavorites(item);
        settle(*manager);
        QVERIFY(spotlightEntry(item->idString()));
        // Created after the add and the favourite have settled, so it counts the delete alone.
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));
        const int pushesBefore = firedPushes();
        const int requestedBefore = effects->pushes.load();
        // One indexing for the item so far: making it a favourite did not index it again.
        QCOMPARE(effects->indexed(), QStringList({item->idString()}));

        manager->deleteItem(item);
        settle(*manager);
        // One push asked for by the delete itself, one by its stored write.
        QCOMPARE(effects->pushes.load() - requestedBefore, 2);
        QCOMPARE(effects->removed(), QStringList({item->idString()}));
        QVERIFY(manager->historySnapshot().empty());
        QVERIFY(manager->favoritesSnapshot().empty());
        QVERIFY(!manager->isFavorite(*item));
        QCOMPARE(favoritesUpdated.count, 1);
        QVERIFY(row(item->id)->isDeleted);
        const auto ops = operations(item->id);
        QCOMPARE(ops.back().kind, QStringLiteral("delete"));
        // A delete operation has no payload; the id and the kind say everything.
        QVERIFY(!ops.back().payload);
        QVERIFY(firedPushes() > pushesBefore);
        QVERIFY(!spotlightEntry(item->idString()));
    }

    // The item is made here and never handed to the manager, so neither list nor table knows it.
    // The delete must do no harm and still clean up system search.
    void deleteOfANeverStoredItemChangesMemoryOnly()
    {
        auto manager = makeManager();
        const auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QStringLiteral("ghost"),
                                              Clock::now());
        // An entry under the item's own id, as an earlier launch may have left.
        SearchableItem leftover;
        leftover.uniqueIdentifier = QStringLiteral("clipboard-") + item->idString();
        leftover.domainIdentifier = QStringLiteral("clipboard");
        leftover.title = QStringLiteral("ghost");
        // Put straight into the index, past the manager, which has no record of it.
        SpotlightIndex::shared().indexSearchableItems({leftover});
        QVERIFY(spotlightEntry(item->idString()));
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));

        manager->deleteItem(item);
        settle(*manager);
        QVERIFY(clipboardRows().empty());
        // An update that hits no row must not leave a delete operation behind for an item that
        // never existed in the table.
        QVERIFY(operations(item->id).empty());
        // The item was no favourite, so the favourites did not change and nothing is announced.
        QCOMPARE(favoritesUpdated.count, 0);
        // The removal from system search does not depend on a row being found.
        QVERIFY(!spotlightEntry(item->idString()));
    }

    // The clear keeps what its alert promises: favourites and saved
    // pictures stay live (no delete for other devices either), and the
    // pictures stay listed; texts, links and rich texts go.
    void clearHistoryKeepsFavouritesAndPictures()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("favourite"), ClipboardItemType::text);
        const ClipboardItemPtr favourite = manager->historySnapshot().front();
        manager->addToFavorites(favourite);
        clock->advance(1000);
        const ClipboardItemPtr screenshot = manager->addItem(picture(Qt::red), ClipboardItemType::image);
        // The favourite and the red picture are stored by now. What follows is not waited for, so
        // the clear meets both stored rows and writes that may still be queued.
        settle(*manager);
        clock->advance(1000);
        manager->addItem(QStringLiteral("ordinary"), ClipboardItemType::text);
        manager->addItem(QStringLiteral("https://example.com/"), ClipboardItemType::url);
        manager->addItem(QStringLiteral("rich"), ClipboardItemType::rtf);
        clock->advance(1000);
        // Cleared right after they were added: their rows must not survive
        // the clear, nor be taken for pictures.
        manager->addItem(QStringLiteral("just added"), ClipboardItemType::text);
        const ClipboardItemPtr justAddedPicture = manager->addItem(picture(Qt::blue), ClipboardItemType::image);
        // Taken before the clear, so that the fate of all seven items can be checked afterwards,
        // not just of those still listed.
        const auto added = manager->historySnapshot();
        QCOMPARE(added.size(), size_t(7));
        RecordingDelegate delegate;
        manager->delegate = &delegate;

        manager->clearHistory();
        settle(*manager);
        const auto ids = [](const std::vector<ClipboardItemPtr>& items) {
            QList<QUuid> result;
            for (const ClipboardItemPtr& item : items)
                result << item->id;
            return result;
        };
        // Of the seven items three survive: two pictures in the history, newest first, and the
        // favourite, which for now is listed among the favourites alone.
        QCOMPARE(ids(manager->historySnapshot()), (QList<QUuid>{justAddedPicture->id, screenshot->id}));
        QCOMPARE(texts(manager->favoritesSnapshot()), QStringList({"favourite"}));
        // The clear's, and the one of the picture stored meanwhile, which
        // then stands for its file.
        QCOMPARE(delegate.calls, 2);
        for (const ClipboardItemPtr& item : added) {
            // The rule of the clear in one line: a favourite or a picture stays, the other four
            // go.
            const bool kept = item->id == favourite->id || item->type == ClipboardItemType::image;
            QCOMPARE(row(item->id)->isDeleted, !kept);
            // Pictures have no system search entry to keep.
            if (item->type != ClipboardItemType::image)
                QCOMPARE(bool(spotlightEntry(item->idString())), kept);
            QCOMPARE(effects->removed().contains(row(item->id)->id), !kept);
            // A surviving item may have operations of its own, such as the one for the favourite,
            // but the last must not be a delete.
            if (kept)
                QVERIFY(operations(item->id).empty() || operations(item->id).back().kind != "delete");
            else
                QCOMPARE(operations(item->id).back().kind, QStringLiteral("delete"));
        }

        manager->loadFromDatabase();
        // The load lists every live row, so the favourite is back in the history as well, last
        // because it is the oldest.
        QCOMPARE(ids(manager->historySnapshot()), (QList<QUuid>{justAddedPicture->id, screenshot->id, favourite->id}));
    }

    // The history in memory is emptied at once, whatever happens to the stored clear. If that
    // fails, the table must be as it was before, not half cleared.
    void failedClearIsLoggedAndRolledBack()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("survivor"), ClipboardItemType::text);
        settle(*manager);
        const QUuid id = manager->historySnapshot().front()->id;
        // The trigger refuses the operation that goes with each deleted row. The mark on the row
        // then has to be undone along with it, since the two belong to one transaction.
        pool->write([](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuseOps BEFORE INSERT ON eventOp "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        });

        manager->clearHistory();
        settle(*manager);
        // Memory and table differ from here on: the list is empty while the row is live.
        QVERIFY(manager->historySnapshot().empty());
        QVERIFY(!row(id)->isDeleted);
        // The search entry goes only with a clear that was really stored.
        QVERIFY(spotlightEntry(UUIDString::string(id)));
        QVERIFY(logText().contains("Failed to clear history from event table: "));
    }

    // While the database moves to another file (a salvage holds the move
    // for seconds), a copy, a lock and a clear made meanwhile are stored in
    // the order made once the move has ended; the main loop keeps turning
    // all along, and the history shows the clear at once.
    void actionsDuringAMoveAreStoredAfterIt()
    {
        auto manager = makeManager();
        // Both items are stored before the move starts, so the lock and the clear have existing
        // rows to change.
        const ClipboardItemPtr favourite = manager->addItem(QStringLiteral("favourite"), ClipboardItemType::text);
        manager->addToFavorites(favourite);
        const ClipboardItemPtr ordinary = manager->addItem(QStringLiteral("ordinary"), ClipboardItemType::text);
        settle(*manager);

        HeldMove move(*pool);
        // The actions below must not start before the move holds the database, or they would be
        // stored without waiting.
        QVERIFY(move.waitUntilHeld());
        const ClipboardItemPtr copied = manager->addItem(QStringLiteral("copied meanwhile"), ClipboardItemType::text);
        QFuture<bool> locked = manager->setPassword(favourite->id, QStringLiteral("pw"));
        manager->clearHistory();
        // The list changes at once; just the stored part of the clear waits for the move.
        QVERIFY(manager->historySnapshot().empty());
        // A load meets the move, keeps the list and loads again after it,
        // behind the clear.
        manager->loadFromDatabase();
        QVERIFY(manager->historySnapshot().empty());
        bool fired = false;
        // The timer can fire only if the main loop turns, so this shows that no call above left
        // the main thread blocked.
        QTimer::singleShot(0, this, [&] { fired = true; });
        QTRY_VERIFY(fired);
        // The password is not reported as set before it is stored, and storing waits for the move.
        QVERIFY(!locked.isFinished());

        move.release();
        // Had the watchdog ended the move, the actions might have run without a move in their way
        // and the checks would prove nothing.
        QVERIFY(!move.releasedByWatchdog());
        settle(*manager);
        QVERIFY(locked.isFinished());
        QVERIFY(locked.result());
        // The user who has just set the password is not locked out: the item counts as unlocked in
        // this manager.
        QVERIFY(manager->isItemUnlocked(favourite->id));
        QVERIFY(row(favourite->id)->metaBool(QStringLiteral("isLocked")));
        QVERIFY(!row(favourite->id)->isDeleted);
        QVERIFY(row(ordinary->id)->isDeleted);
        // Saved before the clear reached the table, so cleared with the rest.
        QVERIFY(row(copied->id));
        QVERIFY(row(copied->id)->isDeleted);
        // The load that was put off delivers its lists later through the main loop, so the check
        // is retried. It brings the favourite back into the history.
        QTRY_COMPARE(texts(manager->historySnapshot()), QStringList({"favourite"}));
        manager->loadFromDatabase();
        QCOMPARE(texts(manager->historySnapshot()), QStringList({"favourite"}));
    }

    // A picture added on the main thread while the database moves: whether
    // it is kept already is asked once the move is over, so a picture kept
    // before folds into its item instead of being stored twice, and a new
    // one is stored.
    void picturesAddedDuringAMoveFoldAfterIt()
    {
        auto manager = makeManager();
        // Stored before the move, so the same picture added during it has a row to fold into.
        const ClipboardItemPtr kept = manager->addItem(picture(Qt::red), ClipboardItemType::image);
        QVERIFY(kept);
        clock->advance(1000);
        manager->addItem(QStringLiteral("copied after the picture"), ClipboardItemType::text);
        settle(*manager);
        clock->advance(1000);

        HeldMove move(*pool);
        QVERIFY(move.waitUntilHeld());
        // During the move the table cannot be asked whether this picture is known, so both adds
        // have to return without an answer.
        manager->addItem(picture(Qt::red), ClipboardItemType::image);
        manager->addItem(picture(Qt::blue), ClipboardItemType::image);
        move.release();
        QVERIFY(!move.releasedByWatchdog());
        settle(*manager);

        int images = 0;
        for (const EventRecord& stored : clipboardRows())
            images += stored.type == QLatin1String("image") ? 1 : 0;
        // Three adds of pictures, two rows: the second red one folded into the first, and blue got
        // a row of its own.
        QCOMPARE(images, 2);
        const auto history = manager->historySnapshot();
        QCOMPARE(history.size(), size_t(3));
        // Blue was added last and comes first. Red follows under its old id, moved ahead of the
        // text by the fold, so the order of the adds survived the wait.
        QCOMPARE(history[0]->type, ClipboardItemType::image);
        QVERIFY(history[0]->id != kept->id);
        QCOMPARE(history[1]->id, kept->id);
        QCOMPARE(text(history[2]), QStringLiteral("copied after the picture"));
    }

    // ---- order of stored writes -------------------------------------------------------

    void changesRightAfterAnAddAreStored_data()
    {
        // Each value names a change made immediately after the add, while the insert may still be
        // queued. Run ahead of the insert, the change would find no row and be lost.
        QTest::addColumn<QString>("change");
        QTest::newRow("rename") << "rename";
        QTest::newRow("favourite") << "favourite";
        QTest::newRow("toggle favourite") << "toggle";
        QTest::newRow("lock") << "lock";
        QTest::newRow("delete") << "delete";
        QTest::newRow("edit") << "edit";
    }
    void changesRightAfterAnAddAreStored()
    {
        QFETCH(QString, change);
        // Whether a wrong order shows depends on timing, hence twenty rounds. The round's number
        // is part of the text, as each new manager loads the earlier rounds' items and an equal
        // text would fold into one of them.
        for (int round = 0; round < 20; ++round) {
            auto manager = makeManager();
            manager->addItem(QStringLiteral("fresh %1").arg(round), ClipboardItemType::text);
            // Taken from the list in memory, which has the item before its row is written.
            const ClipboardItemPtr item = manager->historySnapshot().front();
            if (change == "rename")
                manager->renameItem(item, QStringLiteral("Named"));
            else if (change == "favourite")
                manager->addToFavorites(item);
            else if (change == "toggle")
                manager->toggleFavorite(item);
            else if (change == "lock")
                QVERIFY(manager->setPassword(item->id, QStringLiteral("pw")).result());
            else if (change == "delete")
                manager->deleteItem(item);
            else if (change == "edit")
                manager->updateItemContent(item, QStringLiteral("edited"), std::nullopt);
            // The only wait for the other changes; the lock has already been waited for through
            // its result.
            settle(*manager);

            const auto stored = row(item->id);
            QVERIFY(stored);
            if (change == "rename")
                QCOMPARE(stored->metaString(QStringLiteral("name")), std::optional<QString>(QStringLiteral("Named")));
            else if (change == "favourite" || change == "toggle")
                QVERIFY(stored->metaBool(QStringLiteral("isFavorite")));
            else if (change == "lock")
                QVERIFY(stored->metaBool(QStringLiteral("isLocked")));
            else if (change == "delete")
                QVERIFY(stored->isDeleted);
            else if (change == "edit")
                QCOMPARE(stored->content, std::optional<QString>(QStringLiteral("edited")));
        }
    }

    // The manager goes with writes still queued (the last copies before quit):
    // it waits for them, so every one of them is stored, whole and once.
    void destroyingTheManagerWithWritesPendingIsSafe()
    {
        // Filled in the order of the adds and compared as a list, so a write that is lost, doubled
        // or out of order shows.
        QStringList expected;
        for (int round = 0; round < 10; ++round) {
            auto manager = makeManager();
            for (int index = 0; index < 20; ++index) {
                const QString text = QStringLiteral("pending %1-%2").arg(round).arg(index);
                manager->addItem(text, ClipboardItemType::text);
                expected << text;
            }
            // Aimed at the round's twentieth text, index 19, whose insert may still be queued
            // itself.
            manager->renameItem(manager->historySnapshot().front(), QStringLiteral("last of %1").arg(round));
            // An image copied last: still with the image worker at the reset.
            pasteboard.copy({std::nullopt, picture(QColor(round * 20, 10, 10), 64), std::nullopt, std::nullopt});
            manager->checkClipboard();
            // A search is under way as well when the manager goes; its answer is of no interest
            // here.
            manager->searchHistoryInBackground(QStringLiteral("pending"), [](std::vector<ClipboardItemPtr>) {});
            // Deliberately without a settle: finishing the queued writes is up to the destructor.
            manager.reset();
        }
        // Answers meant for managers that no longer exist may still sit in the main queue. They
        // are run here, where touching a destroyed manager would show.
        TestEnvironment::drainMainQueue();
        QStringList stored;
        QSet<QString> ids;
        int images = 0;
        for (const EventRecord& event : clipboardRows()) {
            QVERIFY(!ids.contains(event.id));
            ids.insert(event.id);
            if (event.type == QLatin1String("image")) {
                ++images;
                // The file has to be complete along with the row, since a row without it would not
                // load.
                QVERIFY(event.contentPath && QFileInfo::exists(*event.contentPath));
                continue;
            }
            stored << *event.content;
            // Only the last text of a round was renamed. For "pending 3-19", the part before the
            // hyphen is "pending 3", and mid(8) leaves "3", so the name must be "last of 3".
            if (event.content->endsWith(QLatin1String("-19")))
                QCOMPARE(event.metaString(QStringLiteral("name")),
                         std::optional<QString>(QStringLiteral("last of ") + event.content->section(u'-', 0, 0).mid(8)));
        }
        QCOMPARE(stored, expected);
        // One per round. The red value is round * 20, from 0 to 180, so the ten pictures differ
        // and none folds into an earlier one.
        QCOMPARE(images, 10);
    }

    // Termination waits a bounded time: a write that cannot land in time is
    // reported, not waited for, and still lands later.
    void boundedDrainReportsWhatIsLeft()
    {
        auto manager = makeManager();
        // Two promises steer the thread: "holding" says that it is inside its write, "release"
        // lets it leave.
        std::promise<void> holding;
        std::promise<void> release;
        std::thread writer([&] {
            // A write that does not end keeps the pool's other writes waiting, so the one for the
            // copy below cannot land.
            pool->write([&](Database&) {
                holding.set_value();
                release.get_future().wait();
            });
        });
        // Waits until the thread is really inside the write. Otherwise the copy could be stored
        // first and nothing would be left to report.
        holding.get_future().wait();
        manager->addItem(QStringLiteral("copied just before quit"), ClipboardItemType::text);
        // Remembers where the log ends, so that an older line cannot satisfy the check.
        const qsizetype logBefore = logText().size();

        // Gives up after 50 ms and returns false. The queued write is neither dropped nor
        // cancelled.
        QVERIFY(!manager->drainWrites(50));
        QVERIFY(logText().mid(logBefore).contains("Stored writes not finished after 50 ms: 0 copied images and 1 writes left"));

        // Has to come before the join: the thread leaves its write only after this, and a join
        // first would wait for ever.
        release.set_value();
        writer.join();
        // With the way free, the same queued write lands, and the drain reports success.
        QVERIFY(manager->drainWrites(ClipboardManager::terminationDrainTimeoutMs));
        QCOMPARE(clipboardRows().size(), size_t(1));
    }

    // ---- threads ---------------------------------------------------------------------

    // Two adds of the same text at once: the duplicate check and the insert
    // are one step, so only one entry and one row result.
    void simultaneousAddsOfOneTextMakeOneEntry()
    {
        auto manager = makeManager();
        constexpr int rounds = 100;
        for (int round = 0; round < rounds; ++round) {
            const QString text = QStringLiteral("raced %1").arg(round);
            // Both threads count themselves in and spin until the other is there, so the two adds
            // begin as close together as possible.
            std::atomic<int> ready{0};
            const auto add = [&] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                manager->addItem(text, ClipboardItemType::text);
            };
            std::thread first(add);
            std::thread second(add);
            first.join();
            second.join();
        }
        settle(*manager);
        const QStringList history = texts(manager->historySnapshot());
        // 200 adds make 100 entries. That is well under the default history size of 1000, so
        // trimming cannot hide a doubled entry.
        QCOMPARE(history.size(), rounds);
        // The set drops repeats: if one text were listed twice and another missing, the count
        // above would still be right, but this one would not.
        QCOMPARE(QSet<QString>(history.begin(), history.end()).size(), rounds);
        QCOMPARE(clipboardRows().size(), size_t(rounds));
    }

    // A rename on one thread while a search reads the names on another (run
    // it under ThreadSanitizer): a shared item never changes, the rename puts
    // a renamed copy in its place, so readers see one name or the other.
    void renameWhileSearchingOnAnotherThread()
    {
        openDatabase(false); // searches fall back to the lists in memory
        auto manager = makeManager();
        manager->addItem(QStringLiteral("renamed while searched"), ClipboardItemType::text);
        const ClipboardItemPtr original = manager->historySnapshot().front();
        constexpr int renames = 2000;
        std::atomic<bool> done{false};
        std::atomic<int> searches{0};
        // A plain bool is enough: just the searcher writes it, and it is read here after the join.
        bool alwaysFound = true;
        std::thread searcher([&] {
            while (!done.load()) {
                // The text contains "renamed" and so does each new name, so the item matches at
                // any moment. Exactly one result means that the swap never shows the item twice or
                // not at all.
                const auto found = manager->finishSearchResults(QStringLiteral("renamed"));
                alwaysFound = alwaysFound && found.size() == 1 && found.front()->id == original->id;
                ++searches;
            }
        });
        // The renames start once the searcher runs, so the two overlap even
        // on a loaded machine.
        while (searches.load() == 0)
            std::this_thread::yield();
        // Each round takes the front item afresh, as the rename before it has put a new object
        // there.
        for (int index = 0; index < renames; ++index)
            manager->renameItem(manager->historySnapshot().front(), QStringLiteral("Renamed %1").arg(index));
        // Ends the searcher's loop; without it the join below would not return.
        done.store(true);
        searcher.join();
        QVERIFY(searches.load() > 0);
        QVERIFY(alwaysFound);
        // The item the caller held is as it was; the list holds the last name.
        QVERIFY(!original->name);
        QCOMPARE(manager->historySnapshot().front()->name,
                 std::optional<QString>(QStringLiteral("Renamed %1").arg(renames - 1)));
        QCOMPARE(manager->historySnapshot().front()->id, original->id);
    }

    // ---- image files -------------------------------------------------------------------

    // The launch clean-up runs for every manager, whatever the test clock says:
    // it compares file times with the file system's own time.
    void launchCleanupRemovesOrphanedImageFiles()
    {
        auto manager = makeManager();
        manager->addItem(picture(Qt::cyan), ClipboardItemType::image);
        settle(*manager);
        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(1));
        // Read while the manager is there, for comparison after the next launch: this file has a
        // stored row and must stay.
        const QString kept = *rows.front().contentPath;
        manager.reset();

        // Named the way the manager names its own files, by a UUID and .png, but no row points to
        // it.
        const QString orphan = ClipboardPersistence::imagesDirectory() + "/" + UUIDString::newString() + ".png";
        QVERIFY(TestFiles::write(orphan, "left by an item no longer stored"));
        // Also without a row, but not named like an image of ours, so the clean-up has to leave it
        // alone.
        const QString notOurs = ClipboardPersistence::imagesDirectory() + "/notes.txt";
        QVERIFY(TestFiles::write(notOurs, "the user's"));
        // All three files are made equally old, by the real time, so their age cannot be what
        // decides between them.
        for (const QString& path : {orphan, notOurs, kept}) {
            QFile file(path);
            // setFileTime works on an open file only.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }

        // The clean-up has run by the time the constructor returns, so the files can be checked at
        // once.
        manager = makeManager();
        QVERIFY(!QFileInfo::exists(orphan));
        QVERIFY(QFileInfo::exists(kept));
        QVERIFY(QFileInfo::exists(notOurs));
        QCOMPARE(manager->historySnapshot().size(), size_t(1));
    }

    // A picture whose PNG form is over the image file limit can never be
    // stored: it is not listed, not even for a moment, and the user is told
    // in words why, its size against the limit. One exactly at the limit is
    // kept. Added here and copied by another program alike.
    void aPictureOverTheImageFileLimitIsNotKept_data()
    {
        // Both ways in, an add here and a copy found on the pasteboard, are tried at the limit and
        // just above it.
        QTest::addColumn<qint64>("noisyBytes");
        QTest::addColumn<bool>("copied");
        QTest::addColumn<bool>("kept");
        QTest::newRow("at the limit, added") << ImageFileLimit::noisyBytesAtTheLimit << false << true;
        QTest::newRow("at the limit, copied") << ImageFileLimit::noisyBytesAtTheLimit << true << true;
        QTest::newRow("over the limit, added") << ImageFileLimit::noisyBytesOverTheLimit << false << false;
        QTest::newRow("over the limit, copied") << ImageFileLimit::noisyBytesOverTheLimit << true << false;
    }
    // The picture is sized through its noise so that its PNG lands on the limit or just beyond,
    // where a wrong comparison would show.
    void aPictureOverTheImageFileLimitIsNotKept()
    {
        QFETCH(qint64, noisyBytes);
        QFETCH(bool, copied);
        QFETCH(bool, kept);
        const QImage image = ImageFileLimit::noisyPicture(noisyBytes);
        const qint64 pngBytes = encodeImage(image)->png.size();
        // Checks the test's own input first: the PNG is exactly the limit, or two bytes more. With
        // any other size the cases below would not test the boundary.
        QCOMPARE(pngBytes, kept ? ClipboardPersistence::maxImageBytes : ClipboardPersistence::maxImageBytes + 2);
        ScriptedAlerts alerts;
        auto manager = makeManager();
        // An item that is already there: after a refusal it must still be at the front.
        manager->addItem(QStringLiteral("copied before"), ClipboardItemType::text);
        settle(*manager);
        clock->advance(1000);
        // Counted beforehand, so that a file written for a refused picture and left behind is
        // noticed.
        const qsizetype filesBefore = QDir(ClipboardPersistence::imagesDirectory()).entryList(QDir::Files).size();
        RecordingDelegate delegate;
        manager->delegate = &delegate;

        if (copied) {
            pasteboard.copy({std::nullopt, image, std::nullopt, std::nullopt});
            manager->checkClipboard();
        } else {
            manager->addItem(image, ClipboardItemType::image);
        }
        settle(*manager);

        QCOMPARE(manager->historySnapshot().size(), size_t(kept ? 2 : 1));
        QCOMPARE(manager->historySnapshot().front()->type, kept ? ClipboardItemType::image : ClipboardItemType::text);
        // A single call would mean that the picture was in the list for a moment, even if it was
        // taken out again.
        if (!kept)
            QCOMPARE(delegate.calls, 0);
        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(kept ? 2 : 1));
        if (kept)
            QCOMPARE(QFileInfo(*rows.back().contentPath).size(), ClipboardPersistence::maxImageBytes);
        QCOMPARE(QDir(ClipboardPersistence::imagesDirectory()).entryList(QDir::Files).size(), filesBefore + (kept ? 1 : 0));
        if (kept) {
            QVERIFY(alerts.asked.isEmpty());
        } else {
            QCOMPARE(alerts.titles(), QStringList{"Picture Not Kept"});
            // Two bytes over the limit read as 10.1 MB, because the size is rounded up to the next
            // tenth. Rounded to the nearest, it would say 10 MB against a limit of 10 MB.
            QCOMPARE(alerts.asked[0].informativeText,
                     "This picture takes 10.1 MB as a PNG file, more than the 10 MB a picture in the clipboard "
                     "history may take. It was not added to the history.");
            QCOMPARE(alerts.asked[0].style, AlertPresenter::Style::Warning);
        }

        // Loaded again, the count must not change: a refused picture has no row that could bring
        // it back.
        manager->loadFromDatabase();
        QCOMPARE(manager->historySnapshot().size(), size_t(kept ? 2 : 1));
    }

    // Pictures refused one after another (a page adding them in a loop, the
    // user copying several) bring up one alert, not one modal alert each,
    // which could stack in nested loops. A stored text is no proof that
    // pictures are kept again; a picture stored with its file ends the
    // spell, and the next refusal is told again.
    void refusedPicturesAlertOnceASpell()
    {
        const QImage huge = ImageFileLimit::noisyPicture(ImageFileLimit::noisyBytesOverTheLimit);
        // Encoded once and reused for all 21 refusals below, as making a PNG of this size is slow.
        const std::optional<EncodedImage> encoded = encodeImage(huge);
        QVERIFY(encoded && encoded->png.size() > ClipboardPersistence::maxImageBytes);
        ScriptedAlerts alerts;
        auto manager = makeManager();
        // Each refused add has to return no item, whether or not it brings up an alert.
        const auto refuse = [&](int times) {
            for (int n = 0; n < times; ++n)
                QVERIFY(!manager->addEncodedImage(huge, encoded));
            settle(*manager);
        };

        refuse(10);
        QCOMPARE(alerts.titles(), QStringList{"Picture Not Kept"});
        QVERIFY(manager->addItem(QStringLiteral("a text between"), ClipboardItemType::text));
        settle(*manager);
        refuse(1);
        // The text was stored in between, and still the eleventh refusal is silent.
        QCOMPARE(alerts.asked.size(), 1);
        QImage small(8, 8, QImage::Format_RGB32);
        small.fill(Qt::darkGreen);
        QVERIFY(manager->addItem(small, ClipboardItemType::image));
        // The spell ends when the picture is stored with its file, not when it is added, so this
        // has to be waited for before the next refusals.
        settle(*manager);
        refuse(10);
        // 21 refusals, two alerts: one for the first ten and the single one after the text, one
        // for the last ten.
        QCOMPARE(alerts.titles(), (QStringList{"Picture Not Kept", "Picture Not Kept"}));
        // The text and the small picture; no refused one was listed or stored.
        QCOMPARE(manager->historySnapshot().size(), size_t(2));
        QCOMPARE(clipboardRows().size(), size_t(2));
    }

    // Sizes as the alert gives them: a picture over the limit never reads
    // as the limit itself.
    void pictureSizesInTheAlert_data()
    {
        // A megabyte is 1,048,576 bytes here. Sizes are rounded up to a tenth, and a whole number
        // is shown without a decimal.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("the limit") << qint64(10'485'760) << "10";
        // 10,485,761 / 1,048,576 is barely above 10 and is raised to 10.1.
        QTest::newRow("one byte over") << qint64(10'485'761) << "10.1";
        // Exactly 12.5 megabytes, so there is nothing to round and the value must not creep up to
        // 12.6.
        QTest::newRow("a 4K photograph") << qint64(13'107'200) << "12.5";
        // 12.6 megabytes would be 13,212,057.6 bytes, so this is just below and is raised to 12.6;
        // cut off, it would read 12.5.
        QTest::newRow("rounded up") << qint64(13'212'057) << "12.6";
    }
    void pictureSizesInTheAlert()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, shown);
        QCOMPARE(PictureTooLargeAlert::megabytes(bytes), shown);
    }

    // ---- search -------------------------------------------------------------------

    void searchFindsStoredItems_data()
    {
        // logLine is the message a search must leave in the log; empty means that it must not
        // report a failed search.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("word prefix") << "hel" << QStringList({"say \"hello\"", "hello world"}) << "";
        QTest::newRow("two words") << "hello wor" << QStringList({"hello world"}) << "";
        // "plain" does not contain the word; it is found by its name "My Label", without regard to
        // letter case.
        QTest::newRow("name") << "label" << QStringList({"plain"}) << "";
        QTest::newRow("no match") << "zzz" << QStringList() << "";
        // An unbalanced quote is a full-text syntax error; the pattern search
        // still answers.
        QTest::newRow("pattern fallback") << "\"hello" << QStringList({"say \"hello\""})
                                          << "FTS search failed, falling back to LIKE: ";
    }
    // The three items are a second apart, so the expected lists are newest first. They are stored
    // before the search, which asks the database.
    void searchFindsStoredItems()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        QFETCH(QString, logLine);

        auto manager = makeManager();
        manager->addItem(QStringLiteral("hello world"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(QStringLiteral("plain"), ClipboardItemType::text);
        manager->renameItem(manager->historySnapshot().front(), QStringLiteral("My Label"));
        clock->advance(1000);
        manager->addItem(QStringLiteral("say \"hello\""), ClipboardItemType::text);
        settle(*manager);

        const qsizetype logBefore = logText().size();
        // The query with a lone quote is taken literally by the pattern search: "hello world" has
        // no quote before its hello, so only the other text matches.
        QCOMPARE(texts(manager->searchHistory(query)), expected);
        const QByteArray newLog = logText().mid(logBefore);
        if (logLine.isEmpty())
            QVERIFY(!newLog.contains("search failed"));
        else
            QVERIFY(newLog.contains(logLine.toUtf8()));
    }

    // An empty query is no search: it gives the history as it stands. With room for two items the
    // favourite has dropped out of it, and it is not added back.
    void emptyQueryReturnsTheHistoryOnly()
    {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(2));
        auto manager = makeManager();
        manager->addItem(QStringLiteral("old favourite"), ClipboardItemType::text);
        manager->addToFavorites(manager->historySnapshot().front());
        for (const char* text : {"b", "c"}) {
            clock->advance(1000);
            manager->addItem(QString::fromLatin1(text), ClipboardItemType::text);
        }
        settle(*manager);
        QCOMPARE(texts(manager->searchHistory(QString())), QStringList({"c", "b"}));
    }

    // With neither kind of database search working, the lists in memory have to answer, in the
    // same call and without an error for the caller.
    void memorySearchWhenTheStoreFails()
    {
        openDatabase(false);
        auto manager = makeManager();
        manager->addItem(QStringLiteral("Alpha one"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(QStringLiteral("beta"), ClipboardItemType::text);
        manager->renameItem(manager->historySnapshot().front(), QStringLiteral("ALPHA label"));
        clock->advance(1000);
        manager->addItem(QStringLiteral("alpha two"), ClipboardItemType::text);
        clock->advance(1000);
        manager->addItem(picture(Qt::magenta), ClipboardItemType::image);
        manager->renameItem(manager->historySnapshot().front(), QStringLiteral("alpha picture"));
        clock->advance(1000);
        manager->addItem(picture(Qt::darkRed), ClipboardItemType::image);
        // Recent and favourite at once: listed once.
        manager->addToFavorites(manager->historySnapshot()[4]);
        settle(*manager);
        // The rows could not be written, yet the items stay in memory, and that is what the search
        // below works on.
        QVERIFY(logText().contains("Failed to save item to event table: "));

        const qsizetype logBefore = logText().size();
        const auto results = manager->searchHistory(QStringLiteral("alpha"));
        const QByteArray newLog = logText().mid(logBefore);
        // Both database searches are tried, one after the other, before memory is used.
        QVERIFY(newLog.contains("FTS search failed, falling back to LIKE: "));
        QVERIFY(newLog.contains("LIKE search also failed: "));
        // Favourites first, then newest first; images by name only.
        QStringList previews;
        for (const auto& item : results)
            previews << item->previewText();
        // The second picture has no name and does not appear. Letter case makes no difference, in
        // texts as in names.
        QCOMPARE(previews, QStringList({"Alpha one", "alpha picture", "alpha two", "ALPHA label"}));
        // Given the query alone, the last step of the search comes to the same result from the
        // lists in memory.
        QCOMPARE(texts(manager->finishSearchResults(QStringLiteral("alpha"))), texts(results));
    }

    // The search runs away from the caller, but its answer is delivered on the main thread, so a
    // callback may touch the user interface.
    void backgroundSearchAnswersOnTheMainThread()
    {
        auto manager = makeManager();
        manager->addItem(QStringLiteral("needle in a haystack"), ClipboardItemType::text);
        settle(*manager);
        bool called = false;
        bool onMain = false;
        QStringList found;
        manager->searchHistoryInBackground(QStringLiteral("needle"), [&](std::vector<ClipboardItemPtr> items) {
            called = true;
            onMain = QThread::currentThread() == qApp->thread();
            found = texts(items);
        });
        // Keeps the event loop turning until the callback has run. A plain wait would block the
        // very thread the answer has to arrive on.
        QTRY_VERIFY(called);
        QVERIFY(onMain);
        QCOMPARE(found, QStringList({"needle in a haystack"}));
    }
};

ZX_TEST_MAIN(TestClipboardManager)
#include "TestClipboardManager.moc"
