// The events namespace on the application's database and real grants:
// each method for a plug-in in its own namespace, with a grant, without
// one, and for the assistant at each dial level; channel patterns taken
// literally; rows filtered after the limit; bad input answered, not
// obeyed.

#include "Bridge/EventsNamespace.h"
#include "Database/EventOpRecord.h"
#include "Plugins/ScopeSubject.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"
#include "StoredEvents.h"
#include "TestMain.h"

#include <QDir>
#include <QJsonArray>

using namespace StoredEvents;

namespace {

// The tests compare whole error texts, so a changed wording in the application must be changed
// here too. "%1" takes the plug-in's id, as in notesWriteDenial.arg(reader); the channel is fixed,
// so these texts only fit calls on "notes.items".
const QString notesWriteDenial = QStringLiteral(
    "Permission denied: '%1' has no write access to 'notes.items'. It is granted from the plugin's manifest when it is installed.");
const QString notesReadDenial = QStringLiteral(
    "Permission denied: '%1' has no read access to 'notes.items'. It is granted from the plugin's manifest when it is installed.");
// The assistant's denials carry no placeholder and end by pointing to Settings instead of the
// manifest. This text is expected from update, delete and emit, both with the dial at "off" and at
// "read".
const QString claudeWriteDenial = QStringLiteral(
    "Permission denied: 'claude' has no write access to 'notes.items'. Change it in Settings, Claude.");
const QString claudeReadDenial = QStringLiteral(
    "Permission denied: 'claude' has no read access to 'notes.items'. Change it in Settings, Claude.");
// Names the namespace "notes", not the channel. Post, search and query answer with it at "off",
// while subscribe, update, delete and emit answer with the ordinary denial for the channel.
const QString claudeOff = QStringLiteral("Access to 'notes' is disabled for Claude in Settings.");
// Only post expects this text, with the dial at "read"; emit at the same dial expects
// claudeWriteDenial.
const QString claudeReadOnly = QStringLiteral("Claude has read-only access to 'notes' (Settings → Claude).");

// Keeps the order and the duplicates of the answer, so one comparison checks order and number as
// well as identity.
QStringList ids(const QJsonArray& events)
{
    QStringList result;
    for (const QJsonValue& event : events)
        result << event[QStringLiteral("id")].toString();
    return result;
}

// Like ids(), this neither sorts nor removes duplicates. Tests that don't care about order sort
// the result themselves; the limit and ordering tests rely on the order as answered.
QStringList channels(const QJsonArray& events)
{
    QStringList result;
    for (const QJsonValue& event : events)
        result << event[QStringLiteral("channel")].toString();
    return result;
}

} // namespace

// Each test drives the namespace through call() and then reads the database directly, so a refusal
// is checked by its text and also by what it left unchanged. Events, grants and the push state are
// shared by all tests, which is why init() has to reset them.
class TestEventsNamespace : public QObject {
    Q_OBJECT

    struct Caller {
        // The two things a call needs from its page. The hash maps a subId to its pattern, and it
        // lives here because the handler object is rebuilt for every call: a subscription made by
        // one call is visible to the next only through this member.
        std::shared_ptr<PluginBridge> bridge;
        QHash<QString, QString> subscriptions;
    };

    // deviceProxy is set for the "_device" rows and for the device proxy rows of the media test;
    // the other callers are ordinary plug-ins, judged by their own id and grants.
    static Caller caller(const QString& pluginId, bool deviceProxy = false)
    {
        return {PluginBridge::create(pluginId, std::nullopt, deviceProxy), {}};
    }

    // Goes straight to EventsNamespace and not through the bridge's handleRPC. The gate on the
    // "events" namespace itself is therefore not passed here, and callers need no "events" grant;
    // only the last test takes that route. The caller is passed by reference since "subscribe"
    // writes into its hash.
    static Answer call(Caller& caller, const QString& method, const QJsonObject& args)
    {
        return answerOf([&](const PluginBridge::Completion& reply) {
            EventsNamespace(*caller.bridge, caller.subscriptions).handle(method, args, reply);
        });
    }

    // Leaves out rows marked as deleted. Comparing the count before and after a call shows whether
    // a refused post still wrote something.
    static qint64 liveCount(const QString& channel)
    {
        return pool().read([&](Database& db) {
            return db.fetchValue(QStringLiteral("SELECT count(*) FROM event WHERE channel = ? AND isDeleted = 0"), {channel})
                .toLongLong();
        });
    }

    // The scope store is shared by the whole process, so a grant from one data row would let a
    // later "denied" row succeed. A test that grants to a new plug-in id must add that id to this
    // list.
    static void resetGrants()
    {
        for (const QString id : {"reader", "writer", "stranger", "claude", "weather", "my_app"})
            ScopeStore::shared().revokeAll(ScopeSubject::plugin(id));
    }

private slots:
    // Qt Test runs this before every test function and again before every data row, so the rows of
    // a table do not see each other's events or grants.
    void init()
    {
        clearEvents();
        resetGrants();
        // A delete schedules a push, and updateAndDelete() ends with one still pending. Without
        // this wait, a later check that posting schedules no push could fail on that leftover. The
        // macro keeps the event loop running, so timers can fire meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(!SyncService::shared().isPushScheduled(), 10000);
    }

    // Every method for each kind of caller: "ok" or the exact error.
    // Assistant texts come before the channel rule; update and delete wrap
    // the write denial; get hides what may not be read.
    void methodsByCaller_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("access"); // "", "read", "write"; for claude its dial
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("expected");
        // Eight methods for seven kinds of caller give 56 rows. A method added here also needs its
        // arguments in the table of methodsByCaller(), or it is called with an empty object.
        const QStringList methods{"post", "update", "get", "search", "query", "delete", "subscribe", "emit"};
        // errors lists only the refused methods; whatever is missing from it is expected to
        // succeed. An empty list, as for "granted write", therefore means that all eight methods
        // must work.
        struct Kind {
            QString name, pluginId, access;
            QHash<QString, QString> errors;
        };
        const QString stranger = QStringLiteral("stranger");
        const QString reader = QStringLiteral("reader");
        // "own channel" and "denied" both have an empty access and differ only in their channel:
        // methodsByCaller() gives "weather" a channel of its own namespace and sends everyone else
        // to "notes.items".
        const QList<Kind> kinds{
            {"own channel", "weather", "", {}},
            {"granted write", "writer", "write", {}},
            {"granted read", reader, "read",
             {{"post", notesWriteDenial.arg(reader)},
              {"update", "Failed to update event: " + notesWriteDenial.arg(reader)},
              {"delete", "Failed to delete event: " + notesWriteDenial.arg(reader)},
              {"emit", notesWriteDenial.arg(reader)}}},
            {"denied", stranger, "",
             {{"post", notesWriteDenial.arg(stranger)},
              {"update", "Failed to update event: " + notesWriteDenial.arg(stranger)},
              {"get", "Event not found"},
              {"search", notesReadDenial.arg(stranger)},
              {"query", notesReadDenial.arg(stranger)},
              {"delete", "Failed to delete event: " + notesWriteDenial.arg(stranger)},
              {"subscribe", notesReadDenial.arg(stranger)},
              {"emit", notesWriteDenial.arg(stranger)}}},
            {"assistant off", "claude", "off",
             {{"post", claudeOff},
              {"update", "Failed to update event: " + claudeWriteDenial},
              {"get", "Event not found"},
              {"search", claudeOff},
              {"query", claudeOff},
              {"delete", "Failed to delete event: " + claudeWriteDenial},
              {"subscribe", claudeReadDenial},
              {"emit", claudeWriteDenial}}},
            {"assistant read", "claude", "read",
             {{"post", claudeReadOnly},
              {"update", "Failed to update event: " + claudeWriteDenial},
              {"delete", "Failed to delete event: " + claudeWriteDenial},
              {"emit", claudeWriteDenial}}},
            {"assistant full", "claude", "full", {}},
        };
        // The row name joins kind and method, so a single case such as "denied get" can be run by
        // name. For "granted read", "post" finds its denial in errors, while "get" is not listed
        // and falls back to "ok".
        for (const Kind& kind : kinds)
            for (const QString& method : methods)
                QTest::addRow("%s %s", qPrintable(kind.name), qPrintable(method))
                    << kind.pluginId << kind.access << method << kind.errors.value(method, QStringLiteral("ok"));
    }
    // Sets up the access, stores one event, makes one call, and then checks the reply and the
    // trace it left in the database or in the subscriptions.
    void methodsByCaller()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, access);
        QFETCH(QString, method);
        QFETCH(QString, expected);
        // "notes.items" lies outside the own namespace of every other caller, so their access can
        // only come from the grant or the dial set up next.
        const QString channel = pluginId == u"weather" ? QStringLiteral("weather.daily") : QStringLiteral("notes.items");
        // The assistant's access is set through its dial, the others' by a plain grant. Both name
        // the namespace "notes" and not the channel, because subscribe is refused when only the
        // single channel is granted; see subscribeNeedsTheNamespace().
        if (pluginId == u"claude")
            ScopeStore::shared().applyClaudeLevel(QStringLiteral("notes"), access);
        else if (!access.isEmpty())
            ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), QStringLiteral("notes"),
                                       access == u"write" ? ScopeMode::write : ScopeMode::read, QStringLiteral("user"));
        // Stored directly, past all access checks, so the event exists for a denied caller too.
        // "Event not found" from get then means that the event was hidden, not that it was absent.
        const EventRecord stored = storeEvent(channel, QStringLiteral("fixture words"));
        Caller who = caller(pluginId);

        // Update, get and delete name the event by id only. Their denials still mention
        // "notes.items", so the channel being judged comes from the stored row and not from the
        // caller's arguments.
        const QJsonObject args = QHash<QString, QJsonObject>{
            {"post", {{"channel", channel}, {"content", "posted"}}},
            {"update", {{"eventId", stored.id}, {"content", "changed"}}},
            {"get", {{"eventId", stored.id}}},
            {"search", {{"query", "fixture"}, {"channels", QJsonArray{channel}}}},
            {"query", {{"channel", channel}}},
            {"delete", {{"eventId", stored.id}}},
            {"subscribe", {{"pattern", channel}, {"subId", "s1"}}},
            {"emit", {{"channel", channel}, {"data", QJsonObject{{"a", 1}}}}},
        }.value(method);
        const Answer answer = call(who, method, args);
        // Exactly one reply per call: none would leave the page waiting, and a second one would
        // answer a call that is already finished.
        QCOMPARE(answer.replies, 1);
        // A missing error is turned into "ok", so one text column can describe both success and
        // refusal.
        QCOMPARE(answer.error.value_or(QStringLiteral("ok")), expected);

        const bool ok = expected == u"ok";
        // Read again after the call. The lookup also returns rows marked as deleted, which the
        // delete branch below depends on when it reads isDeleted.
        const std::optional<EventRecord> row = storedEvent(stored.id);
        if (method == u"post") {
            // The fixture event counts too: 2 is the fixture plus the new post, 1 means a refused
            // post stored nothing.
            QCOMPARE(liveCount(channel), ok ? 2 : 1);
            if (ok)
                QCOMPARE(answer.object()["sourcePlugin"].toString(), pluginId);
        } else if (method == u"update") {
            // A refused update must leave the old words in place, so the content is checked in
            // both cases.
            QCOMPARE(row->content, std::optional<QString>(ok ? "changed" : "fixture words"));
            if (ok)
                QCOMPARE(answer.object()["content"].toString(), QStringLiteral("changed"));
        } else if (method == u"delete") {
            QCOMPARE(row->isDeleted, ok);
            if (ok)
                QCOMPARE(*answer.result, QJsonValue(true));
        } else if (method == u"subscribe") {
            // The extra parentheses are needed: the commas inside the braces and the template
            // arguments would otherwise be taken by the preprocessor as separators between macro
            // arguments.
            QCOMPARE(who.subscriptions, (ok ? QHash<QString, QString>{{"s1", channel}} : QHash<QString, QString>{}));
            if (ok)
                QCOMPARE(*answer.result, QJsonValue("s1"));
        } else if (method == u"emit" && ok) {
            QCOMPARE(*answer.result, QJsonValue(true));
        } else if (method == u"get" && ok) {
            // Get must answer with the same form that dictionary() builds from the stored record,
            // so a field added there appears in both.
            QCOMPARE(answer.object(), EventsNamespace::dictionary(stored));
        } else if ((method == u"search" || method == u"query") && ok) {
            // init() emptied the table and these two methods store nothing, so the fixture is the
            // only event that can be found.
            QCOMPARE(ids(answer.array()), QStringList{stored.id});
        }
        // A refusal carries an error and no result, so a page never has to decide which of the two
        // to believe.
        if (!ok)
            QVERIFY(!answer.result);
    }

    // "%" and "_" in a channel pattern are no wildcards and letter case
    // counts, in "query" and in "search" alike: a plug-in's own pattern
    // never reaches another plug-in's channels. "?" and "[" are literal too.
    void channelPatternsAreLiteral_data()
    {
        // The expected lists are in the order of QStringList::sort(), which compares character
        // codes: "%" comes before "0", and "?" before "X", "[" and "_". A new expectation has to
        // follow that order or the comparison fails.
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("expected");
        // If "_" stood for any character, "myXapp.items" would be found as well. "my_app" is
        // missing because the pattern demands the dot, and "MY_APP.items" and "My_app.items"
        // because letter case counts.
        QTest::newRow("underscore") << "my_app" << "my_app.*" << QStringList{"my_app.100%", "my_app.1000", "my_app.items"};
        // "my_app.1000" is the counterexample: it would match if "%" stood for any run of
        // characters, but as a literal only "my_app.100%" fits.
        QTest::newRow("percent") << "my_app" << "my_app.100%*" << QStringList{"my_app.100%"};
        // The star may also stand inside a query pattern. "m_app.items" drops out because its
        // second character is no "y". The pattern does not end in a star, so this row skips the
        // search half of the test.
        QTest::newRow("inner star") << "_device" << "my*items"
                                    << QStringList{"my?app.items", "myXapp.items", "my[_]app.items", "my_app.items"};
        // As a GLOB wildcard "?" would also find "my_app.items" and "myXapp.items".
        QTest::newRow("question mark") << "_device" << "my?app.*" << QStringList{"my?app.items"};
        // In GLOB, "[_]" is a set that matches a single underscore, so an unescaped pattern would
        // find the "my_app" channels and miss the one channel that really contains brackets.
        QTest::newRow("bracket") << "_device" << "my[_]app.*" << QStringList{"my[_]app.items"};
    }
    void channelPatternsAreLiteral()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, pattern);
        QFETCH(QStringList, expected);
        // Every event carries the same words, so in the search half only the channel pattern can
        // decide which ones come back.
        for (const QString channel : {"my_app.items", "myXapp.items", "MY_APP.items", "My_app.items", "my_app",
                                      "my_app.100%", "my_app.1000", "my?app.items", "my[_]app.items", "m_app.items"})
            storeEvent(channel, QStringLiteral("shared word"));
        // Three of the patterns reach over several namespaces. They run as the device proxy so
        // that no access filter hides a row and the pattern alone is tested.
        Caller who = caller(pluginId, pluginId == u"_device");

        Answer queried = call(who, "query", {{"channel", pattern}});
        QVERIFY2(!queried.error, qPrintable(queried.error.value_or(QString())));
        QStringList found = channels(queried.array());
        found.sort();
        QCOMPARE(found, expected);

        // A search pattern is one only when it ends in "*".
        if (pattern.endsWith(u'*')) {
            const Answer searched = call(who, "search", {{"query", "shared"}, {"channels", QJsonArray{pattern}}});
            QVERIFY2(!searched.error, qPrintable(searched.error.value_or(QString())));
            found = channels(searched.array());
            found.sort();
            QCOMPARE(found, expected);
        }
    }

    // Without a channel the rows are filtered after the database's limit
    // and offset: fewer rows than asked for; the assistant's "off"
    // namespaces drop out as well.
    void rowFilterComesAfterLimitAndOffset()
    {
        // The index gives each event its second, from 09:00:00 to 09:00:05, so order by creation
        // equals this list. The single digit in the time text allows at most ten entries.
        const QStringList order{"weather.a", "notes.items", "weather.b", "notes.items", "weather.c", "clipboard.items"};
        for (int index = 0; index < order.size(); ++index)
            storeEvent(order[index], QStringLiteral("word %1").arg(index), {},
                       QStringLiteral("2025-03-01 09:00:0%1.000").arg(index));
        Caller weather = caller("weather");
        // The database returns weather.a, notes.items and weather.b; the notes row is then dropped
        // and two remain. A short page is therefore not the end of the data, and a caller that
        // pages must advance the offset by its limit, not by the rows received.
        QCOMPARE(channels(call(weather, "query", {{"limit", 3}}).array()), QStringList({"weather.a", "weather.b"}));
        // Offset 3 counts database rows, including those the caller may not see: notes.items,
        // weather.c and clipboard.items are read and only weather.c is left.
        QCOMPARE(channels(call(weather, "query", {{"limit", 3}, {"offset", 3}}).array()), QStringList({"weather.c"}));
        // An empty channels list means no channel filter, so the row filter applies here as well.
        // These results come newest first, while query without an order answers oldest first.
        QCOMPARE(channels(call(weather, "search", {{"query", "word"}, {"channels", QJsonArray{}}}).array()),
                 QStringList({"weather.c", "weather.b", "weather.a"}));

        // The assistant reads "notes" through its dial and "weather" through a plain grant.
        // "clipboard.items" was given neither in this test and is missing from the answer below.
        ScopeStore::shared().applyClaudeLevel(QStringLiteral("notes"), QStringLiteral("read"));
        ScopeStore::shared().grant(ScopeSubject::plugin("claude"), QStringLiteral("weather"), ScopeMode::read,
                                   QStringLiteral("user"));
        Caller claude = caller("claude");
        QCOMPARE(channels(call(claude, "query", {{"order", "desc"}}).array()),
                 QStringList({"weather.c", "notes.items", "weather.b", "notes.items", "weather.a"}));
        // The same Caller is used before and after the change, which shows that the dial is
        // consulted at each call and not fixed when the bridge is created.
        ScopeStore::shared().applyClaudeLevel(QStringLiteral("notes"), QStringLiteral("off"));
        QCOMPARE(channels(call(claude, "query", {{"order", "desc"}}).array()),
                 QStringList({"weather.c", "weather.b", "weather.a"}));
    }

    // Ordering and bounds: the column and direction are fixed texts chosen
    // by exact names; dates are strict bounds and a date that does not
    // parse counts as absent; values are bound, never pasted.
    void queryOrderingBoundsAndValues_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("expected");
        // Creation order, and also the expected answer wherever an argument is ignored: a wrongly
        // honoured argument shows up as a missing or moved letter.
        const QStringList ascending{"a", "b", "c", "d"};
        QTest::newRow("defaults") << QJsonObject{} << ascending;
        QTest::newRow("desc") << QJsonObject{{"order", "desc"}} << QStringList{"d", "c", "b", "a"};
        // Only the exact text "desc" reverses the order; other spellings fall back to ascending
        // without an error.
        QTest::newRow("DESC is ascending") << QJsonObject{{"order", "DESC"}} << ascending;
        // The update times are c at second 00, a at 02, d at 05 and b at 09, an order that neither
        // direction of creation time could produce by chance.
        QTest::newRow("by updatedAt") << QJsonObject{{"orderBy", "updatedAt"}} << QStringList{"c", "a", "d", "b"};
        // Neither text equals a known name, so both fall back to the defaults and never become
        // part of the statement. The row count at the end of the test confirms that the table is
        // still there.
        QTest::newRow("orderBy text is not SQL")
            << QJsonObject{{"orderBy", "updatedAt DESC; DROP TABLE event; --"}, {"order", "desc, rowid"}} << ascending;
        // a was created exactly at the lower bound and d exactly at the upper one; both are left
        // out, which leaves b at second 02 and c at 03.
        QTest::newRow("after and before are strict")
            << QJsonObject{{"after", "2025-03-01T09:00:01Z"}, {"before", "2025-03-01T09:00:04Z"}} << QStringList{"b", "c"};
        // 10:00:02 at +01:00 is 09:00:02 in UTC, the moment b was created. The bound is strict, so
        // only c and d remain.
        QTest::newRow("offset zone") << QJsonObject{{"after", "2025-03-01T10:00:02+01:00"}} << QStringList{"c", "d"};
        // Had they been accepted, the first date would have removed a and b, and the second would
        // have kept only a. All four rows show that both were ignored.
        QTest::newRow("fraction, no zone: absent")
            << QJsonObject{{"after", "2025-03-01T09:00:02.5Z"}, {"before", "2025-03-01T09:00:02"}} << ascending;
        QTest::newRow("bad month, lower-case t: absent")
            << QJsonObject{{"after", "2025-13-01T09:00:00Z"}, {"before", "2025-03-01t09:00:02Z"}} << ascending;
        QTest::newRow("date as number") << QJsonObject{{"before", 1}} << ascending;
        QTest::newRow("limit and offset") << QJsonObject{{"limit", 2}, {"offset", 1}} << QStringList{"b", "c"};
        QTest::newRow("limit as text takes the default") << QJsonObject{{"limit", "1"}} << ascending;
        // Only c has the type "note", while c and d share the author "me"; both conditions must
        // hold, so d is left out.
        QTest::newRow("type and author") << QJsonObject{{"type", "note"}, {"author", "me"}} << QStringList{"c"};
        // The quote stays part of the value. No event has such a type, so the answer is an empty
        // list and not an error.
        QTest::newRow("quotes in values") << QJsonObject{{"type", "x' OR '1'='1"}} << QStringList{};
    }
    void queryOrderingBoundsAndValues()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, expected);
        // created a..d one second apart; updated c, a, d, b.
        const QList<std::pair<QString, QString>> rows{{"a", "02"}, {"b", "09"}, {"c", "00"}, {"d", "05"}};
        for (int index = 0; index < rows.size(); ++index) {
            EventRecord event = storeEvent("weather.daily", rows[index].first, {},
                                           QStringLiteral("2025-03-01 09:00:0%1.000").arg(index + 1));
            // Sets the columns by a direct statement, so each row gets an update time independent
            // of its creation. They lie on the following day, so a mix-up of the two columns
            // cannot go unnoticed.
            pool().write([&](Database& db) {
                db.execute("UPDATE event SET updatedAt = ?, type = ?, author = ? WHERE id = ?",
                           {"2025-03-02 10:00:" + rows[index].second + ".000", index == 2 ? "note" : "item",
                            index >= 2 ? "me" : "system", event.id});
            });
        }
        Caller weather = caller("weather");
        // Added here for all rows, so the data table states only the argument under test.
        args.insert("channel", "weather.daily");
        const Answer answer = call(weather, "query", args);
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or(QString())));
        QStringList contents;
        for (const QJsonValue& event : answer.array())
            contents << event["content"].toString();
        QCOMPARE(contents, expected);
        QCOMPARE(liveCount("weather.daily"), 4);
    }

    // Search: words become prefixes; what the full-text engine rejects is
    // answered "Search failed: …"; spaces find nothing without reading; at
    // most 200 rows; "since" is inclusive.
    void searchAnswersEveryInput_data()
    {
        // The error column holds the start of the expected text. Where it is filled, count is -1
        // and is never compared.
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("count");
        // "alph" is no whole word of the stored texts, so hits prove that the query word is
        // treated as a prefix. All 250 events match; 50 is the limit when none is given.
        QTest::newRow("prefix, default limit") << QJsonObject{{"query", "alph"}} << QString() << 50;
        QTest::newRow("limit") << QJsonObject{{"query", "alpha"}, {"limit", 7}} << QString() << 7;
        // Spaces are an accepted query that finds nothing, unlike the missing or non-text query in
        // the rows below, which is an error.
        QTest::newRow("spaces") << QJsonObject{{"query", "   "}} << QString() << 0;
        QTest::newRow("no match") << QJsonObject{{"query", "zebra"}} << QString() << 0;
        QTest::newRow("since") << QJsonObject{{"query", "alpha"}, {"since", "2025-03-01T10:00:00Z"}, {"limit", 1000}}
                               << QString() << 200;
        // A limit that is too large is lowered to 200 without an error, although 250 events match.
        QTest::newRow("limit over 200") << QJsonObject{{"query", "alpha"}, {"limit", 1000}} << QString() << 200;
        QTest::newRow("only quotes") << QJsonObject{{"query", "\"\""}} << "Search failed: " << -1;
        QTest::newRow("syntax") << QJsonObject{{"query", "alpha AND"}} << "Search failed: " << -1;
        QTest::newRow("parenthesis") << QJsonObject{{"query", "(alpha"}} << "Search failed: " << -1;
        QTest::newRow("empty") << QJsonObject{{"query", ""}} << "Missing query" << -1;
        QTest::newRow("not text") << QJsonObject{{"query", 5}} << "Missing query" << -1;
        // The list contains no usable channel text, so it counts as no filter and the default
        // limit of 50 applies.
        QTest::newRow("channels not texts") << QJsonObject{{"query", "alpha"}, {"channels", QJsonArray{1}}} << QString() << 50;
    }
    void searchAnswersEveryInput()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(int, count);
        // 250 events exceed both the default limit of 50 and the ceiling of 200, so either one
        // shows in the count. They go in within one write.
        pool().write([](Database& db) {
            for (int index = 0; index < 250; ++index) {
                EventRecord event;
                event.id = UUIDString::newString();
                event.channel = QStringLiteral("weather.daily");
                event.content = QStringLiteral("alpha %1").arg(index);
                // Index 10 falls exactly on 10:00:00, the time used by the "since" row; the ten
                // events before it are older.
                event.createdAt = DatabaseDate::fromText("2025-03-01 10:00:00.000").addSecs(index - 10);
                event.updatedAt = event.createdAt;
                Records::insert(db, event);
            }
        });
        Caller weather = caller("weather");
        const Answer answer = call(weather, "search", args);
        QCOMPARE(answer.replies, 1);
        if (error.isEmpty()) {
            QVERIFY2(!answer.error, qPrintable(answer.error.value_or(QString())));
            QCOMPARE(answer.array().size(), count);
        } else {
            QVERIFY(answer.error);
            // Only the start is compared because the rest of the text comes from the full-text
            // engine. The check below still demands that some reason follows the prefix.
            QVERIFY2(answer.error->startsWith(error), qPrintable(*answer.error));
            if (error == u"Search failed: ")
                QVERIFY(answer.error->size() > error.size());
        }
    }

    // The stored row: defaults, metadata as given, the source, sizes; an
    // assistant message moves its session's last change in the same write.
    void postStoresTheRow()
    {
        Caller weather = caller("weather");
        // Metadata given as text is stored as it is, without being parsed, so it need not be JSON.
        Answer answer = call(weather, "post", {{"channel", "weather.daily"}, {"content", "ß€"}, {"metadata", "not json"}});
        std::optional<EventRecord> row = storedEvent(answer.object()["id"].toString());
        QVERIFY(row);
        QCOMPARE(row->type, QStringLiteral("message"));
        QCOMPARE(row->author, QStringLiteral("system"));
        QCOMPARE(row->contentType, QStringLiteral("text"));
        QCOMPARE(row->metadata, QStringLiteral("not json"));
        QCOMPARE(row->sourcePlugin, QStringLiteral("weather"));
        QCOMPARE(row->sourceDevice, SyncConfiguration::deviceID());
        // Size is counted in UTF-8 bytes, not characters: "ß" takes two and "€" takes three.
        QCOMPARE(row->sizeBytes, qint64(5));
        QCOMPARE(row->createdMs, row->createdAt.toMSecsSinceEpoch());
        QVERIFY(!row->synced && !row->isDeleted && !row->encrypted && row->hasPayload && row->originSeq > 0);
        QVERIFY(!row->contentPath && !row->parentId);
        QCOMPARE(answer.object(), EventsNamespace::dictionary(*row));

        // An ordinary type may name a contentPath; the refusal tested in
        // mediaPathsAreTheApplications() concerns images and recordings. Without content the
        // column stays null and the size is 0.
        answer = call(weather, "post", {{"channel", "weather.daily"}, {"type", "t"}, {"author", "a"},
                                        {"contentType", "json"}, {"contentPath", "/x"}, {"parentId", "p"},
                                        {"metadata", QJsonObject{{"k", "v"}}}});
        row = storedEvent(answer.object()["id"].toString());
        QCOMPARE(row->metadata, QStringLiteral("{\"k\":\"v\"}"));
        QCOMPARE(row->sizeBytes, qint64(0));
        QVERIFY(!row->content);
        QCOMPARE(answer.object()["contentPath"].toString(), QStringLiteral("/x"));
        QCOMPARE(answer.object()["parentId"].toString(), QStringLiteral("p"));
        // Metadata that is neither text nor an object is replaced by an empty object instead of
        // failing the post.
        answer = call(weather, "post", {{"channel", "weather.daily"}, {"metadata", 4}});
        QCOMPARE(storedEvent(answer.object()["id"].toString())->metadata, QStringLiteral("{}"));
        QCOMPARE(call(weather, "post", {{"channel", 4}}).error, std::optional<QString>("Missing channel"));
        // Posts leave the rows to the sync engine's own pushes.
        QVERIFY(!SyncService::shared().isPushScheduled());

        // Both events have the same old time and differ only in their channel. Only the one in
        // "claude.sessions" counts as a session that a message may touch.
        const EventRecord session = storeEvent("claude.sessions", "s", {}, "2025-03-01 09:00:00.000");
        const EventRecord other = storeEvent("claude.other", "s", {}, "2025-03-01 09:00:00.000");
        // The session's id is part of the message channel's name, so the stored id is replaced by
        // a known one that "claude.session-s-1.messages" can refer to.
        pool().write([&](Database& db) { db.execute("UPDATE event SET id = ? WHERE id = ?", {"s-1", session.id}); });
        pool().write([&](Database& db) { db.execute("UPDATE event SET id = ? WHERE id = ?", {"s-2", other.id}); });
        Caller claude = caller("claude");
        answer = call(claude, "post", {{"channel", "claude.session-s-1.messages"}, {"content", "hi"}});
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or(QString())));
        // Exactly equal, not merely later: the session takes over the creation time of the
        // message.
        QCOMPARE(storedEvent("s-1")->updatedAt, storedEvent(answer.object()["id"].toString())->createdAt);
        answer = call(claude, "post", {{"channel", "claude.session-s-2.messages"}, {"content", "hi"}});
        // The channel named "s-2", and an event with that id exists, but it is no session, so its
        // time stays as stored.
        QCOMPARE(storedEvent("s-2")->updatedAt, DatabaseDate::fromText("2025-03-01 09:00:00.000"));
        QCOMPARE(EventsNamespace::messagesSessionId("claude.session-.messages"), std::optional<QString>(""));
        // The name must end with ".messages"; a longer name gives no session id.
        QCOMPARE(EventsNamespace::messagesSessionId("claude.session-x.messages.y"), std::nullopt);
    }

    // An image's or a recording's file is the application's own: a page,
    // or another device through the device proxy, that names one (here a
    // key file outside every library folder) is refused and nothing
    // changes; the same event without a path is stored as before.
    void mediaPathsAreTheApplications_data()
    {
        QTest::addColumn<bool>("deviceProxy");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("contentType");
        // The second row pairs the type "image" with the content type "text": the type alone is
        // enough for a refusal, so a page cannot get round it by naming another content type.
        QTest::newRow("post of an image with a path") << false << "post" << "image" << "image";
        QTest::newRow("post of an image of any content type") << false << "post" << "image" << "text";
        QTest::newRow("post of a recording with a path") << false << "post" << "voice" << "audio";
        QTest::newRow("device proxy post of an image") << true << "post" << "image" << "image";
        QTest::newRow("update of an image's path") << false << "update" << "image" << "image";
        QTest::newRow("update of a recording's path") << false << "update" << "voice" << "audio";
        QTest::newRow("device proxy update of an image") << true << "update" << "image" << "image";
    }
    void mediaPathsAreTheApplications()
    {
        QFETCH(bool, deviceProxy);
        QFETCH(QString, method);
        QFETCH(QString, type);
        QFETCH(QString, contentType);
        // Only the text of the path matters; the test neither creates nor opens such a file.
        const QString keyFile = QDir::homePath() + QStringLiteral("/.ssh/id_ed25519");
        const QString refusal = QStringLiteral("the file of an image or a recording cannot be set by a page");
        Caller page = caller("weather", deviceProxy);
        const QJsonObject event{{"channel", "weather.items"}, {"type", type}, {"contentType", contentType}};
        if (method == u"post") {
            QJsonObject withPath = event;
            withPath.insert("contentPath", keyFile);
            QCOMPARE(call(page, "post", withPath).error, std::optional<QString>("Failed to post event: " + refusal));
            // The refusal must come before the insert. The same event is then accepted without its
            // path, which shows that the path was the only reason.
            QCOMPARE(liveCount("weather.items"), qint64(0));
            const Answer plain = call(page, "post", event);
            QVERIFY2(!plain.error, qPrintable(plain.error.value_or(QString())));
            QCOMPARE(liveCount("weather.items"), qint64(1));
        } else {
            // The event is first posted without a path, which is allowed, so the refusal below
            // comes from the update itself.
            const QString id = call(page, "post", event).object()["id"].toString();
            const Answer answer = call(page, "update", {{"eventId", id}, {"contentPath", keyFile}, {"content", "changed"}});
            QCOMPARE(answer.error, std::optional<QString>("Failed to update event: " + refusal));
            const std::optional<EventRecord> row = storedEvent(id);
            QVERIFY(row);
            // The update also carried new content. That is still unset, so a refused update is
            // dropped as a whole and not applied in part.
            QVERIFY(!row->contentPath && !row->content);
        }
    }

    // Update keeps every column it is not given; delete records an
    // operation and schedules a push, also for an id with no live event.
    void updateAndDelete()
    {
        const EventRecord stored = storeEvent("weather.daily", "before", {{"k", 1}});
        // Marker values that no ordinary update would produce: if update reset synced or computed
        // the size anew, the checks below would notice it.
        pool().write([&](Database& db) { db.execute("UPDATE event SET synced = 1, sizeBytes = 99 WHERE id = ?", {stored.id}); });
        Caller weather = caller("weather");
        // The content is a number and counts as not given, so the old text stays while the
        // metadata in the same call is still changed.
        Answer answer = call(weather, "update", {{"eventId", stored.id}, {"metadata", QJsonObject{{"k", 2}}}, {"content", 3}});
        std::optional<EventRecord> row = storedEvent(stored.id);
        QCOMPARE(row->content, std::optional<QString>("before"));
        QCOMPARE(row->metadata, QStringLiteral("{\"k\":2}"));
        QVERIFY(row->synced);
        QCOMPARE(row->sizeBytes, qint64(99));
        QVERIFY(row->updatedAt > stored.updatedAt);
        QCOMPARE(answer.object(), EventsNamespace::dictionary(*row));
        call(weather, "update", {{"eventId", stored.id}, {"metadata", "raw"}, {"contentPath", "/p"}});
        row = storedEvent(stored.id);
        QCOMPARE(row->metadata, QStringLiteral("raw"));
        QCOMPARE(row->contentPath, std::optional<QString>("/p"));
        // An update, like a post, schedules no push itself; only the delete that follows does.
        QVERIFY(!SyncService::shared().isPushScheduled());

        answer = call(weather, "delete", {{"eventId", stored.id}});
        QCOMPARE(*answer.result, QJsonValue(true));
        // The row stays in the table and is only marked, so the deletion can be passed on as the
        // operation counted below.
        QVERIFY(storedEvent(stored.id)->isDeleted);
        QVERIFY(SyncService::shared().isPushScheduled());
        const qint64 ops = pool().read([&](Database& db) {
            return db.fetchValue("SELECT count(*) FROM eventOp WHERE eventId = ? AND kind = 'delete'", {stored.id}).toLongLong();
        });
        QCOMPARE(ops, qint64(1));
        // A deleted event is treated as if it did not exist, with the same answer as for an
        // unknown id.
        QCOMPARE(call(weather, "update", {{"eventId", stored.id}, {"content", "x"}}).error,
                 std::optional<QString>("Event not found"));
        QCOMPARE(call(weather, "get", {{"eventId", stored.id}}).error, std::optional<QString>("Event not found"));
        // The first delete's push must be over before the next one, or the flag checked after it
        // would prove nothing about the second delete.
        QTRY_VERIFY_WITH_TIMEOUT(!SyncService::shared().isPushScheduled(), 10000);
        QCOMPARE(*call(weather, "delete", {{"eventId", "no-such-id"}}).result, QJsonValue(true));
        QVERIFY(SyncService::shared().isPushScheduled());
        for (const QString method : {"update", "get", "delete"})
            QCOMPARE(call(weather, method, {{"eventId", 7}}).error, std::optional<QString>("Missing eventId"));
    }

    // Subscriptions need the pattern's namespace: a grant on one channel is
    // not enough; "*" and a pattern of no namespace are refused to every
    // caller; a later subscription under the same id replaces the pattern.
    void subscribeNeedsTheNamespace_data()
    {
        QTest::addColumn<QString>("pluginId");
        // The grant column names the target of a read grant; left empty, nothing is granted and
        // the caller has only its own rights.
        QTest::addColumn<QString>("grant");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("own") << "weather" << "" << "weather.*" << true;
        // The grant covers exactly the channel asked for and is still refused; the next row
        // differs only in granting the whole namespace.
        QTest::newRow("channel grant") << "reader" << "notes.items" << "notes.items" << false;
        QTest::newRow("namespace grant") << "reader" << "notes" << "notes.items" << true;
        QTest::newRow("star") << "_device" << "" << "*" << false;
        QTest::newRow("no namespace") << "_device" << "" << ".items" << false;
        QTest::newRow("empty") << "_device" << "" << "" << false;
        QTest::newRow("device") << "_device" << "" << "notes.*" << true;
        // "settings" is a free name: a plug-in without any grant may listen to it.
        QTest::newRow("free name") << "stranger" << "" << "settings" << true;
    }
    void subscribeNeedsTheNamespace()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, grant);
        QFETCH(QString, pattern);
        QFETCH(bool, accepted);
        if (!grant.isEmpty())
            ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), grant, ScopeMode::read, QStringLiteral("user"));
        Caller who = caller(pluginId, pluginId == u"_device");
        // An older pattern under the same id tells the outcomes apart: an accepted call must
        // replace it, a refused one must leave it untouched.
        who.subscriptions.insert("s1", "old.pattern");
        const Answer answer = call(who, "subscribe", {{"pattern", pattern}, {"subId", "s1"}});
        if (accepted) {
            QCOMPARE(*answer.result, QJsonValue("s1"));
            QCOMPARE(who.subscriptions, (QHash<QString, QString>{{"s1", pattern}}));
        } else {
            // The expected text is taken from the caller's own bridge, because it differs between
            // kinds of caller.
            QCOMPARE(answer.error, std::optional<QString>(who.bridge->permissionDeniedMessage(pattern, ScopeMode::read)));
            QCOMPARE(who.subscriptions, (QHash<QString, QString>{{"s1", "old.pattern"}}));
        }
        // Without a subId the call fails in every row, also where the pattern would be refused, so
        // the arguments are checked before the access.
        QCOMPARE(call(who, "subscribe", {{"pattern", pattern}}).error, std::optional<QString>("Missing pattern or subId"));
    }

    // Methods are matched exactly, and the headless entry reaches them.
    void methodNamesAndTheHeadlessEntry()
    {
        Caller weather = caller("weather");
        QCOMPARE(call(weather, "Post", {}).error, std::optional<QString>("Unknown events method: Post"));
        QCOMPARE(call(weather, "emit", {}).error, std::optional<QString>("Missing channel"));
        // The namespace itself is behind the gate, as a read.
        ScopeStore::shared().grant(ScopeSubject::plugin("weather"), "events", ScopeMode::read, "user");
        // Filled by hand because this call bypasses call(). The callback writes into it by
        // reference, so it must stay alive until the reply has arrived.
        Answer answer;
        weather.bridge->handleRPC("events", "post", {{"channel", "weather.x"}, {"content", "headless"}},
                                  [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                                      ++answer.replies;
                                      answer.error = error;
                                      answer.result = result;
                                  });
        // The reply may come after handleRPC has returned, so the test waits for it before reading
        // the result.
        QTRY_COMPARE_WITH_TIMEOUT(answer.replies, 1, 10000);
        QCOMPARE(answer.object()["content"].toString(), QStringLiteral("headless"));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its generated moc code has to be included at
// the end of this same source, or the test would not link.
ZX_TEST_MAIN(TestEventsNamespace)
#include "TestEventsNamespace.moc"
