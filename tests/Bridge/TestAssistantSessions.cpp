/*
 * Checks what the remote calls on assistant sessions answer, what they leave in the event table
 * and on disk, and which updates they send out. A counting clock goes in once the fixture is up
 * and comes out before it is torn down, and a case starts without rows or updates from the one
 * before. Cases prepare rows through createSession, which also makes a folder and sends an update,
 * or by direct insertion, which passes the handler by. They then call through the fixture and read
 * the stored rows back. Updates arrive later than answers, so they are waited for; where none is
 * expected, a barrier update is sent to show that nothing came ahead of it.
 */
#include "AssistantHandlerFixture.h"
#include "Bridge/AssistantSessionStore.h"
#include "Bridge/PluginBridge.h"
#include "Database/EventOpRecord.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

// Goes through the row's own dictionary form, so an expected answer follows whatever fields a row
// has and a case spells out only what the handler adds.
QJsonObject dictionary(const EventRecord& event)
{
    return QJsonObject::fromVariantMap(event.toDictionary());
}

// On a key both objects hold, `extra` wins, because QJsonObject::insert replaces the old value.
// `object` is taken by value, so a shared base such as `zero` in the list test stays unchanged
// when it is extended.
QJsonObject with(QJsonObject object, const QJsonObject& extra)
{
    for (auto entry = extra.begin(); entry != extra.end(); ++entry)
        object.insert(entry.key(), entry.value());
    return object;
}

// A file with its folders.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    // mkpath also succeeds when the folders are already there, so several files can go into one
    // folder; if it fails, no write is tried.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && TestFiles::write(path, bytes);
}

} // namespace

// The assistant's sessions as other devices drive them: rows of the event
// table read and written through the remote-call handler on a migrated
// database, updates seen on the fake service's channel.
class TestAssistantSessions : public QObject {
    Q_OBJECT

    AssistantHandlerFixture f;
    // Each reading of the clock is one second after the one before, so rows
    // made one after another never share a time.
    std::shared_ptr<std::atomic<qint64>> m_seconds;

    // A session row stored directly, as another device's sync or a
    // migration leaves it.
    EventRecord insertSession(const QJsonObject& metadata, bool deleted = false)
    {
        // The builder supplies the id, channel and times; only metadata and the deleted mark are
        // replaced. No workspace folder is made here, so a `workspaceDir` in the metadata names a
        // folder only if the case creates it itself.
        EventRecord session = AssistantSessionStore::newSessionRow();
        session.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
        session.isDeleted = deleted;
        f.db->write([&](Database& db) { Records::insert(db, session); });
        return session;
    }
    EventRecord insertMessage(const QString& sessionId, const QString& author, const std::optional<QString>& content,
                              bool deleted = false)
    {
        // The builder takes plain text, so the optional is put in afterwards. With nullopt the row
        // has no content at all, which is different from an empty text, and the list and get tests
        // depend on being able to store that. The session's own row is left alone, so its change
        // time does not move as it does after addMessage.
        EventRecord message = AssistantSessionStore::newMessageRow(sessionId, author, content.value_or(QString()));
        message.content = content;
        message.isDeleted = deleted;
        f.db->write([&](Database& db) { Records::insert(db, message); });
        return message;
    }
    qint64 opCount(const QString& eventId, const QString& kind)
    {
        // Counts the recorded operations of one kind on one row. The tests use "meta" for a
        // metadata change and "delete" for a deletion.
        return f.db->read([&](Database& db) {
            return Records::fetchCount<EventOpRecord>(db, QStringLiteral("eventId = ? AND kind = ?"), {eventId, kind});
        });
    }
    qint64 rowCount()
    {
        // Events and operations are added up within one read, so a stored row and a recorded
        // operation both change the figure.
        return f.db->read([&](Database& db) {
            return Records::fetchCount<EventRecord>(db) + Records::fetchCount<EventOpRecord>(db);
        });
    }

private slots:
    void init()
    {
        // The fixture comes up first, and the counting clock is installed after it. The counter
        // restarts at 0 for each case and is raised before it is used, so the first reading is
        // 09:00:01.
        QVERIFY(f.setUp());
        m_seconds = std::make_shared<std::atomic<qint64>>(0);
        // The provider holds its own share of the counter, so the counter lives as long as the
        // provider does. It is raised atomically, so two threads reading the clock never get the
        // same second.
        Clock::setNowProvider([seconds = m_seconds] {
            return QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC).addSecs(++*seconds);
        });
    }
    void cleanup()
    {
        // The real clock is restored before the fixture goes down, so the provider does not
        // outlast the case.
        Clock::reset();
        f.tearDown();
    }

    // Qt Test runs a `_data` function once and then the test of the same name for each row, with
    // init and cleanup around every row. A `projectDir` that is not text counts as none: the
    // number 5 is stored as an empty string, and the call still succeeds.
    void createSessionStoresTheRowAndItsFolder_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("projectDir");
        QTest::newRow("no project") << QJsonObject() << "";
        QTest::newRow("project") << QJsonObject{{"projectDir", "/home/u/app"}} << "/home/u/app";
        QTest::newRow("project not text") << QJsonObject{{"projectDir", 5}} << "";
    }
    void createSessionStoresTheRowAndItsFolder()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, projectDir);
        const auto answer = f.call("createSession", args);
        QCOMPARE(answer->calls, 1);
        QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
        const QString id = answer->result->toObject().value("id").toString();
        QVERIFY(UUIDString::parse(id));
        // Ids are written in capitals; a single lower-case letter would make the two sides differ.
        QCOMPARE(id, id.toUpper());

        const std::optional<EventRecord> row = f.row(id);
        QVERIFY(row);
        QCOMPARE(row->channel, QStringLiteral("claude.sessions"));
        QCOMPARE(row->type, QStringLiteral("session"));
        QCOMPARE(row->sourceDevice, AssistantHandlerFixture::ownDevice);
        QCOMPARE(row->sourcePlugin, QStringLiteral("claude"));
        QCOMPARE(row->author, QStringLiteral("system"));
        QCOMPARE(row->contentType, QStringLiteral("text"));
        QVERIFY(!row->content && !row->contentPath && !row->parentId);
        QVERIFY(!row->isDeleted && !row->synced && !row->encrypted && row->hasPayload);
        QCOMPARE(row->sizeBytes, 0);
        // The creation time is kept twice, as a date and as milliseconds, and the two must name
        // the same instant.
        QCOMPARE(row->createdMs, row->createdAt.toMSecsSinceEpoch());
        // The stored workspace path ends in a slash, while the root is given without one.
        const QString workspace = f.workspacesRoot() + u'/' + id + u'/';
        // The expected object stands in parentheses because the preprocessor splits macro
        // arguments at commas inside braces, but not at those inside parentheses.
        QCOMPARE(row->metadataObject(), (QJsonObject{{"workspaceDir", workspace}, {"projectDir", projectDir}}));
        QVERIFY(QFileInfo(workspace).isDir());
        // The new row's metadata has no `isFavorite`; the answer still carries it, as false.
        QCOMPARE(answer->result->toObject(), with(dictionary(*row), {{"isFavorite", false}}));
        // The update reaches the fake service's channel after the answer is in, so this comparison
        // is retried until the list matches or the time is up.
        QTRY_COMPARE(f.updates(), (QList<QJsonObject>{{{"action", "session_created"}, {"sessionId", id}}}));
    }

    // A message is its own row in the session's channel; writing it moves
    // the session's change time. The session is not looked up.
    void addMessageAppendsToTheSessionsChannel()
    {
        const QString id = f.createSession();
        const auto answer = f.call("addMessage", {{"sessionId", id}, {"role", "user"}, {"content", "héllo"}});
        QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
        const std::vector<EventRecord> messages = f.rows("claude.session-" + id + ".messages");
        QCOMPARE(messages.size(), size_t(1));
        const EventRecord& message = messages.front();
        QCOMPARE(message.type, QStringLiteral("message"));
        QCOMPARE(message.author, QStringLiteral("user"));
        QCOMPARE(message.content, std::optional<QString>("héllo"));
        // The size counts UTF-8 bytes, not characters: "héllo" has five characters, and é takes
        // two bytes, which makes 6.
        QCOMPARE(message.sizeBytes, 6);
        QCOMPARE(message.metadata, QStringLiteral("{}"));
        QCOMPARE(message.sourcePlugin, QStringLiteral("claude"));
        QCOMPARE(answer->result->toObject(), with(dictionary(message), {{"role", "user"}}));
        // The clock moves on at every reading, so two equal times can only come from one reading:
        // the session takes over the message's own time.
        QCOMPARE(f.row(id)->updatedAt, message.updatedAt);

        // An id without a session row still gets its message stored in the channel made from that
        // id, and an empty text counts as content.
        const auto stray = f.call("addMessage", {{"sessionId", "NO-SUCH"}, {"role", "assistant"}, {"content", ""}});
        QVERIFY2(!stray->error, qPrintable(stray->error.value_or(QString())));
        QCOMPARE(f.rows("claude.session-NO-SUCH.messages").size(), size_t(1));
        // Three updates are due: one for the created session and one for each message. The
        // comparison below starts at the second.
        QTRY_COMPARE(f.updates().size(), 3);
        QCOMPARE(f.updates().mid(1), (QList<QJsonObject>{{{"action", "message_created"}, {"sessionId", id}},
                                                        {{"action", "message_created"}, {"sessionId", "NO-SUCH"}}}));
    }

    void argumentErrorsTouchNothing_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        // An argument of the wrong type is treated like a missing one, so the number 1 as content
        // gives the same error as no content.
        QTest::newRow("message content a number") << "addMessage"
                                                  << QJsonObject{{"sessionId", "S"}, {"role", "user"}, {"content", 1}}
                                                  << "Missing sessionId, role, or content";
        QTest::newRow("message without role") << "addMessage" << QJsonObject{{"sessionId", "S"}, {"content", "c"}}
                                              << "Missing sessionId, role, or content";
        QTest::newRow("get without id") << "getSession" << QJsonObject() << "Missing sessionId";
        QTest::newRow("get with id a number") << "getSession" << QJsonObject{{"sessionId", 0}} << "Missing sessionId";
        QTest::newRow("favourite without id") << "toggleFavorite" << QJsonObject() << "Missing sessionId";
        QTest::newRow("delete without id") << "deleteSession" << QJsonObject{{"sessionId", QJsonValue::Null}}
                                           << "Missing sessionId";
        QTest::newRow("input without text") << "sendInput" << QJsonObject{{"sessionId", "S"}}
                                            << "Missing sessionId or text";
        // A missing prompt, an empty one and one that is not text share one answer, even when a
        // session id comes with it.
        QTest::newRow("ask without prompt") << "ask" << QJsonObject() << "Empty prompt";
        QTest::newRow("ask with empty prompt") << "ask" << QJsonObject{{"prompt", ""}, {"sessionId", "S"}}
                                               << "Empty prompt";
        QTest::newRow("ask with prompt a number") << "ask" << QJsonObject{{"prompt", 42}} << "Empty prompt";
    }
    void argumentErrorsTouchNothing()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        const QString id = f.createSession();
        // The update of createSession has to be in before the call under test. Otherwise it could
        // arrive later and be taken for one that the refused call had sent.
        QVERIFY(QTest::qWaitFor([&] { return f.updates().size() == 1; }, ZX_TRY_TIMEOUT_MS));
        const qint64 before = rowCount();
        const auto answer = f.call(method, args);
        QCOMPARE(answer->calls, 1);
        QCOMPARE(answer->error, std::optional<QString>(error));
        QVERIFY(!answer->result);
        QCOMPARE(rowCount(), before);
        // A barrier update after the call: nothing was broadcast in between.
        f.engine->broadcastClaudeUpdate("barrier", id);
        // One update from createSession plus the barrier makes 2. An update sent by the refused
        // call would stand ahead of the barrier, so either the count would be wrong or the last
        // entry would not be the barrier.
        QTRY_COMPARE(f.updates().size(), 2);
        QCOMPARE(f.updates().last().value("action").toString(), QStringLiteral("barrier"));
    }

    // On a database without tables every store step fails: each method
    // answers with its own prefix, and nothing is broadcast.
    void databaseFailuresAnswerWithTheMethodsPrefix_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("prefix");
        const QJsonObject session{{"sessionId", "S"}};
        // The prefix runs up to "SQLite error"; the text after it is left open, so the rows do not
        // depend on the wording of the database's own message.
        QTest::newRow("list") << "listSessions" << QJsonObject() << "Failed to list sessions: SQLite error";
        QTest::newRow("get") << "getSession" << session << "Failed to get session: SQLite error";
        QTest::newRow("create") << "createSession" << QJsonObject() << "Failed to create session: SQLite error";
        QTest::newRow("add") << "addMessage" << QJsonObject{{"sessionId", "S"}, {"role", "user"}, {"content", "c"}}
                             << "Failed to add message: SQLite error";
        QTest::newRow("favourite") << "toggleFavorite" << session << "Failed to toggle favorite: SQLite error";
        QTest::newRow("delete") << "deleteSession" << session << "Failed to delete session: SQLite error";
    }
    void databaseFailuresAnswerWithTheMethodsPrefix()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, prefix);
        const std::unique_ptr<DatabasePool> broken = TestDatabase::emptyPool(QStringLiteral("no-tables"));
        // The handler holds a plain pointer to its pool, so the pool without tables is put in for
        // this one call.
        f.handler().database = broken.get();
        const auto answer = f.call(method, args);
        // The working pool goes back before the first check. A failed check leaves the function at
        // once, which destroys `broken`, and the handler would be left pointing at it.
        f.handler().database = f.db.get();
        QCOMPARE(answer->calls, 1);
        QVERIFY(!answer->result);
        QVERIFY2(answer->error && answer->error->startsWith(prefix), qPrintable(answer->error.value_or("")));
        f.engine->broadcastClaudeUpdate("barrier", "-");
        // No session was created here, so the barrier must be the only update.
        QTRY_COMPARE(f.updates().size(), 1);
    }

    void listSessionsFiltersAndLimits_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("expected"); // session letters, newest change first
        QTest::newRow("defaults") << QJsonObject() << "cba";
        QTest::newRow("limit") << QJsonObject{{"limit", 2}} << "cb";
        QTest::newRow("limit 0") << QJsonObject{{"limit", 0}} << "";
        // A limit that is not a whole number is ignored, not rounded or parsed. Had "1" been taken
        // as 1, the list would be "c"; with the default of 50 all three sessions appear.
        QTest::newRow("limit as text counts as 50") << QJsonObject{{"limit", "1"}} << "cba";
        QTest::newRow("limit with a fraction counts as 50") << QJsonObject{{"limit", 1.5}} << "cba";
        QTest::newRow("favourites") << QJsonObject{{"filter", "favorites"}} << "b";
        QTest::newRow("favourite, singular, lists all") << QJsonObject{{"filter", "favorite"}} << "cba";
        QTest::newRow("filter a number lists all") << QJsonObject{{"filter", 1}} << "cba";
    }
    void listSessionsFiltersAndLimits()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, expected);
        // Sessions are inserted in the order a, b, c with rising times, so newest first reads
        // "cba". An id that is not in the table shows as "?", which is how the deleted session or
        // the clipboard row would appear if it were listed.
        QHash<QString, QChar> letters;
        letters.insert(insertSession({}).id, 'a');
        letters.insert(insertSession({{"isFavorite", true}}).id, 'b');
        letters.insert(insertSession({{"isFavorite", false}}).id, 'c');
        insertSession({{"isFavorite", true}}, true); // deleted: never listed
        insertEvent("clipboard.items");               // another channel
        const auto answer = f.call("listSessions", args);
        QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
        QString listed;
        for (const QJsonValue& entry : answer->result->toArray())
            listed += letters.value(entry.toObject().value("id").toString(), '?');
        QCOMPARE(listed, expected);
    }

    void listEntriesCarrySumsAndTheLastUserMessage()
    {
        // Figures kept as whole numbers read as numbers too.
        const EventRecord summed = insertSession(
            {{"cost", 1.5}, {"turns", 3}, {"durationMs", 1200}, {"isFavorite", true}, {"projectDir", "/p"}});
        // The last message has to be "second": the answer after it is not the user's, and the
        // newest user message is deleted.
        insertMessage(summed.id, "user", QStringLiteral("first"));
        insertMessage(summed.id, "user", QStringLiteral("second"));
        insertMessage(summed.id, "assistant", QStringLiteral("answer"));
        insertMessage(summed.id, "user", QStringLiteral("withdrawn"), true);
        // As the migration of the older tables leaves it.
        const EventRecord migrated = insertSession({{"workspaceDir", "/w"}, {"claudeSessionId", ""}});
        // A user message without content gives an empty `lastMessage`, whereas the migrated
        // session above has no messages and its entry lacks the key altogether.
        const EventRecord emptyLast = insertSession({});
        insertMessage(emptyLast.id, "user", std::nullopt);

        const auto answer = f.call("listSessions");
        // Sums that a session's metadata does not record are answered as 0, not left out. The
        // expected list is newest first by the sessions' own times, because messages inserted
        // directly do not move them.
        const QJsonObject zero{{"isFavorite", false}, {"totalCost", 0}, {"totalTurns", 0}, {"durationMs", 0}};
        QCOMPARE(answer->result->toArray(),
                 (QJsonArray{with(dictionary(emptyLast), with(zero, {{"lastMessage", ""}})),
                             with(dictionary(migrated), zero),
                             with(dictionary(summed), {{"isFavorite", true},
                                                       {"totalCost", 1.5},
                                                       {"totalTurns", 3},
                                                       {"durationMs", 1200},
                                                       {"lastMessage", "second"}})}));
    }

    void getSessionReadsLiveMessagesOldestFirst()
    {
        const QString id = f.createSession();
        // The three messages get rising times. The deleted one in the middle must be skipped, and
        // the reply without content must be answered as an empty text.
        const EventRecord question = insertMessage(id, "user", QStringLiteral("q"));
        insertMessage(id, "user", QStringLiteral("withdrawn"), true);
        const EventRecord reply = insertMessage(id, "assistant", std::nullopt);
        const auto answer = f.call("getSession", {{"sessionId", id}});
        QCOMPARE(answer->result->toObject(),
                 with(dictionary(*f.row(id)),
                      {{"isFavorite", false},
                       {"messages", QJsonArray{with(dictionary(question), {{"role", "user"}, {"content", "q"}}),
                                               with(dictionary(reply), {{"role", "assistant"}, {"content", ""}})}}}));

        // A deleted session gets the same answer as an id that never existed.
        const EventRecord deleted = insertSession({}, true);
        QCOMPARE(f.call("getSession", {{"sessionId", deleted.id}})->error, std::optional<QString>("Session not found"));
    }

    void toggleFavoriteFlipsThroughMetaOperations()
    {
        const QString id = f.createSession();
        // The flag is absent at first and counts as false, so the first call gives true and the
        // second false. The answer and the stored row are both checked after each step.
        for (const bool expected : {true, false}) {
            const auto answer = f.call("toggleFavorite", {{"sessionId", id}});
            QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
            QCOMPARE(answer->result->toObject().value("isFavorite"), QJsonValue(expected));
            QCOMPARE(f.row(id)->metaBool("isFavorite"), expected);
        }
        // Each flip is recorded as an operation of its own, so two flips leave two and the second
        // does not cancel the first.
        QCOMPARE(opCount(id, "meta"), 2);
        QCOMPARE(f.call("toggleFavorite", {{"sessionId", "NO-SUCH"}})->error,
                 std::optional<QString>("Session not found"));
    }

    void deleteSessionMarksRowsAndRemovesItsFolder()
    {
        const QString id = f.createSession();
        const QString workspace = f.row(id)->metaString("workspaceDir").value();
        // The file lies in a subfolder, so the workspace goes only if the removal takes its
        // contents with it. The stored path ends in a slash, so the name can be appended directly.
        QVERIFY(writeFile(workspace + "notes/plan.md", "plan"));
        insertMessage(id, "user", QStringLiteral("q"));
        insertMessage(id, "assistant", QStringLiteral("a"));
        const auto answer = f.call("deleteSession", {{"sessionId", id}});
        QCOMPARE(answer->result, std::optional<QJsonValue>(true));
        QVERIFY(f.row(id)->isDeleted);
        QCOMPARE(opCount(id, "delete"), 1);
        // The messages are marked along with their session, each with its own delete operation.
        for (const EventRecord& message : f.rows("claude.session-" + id + ".messages")) {
            QVERIFY(message.isDeleted);
            QCOMPARE(opCount(message.id, "delete"), 1);
        }
        QVERIFY(!QFileInfo::exists(workspace));

        // Deleting an id that has no row counts as done: the answer is true and the update goes
        // out all the same.
        QCOMPARE(f.call("deleteSession", {{"sessionId", "NO-SUCH"}})->result, std::optional<QJsonValue>(true));
        QTRY_COMPARE(f.updates().mid(1), (QList<QJsonObject>{{{"action", "session_deleted"}, {"sessionId", id}},
                                                            {{"action", "session_deleted"}, {"sessionId", "NO-SUCH"}}}));
    }

    // A synced session names its folder; only one strictly inside the
    // sessions' folder, reached without a link, is removed.
    void deleteSessionRemovesOnlyFoldersInsideTheWorkspaces_data()
    {
        QTest::addColumn<QString>("workspace"); // below the test folder; "<root>" is the workspaces folder
        QTest::addColumn<bool>("removed");
        // The folder must lie strictly below the root. The root itself is kept, and so is a path
        // that starts inside but leads out: "<root>/S1/../../home" ends at the home folder beside
        // the root.
        QTest::newRow("inside") << "<root>/S1/" << true;
        QTest::newRow("nested inside") << "<root>/S1/deeper" << true;
        QTest::newRow("a home folder") << "home" << false;
        QTest::newRow("the workspaces folder itself") << "<root>" << false;
        QTest::newRow("climbing out") << "<root>/S1/../../home" << false;
        // These paths lie inside the root as written and outside it once the link is followed, so
        // the text of the path alone cannot decide.
        QTest::newRow("a link inside to outside") << "<root>/link" << false;
        QTest::newRow("through a linked folder") << "<root>/link/sub" << false;
    }
    void deleteSessionRemovesOnlyFoldersInsideTheWorkspaces()
    {
        QFETCH(QString, workspace);
        QFETCH(bool, removed);
        const QString base = f.folder->path() + u'/';
        const QString root = f.workspacesRoot();
        QVERIFY(writeFile(base + "home/.ssh/id", "key"));
        QVERIFY(writeFile(base + "home/sub/file", "x"));
        QVERIFY(writeFile(root + "/S1/deeper/file", "x"));
        // The link needs an existing root folder, which the file written under S1 has just
        // created.
        QVERIFY(QFile::link(base + "home", root + "/link"));
        // "<root>/S1/" becomes the workspaces folder plus "/S1/", and a name without the mark is
        // placed in the test folder.
        const QString named =
            workspace.startsWith("<root>") ? QString(workspace).replace("<root>", root) : base + workspace;
        const EventRecord session = insertSession({{"workspaceDir", named}});
        LogMark log;

        QCOMPARE(f.call("deleteSession", {{"sessionId", session.id}})->result, std::optional<QJsonValue>(true));
        // The row is marked deleted whether or not its folder may be removed.
        QVERIFY(f.row(session.id)->isDeleted);
        // exists() follows links, so for the two link rows it shows that the link and the folder
        // behind it are both still there.
        QCOMPARE(!QFileInfo::exists(named), removed);
        // Whatever was kept, nothing outside the workspaces folder went.
        QVERIFY(QFileInfo::exists(base + "home/.ssh/id"));
        QVERIFY(QFileInfo::exists(base + "home/sub/file"));
        QVERIFY(QFileInfo(root).isDir());
        // The log line appears exactly when the folder was kept, and it quotes the path as the
        // session stored it.
        QCOMPARE(log.messages().contains("[RPCHandler] Kept workspace outside claude_workspaces: " + named), !removed);
    }

    // An id naming another channel's row is no session: nothing of it is
    // read, marked or removed.
    void sessionMethodsTakeOnlySessionRows()
    {
        const QString base = f.folder->path() + u'/';
        QVERIFY(writeFile(base + "docs/letter.txt", "x"));
        // The clipboard row names a folder just as a session would, so a delete that read its
        // metadata would have something to remove. The path goes into the JSON text as it is and
        // therefore must not contain characters that JSON escapes.
        const EventRecord clip = insertEvent("clipboard.items", R"({"workspaceDir":")" + base + R"(docs"})");
        const EventRecord note = insertEvent("notes.items");

        QCOMPARE(f.call("getSession", {{"sessionId", clip.id}})->error, std::optional<QString>("Session not found"));
        QCOMPARE(f.call("toggleFavorite", {{"sessionId", note.id}})->error, std::optional<QString>("Session not found"));
        // The answer is the one an unknown id gets; only the checks on the stored rows below show
        // that nothing happened.
        QCOMPARE(f.call("deleteSession", {{"sessionId", clip.id}})->result, std::optional<QJsonValue>(true));
        QCOMPARE(f.call("listSessions")->result, std::optional<QJsonValue>(QJsonArray()));

        for (const EventRecord& event : {clip, note}) {
            const EventRecord stored = *f.row(event.id);
            QVERIFY(!stored.isDeleted);
            QCOMPARE(stored.metadata, event.metadata);
            // Neither count can be negative, so a sum of 0 means that there is no operation of
            // either kind.
            QCOMPARE(opCount(event.id, "delete") + opCount(event.id, "meta"), 0);
        }
        QVERIFY(QFileInfo::exists(base + "docs/letter.txt"));
    }

    void sendInputWithoutQuestionStoresTheMessage()
    {
        const QString id = f.createSession();
        const auto answer = f.call("sendInput", {{"sessionId", id}, {"text", "one more thing"}});
        // The call reports an error because no question is running, but the text has been stored
        // by then and is not taken back.
        QCOMPARE(answer->error, std::optional<QString>("No active session"));
        const std::vector<EventRecord> messages = f.rows("claude.session-" + id + ".messages");
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages.front().author, QStringLiteral("user"));
        QCOMPARE(messages.front().content, std::optional<QString>("one more thing"));
        QCOMPARE(f.row(id)->updatedAt, messages.front().updatedAt);
        QTRY_COMPARE(f.updates().size(), 2);
        QCOMPARE(f.updates().last(), (QJsonObject{{"action", "message_created"}, {"sessionId", id}}));
    }

    // Methods of the bridge's assistant namespace are answered there, as it
    // answers them.
    void otherMethodsGoToTheBridgesAssistantNamespace()
    {
        // The expected answer is not written down: the same call is first made directly on the
        // bridge's device proxy, and the handler must then give the same error and result.
        const QJsonObject args{{"path", "notes.md"}};
        std::optional<QString> expectedError;
        std::optional<QJsonValue> expectedResult;
        int bridgeAnswers = 0;
        PluginBridge::deviceProxy()->handleRPC("claude", "readWorkspaceFile", args,
                                               [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                                                   ++bridgeAnswers;
                                                   expectedError = error;
                                                   expectedResult = result;
                                               });
        QTRY_COMPARE(bridgeAnswers, 1);
        const auto answer = f.call("readWorkspaceFile", args);
        // A method passed on to the bridge may answer after f.call has returned, so the reply is
        // waited for here.
        QTRY_COMPARE(answer->calls, 1);
        QCOMPARE(answer->error, expectedError);
        QCOMPARE(answer->result, expectedResult);
    }

private:
    EventRecord insertEvent(const QString& channel, const QString& metadata = QStringLiteral("{}"))
    {
        return f.insertEvent(channel, metadata);
    }
};

// A class with Q_OBJECT declared in a .cpp file needs its generated moc code included in that same
// file, after the class; otherwise its meta-object is missing at link time.
ZX_TEST_MAIN(TestAssistantSessions)
#include "TestAssistantSessions.moc"
