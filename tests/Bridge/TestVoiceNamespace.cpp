/*
 * Runs the voice namespace's list and get methods against a small set of stored events and
 * compares whole replies. The rows are written once, before the first test, and the tests only
 * read them, so they can run in any order. Each call goes through one helper that turns the
 * completion callback into an Answer, whose reply count, result and error are then checked.
 */
#include "Bridge/VoiceNamespace.h"
#include "StoredEvents.h"
#include "TestMain.h"

#include <QJsonArray>

using namespace StoredEvents;

// The voice namespace reading recordings from the application's database.
class TestVoiceNamespace : public QObject {
    Q_OBJECT

    Answer call(const QString& method, const QJsonObject& args = {})
    {
        // A new namespace object handles each call, so a test cannot depend on state left in it by
        // an earlier one.
        return answerOf([&](const PluginBridge::Completion& reply) {
            VoiceNamespace(*PluginBridge::deviceProxy()).handle(method, args, reply);
        });
    }

    // A missing or non-text transcription also becomes an empty string here, so only the
    // whole-object comparisons below prove that the field is present.
    static QStringList transcriptions(const QJsonArray& entries)
    {
        QStringList result;
        for (const QJsonValue& entry : entries)
            result << entry[QStringLiteral("transcription")].toString();
        return result;
    }

    EventRecord m_withFile;
    EventRecord m_bare;

private slots:
    void initTestCase()
    {
        // The expected lists name every voice recording, so a leftover row would break them.
        clearEvents();
        storeEvent(EventRecord::voiceChannel, "plain 1000 words", {}, "2025-03-01 09:00:00.000");
        storeEvent(EventRecord::voiceChannel, "save 100% now", {}, "2025-03-02 09:00:00.000");
        storeEvent(EventRecord::voiceChannel, "snake_case talk", {{"isFavorite", true}}, "2025-03-03 09:00:00.000");
        // This row and the note below both contain "100%", so the "0%" search also shows that
        // deleted events and other channels stay out.
        storeEvent(EventRecord::voiceChannel, "deleted 100%", {}, "2025-03-04 09:00:00.000", true);
        storeEvent(EventRecord::notesChannel, "a note about 100%", {}, "2025-03-05 09:00:00.000");
        m_withFile = storeEvent(EventRecord::voiceChannel, "with file", {{"duration", 12.5}, {"isFavorite", true}},
                                "2025-03-06 09:15:00.000");
        // The path goes straight into the row; m_withFile is not refreshed, and the tests use only
        // its id.
        pool().write([&](Database& db) {
            db.execute("UPDATE event SET contentPath = 'rec-1.m4a' WHERE id = ?", {m_withFile.id});
        });
        // Stored last but dated earliest, so it ends the list only if sorting goes by timestamp
        // rather than insertion. It has no text, and its duration is text instead of a number.
        m_bare = storeEvent(EventRecord::voiceChannel, std::nullopt, {{"duration", "12"}}, "2025-02-01 08:00:00.000");
    }

    void listKeepsTheNewestMatches_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("found");
        const QStringList all{"with file", "snake_case talk", "save 100% now", "plain 1000 words", ""};
        QTest::newRow("default") << QJsonObject{} << all;
        QTest::newRow("empty search lists all") << QJsonObject{{"search", ""}} << all;
        QTest::newRow("limit") << QJsonObject{{"limit", 2}} << all.mid(0, 2);
        QTest::newRow("limit 0") << QJsonObject{{"limit", 0}} << QStringList{};
        QTest::newRow("negative limit") << QJsonObject{{"limit", -3}} << QStringList{};
        // 1e12 does not fit in a 32-bit integer, yet must still act as a large limit.
        QTest::newRow("huge limit") << QJsonObject{{"limit", 1e12}} << all;
        QTest::newRow("fractional limit counts as absent") << QJsonObject{{"limit", 1.5}} << all;
        QTest::newRow("text limit counts as absent") << QJsonObject{{"limit", "1"}} << all;
        QTest::newRow("search") << QJsonObject{{"search", "PLAIN"}} << QStringList{"plain 1000 words"};
        // As a wildcard, the percent sign would let "0%" match "plain 1000 words" too.
        QTest::newRow("percent is literal") << QJsonObject{{"search", "0%"}} << QStringList{"save 100% now"};
        // As a wildcard, the underscore would also match the space after "save".
        QTest::newRow("underscore is literal") << QJsonObject{{"search", "e_"}} << QStringList{"snake_case talk"};
        // The newest recording, "with file", has no "a": limiting before searching would return
        // nothing.
        QTest::newRow("search and limit") << QJsonObject{{"search", "a"}, {"limit", 1}} << QStringList{"snake_case talk"};
    }
    void listKeepsTheNewestMatches()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, found);
        const Answer answer = call("list", args);
        QCOMPARE(answer.replies, 1);
        QVERIFY(!answer.error);
        QCOMPARE(transcriptions(answer.array()), found);
    }

    void entriesCarryTheRecordingsFields()
    {
        const QJsonArray entries = call("list").array();
        // Comparing the whole object also proves that list leaves out audioFileName, even for a
        // recording with a file.
        QCOMPARE(entries.first().toObject(), QJsonObject({{"id", m_withFile.id}, {"transcription", "with file"},
                                                          {"duration", 12.5}, {"isFavorite", true},
                                                          {"timestamp", "2025-03-06T09:15:00Z"}}));
        // The text duration "12" is not converted but reads as 0, and an absent isFavorite reads
        // as false.
        QCOMPARE(entries.last().toObject(), QJsonObject({{"id", m_bare.id}, {"transcription", ""}, {"duration", 0.0},
                                                         {"isFavorite", false}, {"timestamp", "2025-02-01T08:00:00Z"}}));
        QCOMPARE(call("get", {{"id", m_withFile.id}}).object(),
                 QJsonObject({{"id", m_withFile.id}, {"transcription", "with file"}, {"duration", 12.5}, {"isFavorite", true},
                              {"timestamp", "2025-03-06T09:15:00Z"}, {"audioFileName", "rec-1.m4a"}}));
        // Without a stored path, get omits audioFileName altogether, so its reply equals the list
        // entry.
        QCOMPARE(call("get", {{"id", m_bare.id}}).object(), entries.last().toObject());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("get without id") << "get" << QJsonObject{} << "Missing id";
        // A number is not converted to text, so it counts as no id rather than an unknown one.
        QTest::newRow("get with numeric id") << "get" << QJsonObject{{"id", 4}} << "Missing id";
        QTest::newRow("get unknown") << "get" << QJsonObject{{"id", "nope"}} << "Recording not found";
        QTest::newRow("unknown method") << "delete" << QJsonObject{} << "Unknown voice method: delete";
    }
    void refusals()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        const Answer answer = call(method, args);
        QCOMPARE(answer.replies, 1);
        QCOMPARE(answer.error, std::optional<QString>(error));
        // A refusal carries an error alone, never a result beside it.
        QVERIFY(!answer.result);
    }
};

ZX_TEST_MAIN(TestVoiceNamespace)
#include "TestVoiceNamespace.moc"
