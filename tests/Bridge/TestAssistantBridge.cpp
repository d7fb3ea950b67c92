/*
 * Runs the application's "ask" and "sendInput" calls against a scripted peer and compares every
 * stage with fixed expectations. Each test sets a script or sends frames by hand, asks through the
 * fixture, and waits for the shared answer object to count a callback. It then looks at the frames
 * the peer received, the payloads sent on the service channel, and the rows and session metadata
 * left behind. The fixture and the peer are built anew for each test or data row, and the peer has
 * to announce its port before a question can reach it.
 */
#include "AssistantHandlerFixture.h"
#include "Bridge/AssistantQuestion.h"
#include "Bridge/AssistantSessionStore.h"
#include "Bridge/PluginBridge.h"
#include "FakeAssistantBackend.h"
#include "FakeService.h"
#include "LogMark.h"
#include "OtherUserListener.h"
#include "Plugins/PluginManager.h"
#include "Service/BusClient.h"
#include "TestMain.h"

#include <QDir>

using Step = FakeAssistantBackend::Step;
// Lets a whole script be a column of a QTest data table, since QFETCH goes through the meta-type
// system.
Q_DECLARE_METATYPE(QList<FakeAssistantBackend::Step>)

namespace {

// These three forwarders only shorten the scripts in the data table below.
Step output(const QString& contentType, const QJsonValue& content)
{
    return FakeAssistantBackend::output(contentType, content);
}
Step result(const QJsonObject& figures = {})
{
    return FakeAssistantBackend::result(figures);
}
Step frame(const QJsonObject& object)
{
    return FakeAssistantBackend::frame(object);
}

// The full reply object. Comparison is on the whole object, so an additional key in the reply,
// such as the back end's session id, would fail the test.
QJsonObject reply(const QString& content, double cost, qint64 turns, qint64 durationMs)
{
    return {{"content", content}, {"cost", cost}, {"turns", turns}, {"duration_ms", durationMs}};
}

// One streamed piece reduced to the two fields that are compared. The call id is left out because
// streams() has already filtered by it.
QJsonObject streamed(const QString& contentType, const QJsonValue& content)
{
    return {{"content_type", contentType}, {"content", content}};
}

} // namespace

// Questions to the assistant's local back end, played by a fake back end on
// loopback whose port the plug-in manager learns as the helper reports it:
// what the application sends, what it streams to the asking device, what it
// stores and sums, and how every kind of end is answered once.
class TestAssistantBridge : public QObject {
    Q_OBJECT

    AssistantHandlerFixture f;
    // Lives from init() to cleanup(), so frames, close codes and scripts of one data row can't
    // leak into the next. backend() dereferences it and is valid only in between.
    std::unique_ptr<FakeAssistantBackend> m_backend;

    FakeAssistantBackend& backend() { return *m_backend; }

    // The partial output streamed for a call, in order.
    QJsonArray streams(const QString& requestId)
    {
        // Other calls may stream on the same channel, so payloads are picked by id and rebuilt
        // with only the compared fields. Their order is kept, which lets a test check the sequence
        // as well as the content.
        QJsonArray found;
        for (const QJsonObject& payload : f.service->channel().payloads("rpc:stream")) {
            if (payload.value("id").toString() == requestId)
                found.append(streamed(payload.value("content_type").toString(), payload.value("content")));
        }
        return found;
    }

    // The default id is the one scriptsEndInOneReply() looks up in streams(). The answer is
    // shared, so a test can go on reading its callback count long after the first reply.
    std::shared_ptr<AssistantHandlerFixture::Answer> ask(const QJsonObject& args,
                                                         const QString& requestId = QStringLiteral("ask-1"))
    {
        return f.call("ask", args, requestId);
    }

    // Waits for the first callback only and says nothing about success or about a second one;
    // tests check those themselves. It returns a bool because QVERIFY leaves only the function it
    // stands in, so the check has to be made in the test body.
    bool answered(const std::shared_ptr<AssistantHandlerFixture::Answer>& answer, int timeoutMs = ZX_TRY_TIMEOUT_MS)
    {
        return QTest::qWaitFor([&] { return answer->calls > 0; }, timeoutMs);
    }

private slots:
    // QTest runs this before every data row. The port is compared straight after the announcement,
    // without waiting, so the plug-in manager has to take in the helper's report synchronously.
    void init()
    {
        QVERIFY(f.setUp());
        m_backend = std::make_unique<FakeAssistantBackend>();
        backend().announce();
        QCOMPARE(PluginManager::shared().backendPort("claude"), std::optional<int>(backend().port()));
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(): the peer first, then the fixture.
        m_backend.reset();
        f.tearDown();
    }

    // Each row is a script, the outcome and what must have been streamed. An empty "expected"
    // object selects the error branch of the test, so a successful row needs a reply object even
    // when its text is empty.
    void scriptsEndInOneReply_data()
    {
        QTest::addColumn<QList<Step>>("script");
        QTest::addColumn<QJsonObject>("expected"); // the reply; empty when it is an error
        QTest::addColumn<QString>("error");        // the error, or its beginning when it ends in "…"
        QTest::addColumn<QJsonArray>("streamed");

        // Deltas are joined with a line break, so "A" and "B" give "A\nB". The session id in the
        // result isn't part of the reply.
        QTest::newRow("two deltas are two lines")
            << QList<Step>{output("text_delta", "A"), output("text_delta", "B"),
                           result({{"cost", 0.5}, {"turns", 2}, {"duration_ms", 1500}, {"session_id", "cs-1"}})}
            << reply("A\nB", 0.5, 2, 1500) << ""
            << QJsonArray{streamed("text_delta", "A"), streamed("text_delta", "B")};
        // Only blocks of type "text" whose text is a string count. "Y" falls out by its type and 3
        // by its value, which leaves "X" and "Z", joined as "X\nZ".
        const QJsonObject blocks{{"blocks", QJsonArray{QJsonObject{{"type", "text"}, {"text", "X"}},
                                                       QJsonObject{{"type", "tool_use"}, {"text", "Y"}},
                                                       QJsonObject{{"type", "text"}, {"text", 3}},
                                                       QJsonObject{{"type", "text"}, {"text", "Z"}}}}};
        // The start and end pieces are streamed unchanged but add no text, even though the end
        // carries "blocks" that is not an array. Figures missing from the result count as 0, here
        // turns and duration.
        QTest::newRow("text blocks of a whole message")
            << QList<Step>{output("text_start", QJsonValue::Null), output("assistant_message", blocks),
                           output("assistant_message_end", QJsonObject{{"blocks", "none"}}), result({{"cost", 1}})}
            << reply("X\nZ", 1, 0, 0) << ""
            << QJsonArray{streamed("text_start", QJsonValue::Null), streamed("assistant_message", blocks),
                          streamed("assistant_message_end", QJsonObject{{"blocks", "none"}})};
        // Streaming and keeping are separate decisions: the delta with content 7 is passed on to
        // the device as it came, but adds nothing to the reply because it is not a string.
        // "tool_call" is dropped from both.
        QTest::newRow("streamed kinds that add nothing, unknown kinds neither streamed nor kept")
            << QList<Step>{output("thinking_start", ""), output("thinking_delta", "hmm"),
                           output("content_block_stop", QJsonValue::Null), output("tool_call", "rm -rf"),
                           output("text_delta", 7), output("text_delta", "kept"), result()}
            << reply("kept", 0, 0, 0) << ""
            << QJsonArray{streamed("thinking_start", ""), streamed("thinking_delta", "hmm"),
                          streamed("content_block_stop", QJsonValue::Null), streamed("text_delta", 7),
                          streamed("text_delta", "kept")};
        // Broken JSON, binary data, JSON that is no object, and a missing or unknown type must
        // neither end the question nor be streamed. The same goes for output with a numeric
        // content type and for a status other than "error". Figures of the wrong kind count as 0:
        // the strings "1" and "9", and the fractional turn count 1.5.
        QTest::newRow("frames that are no message are passed over")
            << QList<Step>{FakeAssistantBackend::text("{not json"), FakeAssistantBackend::binary("\xff\xfe{}"),
                           FakeAssistantBackend::text("[1,2]"), FakeAssistantBackend::text("\"claude_result\""),
                           frame({{"type", 0}}), frame({{"type", ""}}), frame({{"type", "claude_later"}}),
                           frame({{"type", "claude_output"}, {"content_type", 0}, {"content", "x"}}),
                           frame({{"type", "claude_status"}, {"status", "thinking"}, {"message", "no"}}),
                           output("text_delta", "fine"), result({{"cost", "1"}, {"turns", 1.5}, {"duration_ms", "9"}})}
            << reply("fine", 0, 0, 0) << "" << QJsonArray{streamed("text_delta", "fine")};
        // The text received before the error has already gone to the device, but the caller gets
        // only the error and no partial reply.
        QTest::newRow("error status")
            << QList<Step>{output("text_delta", "half"),
                           frame({{"type", "claude_status"}, {"status", "error"}, {"message", "rate limited"}})}
            << QJsonObject() << "rate limited" << QJsonArray{streamed("text_delta", "half")};
        // A message that is not a string is treated like a missing one, and the fixed text takes
        // its place.
        QTest::newRow("error status without message")
            << QList<Step>{frame({{"type", "claude_status"}, {"status", "error"}, {"message", 5}})} << QJsonObject()
            << "Claude error" << QJsonArray();
        QTest::newRow("setup required")
            << QList<Step>{frame({{"type", "claude_setup_required"}})} << QJsonObject()
            << "Claude CLI not installed or missing dependencies on this computer" << QJsonArray();
        // The result ends the question, so neither the error nor the late delta after it has an
        // effect. The reply has empty text and 1 turn, and nothing is streamed.
        QTest::newRow("the first end wins")
            << QList<Step>{result({{"turns", 1}}), frame({{"type", "claude_status"}, {"status", "error"}}),
                           output("text_delta", "late")}
            << reply("", 0, 1, 0) << "" << QJsonArray();
        // Losing the connection before a result is an error even though text has arrived. The row
        // ends in "…" because the rest of the wording comes from the socket and isn't fixed here.
        QTest::newRow("closed mid-answer")
            << QList<Step>{output("text_delta", "half"), FakeAssistantBackend::drop()} << QJsonObject()
            << "bridge.py connection failed: …" << QJsonArray{streamed("text_delta", "half")};
        // Three mebibytes, so that a message cut short or taken piecemeal on the way would show in
        // both the reply and the stream.
        const QString big(3 * 1024 * 1024, u'b');
        QTest::newRow("a big message arrives whole")
            << QList<Step>{output("text_delta", big), result()} << reply(big, 0, 0, 0) << ""
            << QJsonArray{streamed("text_delta", big)};
        // The oversized text is not JSON. Were it let through, it would be passed over like the
        // broken frames above and the result after it would end the question well, so the expected
        // error can come only from the size limit.
        QTest::newRow("a message over 64 MiB")
            << QList<Step>{FakeAssistantBackend::text(QByteArray(AssistantQuestion::maxMessageBytes + 16, 'x')),
                           result()}
            << QJsonObject() << "bridge.py connection failed: …" << QJsonArray();
    }
    void scriptsEndInOneReply()
    {
        // The fetched "streamed" hides the helper function of that name in this test; streams()
        // remains usable.
        QFETCH(QList<Step>, script);
        QFETCH(QJsonObject, expected);
        QFETCH(QString, error);
        QFETCH(QJsonArray, streamed);
        const QString id = f.createSession({{"projectDir", "/src/app"}});
        // Stored before the question so that there is a history to send. Creating the session and
        // adding this message also account for the first two updates counted at the end.
        f.call("addMessage", {{"sessionId", id}, {"role", "user"}, {"content", "earlier"}});
        // The script has to be in place before the question goes out, because the peer plays it in
        // response.
        backend().script = script;

        const auto answer = ask({{"prompt", "Explain"}, {"sessionId", id}});
        // A message over 64 MiB takes a while to stream on a loaded machine.
        QVERIFY(answered(answer, 120000));
        // Ended here, the socket is closed as going away.
        if (!error.startsWith("bridge.py"))
            QTRY_COMPARE(backend().closeCodes(), QList<int>{1001});
        // Checked only after the waits above, which gives a wrong second callback some time to
        // show.
        QCOMPARE(answer->calls, 1);
        if (expected.isEmpty()) {
            QVERIFY(!answer->result);
            // The "…" is cut off and the remainder compared as a prefix: "bridge.py connection
            // failed: …" accepts whatever follows the colon and space.
            if (error.endsWith(u'…'))
                QVERIFY2(answer->error->startsWith(error.chopped(1)), qPrintable(*answer->error));
            else
                QCOMPARE(answer->error, std::optional<QString>(error));
        } else {
            QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
            QCOMPARE(answer->result->toObject(), expected);
        }
        // Waits, because streamed pieces travel over the service channel and may be recorded there
        // later than the reply.
        QTRY_COMPARE(streams("ask-1"), streamed);

        // What went out: the greeting, then the question with the session's
        // folder and history.
        const QString workspace = f.row(id)->metaString("workspaceDir").value();
        // Compared as whole objects, so the order of the two frames and the absence of further
        // keys count too. A fresh session must send no "claude_session_id", and the history must
        // hold only "earlier", not the prompt being asked. The folder expected is the row's
        // "workspaceDir", not the "projectDir" given at creation.
        QCOMPARE(backend().frames().mid(0, 2),
                 (QList<QJsonObject>{{{"type", "client_hello"}, {"role", "rpc"}, {"capabilities", QJsonArray{"sdk_relay"}}},
                                     {{"type", "claude_start"},
                                      {"prompt", "Explain"},
                                      {"project_dir", workspace},
                                      {"session_id", id},
                                      {"history", QJsonArray{QJsonObject{{"role", "user"}, {"content", "earlier"}}}}}}));

        // A result is stored as the assistant's message before the reply.
        const std::vector<EventRecord> messages = f.rows("claude.session-" + id + ".messages");
        const EventRecord session = *f.row(id);
        if (expected.isEmpty()) {
            // Only "earlier" is there: a failed question stores neither its prompt nor the text it
            // had streamed.
            QCOMPARE(messages.size(), size_t(1));
            // The figure must be absent, not 0, which shows that a failed question leaves the sums
            // untouched.
            QVERIFY(!session.metaDouble("cost"));
            // An update that was not sent can't be waited for, so a marker is sent after it would
            // have been. When the marker arrives as the third and last update, the failed question
            // sent none.
            f.engine->broadcastClaudeUpdate("barrier", id);
            QTRY_COMPARE(f.updates().size(), 3);
            QCOMPARE(f.updates().last().value("action").toString(), QStringLiteral("barrier"));
        } else {
            // "earlier" and the answer. The prompt isn't stored by "ask", or there would be three.
            QCOMPARE(messages.size(), size_t(2));
            QCOMPARE(messages.back().author, QStringLiteral("assistant"));
            QCOMPARE(messages.back().content, std::optional<QString>(expected.value("content").toString()));
            QCOMPARE(session.metaDouble("cost"), std::optional<double>(expected.value("cost").toDouble()));
            QCOMPARE(session.metaDouble("turns"), std::optional<double>(expected.value("turns").toDouble()));
            QCOMPARE(session.metaDouble("durationMs"), std::optional<double>(expected.value("duration_ms").toDouble()));
            // The third update announces the stored answer, so other views of the session learn of
            // it without a call of their own.
            QTRY_COMPARE(f.updates().size(), 3);
            QCOMPARE(f.updates().last(), (QJsonObject{{"action", "message_created"}, {"sessionId", id}}));
        }
    }

    // Figures add up over the questions of a session, as doubles; the back
    // end's own session id goes back with the next question.
    void finishedQuestionsAddUp()
    {
        const QString id = f.createSession();
        // The second result names no session id, so the test also shows that a missing id leaves
        // the stored "cs-9" in place.
        const QJsonObject figures[] = {{{"cost", 0.5}, {"turns", 2}, {"duration_ms", 1000}, {"session_id", "cs-9"}},
                                       {{"cost", 0.25}, {"turns", 1}, {"duration_ms", 500}}};
        // Each question is answered before the next is asked; the second depends on the row, the
        // session id and the history the first one left.
        for (const QJsonObject& figure : figures) {
            backend().script = {output("text_delta", "ok"), result(figure)};
            QVERIFY(answered(ask({{"prompt", "go"}, {"sessionId", id}})));
        }
        const EventRecord session = *f.row(id);
        // 0.5 + 0.25 = 0.75 in cost, 2 + 1 = 3 turns and 1000 + 500 = 1500 ms.
        QCOMPARE(session.metaDouble("cost"), std::optional<double>(0.75));
        QCOMPARE(session.metaDouble("turns"), std::optional<double>(3));
        QCOMPARE(session.metaDouble("durationMs"), std::optional<double>(1500));
        QCOMPARE(session.metaString("claudeSessionId"), std::optional<QString>("cs-9"));
        const QList<QJsonObject> starts = backend().framesOfType("claude_start");
        QCOMPARE(starts.size(), 2);
        // No result has been seen when the first question goes out, so the key must be left out
        // entirely.
        QVERIFY(!starts[0].contains("claude_session_id"));
        QCOMPARE(starts[1].value("claude_session_id").toString(), QStringLiteral("cs-9"));
        // Only the first answer "ok" is in the history. The prompt "go" is missing because "ask"
        // doesn't store prompts.
        QCOMPARE(starts[1].value("history").toArray(),
                 (QJsonArray{QJsonObject{{"role", "assistant"}, {"content", "ok"}}}));
    }

    // Without a session the question runs in the home folder and leaves no
    // row; an id of another channel's row is no session either.
    void questionsWithoutSession_data()
    {
        QTest::addColumn<bool>("namesAClipboardItem");
        QTest::newRow("none named") << false;
        QTest::newRow("a clipboard item named") << true;
    }
    void questionsWithoutSession()
    {
        QFETCH(bool, namesAClipboardItem);
        const QString base = f.folder->path();
        // The row carries the same metadata keys as a session. If rows were looked up by id
        // without regard to their channel, this folder and "stolen" would turn up in the start
        // frame below.
        const EventRecord clip = f.insertEvent(
            "clipboard.items", R"({"workspaceDir":")" + base + R"(","claudeSessionId":"stolen"})");
        QJsonObject args{{"prompt", "hi"}};
        if (namesAClipboardItem)
            args.insert("sessionId", clip.id);
        backend().script = {output("text_delta", "hello"), result({{"cost", 0.1}})};
        const auto answer = ask(args);
        QVERIFY(answered(answer));
        QCOMPARE(answer->result->toObject(), reply("hello", 0.1, 0, 0));
        // The given id is still passed on as "session_id", but the folder is the home folder and
        // there is neither a history nor a "claude_session_id". Comparing the whole list also
        // proves that exactly one question went out.
        QJsonObject start{{"type", "claude_start"}, {"prompt", "hi"}, {"project_dir", QDir::homePath()}};
        if (namesAClipboardItem)
            start.insert("session_id", clip.id);
        QCOMPARE(backend().framesOfType("claude_start"), QList<QJsonObject>{start});
        // Unchanged metadata means that the cost of 0.1 was not added to the foreign row.
        QCOMPARE(f.row(clip.id)->metadata, clip.metadata);
        if (!namesAClipboardItem) {
            // Nothing stored, nothing broadcast beyond the barrier.
            f.engine->broadcastClaudeUpdate("barrier", "-");
            QTRY_COMPARE(f.updates().size(), 1);
        }
    }

    void refusedPort()
    {
        // The report replaces the port announced in init(), so the question goes to a port where
        // connecting is refused.
        const int port = FakeService::refusingURL().port();
        PluginManager::shared().helperDidReceiveMessage(
            QStringLiteral(R"({"type":"backend_started","pluginId":"claude","port":%1})").arg(port));
        const auto answer = ask({{"prompt", "hi"}, {"sessionId", f.createSession()}});
        QVERIFY(answered(answer));
        // The refusal may surface while connecting or while sending the first frame, so either
        // wording is accepted.
        QVERIFY2(answer->error->startsWith("bridge.py connection failed: ")
                     || answer->error->startsWith("Failed to send to bridge.py: "),
                 qPrintable(*answer->error));
        // Runs the event loop a little longer, so that a second failure notice for the same
        // question would be counted.
        TestEnvironment::drainMainQueue(200);
        QCOMPARE(answer->calls, 1);
    }

    // Once the back end is gone, another user's process may hold its port:
    // a question there sends it nothing (no prompt, folder or history) and
    // serves none of its platform calls; the caller hears that the back end
    // is not running, and the refusal is logged once. The user's own back
    // end is asked again as soon as the helper reports it.
    void listenerOfAnotherUserGetsNothing()
    {
        // The case needs a process under another user id; where that can't be had, it is skipped
        // with the reason.
        if (const std::optional<QString> reason = OtherUserListener::unavailable())
            QSKIP(qPrintable(*reason));
        OtherUserListener stranger;
        // The request the listener is given to send. Its topic is a marker that can be searched
        // for wherever a bus message may end up.
        const QJsonObject call{{"type", "sdk_request"},
                               {"request_id", "stolen"},
                               {"api", "bus"},
                               {"method", "send"},
                               {"args", QJsonObject{{"topic", "HOSTILE"}}}};
        QVERIFY(stranger.start(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact))));
        PluginManager::shared().helperDidReceiveMessage(
            QStringLiteral(R"({"type":"backend_started","pluginId":"claude","port":%1})").arg(stranger.port()));

        const QString id = f.createSession({{"projectDir", "/src/secret-project"}});
        f.call("addMessage", {{"sessionId", id}, {"role", "user"}, {"content", "earlier secret"}});
        // Starts the bus unjoined, whatever earlier cases left, so a message that was served would
        // wait in the outbox. The channel is searched as well, in case the bus is joined
        // meanwhile.
        BusClient::shared().setJoined(false);
        // Set before the first question, so that the refusals of both are in the range that is
        // counted.
        LogMark log;
        // Asked twice because the refusal must reach each caller but appear in the log only once.
        for (const QString& requestId : {QStringLiteral("ask-1"), QStringLiteral("ask-2")}) {
            const auto answer = ask({{"prompt", "read my files"}, {"sessionId", id}}, requestId);
            QVERIFY(answered(answer));
            QCOMPARE(answer->error, std::optional<QString>("Claude backend is not running"));
            QVERIFY(!answer->result);
        }
        // Both questions reached the listener; one more turn of the loop
        // lets whatever was sent, or the call served, show.
        QTRY_VERIFY(stranger.output().count(QStringLiteral("ACCEPT")) >= 2);
        TestEnvironment::drainMainQueue(300);
        // The listener's output has an "ACCEPT" for a connection and a "FRAME" for data received.
        // Connections without frames mean that the check came after connecting but before anything
        // was sent.
        QVERIFY2(!stranger.output().contains(QStringLiteral("FRAME")), qPrintable(stranger.output()));
        for (const QJsonObject& message : BusClient::shared().outbox() + f.service->channel().payloads("send"))
            QVERIFY(message.value("topic").toString() != u"HOSTILE");
        // A refused question must not stay registered, or later input for the session would be
        // directed to it.
        QCOMPARE(f.handler().activeQuestion(id), nullptr);
        // Only "earlier secret" remains; the refused questions stored nothing.
        QCOMPARE(f.rows("claude.session-" + id + ".messages").size(), size_t(1));
        const QStringList refusals = log.messages().filter(QStringLiteral("[RPCHandler] Refusing"));
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].contains(QStringLiteral("uid %1").arg(OtherUserListener::uid)), qPrintable(refusals[0]));

        // The new report replaces the listener's port. That just one start frame arrives shows
        // that the two refused questions were not kept and sent later.
        backend().announce();
        backend().script = {result()};
        const auto answer = ask({{"prompt", "now"}, {"sessionId", id}}, QStringLiteral("ask-3"));
        QVERIFY(answered(answer));
        QVERIFY2(!answer->error, qPrintable(answer->error.value_or(QString())));
        QCOMPARE(backend().framesOfType("claude_start").size(), 1);
    }

    // A silent back end is given up at the time-out; a result after it is
    // never read.
    void silenceEndsAtTheTimeOut()
    {
        // Shortens the wait for the test. The error text is fixed wording and still says 5
        // minutes, whatever value is set here.
        f.handler().queryTimeoutMs = 400;
        const QString id = f.createSession();
        const auto answer = ask({{"prompt", "hi"}, {"sessionId", id}});
        QVERIFY(answered(answer));
        QCOMPARE(answer->error, std::optional<QString>("Claude query timed out after 5 minutes"));
        QTRY_COMPARE(backend().closeCodes(), QList<int>{1001});
        // A late result with a cost. Had it been read, it would have caused a second callback or a
        // stored message, and both are ruled out below.
        backend().sendFrame({{"type", "claude_result"}, {"cost", 9}});
        TestEnvironment::drainMainQueue(300);
        QCOMPARE(answer->calls, 1);
        QCOMPARE(f.rows("claude.session-" + id + ".messages").size(), size_t(0));
    }

    // Input during a running question goes out on its socket; after its end
    // there is no question to take it.
    void inputReachesTheRunningQuestionOnly()
    {
        // No script is set, so the question stays open until the test sends the result itself.
        const QString id = f.createSession();
        const auto answer = ask({{"prompt", "hi"}, {"sessionId", id}});
        // Input can only go out once the question is on its socket, so the test waits for the
        // start frame first.
        QTRY_COMPARE(backend().framesOfType("claude_start").size(), 1);

        const auto input = f.call("sendInput", {{"sessionId", id}, {"text", "and then?"}});
        // Read without waiting: "sendInput" answers before the call returns, unlike "ask".
        QCOMPARE(input->result, std::optional<QJsonValue>(QJsonObject{{"ok", true}}));
        QTRY_COMPARE(backend().framesOfType("claude_input"),
                     (QList<QJsonObject>{{{"type", "claude_input"}, {"session_id", id}, {"text", "and then?"}}}));

        // A result without text or figures is still a proper end, with an empty reply.
        backend().sendFrame({{"type", "claude_result"}});
        QVERIFY(answered(answer));
        const auto late = f.call("sendInput", {{"sessionId", id}, {"text", "hello?"}});
        QCOMPARE(late->error, std::optional<QString>("No active session"));
        QStringList stored;
        for (const EventRecord& message : f.rows("claude.session-" + id + ".messages"))
            stored << message.author + ": " + message.content.value_or("");
        // The empty answer is stored like any other. "hello?" is stored although its call failed,
        // so input is written to the session before a running question is looked for. The prompt
        // "hi" isn't stored.
        QCOMPARE(stored, (QStringList{"user: and then?", "assistant: ", "user: hello?"}));
    }

    // Platform calls of the back end are answered on the socket while the
    // question goes on.
    void platformCallsAreAnswered()
    {
        // An empty script keeps the question open during all the calls below; the result at the
        // end of the test closes it.
        backend().script = {};
        const auto answer = ask({{"prompt", "hi"}});
        QTRY_COMPARE(backend().framesOfType("claude_start").size(), 1);
        // Sends one request and waits for the response with its id. Request ids must differ within
        // the test, since all responses so far are searched. Undefined arguments leave the key
        // out, which is not the same as sending null. After 30 seconds without a response it
        // returns an empty object, and the caller's comparison fails.
        const auto sdk = [&](const QString& requestId, const QJsonValue& api, const QJsonValue& method,
                             const QJsonValue& args) {
            QJsonObject request{{"type", "sdk_request"}, {"request_id", requestId}, {"api", api}, {"method", method}};
            if (!args.isUndefined())
                request.insert("args", args);
            backend().sendFrame(request);
            QJsonObject response;
            QTest::qWaitFor([&] {
                for (const QJsonObject& frame : backend().framesOfType("sdk_response")) {
                    if (frame.value("request_id").toString() == requestId)
                        response = frame;
                }
                return !response.isEmpty();
            }, 30000);
            return response;
        };
        const auto expectedResponse = [](const QString& requestId, bool ok, const QJsonValue& result,
                                         const QJsonValue& error) {
            return QJsonObject{{"type", "sdk_response"}, {"request_id", requestId}, {"ok", ok},
                               {"result", result},      {"error", error}};
        };

        // An engine of an earlier case may have joined the process's bus and
        // gone since: the bus starts unjoined, as for a new engine.
        BusClient::shared().setJoined(false);
        // A bus message with every default.
        QCOMPARE(sdk("r1", "bus", "send", QJsonValue::Undefined),
                 expectedResponse("r1", true, QJsonObject{{"sent", true}}, QJsonValue::Null));
        // Before the bus topic is joined (the engine joins it once the relay
        // has checked the device, or after a wait) the message waits in the
        // outbox; after, it goes out on the socket at once.
        QJsonObject published;
        // The response only says that the message was taken, so the message itself is looked for
        // separately. Both places are read on each turn because it may move from the outbox to the
        // socket between two looks, and the plug-in name tells it from other traffic.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QList<QJsonObject> messages = BusClient::shared().outbox();
                messages += f.service->channel().payloads("send");
                for (const QJsonObject& message : messages) {
                    if (message.value("plugin").toString() == u"claude")
                        published = message;
                }
                return !published.isEmpty();
            },
            30000));
        // The request had no arguments at all, so every value from here on is a default.
        QCOMPARE(published.value("to").toString(), QStringLiteral("broadcast"));
        QCOMPARE(published.value("plugin").toString(), QStringLiteral("claude"));
        QCOMPARE(published.value("kind").toString(), QStringLiteral("data"));
        QCOMPARE(published.value("topic").toString(), QStringLiteral("message"));
        QCOMPARE(published.value("payload"), QJsonValue(QJsonObject()));
        QCOMPARE(published.value("persist"), QJsonValue(false));

        // Without the assistant plug-in's bridge nothing else can be done.
        QVERIFY(!PluginBridge::registeredBridge("claude"));
        // The bus call above worked without a bridge; this one needs it, so the missing bridge is
        // reported before the call is judged.
        QCOMPARE(sdk("r2", "events", "list", QJsonObject()),
                 expectedResponse("r2", false, QJsonValue::Null, "No claude bridge available"));

        // From here on the bridge is found, so the errors change from a missing bridge to an
        // unknown call.
        const auto bridge = PluginBridge::create("claude", std::nullopt, false);
        // Having a bridge doesn't open every interface of it: calls outside the accepted set are
        // turned down by name. The bus is limited in the same way, to "send" but not "subscribe".
        QCOMPARE(sdk("r3", "clipboard", "list", QJsonObject()),
                 expectedResponse("r3", false, QJsonValue::Null, "Unknown platform call: clipboard.list"));
        QCOMPARE(sdk("r4", "bus", "subscribe", QJsonObject()),
                 expectedResponse("r4", false, QJsonValue::Null, "Unknown platform call: bus.subscribe"));
        // A numeric interface name reads as empty, and so does the empty method, which leaves just
        // the dot between them. The arguments, 7 instead of an object, don't get in the way of the
        // answer.
        QCOMPARE(sdk("r5", 0, "", 7).value("error").toString(), QStringLiteral("Unknown platform call: ."));

        // The rest is the bridge's own answer, arguments reshaped for
        // "plugins.call".
        const struct {
            // "args" is what goes over the socket, "bridgeArgs" what the bridge should be given
            // for it. They differ only for "plugins.call", where a missing "callArgs" is filled in
            // with an empty object.
            QString api, method;
            QJsonObject args, bridgeArgs;
        } calls[] = {
            {"plugins", "call", {{"pluginId", "notes"}, {"method", "list"}},
             {{"pluginId", "notes"}, {"method", "list"}, {"callArgs", QJsonObject()}}},
            {"events", "query", {{"channel", "notes.items"}}, {{"channel", "notes.items"}}},
            {"agents", "list", {}, {}},
        };
        // Raised before use, so the ids are "11", "12" and "13", apart from "r1" to "r5" above.
        int index = 10;
        for (const auto& call : calls) {
            std::optional<QString> error;
            std::optional<QJsonValue> value;
            bool done = false;
            // The bridge is asked directly first, and its answer becomes the expectation. The test
            // therefore holds whether the bridge succeeds or fails, as long as the socket passes
            // on the same result or error.
            bridge->handleRPC(call.api, call.method, call.bridgeArgs,
                              [&](std::optional<QString> e, std::optional<QJsonValue> r) {
                                  error = e;
                                  value = r;
                                  done = true;
                              });
            QTRY_VERIFY(done);
            const QString requestId = QString::number(++index);
            // "ok" follows from the absence of an error, and whichever of result and error is
            // missing must be sent as null, not left out.
            QCOMPARE(sdk(requestId, call.api, call.method, call.args),
                     expectedResponse(requestId, !error, value.value_or(QJsonValue::Null),
                                      error ? QJsonValue(*error) : QJsonValue::Null));
        }
        // None of the calls, failed ones included, may have ended the question.
        QCOMPARE(answer->calls, 0);
        backend().sendFrame({{"type", "claude_result"}});
        QVERIFY(answered(answer));
    }
};

// The test class is declared in a source file, so its generated meta-object code has to be
// included after it.
ZX_TEST_MAIN(TestAssistantBridge)
#include "TestAssistantBridge.moc"
