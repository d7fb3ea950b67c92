/*
 * Checks the notes calls from the argument object to their traces: the reply, the event row, the
 * recorded operations, the bus message, the Spotlight entry and the scheduled push. Plain calls go
 * through the shared device proxy, while share and export use a Page, whose bridge is attached to
 * a web host in a window. Notes are mostly planted straight into the database with chosen times,
 * so order and filters can be compared exactly. The database, push schedule, outbox and index
 * outlive a case, which is why init() clears events and waits for pending pushes, and why some
 * checks compare with an earlier count.
 */
#include "Bridge/NotesNamespace.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/ShareMenu.h"
#include "Database/EventOpRecord.h"
#include "Platform/SpotlightIndex.h"
#include "Platform/WebHost.h"
#include "Service/BusClient.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"
#include "StoredEvents.h"
#include "TestMain.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace StoredEvents;

// The notes namespace on the application's database: notes kept as events,
// changed through recorded operations, found literally, and passed on
// through the sharing picker and the save panel of the page's window.
class TestNotesNamespace : public QObject {
    Q_OBJECT

    std::shared_ptr<PluginBridge> m_proxy;

    Answer call(PluginBridge& bridge, const QString& method, const QJsonObject& args = {})
    {
        // The NotesNamespace is a temporary that ends with this statement. Whatever share and
        // exportOne leave for the main queue runs after it is gone.
        return answerOf([&](const PluginBridge::Completion& reply) { NotesNamespace(bridge).handle(method, args, reply); });
    }
    Answer call(const QString& method, const QJsonObject& args = {}) { return call(*m_proxy, method, args); }

    static QStringList titles(const QJsonArray& notes)
    {
        QStringList result;
        for (const QJsonValue& note : notes)
            result << note[QStringLiteral("title")].toString();
        return result;
    }

    // A file that can't be opened reads as an empty string, so a caller can poll for the text
    // while the file does not exist yet.
    static QString fileText(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Sorted by rowid, so operations come back in the order they were inserted and can be compared
    // with an ordered list of kinds.
    static QList<EventOpRecord> opsOf(const QString& eventId)
    {
        return pool().read([&](Database& db) {
            QList<EventOpRecord> ops;
            for (const Row& row : db.fetchAll(QStringLiteral("SELECT * FROM eventOp WHERE eventId = ? ORDER BY rowid"), {eventId}))
                ops << EventOpRecord::decode(row);
            return ops;
        });
    }

    // Stores the note directly, without the create call, so no message, push or index entry is
    // expected from it. Notes that share the default time have no defined order between them;
    // cases that check order pass their own times.
    static EventRecord note(const QString& title, const QString& content, const QString& at = QStringLiteral("2025-03-01 09:15:00.000"),
                            bool favorite = false, bool deleted = false)
    {
        return storeEvent(EventRecord::notesChannel, content,
                          {{"title", title}, {"isFavorite", favorite}, {"isPinned", false}}, at, deleted);
    }

    // A page in a window with its bridge, as a plug-in tab holds them; the
    // page's engine never starts. The bridge passes every access check.
    struct Page {
        // The window must be declared before the host, which takes it as parent and is deleted by
        // it. The bridge is shared, so a copy can outlive the page.
        QWidget window;
        WebHost* host = new WebHost(QStringLiteral("notes-test"), &window);
        std::shared_ptr<PluginBridge> bridge = PluginBridge::create(QStringLiteral("notes-page"), std::nullopt, true);
        Page() { bridge->attach(host); }
    };

private slots:
    void initTestCase() { m_proxy = PluginBridge::deviceProxy(); }

    // Qt Test runs this before each data row too, so rows of one table do not see each other's
    // notes.
    void init()
    {
        clearEvents();
        // Each case sees only the pushes it scheduled itself.
        QTRY_VERIFY_WITH_TIMEOUT(!SyncService::shared().isPushScheduled(), 10000);
    }

    void createStoresAnnouncesAndIndexesTheNote_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("content");
        // The dash and the sharp s make the byte count differ from the character count: 14
        // characters, but 17 bytes in UTF-8, since they take 3 and 2 bytes. The sizeBytes check
        // would miss a count of characters with plain ASCII text.
        QTest::newRow("title and text") << QJsonObject{{"title", "Groceries"}, {"content", "milk, eggs — ß"}} << "Groceries"
                                        << "milk, eggs — ß";
        QTest::newRow("nothing given") << QJsonObject{} << "" << "";
        // A number as title and an array as content both become empty strings; the call still
        // succeeds and creates a note.
        QTest::newRow("mistyped counts as absent") << QJsonObject{{"title", 7}, {"content", QJsonArray{"x"}}} << "" << "";
    }
    void createStoresAnnouncesAndIndexesTheNote()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, title);
        QFETCH(QString, content);
        // The outbox keeps messages from earlier rows, so only its growth is compared.
        const int published = BusClient::shared().outbox().size();

        const Answer answer = call("create", args);
        QCOMPARE(answer.replies, 1);
        QVERIFY(!answer.error);
        const QJsonObject record = answer.object();
        // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the whole
        // list also catches a field added to the record by mistake.
        QCOMPARE(record.keys(), QStringList({"content", "createdAt", "id", "isFavorite", "isPinned", "title", "updatedAt"}));
        QCOMPARE(record["title"].toString(), title);
        QCOMPARE(record["content"].toString(), content);
        QCOMPARE(record["isFavorite"], QJsonValue(false));
        QCOMPARE(record["isPinned"], QJsonValue(false));
        QVERIFY(record["createdAt"].toString().endsWith('Z'));

        // The reply alone would not prove that anything was stored, so the row is read back by the
        // id the reply gave.
        const std::optional<EventRecord> row = storedEvent(record["id"].toString());
        QVERIFY(row);
        QCOMPARE(row->channel, EventRecord::notesChannel);
        QCOMPARE(row->type, QStringLiteral("note"));
        QCOMPARE(row->sourcePlugin, QStringLiteral("notes"));
        QCOMPARE(row->sourceDevice, SyncConfiguration::deviceID());
        QCOMPARE(row->author, QStringLiteral("system"));
        QCOMPARE(row->contentType, QStringLiteral("text"));
        QCOMPARE(row->content, std::optional<QString>(content));
        QCOMPARE(row->metadataObject(), QJsonObject({{"title", title}, {"isFavorite", false}, {"isPinned", false}}));
        QCOMPARE(row->sizeBytes, qint64(content.toUtf8().size()));
        QCOMPARE(row->createdMs, row->createdAt.toMSecsSinceEpoch());
        QVERIFY(row->updatedAt >= row->createdAt);
        QVERIFY(!row->isDeleted && !row->synced && !row->encrypted && row->hasPayload && !row->contentPath);
        QVERIFY(row->originSeq > 0);

        const QList<QJsonObject> outbox = BusClient::shared().outbox();
        QCOMPARE(outbox.size(), published + 1);
        // A copy, from which id and ts are taken out because they differ on each run. What remains
        // is compared as a whole, so an extra or missing key fails the case.
        QJsonObject message = outbox.last();
        QVERIFY(!message.take("id").toString().isEmpty());
        QVERIFY(message.take("ts").toString().endsWith('Z'));
        QCOMPARE(message, QJsonObject({{"to", "broadcast"}, {"plugin", "notes"}, {"kind", "data"}, {"topic", "items"},
                                       {"persist", false}, {"encrypted", false},
                                       {"payload", QJsonObject{{"id", row->id}, {"title", title}, {"content", content},
                                                               {"createdAt", record["createdAt"]}}}}));
        QVERIFY(SyncService::shared().isPushScheduled());
        // The entry is looked up only once the index is idle; an earlier look could miss an update
        // still under way.
        SpotlightIndex::shared().waitUntilIdle();
        QVERIFY(SpotlightIndex::shared().entry("note-" + row->id));
    }

    // The bridge's entries route each of the three namespaces here.
    void headlessCallsReachTheNamespaces_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");
        // An empty array is the expected result here, which differs from the null value used in
        // the rows that expect an error. It relies on init() having removed the events.
        QTest::newRow("notes") << "notes" << "search" << QJsonObject{{"query", "zebra"}} << QString() << QJsonValue(QJsonArray());
        QTest::newRow("notes method") << "notes" << "Get" << QJsonObject{} << "Unknown method: notes.Get" << QJsonValue();
        QTest::newRow("voice") << "voice" << "list" << QJsonObject{} << QString() << QJsonValue(QJsonArray());
        QTest::newRow("voice method") << "voice" << "play" << QJsonObject{} << "Unknown voice method: play" << QJsonValue();
        // False because no case in this program connects the helper link.
        QTest::newRow("helper") << "helper" << "isConnected" << QJsonObject{} << QString() << QJsonValue(false);
        QTest::newRow("helper method") << "helper" << "ping" << QJsonObject{} << "Unknown method: helper.ping" << QJsonValue();
    }
    void headlessCallsReachTheNamespaces()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        // The callback holds this by reference and may run after handleRPC returns, so the wait
        // below has to come before the function ends.
        Answer answer;
        m_proxy->handleRPC(nameSpace, method, args, [&](std::optional<QString> e, std::optional<QJsonValue> r) {
            ++answer.replies;
            answer.error = std::move(e);
            answer.result = std::move(r);
        });
        QTRY_COMPARE_WITH_TIMEOUT(answer.replies, 1, 10000);
        QCOMPARE(answer.error.value_or(QString()), error);
        // An absent result and a JSON null look the same after value_or; the error comparison
        // above tells refused calls from answered ones.
        QCOMPARE(answer.result.value_or(QJsonValue()), result);
    }

    void listAndGetReadLiveNotes()
    {
        // Four events, of which two may be listed: the deleted note and the voice recording have
        // to stay out. "Starred" is a day newer than "Old" and so comes first, although it was
        // stored second.
        note("Old", "first", "2025-03-01 09:15:00.000");
        const EventRecord newest = note("Starred", "second", "2025-03-02 10:00:00.000", true);
        note("Gone", "deleted", "2025-03-03 10:00:00.000", false, true);
        storeEvent(EventRecord::voiceChannel, "a recording", {{"title", "Voice"}});

        QCOMPARE(titles(call("list").array()), QStringList({"Starred", "Old"}));
        QCOMPARE(titles(call("list", {{"filter", "favorites"}}).array()), QStringList({"Starred"}));
        // A filter that is not a string counts as no filter, so both notes return instead of an
        // error.
        QCOMPARE(titles(call("list", {{"filter", 3}}).array()), QStringList({"Starred", "Old"}));

        const Answer got = call("get", {{"id", newest.id}});
        // Times are answered in UTC without milliseconds: the stored 2025-03-02 10:00:00.000
        // becomes 2025-03-02T10:00:00Z. A note that was never changed has the same time in both
        // fields.
        QCOMPARE(got.object(), QJsonObject({{"id", newest.id}, {"title", "Starred"}, {"content", "second"},
                                            {"isFavorite", true}, {"isPinned", false},
                                            {"createdAt", "2025-03-02T10:00:00Z"}, {"updatedAt", "2025-03-02T10:00:00Z"}}));
    }

    // Calls that name no event, or none that can be read, and methods the
    // namespace does not have.
    void callsWithoutTheirEventAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        for (const char* method : {"get", "delete", "share", "exportOne"}) {
            QTest::addRow("%s without id", method) << method << QJsonObject{} << "Missing id";
            QTest::addRow("%s with a numeric id", method) << method << QJsonObject{{"id", 12}} << "Missing id";
        }
        // delete is left out because it answers true for an unknown id. The fields object is there
        // for update, which would otherwise stop at its argument check and give a different error.
        for (const char* method : {"get", "update", "share", "exportOne"})
            QTest::addRow("%s of an unknown id", method) << method << QJsonObject{{"id", "nope"}, {"fields", QJsonObject{}}}
                                                        << "Note not found";
        // No event has the id "x", yet the error is about the arguments: they are checked before
        // the note is looked up.
        QTest::newRow("update without fields") << "update" << QJsonObject{{"id", "x"}} << "Missing id or fields";
        QTest::newRow("update with text fields") << "update" << QJsonObject{{"id", "x"}, {"fields", "title"}} << "Missing id or fields";
        QTest::newRow("update without id") << "update" << QJsonObject{{"fields", QJsonObject{}}} << "Missing id or fields";
        QTest::newRow("search without query") << "search" << QJsonObject{{"query", 1}} << "Missing query";
        QTest::newRow("unknown method") << "archive" << QJsonObject{} << "Unknown method: notes.archive";
        QTest::newRow("method names are exact") << "List" << QJsonObject{} << "Unknown method: notes.List";
    }
    void callsWithoutTheirEventAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        const Answer answer = call(method, args);
        QCOMPARE(answer.replies, 1);
        QCOMPARE(answer.error, std::optional<QString>(error));
        QVERIFY(!answer.result);
        // init() waited until no push was pending, so a push found here could only come from the
        // refused call.
        QVERIFY(!SyncService::shared().isPushScheduled());
    }

    void updateRecordsOperations_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QStringList>("payloads");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject unchanged{{"title", "Plan"}, {"content", "draft"}, {"isFavorite", false}, {"isPinned", false}};
        // QJsonObject sorts its keys, so content comes before title in the arguments. The meta
        // operation coming first is therefore the namespace's own order and not that of the input.
        QTest::newRow("title then content") << QJsonObject{{"title", "A"}, {"content", "B"}} << QStringList{"meta", "content"}
                                            << QStringList{R"({"title":"A"})", R"({"content":"B"})"}
                                            << QJsonObject{{"title", "A"}, {"content", "B"}, {"isFavorite", false}, {"isPinned", false}};
        // Both flags go into a single meta operation, not one each, and the unknown color key
        // reaches neither the payload nor the record.
        QTest::newRow("flags, other keys ignored")
            << QJsonObject{{"isFavorite", true}, {"isPinned", true}, {"color", "red"}} << QStringList{"meta"}
            << QStringList{R"({"isFavorite":true,"isPinned":true})"}
            << QJsonObject{{"title", "Plan"}, {"content", "draft"}, {"isFavorite", true}, {"isPinned", true}};
        // A flag of the wrong type is skipped without an error, which leaves the note unchanged
        // and no operation recorded.
        QTest::newRow("mistyped flag writes nothing") << QJsonObject{{"isFavorite", "yes"}} << QStringList{} << QStringList{}
                                                      << unchanged;
        QTest::newRow("no fields") << QJsonObject{} << QStringList{} << QStringList{} << unchanged;
    }
    void updateRecordsOperations()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, payloads);
        QFETCH(QJsonObject, expected);
        // Four days newer than "Plan", so "Plan" can only reach the top of the list through the
        // update and not through its creation time.
        note("Other", "older note", "2025-03-05 09:00:00.000");
        const EventRecord plan = note("Plan", "draft", "2025-03-01 09:00:00.000");

        const Answer answer = call("update", {{"id", plan.id}, {"fields", fields}});
        QCOMPARE(answer.replies, 1);
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or("")));
        QJsonObject record = answer.object();
        QCOMPARE(record.take("id").toString(), plan.id);
        QCOMPARE(record.take("createdAt").toString(), QStringLiteral("2025-03-01T09:00:00Z"));
        // Taken out before the comparison because it depends on the clock when a change was
        // recorded; it is checked against the last operation below.
        const QString updatedAt = record.take("updatedAt").toString();
        QCOMPARE(record, expected);

        const QList<EventOpRecord> ops = opsOf(plan.id);
        QStringList opKinds, opPayloads;
        // Payloads are compared as text, so the key order and the compact form without spaces
        // matter too.
        for (const EventOpRecord& op : ops) {
            opKinds << op.kind;
            opPayloads << op.payload.value_or("");
            QCOMPARE(op.channel, EventRecord::notesChannel);
            QCOMPARE(op.originDevice, SyncConfiguration::deviceID());
            QVERIFY(!op.synced);
        }
        QCOMPARE(opKinds, kinds);
        QCOMPARE(opPayloads, payloads);
        // A recorded change moves the note to the top of the list.
        if (!ops.isEmpty()) {
            // ISODate drops the milliseconds, which matches the precision of the times in a reply.
            QCOMPARE(updatedAt, ops.last().createdAt.toUTC().toString(Qt::ISODate));
            QCOMPARE(titles(call("list").array()).first(), expected["title"].toString());
        }
        // Holds for the rows that record no operation as well: an update that finds its note
        // schedules a push even if nothing changed.
        QVERIFY(SyncService::shared().isPushScheduled());
        QCOMPARE(call("get", {{"id", plan.id}}).object()["title"], expected["title"]);
    }

    void deleteRecordsADeleteOperation()
    {
        const EventRecord doomed = note("Doomed", "bye");
        note("Kept", "stay");
        // Made through the namespace, unlike the other two, so that it has an index entry whose
        // removal can be checked.
        QCOMPARE(call("create", {{"title", "Indexed"}}).replies, 1);
        // The new note carries the current time and the stored ones a date in March 2025, so it is
        // first in the list.
        const QString indexed = call("list").array().first()["id"].toString();
        SpotlightIndex::shared().waitUntilIdle();
        QVERIFY(SpotlightIndex::shared().entry("note-" + indexed));
        // The create above scheduled a push of its own. Without waiting for it to pass, the check
        // after the deletes could succeed because of that one.
        QTRY_VERIFY_WITH_TIMEOUT(!SyncService::shared().isPushScheduled(), 10000);

        for (const QString& id : {doomed.id, indexed}) {
            const Answer answer = call("delete", {{"id", id}});
            QCOMPARE(answer.result, std::optional<QJsonValue>(true));
            QVERIFY(!answer.error);
            const QList<EventOpRecord> ops = opsOf(id);
            QCOMPARE(ops.size(), 1);
            QCOMPARE(ops[0].kind, EventOpRecord::deleteKind);
            QVERIFY(!ops[0].payload);
            // The row stays in the table and is only marked as deleted, so it can still be read by
            // its id.
            QVERIFY(storedEvent(id)->isDeleted);
        }
        QVERIFY(SyncService::shared().isPushScheduled());
        SpotlightIndex::shared().waitUntilIdle();
        QVERIFY(!SpotlightIndex::shared().entry("note-" + indexed));
        QCOMPARE(titles(call("list").array()), QStringList({"Kept"}));

        // An id no event has: true, nothing written.
        const Answer unknown = call("delete", {{"id", "no-such-note"}});
        QCOMPARE(unknown.result, std::optional<QJsonValue>(true));
        // One operation for each of the two deletes. The total also shows that create records none
        // and that the unknown id added nothing.
        QCOMPARE(pool().read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM eventOp").toInt(); }), 2);
    }

    // Update and delete change notes only: not a clipboard item, a session
    // or a recording, even for a caller that may read every channel.
    void updateAndDeleteLeaveOtherEventsAlone_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::newRow("clipboard item") << EventRecord::clipboardChannel;
        QTest::newRow("assistant session") << "claude.sessions";
        QTest::newRow("recording") << EventRecord::voiceChannel;
    }
    void updateAndDeleteLeaveOtherEventsAlone()
    {
        QFETCH(QString, channel);
        const EventRecord other = storeEvent(channel, "private text", {{"title", "Theirs"}});

        const Answer updated = call("update", {{"id", other.id}, {"fields", QJsonObject{{"title", "Mine"}, {"content", "x"}}}});
        QCOMPARE(updated.error, std::optional<QString>("Note not found"));
        const Answer deleted = call("delete", {{"id", other.id}});
        // The same answer as for an id no event has, so the reply does not tell whether anything
        // was deleted. Only the untouched row below shows that the event was left alone.
        QCOMPARE(deleted.result, std::optional<QJsonValue>(true));

        QVERIFY(opsOf(other.id).isEmpty());
        const std::optional<EventRecord> row = storedEvent(other.id);
        QVERIFY(!row->isDeleted);
        QCOMPARE(row->content, std::optional<QString>("private text"));
        QCOMPARE(row->metaString("title"), std::optional<QString>("Theirs"));
    }

    // The query is taken as it stands: "%" and "_" are no wildcards.
    void searchMatchesTitleOrContentLiterally_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        // As a wildcard, "%" would return each live note that can be read; taken literally it
        // occurs only in "100% off".
        QTest::newRow("percent") << "%" << QStringList{"Discount"};
        // With a wildcard this would also find "axb", whose content "a-b 1000" has a zero in it.
        QTest::newRow("digits and percent") << "0%" << QStringList{"Discount"};
        // As a wildcard, "_" would match any one character and so also find "axb", by its title
        // and by the "a-b" in its content.
        QTest::newRow("underscore") << "a_b" << QStringList{"a_b"};
        // Finds "Shopping" although the capital differs, so letter case is ignored.
        QTest::newRow("title") << "shop" << QStringList{"Shopping"};
        QTest::newRow("content") << "eggs" << QStringList{"Shopping"};
        QTest::newRow("no match") << "zebra" << QStringList{};
    }
    void searchMatchesTitleOrContentLiterally()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        note("Discount", "100% off", "2025-03-04 09:00:00.000");
        note("Shopping", "milk and eggs", "2025-03-03 09:00:00.000");
        note("a_b", "snake", "2025-03-02 09:00:00.000");
        note("axb", "a-b 1000", "2025-03-01 09:00:00.000");
        // This deleted note and the clipboard item after it contain text that several queries look
        // for, so a search that forgot the deleted mark or the channel would return too much.
        note("Gone", "100% off eggs", "2025-03-05 09:00:00.000", false, true);
        storeEvent(EventRecord::clipboardChannel, "100% eggs a_b shop");
        storeEvent(EventRecord::notesChannel, "no json here");
        // Metadata that is not JSON is planted by direct SQL. SQLite's JSON functions raise an
        // error on such text, and one bad row must not make the whole search fail.
        pool().write([](Database& db) { db.execute("UPDATE event SET metadata = 'not json' WHERE content = 'no json here'"); });

        const Answer answer = call("search", {{"query", query}});
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or("")));
        QCOMPARE(titles(answer.array()), found);
    }

    void shareShowsThePickerWithTheNoteText_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shared");
        // Title and content are joined by an empty line. Without a title the content stands alone,
        // with no blank lines before it.
        QTest::newRow("titled") << "Trip" << "Trip\n\npack \"boots\"";
        QTest::newRow("untitled") << "" << "pack \"boots\"";
    }
    void shareShowsThePickerWithTheNoteText()
    {
        QFETCH(QString, title);
        QFETCH(QString, shared);
        Page page;
        const EventRecord trip = note(title, "pack \"boots\"");

        const Answer answer = call(*page.bridge, "share", {{"id", trip.id}});
        QCOMPARE(answer.result, std::optional<QJsonValue>(true));
        // Answered before the picker exists.
        QVERIFY(!page.window.findChild<ShareMenu*>());
        ShareMenu* menu = nullptr;
        // The picker is made later on the main queue, so the assignment sits inside the polled
        // condition and is repeated until a visible menu is found.
        QTRY_VERIFY((menu = page.window.findChild<ShareMenu*>()) && menu->isVisible());
        QAction* copy = nullptr;
        // The action is found by its service id and not by its label, which keeps the case
        // independent of the wording in the menu.
        for (QAction* action : menu->actions())
            if (action->data() == DefaultShareServiceProvider::copyId)
                copy = action;
        QVERIFY(copy);
        // Copying is the way to see what the picker was given: the clipboard then holds exactly
        // the shared text.
        copy->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), shared);
    }

    // A bridge whose page is gone by the time the main queue runs shows
    // nothing, and still answers true.
    void shareAndExportWithoutAPageShowNothing()
    {
        const EventRecord trip = note("Trip", "pack");
        // Declared outside the block so that the bridge survives the page. Both calls are answered
        // while the page lives, but the window and host are destroyed before their deferred work
        // runs.
        std::shared_ptr<PluginBridge> bridge;
        {
            Page page;
            bridge = page.bridge;
            QCOMPARE(call(*bridge, "share", {{"id", trip.id}}).result, std::optional<QJsonValue>(true));
            QCOMPARE(call(*bridge, "exportOne", {{"id", trip.id}}).result, std::optional<QJsonValue>(true));
        }
        // Gives the deferred share and export their turn; checking straight away would pass
        // without testing anything.
        TestEnvironment::drainMainQueue(500);
        // The page's window no longer exists to be searched, so the application's top-level
        // widgets are checked instead. A hidden picker or panel is accepted, a visible one is not.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            QVERIFY(!qobject_cast<ShareMenu*>(widget) || !widget->isVisible());
            QVERIFY(!qobject_cast<QFileDialog*>(widget) || !widget->isVisible());
        }
    }

    void exportWritesThroughAWindowModalSavePanel_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QJsonValue>("format");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("text");
        const QString body = QStringLiteral("line one\nzwei ü");
        // The slash and the colon each become a hyphen in the file name, while the heading inside
        // the file keeps the title as written.
        QTest::newRow("markdown by default") << "a/b:c" << QJsonValue() << "a-b-c.md" << true << "# a/b:c\n\n" + body;
        QTest::newRow("txt") << "Plan" << QJsonValue("txt") << "Plan.txt" << true << "Plan\n\n" + body;
        // The format is compared with its exact case, so "MD" gives a plain text file: extension
        // txt and a title without the "# ".
        QTest::newRow("MD is no markdown") << "Plan" << QJsonValue("MD") << "Plan.txt" << true << "Plan\n\n" + body;
        // An empty title falls back to "note" for the file name only. The heading is still
        // written, as "# " with nothing after it.
        QTest::newRow("untitled") << "" << QJsonValue("md") << "note.md" << true << "# \n\n" + body;
        QTest::newRow("mistyped format is markdown") << "Plan" << QJsonValue(1) << "Plan.md" << true << "# Plan\n\n" + body;
        QTest::newRow("cancelled writes nothing") << "Plan" << QJsonValue() << "Plan.md" << false << QString();
    }
    void exportWritesThroughAWindowModalSavePanel()
    {
        QFETCH(QString, title);
        QFETCH(QJsonValue, format);
        QFETCH(QString, fileName);
        QFETCH(bool, confirmed);
        QFETCH(QString, text);
        Page page;
        const EventRecord plan = note(title, "line one\nzwei ü");
        QJsonObject args{{"id", plan.id}};
        // A null format stands for a missing argument and is left out, so that the default is
        // tested and not the handling of an explicit null.
        if (!format.isNull())
            args.insert("format", format);

        QCOMPARE(call(*page.bridge, "exportOne", args).result, std::optional<QJsonValue>(true));
        // Answered before the panel exists.
        QVERIFY(!page.window.findChild<QFileDialog*>());
        QFileDialog* panel = nullptr;
        QTRY_VERIFY((panel = page.window.findChild<QFileDialog*>()) && panel->isVisible());
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        // With Qt's own dialog instead of the system's, the selectFile, accept and reject calls
        // below act on a widget the case can control.
        QVERIFY(panel->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
        // selectedFiles() gives full paths, and the folder varies between machines, so only the
        // suggested name is compared. value(0) yields an empty string if nothing is selected,
        // which fails the comparison instead of crashing.
        QCOMPARE(QFileInfo(panel->selectedFiles().value(0)).fileName(), fileName);

        // Removed with its contents when the function returns, including the early return after a
        // cancel.
        QTemporaryDir folder;
        const QString target = folder.filePath(fileName);
        panel->selectFile(target);
        if (!confirmed) {
            panel->reject();
            // Leaves time for a write that should not happen; a check right after reject() could
            // miss a late one.
            TestEnvironment::drainMainQueue(200);
            QVERIFY(!QFile::exists(target));
            return;
        }
        // accept() is protected in QFileDialog but public in QDialog, hence the cast. The function
        // is virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(panel)->accept();
        // Polled because the write need not be finished when accept() returns. Until the file
        // exists, fileText gives an empty string, which matches none of the confirmed rows.
        QTRY_COMPARE(fileText(target), text);
    }
};

ZX_TEST_MAIN(TestNotesNamespace)
#include "TestNotesNamespace.moc"
