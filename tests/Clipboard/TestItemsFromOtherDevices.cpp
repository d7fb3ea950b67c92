// Items that arrive from other devices, and the re-sealing of stored texts
// after a password change, over a real migrated SQLite file.

#include "ClipboardManagerFixture.h"
#include "Clipboard/ContentSealer.h"
#include "Keys/E2EEManager.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/SecureBytes.h"
#include "Service/SyncConfiguration.h"
#include "TestEventRows.h"
#include "TestMain.h"

// Covers two operations on stored clipboard events: mergeFromCloud(), which brings an arriving
// item into history, favourites and the event table, and reEncryptAllEvents(), which opens sealed
// texts with an old key and seals them again with a new one. QtTest runs init() and cleanup()
// around every test and data row, so each gets a manager of its own. Merge tests compare the
// manager's in-memory snapshots with the rows behind them. Re-sealing tests write rows straight
// into the table and read them back the same way. Log lines are checked too, because a merge
// reports a failed save there.
class TestItemsFromOtherDevices : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<ClipboardManager> m_manager;
    // The manager holds a pointer to this member. Tests clear the record by assigning a fresh
    // RecordingDelegate, which leaves the address, and so the pointer, as it was.
    RecordingDelegate m_delegate;

    // ---- merge helpers ----------------------------------------------------------

    ClipboardItemPtr addText(const QString& text)
    {
        m_manager->addItem(text, ClipboardItemType::text);
        // The clock moves on after the add, so the next item gets a later time than this one and
        // the order by time is never a tie.
        clock->advance(1000);
        // Taken from the front of the history, which relies on addItem() having put the new item
        // there by the time it returns.
        return m_manager->historySnapshot().front();
    }

    ClipboardItemPtr arriving(const QUuid& id, const QString& text)
    {
        // Stepping the clock first makes the arriving item newer than whatever the test has added
        // so far. After addText(), which steps it as well, the gap is 2000 ms.
        clock->advance(1000);
        return ClipboardItem::make(id, ClipboardItemType::text, text, Clock::now());
    }

    // The row starts out synced and from another device, so a test can tell that an operation
    // cleared the flag or put this device's id in its place.
    static EventRecord storedRow(const QString& id, const QString& content, const QString& metadata)
    {
        EventRecord record = TestEventRows::clipboardRow(QStringLiteral("text"), content);
        record.id = id;
        record.sourceDevice = QStringLiteral("other-device");
        record.metadata = metadata;
        record.synced = true;
        return record;
    }

    void insertRows(const std::vector<EventRecord>& rows)
    {
        pool->write([&](Database& db) {
            for (const EventRecord& row : rows)
                Records::insert(db, row);
        });
    }

    // Sorting by rowid gives the rows in the order they were inserted, which is what lets tests
    // speak of rows[0] and rows[1]. An update of other columns does not change that order.
    std::vector<EventRecord> allRows()
    {
        return pool->read([](Database& db) { return Records::fetchAll<EventRecord>(db, {}, {}, QStringLiteral("rowid")); });
    }

    // Metadata is compared as parsed objects because key order and spacing carry no meaning. Text
    // that is not a JSON object comes out as an empty one.
    static QJsonObject object(const QString& json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }

    // ---- sealing helpers --------------------------------------------------------

    static SecureBytes key(char fill) { return SecureBytes::copyOf(QByteArray(32, fill)); }

    // The prefix has no influence on the sealing, so a test can pair any version mark with any
    // key, such as a v1 mark on a box the old key cannot open. Crypto is called directly, so this
    // works without an installed ContentSealer.
    static QString sealed(const QString& prefix, QByteArrayView plaintext, const SecureBytes& under)
    {
        return prefix + Base64::encode(*Crypto::aesGcmSeal(under.view(), plaintext));
    }

    // The text of a "e2ee:v2:" value opened with `under`; nothing when it
    // does not open.
    static std::optional<QString> opened(const QString& text, const SecureBytes& under)
    {
        if (!text.startsWith(QStringLiteral("e2ee:v2:")))
            return std::nullopt;
        // The prefix is eight characters long, hence mid(8); the rest is the Base64 of the box.
        const auto box = Base64::decode(QStringView(text).mid(8));
        if (!box)
            return std::nullopt;
        // GCM authenticates the box, so a wrong key gives no plaintext at all instead of garbage.
        // That is what lets a test prove which key a text is under.
        const auto plaintext = Crypto::aesGcmOpen(under.view(), *box);
        if (!plaintext)
            return std::nullopt;
        return QString::fromUtf8(*plaintext);
    }

private slots:
    void init()
    {
        // Installed anew for each test because reEncryptionWithoutTheSealerChangesNothing()
        // replaces both functions with null.
        ContentSealer::install(&E2EEManager::encrypt, &E2EEManager::decrypt);
        startTest();
        m_manager = makeManager();
        // Cleared before it is connected, so calls recorded in an earlier test do not count in
        // this one.
        m_delegate = RecordingDelegate();
        m_manager->delegate = &m_delegate;
    }

    void cleanup()
    {
        // The manager goes first, so that it no longer exists when endTest() takes the fixture
        // down.
        m_manager.reset();
        endTest();
    }

    // ---- items from other devices ----------------------------------------------

    void mergeStoresTheItemFirstAsThisDevicesUnsyncedEvent()
    {
        addText(QStringLiteral("older"));
        addText(QStringLiteral("newer"));
        settle(*m_manager);
        // With room for two, the arriving third item has to push out "older", which shows that a
        // merge keeps to the size limit as well.
        m_manager->maxHistorySize = 2;
        // The two adds above may have caused pushes, publications and index entries of their own.
        // Reading the counters after settle() and comparing with these values later isolates the
        // merge's share, which must be zero.
        const int pushesAsked = effects->pushes.load();
        const int pushesFired = firedPushes();
        const qsizetype published = effects->published().size();
        const qsizetype indexed = effects->indexed().size();
        m_delegate = RecordingDelegate();
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));
        LogMark log;

        const ClipboardItemPtr item = arriving(QUuid::createUuid(), QStringLiteral("from the phone"));
        m_manager->mergeFromCloud(item, false);

        // Everything the caller relies on is done when the call returns.
        QCOMPARE(texts(m_manager->historySnapshot()), QStringList({"from the phone", "newer"}));
        QCOMPARE(m_delegate.calls, 1);
        QCOMPARE(m_delegate.indexes, QList<int>{0});
        const auto stored = row(item->id);
        QVERIFY(stored);
        QCOMPARE(stored->id, item->idString());
        QCOMPARE(stored->channel, EventRecord::clipboardChannel);
        QCOMPARE(stored->content, std::optional<QString>(QStringLiteral("from the phone")));
        QCOMPARE(stored->sourceDevice, SyncConfiguration::deviceID());
        // Without this check the comparison above would also pass if both ids were empty.
        QVERIFY(!stored->sourceDevice.isEmpty());
        // The row counts as this device's own event, so it starts unsynced even though the item
        // arrived from elsewhere.
        QVERIFY(!stored->synced);
        QCOMPARE(stored->createdAt, item->timestamp);
        QVERIFY(!stored->metaBool(QStringLiteral("isFavorite")));
        QVERIFY(log.messages().contains(QStringLiteral("Merged item from cloud: ") + item->idString()));

        settle(*m_manager);
        // Posted once even though this item is no favourite. A merge can also end a favourite, as
        // mergeOfAKnownIdReplacesItsEntry() shows.
        QCOMPARE(favoritesUpdated.count, 1);
        // Already announced by the device it came from.
        QCOMPARE(effects->pushes.load(), pushesAsked);
        QCOMPARE(firedPushes(), pushesFired);
        QCOMPARE(effects->published().size(), published);
        QCOMPARE(effects->indexed().size(), indexed);
        QVERIFY(!spotlightEntry(item->idString()));
        QVERIFY(operations(item->id).empty());
    }

    void mergeOfAKnownIdReplacesItsEntry_data()
    {
        // The rows cover each pairing of being a favourite here and arriving as one. The arriving
        // flag decides the outcome in all four.
        QTest::addColumn<bool>("favoriteHere");
        QTest::addColumn<bool>("arrivesAsFavorite");
        QTest::newRow("plain stays plain") << false << false;
        QTest::newRow("favourite arriving plain stops being one") << true << false;
        QTest::newRow("favourite arriving as favourite stays once") << true << true;
        QTest::newRow("plain arriving as favourite becomes one") << false << true;
    }
    void mergeOfAKnownIdReplacesItsEntry()
    {
        QFETCH(bool, favoriteHere);
        QFETCH(bool, arrivesAsFavorite);
        // The known item is the oldest of three, so finding it at the front afterwards can only be
        // the work of the merge.
        const ClipboardItemPtr known = addText(QStringLiteral("first draft"));
        const ClipboardItemPtr otherFavorite = addText(QStringLiteral("other"));
        addText(QStringLiteral("latest"));
        if (favoriteHere)
            m_manager->addToFavorites(known);
        // A second favourite is present in every case. It shows that replacing one entry leaves
        // the other in the list, and that the merged one goes ahead of it.
        m_manager->addToFavorites(otherFavorite);
        settle(*m_manager);

        m_manager->mergeFromCloud(arriving(known->id, QStringLiteral("edited on the phone")), arrivesAsFavorite);

        QCOMPARE(texts(m_manager->historySnapshot()), QStringList({"edited on the phone", "latest", "other"}));
        QCOMPARE(m_manager->historySnapshot().front()->id, known->id);
        // Asked with the object from before the merge, which shares its id with the replacement
        // but not its text.
        QCOMPARE(m_manager->isFavorite(*known), arrivesAsFavorite);
        QCOMPARE(texts(m_manager->favoritesSnapshot()),
                 arrivesAsFavorite ? QStringList({"edited on the phone", "other"}) : QStringList({"other"}));
        const auto rows = clipboardRows();
        // Still three rows: the merge rewrites the row of the known id and adds none.
        QCOMPARE(rows.size(), size_t(3));
        const auto stored = row(known->id);
        QCOMPARE(stored->content, std::optional<QString>(QStringLiteral("edited on the phone")));
        QCOMPARE(stored->metaBool(QStringLiteral("isFavorite")), arrivesAsFavorite);

        // A fresh load agrees with what the merge left in memory.
        settle(*m_manager);
        // The settle() above lets pending writes reach the table before the second manager loads
        // from it. Otherwise the new manager could read the state from before the merge.
        m_manager = makeManager();
        QCOMPARE(texts(m_manager->historySnapshot()).first(), QStringLiteral("edited on the phone"));
        QCOMPARE(m_manager->isFavorite(*known), arrivesAsFavorite);
    }

    void mergeKeepsTheStoredRowsProtectedKeys_data()
    {
        // Three keys of the stored metadata outlive a merge: isLocked, passwordHash and
        // _encrypted. isFavorite is set from the merge's argument, and others such as name or
        // imageHash are dropped. In the first row, four stored keys therefore become three, with
        // isFavorite turned from true to false.
        QTest::addColumn<QString>("storedMetadata");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("lock and hash") << R"({"isLocked":true,"passwordHash":"ab12","isFavorite":true,"name":"mine"})"
                                       << QJsonObject{{"isLocked", true}, {"passwordHash", "ab12"}, {"isFavorite", false}};
        QTest::newRow("sealed metadata") << R"({"_encrypted":"e2ee:v1:AAAA","imageHash":"x"})"
                                         << QJsonObject{{"_encrypted", "e2ee:v1:AAAA"}, {"isFavorite", false}};
        // Presence decides, not value: false, an empty string and null are carried over as they
        // are, each with its JSON type.
        QTest::newRow("unlocked keys of any type")
            << R"({"isLocked":false,"passwordHash":"","_encrypted":null})"
            << QJsonObject{{"isLocked", false}, {"passwordHash", ""}, {"_encrypted", QJsonValue::Null}, {"isFavorite", false}};
        QTest::newRow("no protected keys") << R"({"name":"old name","isFavorite":true})"
                                           << QJsonObject{{"isFavorite", false}};
        // An array that mentions isLocked and a text that does not parse both count as holding no
        // protected keys, and the merge goes through all the same.
        QTest::newRow("not an object") << R"(["isLocked",true])" << QJsonObject{{"isFavorite", false}};
        QTest::newRow("not JSON") << "{isLocked" << QJsonObject{{"isFavorite", false}};
    }
    void mergeKeepsTheStoredRowsProtectedKeys()
    {
        QFETCH(QString, storedMetadata);
        QFETCH(QJsonObject, expected);
        const QUuid id = QUuid::createUuid();
        // The row is written after the manager was built, so the merge has to look up the
        // protected keys in the table; the manager's history does not have this item.
        insertRows({storedRow(UUIDString::string(id), QStringLiteral("stored text"), storedMetadata)});

        m_manager->mergeFromCloud(arriving(id, QStringLiteral("arrived text")), false, UUIDString::string(id));

        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().id, UUIDString::string(id));
        QCOMPARE(rows.front().content, std::optional<QString>(QStringLiteral("arrived text")));
        QCOMPARE(object(rows.front().metadata), expected);
        // storedRow() wrote another device and set synced, so both values checked here were put
        // there by the merge.
        QCOMPARE(rows.front().sourceDevice, SyncConfiguration::deviceID());
        QVERIFY(!rows.front().synced);
    }

    void mergeStoresUnderTheWireId_data()
    {
        QTest::addColumn<QString>("storedId");   // empty: nothing stored
        QTest::addColumn<QString>("wireId");     // empty: none given
        QTest::addColumn<QString>("expectedId");
        // One id in three spellings. A QUuid has no letter case, so they differ as strings only;
        // an exact text comparison of ids would miss the existing row and leave two rows for one
        // item.
        const QString upper = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        const QString lower = upper.toLower();
        const QString mixed = QStringLiteral("6f9619ff-8B86-D011-B42D-00C04FC964FF");
        // The cases give the order of choice: an existing row keeps its spelling, a new row takes
        // that of the wire id, and without a wire id the upper-case form is used.
        QTest::newRow("no wire id") << "" << "" << upper;
        QTest::newRow("wire id in lower case, new item") << "" << lower << lower;
        QTest::newRow("lower-case wire id keeps the upper-case row") << upper << lower << upper;
        QTest::newRow("upper-case wire id keeps the lower-case row") << lower << upper << lower;
        QTest::newRow("mixed case: the row under the wire id") << mixed << mixed << mixed;
    }
    void mergeStoresUnderTheWireId()
    {
        QFETCH(QString, storedId);
        QFETCH(QString, wireId);
        QFETCH(QString, expectedId);
        if (!storedId.isEmpty())
            insertRows({storedRow(storedId, QStringLiteral("stored text"), QStringLiteral("{\"isLocked\":true}"))});
        // Each case yields the same QUuid here, so the spelling can reach the merge through the
        // wire id alone.
        const QUuid id = *UUIDString::parse(expectedId.toUpper());
        LogMark log;

        m_manager->mergeFromCloud(arriving(id, QStringLiteral("arrived text")), false,
                                  wireId.isEmpty() ? std::nullopt : std::optional<QString>(wireId));

        const auto rows = clipboardRows();
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().id, expectedId);
        QCOMPARE(rows.front().content, std::optional<QString>(QStringLiteral("arrived text")));
        QCOMPARE(rows.front().sourceDevice, SyncConfiguration::deviceID());
        // A failed save does not surface as an exception; it is logged with a line that starts
        // with "Failed". The log therefore has to be searched as well.
        for (const QString& message : log.messages())
            QVERIFY2(!message.startsWith(QStringLiteral("Failed")), qPrintable(message));
    }

    void mergeKeepsTheItemWhenTheStoreFails()
    {
        // The manager from init() goes first, since the database under it is about to be replaced.
        // On the one opened here the merge's save ends in an SQLite error, as the expected log
        // line shows.
        m_manager.reset();
        openDatabase(false);
        m_manager = makeManager();
        m_manager->delegate = &m_delegate;
        // Cleared after the new manager is in place, so the single call expected below belongs to
        // the merge.
        m_delegate = RecordingDelegate();
        NotificationCounter favoritesUpdated(QStringLiteral("FavoritesUpdated"));
        LogMark log;

        const ClipboardItemPtr item = arriving(QUuid::createUuid(), QStringLiteral("kept anyway"));
        m_manager->mergeFromCloud(item, true);
        TestEnvironment::drainMainQueue();

        // History, favourites, delegate and notification behave just as in a merge that was
        // stored. The failure shows in one log line, and the usual "Merged item" line still
        // follows from the same call.
        QCOMPARE(texts(m_manager->historySnapshot()), QStringList({"kept anyway"}));
        QVERIFY(m_manager->isFavorite(*item));
        QCOMPARE(m_delegate.calls, 1);
        QCOMPARE(favoritesUpdated.count, 1);
        const QStringList messages = log.messages();
        QCOMPARE(messages.filter(QStringLiteral("Failed to save merged item to event table: SQLite error")).size(), 1);
        QVERIFY(messages.contains(QStringLiteral("Merged item from cloud: ") + item->idString()));
        QCOMPARE(effects->pushes.load(), 0);
    }

    // ---- re-encryption ------------------------------------------------------------

    // One stored row per case, beside a plain row that must stay as it is.
    // Content and metadata forms: "plain", "null", "v1" (sealed under the old
    // key), "v1 other key", "v2", "v3", "bad base64", "base64 with a line
    // break", "short box", "not UTF-8", "empty text"; metadata also "none",
    // "number", "not an object".
    void reEncryptionResealsPasswordKeyTexts_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<bool>("contentResealed");
        QTest::addColumn<bool>("metadataResealed");
        // This counts content texts that could not be opened. A metadata text that fails is not
        // part of the number; metadataLeft says that a log line of its own is expected for it.
        QTest::addColumn<qint64>("skipped");
        QTest::addColumn<bool>("metadataLeft");

        QTest::newRow("plain content") << "plain" << "none" << false << false << 0ll << false;
        QTest::newRow("no content") << "null" << "none" << false << false << 0ll << false;
        // A v1 text that the old key opens comes back under the v2 mark and the new key.
        QTest::newRow("v1 content") << "v1" << "none" << true << false << 0ll << false;
        QTest::newRow("v1 empty text") << "empty text" << "none" << true << false << 0ll << false;
        QTest::newRow("v1 metadata") << "plain" << "v1" << false << true << 0ll << false;
        QTest::newRow("v1 content and metadata") << "v1" << "v1" << true << true << 0ll << false;
        // A second password change finds the first one's texts under "e2ee:v2:".
        QTest::newRow("v2 content and metadata") << "v2" << "v2" << true << true << 0ll << false;
        // A v2 text that the old key does not open is passed over without being counted or logged.
        // A v1 text in the same state, a few rows further down, counts as skipped.
        QTest::newRow("v2 under another key untouched") << "v2 other key" << "v2 other key" << false << false << 0ll
                                                        << false;
        QTest::newRow("later version untouched") << "v3" << "v3" << false << false << 0ll << false;
        QTest::newRow("content under another key") << "v1 other key" << "none" << false << false << 1ll << false;
        QTest::newRow("bad base64") << "bad base64" << "none" << false << false << 1ll << false;
        QTest::newRow("base64 with a line break") << "base64 with a line break" << "none" << false << false << 1ll << false;
        QTest::newRow("box shorter than nonce and tag") << "short box" << "none" << false << false << 1ll << false;
        QTest::newRow("not UTF-8") << "not UTF-8" << "none" << false << false << 1ll << false;
        // Content and metadata are handled independently. This one row counts as re-encrypted
        // because of its metadata and as skipped because of its content.
        QTest::newRow("content fails, metadata re-seals") << "v1 other key" << "v1" << false << true << 1ll << false;
        QTest::newRow("metadata under another key") << "v1" << "v1 other key" << true << false << 0ll << true;
        QTest::newRow("metadata not UTF-8") << "plain" << "not UTF-8" << false << false << 0ll << true;
        QTest::newRow("metadata value not a string") << "plain" << "number" << false << false << 0ll << false;
        QTest::newRow("metadata not an object") << "plain" << "not an object" << false << false << 0ll << false;
    }
    void reEncryptionResealsPasswordKeyTexts()
    {
        QFETCH(QString, content);
        QFETCH(QString, metadata);
        QFETCH(bool, contentResealed);
        QFETCH(bool, metadataResealed);
        QFETCH(qint64, skipped);
        QFETCH(bool, metadataLeft);

        const SecureBytes oldKey = key('o');
        const SecureBytes newKey = key('n');
        const SecureBytes otherKey = key('x');
        // The accented letter takes two bytes in UTF-8, so the round trip is not plain ASCII. The
        // log is searched for the word "secret" at the end; no row name contains it, so a hit
        // would have to come from the text.
        const QString secret = QStringLiteral("caf\u00e9 secret %1").arg(QLatin1String(QTest::currentDataTag()));
        const auto form = [&](const QString& name) -> std::optional<QString> {
            const QByteArray bytes = secret.toUtf8();
            if (name == "null" || name == "none")
                return std::nullopt;
            if (name == "plain")
                return secret;
            if (name == "v1")
                return sealed(QStringLiteral("e2ee:v1:"), bytes, oldKey);
            // An empty plaintext still makes a complete box of nonce and tag. It has to be opened
            // and sealed again, not mistaken for a failed decryption.
            if (name == "empty text")
                return sealed(QStringLiteral("e2ee:v1:"), QByteArray(), oldKey);
            if (name == "v1 other key")
                return sealed(QStringLiteral("e2ee:v1:"), bytes, otherKey);
            if (name == "v2")
                return sealed(QStringLiteral("e2ee:v2:"), bytes, oldKey);
            if (name == "v2 other key")
                return sealed(QStringLiteral("e2ee:v2:"), bytes, otherKey);
            // Sealed under the old key, so the box itself would open; the version mark is the
            // reason it is left alone.
            if (name == "v3")
                return QStringLiteral("e2ee:v3:1:") + Base64::encode(*Crypto::aesGcmSeal(oldKey.view(), bytes));
            if (name == "bad base64")
                return QStringLiteral("e2ee:v1:not*base64!");
            // The break goes in at position 20, after eight characters of prefix and twelve of
            // Base64. The text is valid apart from that, so the line break alone has to be enough
            // to refuse it.
            if (name == "base64 with a line break") {
                QString text = sealed(QStringLiteral("e2ee:v1:"), bytes, oldKey);
                return text.insert(20, u'\n');
            }
            // An AES-GCM box has at least a 12-byte nonce and a 16-byte tag, 28 bytes together; 27
            // is one too few.
            if (name == "short box")
                return QStringLiteral("e2ee:v1:") + Base64::encode(QByteArray(27, '\x01'));
            // This box opens under the old key, but 0xFF and 0xFE occur nowhere in valid UTF-8.
            // Passing the result through a QString would replace those bytes, so the text is to be
            // skipped with its stored form intact.
            if (name == "not UTF-8")
                return sealed(QStringLiteral("e2ee:v1:"), QByteArray("ok \xff\xfe", 5), oldKey);
            return std::nullopt;
        };

        EventRecord target = storedRow(UUIDString::newString(), QString(), QStringLiteral("{}"));
        target.content = form(content);
        target.encrypted = true;
        // A value of its own, so that the comparison of whole rows further down notices if
        // re-sealing recomputes the size.
        target.sizeBytes = 77;
        // Two shapes that hold no sealed string under _encrypted: a number in its place, and an
        // array with a valid v1 text as its element. Both must be left as they are, without a log
        // line.
        if (metadata == "number")
            target.metadata = QStringLiteral(R"({"_encrypted":5,"name":"n"})");
        else if (metadata == "not an object")
            target.metadata = QStringLiteral("[\"%1\"]").arg(*form(QStringLiteral("v1")));
        else if (const auto value = form(metadata))
            target.metadata = QString::fromUtf8(
                QJsonDocument(QJsonObject{{"_encrypted", *value}, {"name", "n"}}).toJson(QJsonDocument::Compact));
        insertRows({target, storedRow(UUIDString::newString(), QStringLiteral("plain"), QStringLiteral("{}"))});
        const auto before = allRows();
        QCOMPARE(before.size(), size_t(2));
        // The row as read back is the baseline, so a change made by storing it is not mistaken for
        // one made by re-sealing.
        target = before[0];
        // A minute later, a new updatedAt can be told from the old one.
        clock->advance(60'000);
        LogMark log;

        const auto counts = m_manager->reEncryptAllEvents(oldKey, newKey);

        const bool rewritten = contentResealed || metadataResealed;
        // The numbers are rows looked at, rows rewritten and content texts skipped. A row with
        // both texts re-sealed counts once, and the plain row adds to the first number only.
        QCOMPARE(counts, (ClipboardManager::ReEncryptionCounts{2, rewritten ? 1 : 0, skipped}));
        const auto rows = allRows();
        QCOMPARE(rows.size(), size_t(2));
        QCOMPARE(rows[1].encode(), before[1].encode());
        const EventRecord& after = rows[0];

        if (contentResealed) {
            QCOMPARE(opened(*after.content, newKey),
                     std::optional<QString>(content == "empty text" ? QString() : secret));
            // The value is known to carry the v2 mark at this point, so a refusal here comes from
            // the key and not from the prefix.
            QVERIFY(!opened(*after.content, oldKey));
        } else {
            QCOMPARE(after.content, target.content);
        }
        const QJsonValue sealedAfter = after.metadataObject().value("_encrypted");
        if (metadataResealed) {
            QCOMPARE(opened(sealedAfter.toString(), newKey), std::optional<QString>(secret));
            QCOMPARE(after.metadataObject().value("name"), QJsonValue("n"));
        } else {
            // Compared as text, not as parsed JSON: metadata that is not re-sealed must not even
            // be written out again with other spacing or key order.
            QCOMPARE(after.metadata, target.metadata);
        }

        // Rewritten rows go out again; nothing else of a row changes.
        EventRecord expected = target;
        // The sealed texts were checked above and are taken over. The rest of the expected row
        // comes from the old one, so a change to another column makes the comparison fail.
        expected.content = after.content;
        expected.metadata = after.metadata;
        if (rewritten) {
            expected.updatedAt = clock->now();
            expected.synced = false;
        }
        QCOMPARE(after.encode(), expected.encode());

        const QStringList messages = log.messages();
        const QString skipLine = QStringLiteral("[ReEncrypt] Skipped content for ") + target.id
                                 + QStringLiteral(" \u2014 decrypt failed");
        // One line for each skipped content text, with the same wording whether the key, the
        // Base64, the length or the UTF-8 was at fault.
        QCOMPARE(messages.count(skipLine), int(skipped));
        QCOMPARE(messages.filter(QStringLiteral("left under the old key for ") + target.id).size(), metadataLeft ? 1 : 0);
        QCOMPARE(messages.filter(QStringLiteral("[ReEncrypt] Processed")),
                 QStringList{QStringLiteral("[ReEncrypt] Processed 2, re-encrypted %1, skipped %2")
                                 .arg(rewritten ? 1 : 0)
                                 .arg(skipped)});
        // Neither the opened text nor a key reaches the log.
        const QString logged = messages.join(u'\n');
        QVERIFY(!logged.contains(QStringLiteral("secret")));
        for (const SecureBytes* each : {&oldKey, &newKey})
            QVERIFY(!logged.contains(Base64::encode(each->view())));
    }

    // Four channels with a live and a deleted row each, plus one plain row, make nine; the four
    // live ones are re-encrypted. In the second pass those four are v2 texts the old key cannot
    // open, so they are passed over and not counted as skipped.
    void reEncryptionOverEveryChannelAndDeletedRows()
    {
        const SecureBytes oldKey = key('o');
        const SecureBytes newKey = key('n');
        std::vector<EventRecord> rows;
        for (const QString& channel : {EventRecord::clipboardChannel, EventRecord::voiceChannel,
                                       EventRecord::notesChannel, QStringLiteral("plugin.data")}) {
            for (const bool deleted : {false, true}) {
                EventRecord record = storedRow(UUIDString::newString(),
                                               sealed(QStringLiteral("e2ee:v1:"), channel.toUtf8(), oldKey),
                                               QStringLiteral("{}"));
                record.channel = channel;
                record.isDeleted = deleted;
                rows.push_back(record);
            }
        }
        rows.push_back(storedRow(UUIDString::newString(), QStringLiteral("plain"), QStringLiteral("{}")));
        insertRows(rows);

        // Deleted rows are stored without content: nothing of theirs to seal again.
        QCOMPARE(m_manager->reEncryptAllEvents(oldKey, newKey), (ClipboardManager::ReEncryptionCounts{9, 4, 0}));
        for (const EventRecord& after : allRows()) {
            if (after.content == QStringLiteral("plain"))
                continue;
            if (after.isDeleted) {
                QVERIFY(!after.content);
                continue;
            }
            // Each row was sealed over its own channel name, so this also shows that no text ended
            // up in another row.
            QCOMPARE(opened(*after.content, newKey), std::optional<QString>(after.channel));
        }

        // A second pass finds nothing left under the password key.
        QCOMPARE(m_manager->reEncryptAllEvents(oldKey, newKey), (ClipboardManager::ReEncryptionCounts{9, 0, 0}));
    }

    // Before the encryption subsystem installed its boxes nothing opens, so
    // every sealed text is skipped and kept as it is.
    void reEncryptionWithoutTheSealerChangesNothing()
    {
        const QString text = sealed(QStringLiteral("e2ee:v1:"), "secret", key('o'));
        insertRows({storedRow(UUIDString::newString(), text, QStringLiteral("{}"))});
        // The text above is already sealed, through Crypto, and the keys passed below are the
        // right ones. The missing functions are thus the sole cause of the skip.
        ContentSealer::install(nullptr, nullptr);
        QCOMPARE(m_manager->reEncryptAllEvents(key('o'), key('n')), (ClipboardManager::ReEncryptionCounts{1, 0, 1}));
        QCOMPARE(allRows().front().content, std::optional<QString>(text));
    }

    void reEncryptionOnAnEmptyTable()
    {
        // An empty table is no error: nothing is thrown and all counts are zero.
        QCOMPARE(m_manager->reEncryptAllEvents(key('o'), key('n')), ClipboardManager::ReEncryptionCounts{});
    }

    void reEncryptionDatabaseErrorChangesNothing_data()
    {
        // The two cases fail at different points: halfway through, with one row already rewritten,
        // and before a row can be read at all.
        QTest::addColumn<QString>("sabotage");
        // The second row's update is refused after the first row was rewritten.
        QTest::newRow("an update refused") << QStringLiteral(
            "CREATE TRIGGER refuse BEFORE UPDATE ON event WHEN OLD.id = 'B' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        QTest::newRow("no event table") << QStringLiteral("DROP TABLE event");
    }
    void reEncryptionDatabaseErrorChangesNothing()
    {
        QFETCH(QString, sabotage);
        const SecureBytes oldKey = key('o');
        std::vector<EventRecord> rows;
        // Fixed ids, because the trigger watches for 'B', the row inserted second.
        for (const QString& id : {QStringLiteral("A"), QStringLiteral("B")})
            rows.push_back(storedRow(id, sealed(QStringLiteral("e2ee:v1:"), "text", oldKey), QStringLiteral("{}")));
        insertRows(rows);
        pool->write([&](Database& db) { db.execute(sabotage); });
        // Tells the two cases apart. With the trigger, which is itself named refuse, one entry
        // called event remains; after DROP TABLE there is none.
        const auto before = pool->read([](Database& db) {
            return db.fetchAll(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE name = 'event'")).size();
        });
        LogMark log;

        bool thrown = false;
        try {
            // Unlike a failed save during a merge, a database error here has to reach the caller
            // as an exception.
            m_manager->reEncryptAllEvents(oldKey, key('n'));
        } catch (const DatabaseError& error) {
            thrown = true;
            QVERIFY(!error.localizedDescription().isEmpty());
        }
        QVERIFY(thrown);
        QVERIFY(log.messages().filter(QStringLiteral("[ReEncrypt] Processed")).isEmpty());
        // With the table dropped there are no rows left to compare, and allRows() would itself
        // fail.
        if (before == 0)
            return;
        // Row A was already rewritten when B was refused. Finding both under v1 and still synced
        // means that A's change was undone as well; saving row by row would leave A under the new
        // key and B under the old one.
        for (const EventRecord& after : allRows()) {
            QVERIFY(after.content->startsWith(QStringLiteral("e2ee:v1:")));
            QVERIFY(after.synced);
        }
    }
};

ZX_TEST_MAIN(TestItemsFromOtherDevices)
#include "TestItemsFromOtherDevices.moc"
