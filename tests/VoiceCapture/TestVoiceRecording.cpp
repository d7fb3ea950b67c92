/*
 * Checks the recording model and its three outside forms: the mode's raw text, the older JSON
 * records and the event rows of the voice channel. The tests build a value, convert it, and
 * compare fields or the round trip, with tables for input that must be refused or replaced by
 * defaults. Time is frozen through Clock for every test, so ages and default timestamps compare
 * exactly. Older JSON is strict about types, while a row's metadata is lenient and falls back to
 * defaults.
 */
#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "TestMain.h"
#include "VoiceCapture/RecordingMode.h"
#include "VoiceCapture/SerializableVoiceRecording.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

namespace {
// Upper case with hyphens. Tests derive the lower-case form, which is accepted, and the form
// without hyphens, which is refused.
const QString sampleId = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
} // namespace

class TestVoiceRecording : public QObject {
    Q_OBJECT

    QDateTime m_now = DatabaseDate::fromText(QStringLiteral("2025-06-01 12:00:00.000"));

private slots:
    void init()
    {
        // The provider reads m_now at each call, so code under test and the expectations share one
        // instant.
        Clock::setNowProvider([this] { return m_now; });
    }
    // The provider is global and holds a pointer to this object, so it must not outlive the test
    // that set it.
    void cleanup() { Clock::reset(); }

    void recordingModeRawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("mode"); // -1: no mode
        QTest::newRow("mic") << "mic" << int(RecordingMode::mic);
        QTest::newRow("system") << "system" << int(RecordingMode::system);
        QTest::newRow("mic_system") << "mic_system" << int(RecordingMode::micAndSystem);
        // Parsing goes by the stored text "mic_system", not by the enumerator's name, so renaming
        // the enumerator leaves stored data readable.
        QTest::newRow("case name is not the raw value") << "micAndSystem" << -1;
        QTest::newRow("other case") << "Mic" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void recordingModeRawValues()
    {
        QFETCH(QString, raw);
        QFETCH(int, mode);
        const auto parsed = recordingModeFromRawValue(raw);
        // An unparsed value is mapped to -1, so that one integer column can state both outcomes.
        QCOMPARE(parsed ? int(*parsed) : -1, mode);
        if (parsed)
            QCOMPARE(rawValue(*parsed), raw);
    }

    void relativeTimeText_data()
    {
        // Values are wrapped in qint64 because QTest requires the exact column type; a plain int
        // literal would not match.
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        // Anything under a full minute reads "Now", and the unit changes exactly at 60 s.
        QTest::newRow("59.9 s") << qint64(59'900) << "Now";
        QTest::newRow("60 s") << qint64(60'000) << "1m ago";
        // Division cuts the rest: 3599 / 60 gives 59, so "60m ago" never appears before the step
        // to hours.
        QTest::newRow("3599 s") << qint64(3'599'000) << "59m ago";
        QTest::newRow("3600 s") << qint64(3'600'000) << "1h ago";
        QTest::newRow("86399 s") << qint64(86'399'000) << "23h ago";
        QTest::newRow("86400 s") << qint64(86'400'000) << "1d ago";
        // Days are the largest unit here: 864000 / 86400 = 10, with no change to weeks.
        QTest::newRow("10 days") << qint64(864'000'000) << "10d ago";
        // A negative age puts the timestamp 5000 s ahead of the clock. It must read "Now" and not
        // a negative count.
        QTest::newRow("future") << qint64(-5'000'000) << "Now";
    }
    void relativeTimeText()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        // The age is set back from the frozen clock, so no time passes between building the
        // recording and reading its text, and the boundary rows are exact.
        VoiceRecording recording(QUuid::createUuid(), QString(), std::nullopt, m_now.addMSecs(-elapsedMs), 0);
        QCOMPARE(recording.relativeTimeText(), text);
    }

    void newRecordingDefaults()
    {
        // This constructor takes neither id nor time: it makes a fresh id and reads the timestamp
        // from Clock.
        VoiceRecording recording(QStringLiteral("Recording…"), std::nullopt, 0, RecordingMode::system);
        QVERIFY(!recording.id.isNull());
        QCOMPARE(recording.timestamp, m_now);
        QVERIFY(!recording.isTranscribing && !recording.isFavorite);
        QVERIFY(!recording.audioFileURL);
        QVERIFY(!recording.hasAudio());
        QVERIFY(!recording.audioData());
        QCOMPARE(recording.recordingMode, RecordingMode::system);
    }

    void capturedBytesNeedNoFile()
    {
        VoiceRecording recording(QString(), QByteArray("RIFF...."), 3.0);
        QVERIFY(recording.hasAudio());
        QCOMPARE(recording.audioData(), std::optional<QByteArray>(QByteArray("RIFF....")));
        // Dropping the bytes leaves no source of audio, since no file was set either.
        recording.setAudioData(std::nullopt);
        QVERIFY(!recording.hasAudio());
    }

    void audioFileIsReadOnceAndCached()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.m4a"));
        VoiceRecording recording(QString(), std::nullopt, 1.0);
        recording.audioFileURL = path;

        // Missing file: still "has audio", but no bytes, on every read.
        QVERIFY(recording.hasAudio());
        QVERIFY(!recording.audioData());
        // Reading twice shows that a failure is not remembered; a cached miss would make the read
        // further down fail.
        QVERIFY(!recording.audioData());

        // Once the file exists the next read finds it, and keeps it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("audio bytes");
        file.close();
        QCOMPARE(recording.audioData(), std::optional<QByteArray>(QByteArray("audio bytes")));
        // With the file gone, the same bytes can come only from the copy kept by the read before.
        QVERIFY(QFile::remove(path));
        QCOMPARE(recording.audioData(), std::optional<QByteArray>(QByteArray("audio bytes")));
    }

    void sharedHoldersSeeChanges()
    {
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), std::nullopt, 0);
        // Copying the pointer shares the recording itself, so a change made through one holder is
        // seen by the other without any notice passing between them.
        const std::shared_ptr<VoiceRecording> pipelineCopy = recording;
        pipelineCopy->transcription = QStringLiteral("hello");
        QCOMPARE(recording->transcription, QStringLiteral("hello"));
    }

    void olderRecordDecoding_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        // Spliced into most rows, so that each differs from a valid record only in the key it is
        // about.
        const QString ts = QStringLiteral(R"("timestamp":"2024-05-01T10:00:00Z")");
        QTest::newRow("complete") << R"({"id":"a","transcription":"t","audioFileName":"a.m4a",)" + ts + R"(,"duration":1.5,"isFavorite":true})" << true;
        QTest::newRow("optional keys missing") << R"({"id":"a","transcription":"t",)" + ts + R"(,"duration":2})" << true;
        // A null in an optional key means the same as leaving the key out.
        QTest::newRow("optional keys null") << R"({"id":"a","transcription":"t","audioFileName":null,)" + ts + R"(,"duration":2,"isFavorite":null})" << true;
        QTest::newRow("other keys ignored") << R"({"id":"a","transcription":"t",)" + ts + R"(,"duration":2,"mode":"x"})" << true;
        QTest::newRow("zone offset") << R"({"id":"a","transcription":"t","timestamp":"2024-05-01T12:00:00+02:00","duration":2})" << true;
        // Duration, transcription and timestamp are required; this row and the next two leave out
        // one each.
        QTest::newRow("no duration") << R"({"id":"a","transcription":"t",)" + ts + "}" << false;
        QTest::newRow("no transcription") << R"({"id":"a",)" + ts + R"(,"duration":2})" << false;
        QTest::newRow("no timestamp") << R"({"id":"a","transcription":"t","duration":2})" << false;
        QTest::newRow("duration as text") << R"({"id":"a","transcription":"t",)" + ts + R"(,"duration":"2"})" << false;
        QTest::newRow("id as number") << R"({"id":1,"transcription":"t",)" + ts + R"(,"duration":2})" << false;
        // Optional covers absence only. An optional key that is present with the wrong type fails
        // the record instead of being dropped.
        QTest::newRow("favourite as text") << R"({"id":"a","transcription":"t",)" + ts + R"(,"duration":2,"isFavorite":"true"})" << false;
        QTest::newRow("file name as number") << R"({"id":"a","transcription":"t","audioFileName":3,)" + ts + R"(,"duration":2})" << false;
        // Without a zone the instant would be ambiguous, so the date is refused rather than read
        // as local time or UTC.
        QTest::newRow("date without zone") << R"({"id":"a","transcription":"t","timestamp":"2024-05-01T10:00:00","duration":2})" << false;
        QTest::newRow("date as number") << R"({"id":"a","transcription":"t","timestamp":736250400,"duration":2})" << false;
        QTest::newRow("not an object") << R"(["a"])" << false;
    }
    void olderRecordDecoding()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        // QJsonDocument holds either an object or an array; passing on whichever it is lets the
        // "not an object" row reach decode() as an array.
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        QCOMPARE(SerializableVoiceRecording::decode(value).has_value(), decodes);
    }

    void olderRecordValuesAndArrays()
    {
        const QJsonArray array = QJsonDocument::fromJson(R"([
            {"id":"A","transcription":"one","audioFileName":"a.m4a","timestamp":"2024-05-01T12:00:00+02:00","duration":1.5,"isFavorite":true},
            {"id":"B","transcription":"","timestamp":"2024-05-02T00:00:00Z","duration":3}
        ])").array();
        const auto records = SerializableVoiceRecording::decodeArray(array);
        QVERIFY(records);
        QCOMPARE(records->size(), size_t(2));
        const SerializableVoiceRecording& first = records->front();
        QCOMPARE(first.audioFileName, std::optional<QString>(QStringLiteral("a.m4a")));
        // 12:00 at +02:00 is 10:00 UTC, and the database text, which carries no zone, is read as
        // UTC.
        QCOMPARE(first.timestamp, DatabaseDate::fromText(QStringLiteral("2024-05-01 10:00:00.000")));
        QCOMPARE(first.duration, 1.5);
        QCOMPARE(first.isFavorite, std::optional<bool>(true));
        const SerializableVoiceRecording& second = records->back();
        // Absent keys stay unset instead of becoming an empty name or false, which is what lets
        // encoding leave them out again.
        QVERIFY(!second.audioFileName && !second.isFavorite);
        QCOMPARE(second.duration, 3.0);

        // Encoding leaves unset optional keys out, and reads back the same.
        const QJsonObject encoded = second.encode();
        // QJsonObject returns its keys sorted, so this list is alphabetical whatever order they
        // were inserted in.
        QCOMPARE(encoded.keys(), QStringList({"duration", "id", "timestamp", "transcription"}));
        QCOMPARE(encoded.value("timestamp").toString(), QStringLiteral("2024-05-02T00:00:00Z"));
        // The two records are compared through their encoded form, which takes in every key that
        // was written.
        QCOMPARE(SerializableVoiceRecording::decode(first.encode())->encode(), first.encode());

        // One bad element fails the whole array.
        QJsonArray broken = array;
        QJsonObject bad = broken.at(1).toObject();
        // The copy lacks only a required key, and the two good records before it do not save the
        // result: decodeArray() gives all or nothing.
        bad.remove("duration");
        broken.append(bad);
        QVERIFY(!SerializableVoiceRecording::decodeArray(broken));
    }

    void recordingModeIsHashable()
    {
        // The repeated mic collapses, so three entries leave two. This relies on the mode having
        // both a hash and equality.
        const QSet<RecordingMode> modes{RecordingMode::mic, RecordingMode::micAndSystem, RecordingMode::mic};
        QCOMPARE(modes.size(), 2);
    }

    void fromEventRecordGivesNothingForForeignRows_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("id");
        // The id is valid here, so the channel alone must cause the refusal.
        QTest::newRow("clipboard row") << "clipboard.items" << sampleId;
        QTest::newRow("id not a UUID") << "voice.items" << "rec-1";
        // The same 32 hex digits without hyphens are not accepted as an id. The copy is needed
        // because remove() changes the string in place.
        QTest::newRow("id without hyphens") << "voice.items" << QString(sampleId).remove('-');
    }
    void fromEventRecordGivesNothingForForeignRows()
    {
        QFETCH(QString, channel);
        QFETCH(QString, id);
        // The other fields are filled with plausible values, so a refusal can only come from the
        // channel or the id.
        EventRecord record;
        record.channel = channel;
        record.id = id;
        record.type = QStringLiteral("recording");
        record.content = QStringLiteral("words");
        record.createdAt = m_now;
        QVERIFY(!VoiceRecording::fromEventRecord(record));
    }


    // ---- Rows of the voice channel ------------------------------------------------

    void voiceRowsRoundTrip()
    {
        // Differs from the frozen clock, which lets the checks below tell createdAt, the
        // recording's time, from updatedAt, the time of conversion.
        const QDateTime stamp = DatabaseDate::fromText(QStringLiteral("2025-02-03 04:05:06.007"));
        VoiceRecording recording(QUuid::createUuid(), QStringLiteral("bonjour à tous"), QByteArray("abc"), stamp, 12.5,
                                 RecordingMode::micAndSystem);
        recording.isFavorite = true;
        // Set on purpose to show that it is transient: the metadata below has no key for it, and
        // the recording read back has it false.
        recording.isTranscribing = true;

        const EventRecord record = recording.toEventRecord(QStringLiteral("rec.m4a"), QStringLiteral("mac-VOICE1"));
        QCOMPARE(record.id, UUIDString::string(recording.id));
        QCOMPARE(record.channel, QStringLiteral("voice.items"));
        QCOMPARE(record.type, QStringLiteral("recording"));
        QCOMPARE(record.sourceDevice, QStringLiteral("mac-VOICE1"));
        QCOMPARE(record.sourcePlugin, QStringLiteral("voice"));
        QCOMPARE(record.contentType, QStringLiteral("audio"));
        QCOMPARE(record.content, std::optional<QString>(QStringLiteral("bonjour à tous")));
        QCOMPARE(record.contentPath, std::optional<QString>(QStringLiteral("rec.m4a")));
        // Compared as a parsed object, so neither key order nor spacing in the stored text
        // matters, yet an extra key would fail.
        QCOMPARE(QJsonDocument::fromJson(record.metadata.toUtf8()).object(),
                 QJsonObject({{"isFavorite", true}, {"duration", 12.5}, {"recordingMode", "mic_system"}}));
        QCOMPARE(record.createdAt, stamp);
        QCOMPARE(record.updatedAt, m_now);
        QCOMPARE(record.createdMs, stamp.toMSecsSinceEpoch());
        // Size counts the UTF-8 bytes of the text, not its characters or the audio: 14 characters,
        // of which "à" takes two bytes, make 15.
        QCOMPARE(record.sizeBytes, qint64(QByteArray("bonjour à tous").size()));

        const auto back = VoiceRecording::fromEventRecord(record);
        QVERIFY(back);
        QCOMPARE(back->id, recording.id);
        QCOMPARE(back->transcription, recording.transcription);
        QCOMPARE(back->timestamp, stamp);
        QCOMPARE(back->duration, 12.5);
        QVERIFY(back->isFavorite);
        QVERIFY(!back->isTranscribing);
        QCOMPARE(back->recordingMode, RecordingMode::micAndSystem);
        // The row stores only a file name; reading it back joins that name to the audio folder.
        QCOMPARE(back->audioFileURL, std::optional<QString>(AppPaths::applicationSupportDirectory() + "/audio/rec.m4a"));
    }

    void voiceModeAndDefaults_data()
    {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("favorite");
        // An empty object gives the defaults: microphone, zero duration, not a favourite.
        QTest::newRow("no keys") << "{}" << int(RecordingMode::mic) << 0.0 << false;
        QTest::newRow("system") << R"({"recordingMode":"system","duration":3})" << int(RecordingMode::system) << 3.0 << false;
        QTest::newRow("mic_system") << R"({"recordingMode":"mic_system"})" << int(RecordingMode::micAndSystem) << 0.0 << false;
        QTest::newRow("unknown text") << R"({"recordingMode":"stereo"})" << int(RecordingMode::mic) << 0.0 << false;
        // The stored text is matched by exact case. An unknown mode falls back to microphone and
        // does not reject the row.
        QTest::newRow("other case") << R"({"recordingMode":"SYSTEM"})" << int(RecordingMode::mic) << 0.0 << false;
        QTest::newRow("not a string") << R"({"recordingMode":1})" << int(RecordingMode::mic) << 0.0 << false;
        // The two keys differ in strictness: a duration in quotes is not converted and gives 0,
        // while the number 1 does count as a favourite.
        QTest::newRow("duration as text") << R"({"duration":"12","isFavorite":1})" << int(RecordingMode::mic) << 0.0 << true;
        // Metadata that cannot be parsed acts like an empty object, so the recording itself is
        // still listed.
        QTest::newRow("metadata not JSON") << "{{" << int(RecordingMode::mic) << 0.0 << false;
    }
    void voiceModeAndDefaults()
    {
        QFETCH(QString, metadata);
        QFETCH(int, mode);
        QFETCH(double, duration);
        QFETCH(bool, favorite);
        EventRecord record;
        // Lower case shows that an id is accepted in either letter case, although rows written by
        // toEventRecord() use the form UUIDString gives.
        record.id = sampleId.toLower();
        record.channel = EventRecord::voiceChannel;
        record.metadata = metadata;
        record.createdAt = m_now;
        const auto recording = VoiceRecording::fromEventRecord(record);
        // Guards the dereferences below, and states that bad metadata alone never makes a voice
        // row unreadable in these cases.
        QVERIFY(recording);
        QCOMPARE(int(recording->recordingMode), mode);
        QCOMPARE(recording->duration, duration);
        QCOMPARE(recording->isFavorite, favorite);
        QCOMPARE(recording->transcription, QString()); // no content: empty transcript
        QVERIFY(!recording->audioFileURL);             // no content path: no file
        QVERIFY(!recording->hasAudio());
    }
};

ZX_TEST_MAIN(TestVoiceRecording)
#include "TestVoiceRecording.moc"
