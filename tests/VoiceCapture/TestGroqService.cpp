/*
 * Drives the speech client through key storage, uploads and connection tests while a local server
 * records each request and plays a scripted answer. Before each test and each data row, init()
 * resets the stores and makes a new server and a new client that already holds the key test-key. A
 * test scripts the answer first, then makes the call and hands its future to outcome(), which
 * waits and turns success or the exception into a short text to compare. The recorded requests
 * then show what was sent, or that nothing was.
 */
#include "FakeService.h"
#include "FakeSpeechCloud.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include "Keys/KeyItemStore.h"
#include "Platform/FileSystemError.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/NetworkError.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/JSONError.h"
#include "VoiceCapture/GroqService.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <QTemporaryDir>

// Both types are columns of data tables below, and Qt Test carries columns through the meta-type
// system.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(FakeService::Response)

namespace {
// The cap while the table of oversized answers runs: small enough to pass
// quickly.
constexpr qint64 kCap = 64 * 1024;

// A transcription answer of exactly `size` bytes.
QByteArray transcriptOfSize(qint64 size)
{
    // The opening takes 9 bytes and the closing quote and brace 2, so a size of 65536 is filled
    // with 65525 letters. A size below 11 cannot be met.
    const QByteArray open = "{\"text\":\"";
    return open + QByteArray(size - open.size() - 2, 't') + "\"}";
}

QByteArray chunk(const QByteArray& bytes)
{
    // HTTP chunk framing, with the length in hexadecimal: 9 bytes are announced as "9", 16 bytes
    // as "10". No closing chunk of length zero is added, so the body stays open for more.
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}
} // namespace

// The cloud speech client against a loopback stand-in of the service that
// takes every upload's form apart: the key's life in the keychain, the form
// byte for byte, and what each kind of answer becomes.
class TestGroqService : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;
    // Declared before the client, so that at the end the client is destroyed first and the server
    // it talks to after it.
    std::unique_ptr<FakeSpeechCloud> m_cloud;
    std::unique_ptr<GroqService> m_service;

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        // The directory lasts for the whole run, and opening for writing truncates, so tests can
        // reuse a name such as a.m4a. A failure returns an empty path.
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // Reads through the client's own key store, so it shows what the next call would find.
    QString storedKey() { return QString::fromUtf8(m_service->keys().read(GroqService::apiKeyAccount).bytes()); }

    // How a call ended, as the caller would tell it apart: "ok", the user's
    // text of a GroqError, or the kind of the error passed through.
    template <typename T>
    static QString outcome(QFuture<T> future)
    {
        // The wait keeps this thread's event loop running, so network work on it can go on. The
        // limit turns a call that does not end into a failed comparison instead of a hanging test.
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 30000))
            return QStringLiteral("unfinished");
        try {
            // Rethrows the stored exception without asking for a value, so the template also
            // serves futures that carry none. The future is a shared handle: the caller can still
            // read the result from its own copy.
            future.waitForFinished();
        } catch (const GroqError& error) {
            return error.localizedDescription();
        } catch (const JSONError&) {
            return QStringLiteral("JSONError");
        } catch (const NetworkError& error) {
            // The code is kept in the text because tests tell a timeout, a refused connection and
            // an oversized answer apart by it.
            return QStringLiteral("NetworkError %1").arg(int(error.code()));
        } catch (const FileSystemError&) {
            return QStringLiteral("FileSystemError");
        } catch (...) {
            return QStringLiteral("other");
        }
        return QStringLiteral("ok");
    }

    // The one upload the service received.
    FakeSpeechCloud::Request upload(const QString& file, const std::optional<QString>& language, bool words)
    {
        m_cloud->answerJSON(R"({"text":"hello"})");
        const QString result = outcome(m_service->transcribe(file, language, words));
        // A helper that returns a value cannot use QVERIFY, so the cause is written to the log.
        // Without a request the caller gets a default-made one, and its comparisons fail.
        if (result != u"ok" || m_cloud->requests().size() != 1)
            qWarning() << "upload ended in" << result << "after" << m_cloud->requests().size() << "requests";
        return m_cloud->requests().value(0);
    }

private slots:
    void init()
    {
        // These stores are shared by the whole process. They are reset before the client is made
        // and given its key, so that a key or a read error set up by an earlier test does not show
        // through.
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        m_cloud = std::make_unique<FakeSpeechCloud>();
        m_service = std::make_unique<GroqService>();
        // The server is new each time, so its address has to be handed over again.
        m_service->setHost(m_cloud->host());
        m_service->setAPIKey(QStringLiteral("test-key"));
    }

    void keyIsStoredTrimmed_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("key");
        QTest::newRow("blanks and a line break") << " \tgsk_abc  \n" << true << "gsk_abc";
        // Only the ends are trimmed; a blank inside the key belongs to it.
        QTest::newRow("inner blank kept") << "gsk a\r\n" << true << "gsk a";
        QTest::newRow("non-ASCII") << "ключ" << true << "ключ";
        QTest::newRow("blanks only remove it") << "  \n\t" << false << "";
        QTest::newRow("empty removes it") << "" << false << "";
    }
    void keyIsStoredTrimmed()
    {
        QFETCH(QString, entered);
        QFETCH(bool, stored);
        QFETCH(QString, key);
        // The key from init() has to be there first, or the rows that expect removal would pass
        // without anything being removed.
        QVERIFY(m_service->hasAPIKey());
        m_service->setAPIKey(entered);
        QCOMPARE(m_service->hasAPIKey(), stored);
        // Asked of the store as well as the client: entering blanks has to delete the item, not
        // leave an empty one that merely counts as no key.
        QCOMPARE(m_service->keys().read(GroqService::apiKeyAccount).isFound(), stored);
        if (stored)
            QCOMPARE(storedKey(), key);
        // The key lives in the keychain item the other platform uses.
        QCOMPARE(TestKeychains::vault().stored({GroqService::service, GroqService::apiKeyAccount}).has_value(), stored);
    }

    // An item that is empty, not UTF-8, absent or unreadable is no key: no
    // call sends anything.
    void unusableKeyIsNoKey_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("empty item") << 0;
        QTest::newRow("not UTF-8") << 1;
        QTest::newRow("no item") << 2;
        QTest::newRow("keychain unavailable") << 3;
    }
    void unusableKeyIsNoKey()
    {
        QFETCH(int, kind);
        switch (kind) {
        case 0: m_service->keys().write({}, GroqService::apiKeyAccount); break;
        // The length is given because the bytes are raw: four letters and three bytes make 7. 0xFF
        // and 0xFE do not occur in valid UTF-8.
        case 1: m_service->keys().write(QByteArray("gsk_\xff\xfe\x80", 7), GroqService::apiKeyAccount); break;
        case 2: m_service->keys().remove(GroqService::apiKeyAccount); break;
        // Both keychains refuse to be read, so neither can supply the key that init() stored.
        case 3: TestKeychains::vault().setReadStatus(-25308); TestKeychains::login().setReadStatus(-25308); break;
        }
        QVERIFY(!m_service->hasAPIKey());
        // This file can be read, so the first call has no other reason to fail than the key.
        const QString file = writeFile("a.m4a", "audio");
        const QString missing = GroqError::missingAPIKey().localizedDescription();
        QCOMPARE(missing, "Groq API key not set in Voice settings (gear icon)");
        QCOMPARE(outcome(m_service->transcribe(file, "de", true)), missing);
        QCOMPARE(outcome(m_service->testConnection()), missing);
        // Even a missing file is not looked at before the key.
        QCOMPARE(outcome(m_service->transcribe(m_files.filePath("absent.m4a"), {}, false)), missing);
        QVERIFY(m_cloud->requests().isEmpty());
    }

    void formIsSentByteForByte_data()
    {
        QTest::addColumn<std::optional<QString>>("language");
        QTest::addColumn<bool>("words");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QByteArray>("mediaType");

        // {B} stands for the boundary, which differs with each request and is known only once the
        // upload has arrived. Each field begins with its delimiter line and ends with a line
        // break, so fields can simply be joined.
        auto field = [](const QByteArray& name, const QByteArray& value) {
            return "--{B}\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        // The order matters, since the body is compared as a whole: model, response format,
        // granularities, language, and the file last.
        const QByteArray base = field("model", "whisper-large-v3-turbo") + field("response_format", "verbose_json");
        const QByteArray granularities =
            field("timestamp_granularities[]", "word") + field("timestamp_granularities[]", "segment");
        const std::optional<QString> none;

        QTest::newRow("no language, no words") << none << false << "rec.m4a" << base << QByteArray("audio/mp4");
        // No language, an empty one and "auto" all leave the language field out of the form.
        QTest::newRow("empty language") << std::optional<QString>("") << false << "rec.mp4" << base
                                        << QByteArray("audio/mp4");
        QTest::newRow("auto") << std::optional<QString>("auto") << false << "a.mp3" << base
                              << QByteArray("audio/mpeg");
        // The media type follows the extension regardless of case, while the file name is sent as
        // it is: VOICE.WAV stays in capitals and is declared audio/wav.
        QTest::newRow("de with words") << std::optional<QString>("de") << true << "VOICE.WAV"
                                       << base + granularities + field("language", "de") << QByteArray("audio/wav");
        QTest::newRow("words only") << none << true << "x.Flac" << base + granularities << QByteArray("audio/flac");
        QTest::newRow("ogg") << std::optional<QString>("ru") << false << "x.ogg" << base + field("language", "ru")
                             << QByteArray("audio/ogg");
        QTest::newRow("webm") << none << false << "x.webm" << base << QByteArray("audio/webm");
        // A name without an extension and an extension outside the known ones both fall back to
        // the general binary type instead of refusing the file.
        QTest::newRow("no extension") << none << false << "recording" << base
                                      << QByteArray("application/octet-stream");
        QTest::newRow("other extension") << none << false << "a.aac" << base
                                         << QByteArray("application/octet-stream");
    }
    void formIsSentByteForByte()
    {
        QFETCH(std::optional<QString>, language);
        QFETCH(bool, words);
        QFETCH(QString, fileName);
        QFETCH(QByteArray, fields);
        QFETCH(QByteArray, mediaType);
        // Bytes a text reading would mangle: NUL, CR LF, invalid UTF-8.
        const QByteArray audio("\x00\x01\r\n\xff\xfe--audio--\r\n", 18);
        const QString file = writeFile(fileName, audio);

        const FakeSpeechCloud::Request request = upload(file, language, words);
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.path, FakeSpeechCloud::transcriptionsPath);
        QCOMPARE(request.header("Authorization"), "Bearer test-key");
        // The expected body is built with the boundary the request itself used, so comparing
        // bodies cannot judge its form. The pattern does that: "Boundary-" followed by a UUID in
        // capitals.
        const QByteArray boundary = request.boundary();
        QVERIFY2(QRegularExpression("^Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                     .match(QString::fromLatin1(boundary))
                     .hasMatch(),
                 boundary.constData());

        QByteArray expected = fields + "--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
                              + fileName.toUtf8() + "\"\r\nContent-Type: " + mediaType + "\r\n\r\n" + audio
                              + "\r\n--{B}--\r\n";
        // Done once the body is complete, so that it reaches the delimiters of the fields, of the
        // file part and of the end together. It runs over the audio too, which must therefore not
        // contain {B}.
        expected.replace("{B}", boundary);
        QCOMPARE(request.body, expected);
        QVERIFY(request.parts.has_value());
        // The server's own reading of the form has to arrive at the same audio, with its zero byte
        // and inner line break intact.
        QCOMPARE(request.file()->data, audio);
    }

    // Requests run side by side, each with a boundary of its own.
    void uploadsRunTogether()
    {
        m_cloud->answerJSON(R"({"text":"hello"})");
        const QString file = writeFile("a.m4a", "audio");
        // The calls are all started before the first wait; waiting inside the first loop would
        // send them one after another.
        QList<QFuture<GroqTranscriptionResult>> futures;
        for (int i = 0; i < 3; ++i)
            futures.append(m_service->transcribe(file, {}, false));
        for (const auto& future : futures)
            QCOMPARE(outcome(future), "ok");
        // A set drops duplicates: if two of the three uploads shared a boundary, its size would be
        // 2.
        QSet<QByteArray> boundaries;
        for (const FakeSpeechCloud::Request& request : m_cloud->requests()) {
            QVERIFY(request.parts.has_value());
            boundaries.insert(request.boundary());
        }
        QCOMPARE(boundaries.size(), 3);
    }

    // A call made off the GUI thread finishes there and is read with
    // the service client's wait.
    void callFromAWorkerThread()
    {
        m_cloud->answerJSON(R"({"text":"from a worker"})");
        const QString file = writeFile("a.m4a", "audio");
        // The worker blocks in awaitResult until the transcription is there. Meanwhile this thread
        // waits with qWaitFor, which keeps its event loop running, where text.result() would block
        // it.
        QFuture<QString> text = QtConcurrent::run([this, file] {
            return APIClient::awaitResult(m_service->transcribe(file, {}, false)).text;
        });
        QVERIFY(QTest::qWaitFor([&] { return text.isFinished(); }, 30000));
        QCOMPARE(text.result(), "from a worker");
    }

    void answerIsDecoded()
    {
        // Keys the result has no use for, such as seek, avg_logprob and x_groq, stand among the
        // others and must not disturb the decoding. The second segment has no id, and the last
        // word ends at a whole number.
        m_cloud->answerJSON(R"({"task":"transcribe","language":"English","duration":3.5,"text":" Hello there.",
            "segments":[{"id":0,"seek":0,"start":0,"end":1.25,"text":" Hello","avg_logprob":-0.1},
                        {"start":1.25,"end":3.5,"text":" there."}],
            "words":[{"word":"Hello","start":0.1,"end":0.6},{"word":"there","start":1.3,"end":2}],
            "x_groq":{"id":"req_1"}})");
        const QString file = writeFile("a.m4a", "audio");
        QFuture<GroqTranscriptionResult> future = m_service->transcribe(file, "en", true);
        QCOMPARE(outcome(future), "ok");
        const GroqTranscriptionResult result = future.result();
        // The leading blank is kept: the client hands the text on untrimmed.
        QCOMPARE(result.text, " Hello there.");
        QCOMPARE(result.language, "English");
        QCOMPARE(result.duration, 3.5);
        QVERIFY(result.segments && result.segments->size() == 2);
        QCOMPARE(result.segments->at(0).id, 0);
        // An absent id stays absent and is not replaced by 0, which is the first segment's real
        // id.
        QCOMPARE(result.segments->at(1).id, std::nullopt);
        QCOMPARE(result.segments->at(1).start, 1.25);
        QCOMPARE(result.segments->at(1).end, 3.5);
        QCOMPARE(result.segments->at(1).text, " there.");
        QVERIFY(result.words && result.words->size() == 2);
        QCOMPARE(result.words->at(1).word, "there");
        QCOMPARE(result.words->at(1).end, 2.0);
    }

    // What each answer becomes: a result, the service's error with its
    // body cut to 200 characters, or the decoder's error passed through.
    void answersBecomeResultsOrErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");

        const QByteArray unauthorized = R"({"error":{"message":"Invalid API Key"}})";
        // 500 characters, of which the first 200 are the 190 letters and the ten digits. A cut one
        // too short loses the 9, and one too long shows a z.
        const QByteArray longBody = QByteArray(190, 'a') + "0123456789" + QByteArray(300, 'z');
        QTest::newRow("only text") << 200 << QByteArray(R"({"text":"hi"})") << "ok";
        // An explicit null in an optional key counts as the key being absent; for the required
        // text it is an error, as a row below shows.
        QTest::newRow("nulls for optional keys")
            << 200 << QByteArray(R"({"text":"hi","language":null,"segments":null,"words":null})") << "ok";
        // JSON does not separate whole numbers from fractions, so 2.0 is accepted as an id; 1.5,
        // further down, is not.
        QTest::newRow("whole-number id as a float")
            << 200 << QByteArray(R"({"text":"","segments":[{"id":2.0,"start":0,"end":1,"text":""}]})") << "ok";
        QTest::newRow("no text") << 200 << QByteArray(R"({"segments":[]})") << "JSONError";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>Bad gateway</html>") << "JSONError";
        QTest::newRow("empty body") << 200 << QByteArray() << "JSONError";
        QTest::newRow("array") << 200 << QByteArray(R"([{"text":"hi"}])") << "JSONError";
        QTest::newRow("text a number") << 200 << QByteArray(R"({"text":5})") << "JSONError";
        QTest::newRow("null text") << 200 << QByteArray(R"({"text":null})") << "JSONError";
        QTest::newRow("language a number") << 200 << QByteArray(R"({"text":"","language":1})") << "JSONError";
        QTest::newRow("duration a text") << 200 << QByteArray(R"({"text":"","duration":"3"})") << "JSONError";
        QTest::newRow("segments an object") << 200 << QByteArray(R"({"text":"","segments":{}})") << "JSONError";
        QTest::newRow("segment a text") << 200 << QByteArray(R"({"text":"","segments":["a"]})") << "JSONError";
        QTest::newRow("segment start a text")
            << 200 << QByteArray(R"({"text":"","segments":[{"start":"0","end":1,"text":""}]})") << "JSONError";
        QTest::newRow("segment without end")
            << 200 << QByteArray(R"({"text":"","segments":[{"start":0,"text":""}]})") << "JSONError";
        QTest::newRow("fractional id")
            << 200 << QByteArray(R"({"text":"","segments":[{"id":1.5,"start":0,"end":1,"text":""}]})")
            << "JSONError";
        // 1e999 lies beyond the range of a double, and a time that is not finite must be refused
        // rather than passed on.
        QTest::newRow("non-finite start")
            << 200 << QByteArray(R"({"text":"","segments":[{"start":1e999,"end":1,"text":""}]})") << "JSONError";
        QTest::newRow("word without word")
            << 200 << QByteArray(R"({"text":"","words":[{"start":0,"end":1}]})") << "JSONError";
        QTest::newRow("401 body unchanged") << 401 << unauthorized
                                            << "Groq API error 401: " + QString::fromUtf8(unauthorized);
        QTest::newRow("500 body cut to 200") << 500 << longBody
                                             << "Groq API error 500: " + QString(190, 'a') + "0123456789";
        // The letter takes two bytes in UTF-8, so the body has 500 bytes. A cut after 200 bytes
        // would leave only 100 letters.
        QTest::newRow("cut counts characters") << 400 << QString(250, QChar(0x0416)).toUtf8()
                                               << "Groq API error 400: " + QString(200, QChar(0x0416));
        // The symbol takes two UTF-16 units, at places 200 and 201. Cutting after 200 units would
        // leave half of it; counted as one character it stays whole, and the text has 201 units.
        QTest::newRow("cut keeps a pair whole")
            << 400 << (QString(199, 'a') + QString::fromUtf8("\xF0\x9F\x8E\x99") + "tail").toUtf8()
            << "Groq API error 400: " + QString(199, 'a') + QString::fromUtf8("\xF0\x9F\x8E\x99");
        // A body that cannot be read as UTF-8 is left out entirely, without replacement
        // characters, and the status is still reported.
        QTest::newRow("not UTF-8 error body") << 502 << QByteArray("bad \xff\xfe gateway") << "Groq API error 502: ";
        QTest::newRow("empty error body") << 429 << QByteArray() << "Groq API error 429: ";
        // A redirect status with no address to go to is reported like any other error status.
        QTest::newRow("3xx without place") << 304 << QByteArray() << "Groq API error 304: ";
    }
    void answersBecomeResultsOrErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_cloud->answer(FakeSpeechCloud::transcriptionsPath, {.status = status, .body = body});
        QCOMPARE(outcome(m_service->transcribe(writeFile("a.m4a", "audio"), {}, false)), expected);
        // A single request even for the error statuses: the client does not try again by itself.
        QCOMPARE(m_cloud->requests().size(), 1);
    }

    void connectionTest_data()
    {
        QTest::addColumn<QByteArray>("accepted");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("accepted") << QByteArray("test-key") << 200 << "ok";
        QTest::newRow("accepted, any 2xx") << QByteArray("test-key") << 204 << "ok";
        // The server accepts only "other" while the client sends test-key, so the refusal takes
        // the place of the scripted 200.
        QTest::newRow("refused key") << QByteArray("other")
                                     << 200
                                     << "Groq API error 401: "
                                        R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})";
        QTest::newRow("service down") << QByteArray("test-key") << 503 << "Groq API error 503: down";
    }
    void connectionTest()
    {
        QFETCH(QByteArray, accepted);
        QFETCH(int, status);
        QFETCH(QString, expected);
        m_cloud->acceptKey(accepted);
        // The list itself is never read.
        m_cloud->answer(FakeSpeechCloud::modelsPath,
                        {.status = status, .body = status == 503 ? QByteArray("down") : QByteArray("not a list")});
        QCOMPARE(outcome(m_service->testConnection()), expected);
        QCOMPARE(m_cloud->requests().size(), 1);
        const FakeSpeechCloud::Request request = m_cloud->requests().first();
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.path, FakeSpeechCloud::modelsPath);
        QCOMPARE(request.header("Authorization"), "Bearer test-key");
        // The request carries no body; the key in its header is all there is to test.
        QVERIFY(request.body.isEmpty());
    }

    // The key is read at every call: a key changed after a refusal is the
    // one the next call sends.
    void keyIsReadAtEveryCall()
    {
        m_cloud->acceptKey("new-key");
        m_cloud->answer(FakeSpeechCloud::modelsPath, {.body = "{}"});
        // The client still holds test-key from init(), so the first call is refused. The same
        // client is then given the new key, so a copy kept from the first call would show in the
        // second.
        QVERIFY(outcome(m_service->testConnection()).startsWith("Groq API error 401: "));
        m_service->setAPIKey(" new-key\n");
        QCOMPARE(outcome(m_service->testConnection()), "ok");
        QCOMPARE(m_cloud->requests().last().header("Authorization"), "Bearer new-key");
    }

    void unreadableFileSendsNothing()
    {
        QCOMPARE(outcome(m_service->transcribe(m_files.filePath("absent.m4a"), {}, false)), "FileSystemError");
        // The path of the directory itself: it exists but cannot be read as a file, and must end
        // like an absent one.
        QCOMPARE(outcome(m_service->transcribe(m_files.path(), {}, false)), "FileSystemError");
        QVERIFY(m_cloud->requests().isEmpty());
    }

    // Failures below HTTP are passed on as the network stack gave them.
    void transportFailuresPassThrough()
    {
        m_cloud->answer(FakeSpeechCloud::transcriptionsPath, {.neverAnswer = true});
        m_cloud->answer(FakeSpeechCloud::modelsPath, {.neverAnswer = true});
        // Lowered so that the client gives up before outcome() does, which would otherwise report
        // "unfinished".
        m_service->transcriptionTimeout = 300;
        m_service->connectionTestTimeout = 300;
        // Qt reports an aborted reply as OperationCanceledError, so a client that stops a slow
        // call itself still has to pass it on as a timeout.
        const QString timeout = QStringLiteral("NetworkError %1").arg(int(QNetworkReply::TimeoutError));
        QCOMPARE(outcome(m_service->transcribe(writeFile("a.m4a", "audio"), {}, false)), timeout);
        QCOMPARE(outcome(m_service->testConnection()), timeout);

        // The address is changed on the client already in use and has to hold for its next call.
        m_service->setHost(FakeService::refusingURL().toString());
        QCOMPARE(outcome(m_service->testConnection()),
                 QStringLiteral("NetworkError %1").arg(int(QNetworkReply::ConnectionRefusedError)));
    }

    // An answer that is no HTTP response is a failed transfer here (the
    // network stack never hands one over as an answer without a status).
    void answerWithoutHTTPFails()
    {
        // Both bodies would be good answers if a status line came before them, so a client that
        // took the bare bytes as an answer would end in "ok".
        m_cloud->answer(FakeSpeechCloud::modelsPath, {.raw = R"({"data":[]})"});
        m_cloud->answer(FakeSpeechCloud::transcriptionsPath, {.raw = R"({"text":"hi"})"});
        QVERIFY(outcome(m_service->testConnection()).startsWith("NetworkError"));
        QVERIFY(outcome(m_service->transcribe(writeFile("a.m4a", "audio"), {}, false)).startsWith("NetworkError"));
    }

    // An answer larger than the cap, of either call, fails as a transfer
    // failure where that shows: a declared length over it at the head, a
    // chunked one as the bytes received pass it, long before the server
    // could send the rest; an error page too. One of exactly the cap is
    // read whole.
    void oversizedAnswersAreStopped_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<FakeService::Response>("response");
        QTest::addColumn<QString>("expected");
        using Response = FakeService::Response;
        // Far larger than the cap, and going on for as long as the client
        // reads it.
        constexpr qint64 endless = 64ll * 1024 * 1024;
        // The head is written by hand because these answers break off or go on in ways a complete
        // response does not.
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        const QString refused = QStringLiteral("NetworkError %1").arg(int(QNetworkReply::UnknownContentError));
        // Both calls get the same four answers. The model list is capped too, although its content
        // is not used.
        for (const bool upload : {true, false}) {
            const char* call = upload ? "transcription" : "model list";
            // Only the head arrives, so the failure has to come from the declared length; a client
            // that waited for the body would run into a timeout instead. The number also exceeds a
            // signed 32-bit integer, whose largest value is 2147483647.
            QTest::addRow("%s: declares 3 GB, sends no more", call)
                << upload << Response{.raw = head + "Content-Length: 3000000000\r\n\r\n"} << refused;
            // No length is declared, so only counting the bytes as they arrive can stop this one.
            // The stream is 64 MiB long, 1024 times the cap.
            QTest::addRow("%s: chunked past the cap", call)
                << upload
                << Response{.raw = head + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\"text\":\""),
                            .streamBytes = endless}
                << refused;
            // One byte over, 65537 in all. The cap comes before the status: the result is a failed
            // transfer, not "Groq API error 503".
            QTest::addRow("%s: an error page past the cap", call)
                << upload << Response{.status = 503, .contentType = "text/html", .body = QByteArray(kCap + 1, 'e')}
                << refused;
            // The limit is inclusive: 65536 bytes are still read and decoded.
            QTest::addRow("%s: exactly the cap", call)
                << upload << Response{.body = transcriptOfSize(kCap)} << QStringLiteral("ok");
        }
    }
    void oversizedAnswersAreStopped()
    {
        QFETCH(bool, upload);
        QFETCH(FakeService::Response, response);
        QFETCH(QString, expected);
        FakeService server;
        server.setResponse(upload ? FakeSpeechCloud::transcriptionsPath : FakeSpeechCloud::modelsPath, response);
        m_service->setHost(server.baseURL().toString());
        // Set before the call, since it decides how much of the coming answer is read.
        m_service->maxAnswerBytes = kCap;
        const QString result = upload ? outcome(m_service->transcribe(writeFile("a.m4a", "audio"), {}, false))
                                      : outcome(m_service->testConnection());
        // The check after this one allows a quarter of the stream, 16 MiB of 64, which leaves
        // ample room for buffers. Rows that stream nothing pass by its second condition, since 0 <
        // 0 is false.
        QCOMPARE(result, expected);
        // What a client that stops reading leaves the server able to push:
        // the cap, the socket buffers of both sides, a piece in flight.
        QVERIFY2(server.streamedBytes() < response.streamBytes / 4 || response.streamBytes == 0,
                 qPrintable(QString::number(server.streamedBytes())));
    }

    // The largest answer the service gives, the transcription of the
    // longest recording sent to it (1500 s) with word timings at a fast
    // four words a second, passes the default cap.
    void largestRealAnswerPasses()
    {
        // The client is new, so the small cap of the test before no longer holds and the default
        // is what gets tested.
        QCOMPARE(m_service->maxAnswerBytes.load(), GroqService::defaultMaxAnswerBytes);
        // 1500 s at four words a second are 6000 words, one every 0.25 s; the last ends at 1499.99
        // s.
        QJsonArray words;
        for (int i = 0; i < 6000; ++i)
            words.append(QJsonObject{{"word", "transcription"}, {"start", i * 0.25 + 0.01}, {"end", i * 0.25 + 0.24}});
        QJsonArray tokens;
        for (int i = 0; i < 40; ++i)
            tokens.append(50365 + i);
        // 300 segments of 5 s cover the same 1500 s, and each holds 20 words, four for each
        // second. The text is made by replacing each of 20 letters with "word ", which gives 100
        // characters; inserted text is not searched again.
        QJsonArray segments;
        for (int i = 0; i < 300; ++i)
            segments.append(QJsonObject{{"id", i},
                                        {"seek", i * 500},
                                        {"start", i * 5.0 + 0.01},
                                        {"end", i * 5.0 + 4.99},
                                        {"text", QString(20, u'w').replace(u'w', QStringLiteral("word "))},
                                        {"tokens", tokens},
                                        {"temperature", 0},
                                        {"avg_logprob", -0.2345678},
                                        {"compression_ratio", 1.4567890},
                                        {"no_speech_prob", 0.0123456}});
        const QByteArray answer =
            QJsonDocument(QJsonObject{{"task", "transcribe"},
                                      {"language", "English"},
                                      {"duration", 1500},
                                      {"text", QString(6000, u'w').replace(u'w', QStringLiteral("transcription "))},
                                      {"segments", segments},
                                      {"words", words}})
                .toJson(QJsonDocument::Compact);
        // Less than a quarter of the cap, so an answer four times as large would still fit. A
        // failure prints the size reached.
        QVERIFY2(answer.size() < GroqService::defaultMaxAnswerBytes / 4, QByteArray::number(answer.size()));
        m_cloud->answerJSON(answer);
        QCOMPARE(outcome(m_service->transcribe(writeFile("long.m4a", "audio"), {}, true)), QStringLiteral("ok"));
    }

    // A redirect never carries the key to another origin.
    void keyStaysWithTheService()
    {
        // A second server on the same machine is another origin, because its port differs. It
        // would answer with success, so a client that followed the redirect would end in "ok" and
        // leave a request here.
        FakeSpeechCloud elsewhere;
        elsewhere.answer(FakeSpeechCloud::modelsPath, {.body = "{}"});
        m_cloud->answer(FakeSpeechCloud::modelsPath,
                        {.status = 307, .location = (elsewhere.host() + FakeSpeechCloud::modelsPath).toUtf8()});
        QVERIFY(outcome(m_service->testConnection()) != u"ok");
        QCOMPARE(m_cloud->requests().size(), 1);
        QVERIFY(elsewhere.requests().isEmpty());
    }
};

// The class with Q_OBJECT is defined in this source file itself, so the code moc generates for it
// is included after the class.
ZX_TEST_MAIN(TestGroqService)
#include "TestGroqService.moc"
