// The Parakeet service on the real engine and packaged model: one shared
// load, token timings from real speech, language hints, phrase grouping.

#include "LogMark.h"
#include "ScriptedRecognizer.h"
#include "SpeechFixtures.h"
#include "TestMain.h"

#include "Platform/FileSystemError.h"
#include "Platform/SpeechRecognitionError.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/ParakeetService.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace SpeechFixtures;
using Recognizer = ParakeetService::Recognizer;

namespace {

// Waits with the event loop running, so work that a future needs on this thread can still go on. A
// future that ended with an exception also counts as finished, so true does not mean success.
// After 60000 ms the answer is false.
template <typename T>
bool finished(const QFuture<T>& future)
{
    return QTest::qWaitFor([&] { return future.isFinished(); }, 60000);
}

// The failure's description, or empty when the future succeeded.
template <typename T>
QString failureOf(QFuture<T> future)
{
    // A future that never ends gives this word instead of blocking for good in `waitForFinished`.
    // It is not empty, so a caller that expects success still fails.
    if (!finished(future))
        return QStringLiteral("unfinished");
    try {
        // Rethrows the exception stored in the future; without one it just returns, because the
        // future has already finished.
        future.waitForFinished();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The "▁" that opens a word. A token without it continues the word before, so "▁morn" followed by
// "ing" reads "morning".
const QChar mark(0x2581);

struct Token {
    QString text;
    double start;
    double end;
};

// Fills the two fields that the grouping rows do not vary with the constants 0 and 1, so a row
// needs no more than text, start and end.
std::vector<TokenTiming> tokensOf(const QList<Token>& tokens)
{
    std::vector<TokenTiming> timings;
    for (const Token& token : tokens)
        timings.push_back({token.text, 0, token.start, token.end, 1});
    return timings;
}

} // namespace

// QtTest stores each data column as a meta type, so `addColumn` and `QFETCH` need these two
// declared. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Token>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestParakeetService : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The recording that the transcribing tests share. It lies in `m_dir` and so disappears with
    // the test object.
    QString m_pair;
    // One instance serves the whole process, so its recogniser and loader outlast a test; `init`
    // has to put them back.
    ParakeetService& service = ParakeetService::shared();

    // Gives a function that builds the recogniser, so the model is not touched until that function
    // is called.
    static ParakeetService::Loader packaged()
    {
        return [] { return std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged()); };
    }

    // A scripted recogniser whose load lasts until the test lets it end
    // (sets `loaded`), counting its loads.
    ParakeetService::Loader heldScripted(std::shared_ptr<std::atomic_int> loads,
                                         std::shared_ptr<ScriptedRecognizer> made,
                                         std::shared_ptr<std::atomic_bool> loaded)
    {
        // Holds the three shared pointers by value, because the loader may still be running after
        // a failed check has ended the test function that made them.
        return [loads, made, loaded]() -> Recognizer {
            ++*loads;
            // Ends the wait after 30 s even if the flag is never set, so a load cannot hang the
            // program.
            const QDeadlineTimer deadline(30000);
            while (!*loaded && !deadline.hasExpired())
                QThread::msleep(10);
            return made;
        };
    }

private slots:
    void initTestCase()
    {
        // A failure in this function makes QtTest skip the tests, so none runs without its
        // recording.
        QVERIFY(m_dir.isValid());
        m_pair = m_dir.filePath(QStringLiteral("pair.wav"));
        QVERIFY(sentences(m_pair, {firstSentence, secondSentence}, 2.0));
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        // A load begun by the previous test has to end before the reset, or it could still be at
        // work while this test sets up its own.
        QTRY_VERIFY(!service.isLoading());
        service.resetForTesting();
        // The default for each test. A test that wants another recogniser replaces the loader
        // before its first call to the service.
        service.setLoader(packaged());
    }

    // Concurrent first uses start one load and get one recogniser; prepare
    // while loading or loaded starts nothing.
    void concurrentCallersShareOneLoad()
    {
        auto loads = std::make_shared<std::atomic_int>(0);
        auto scripted = std::make_shared<ScriptedRecognizer>();
        auto loaded = std::make_shared<std::atomic_bool>(false);
        // Lets the held load end also when a check below returns early. Otherwise the loader would
        // go on waiting up to its 30 s deadline and the next `init` would find the service still
        // loading.
        const auto letItLoad = qScopeGuard([loaded] { *loaded = true; });
        service.setLoader(heldScripted(loads, scripted, loaded));
        QFuture<Recognizer> one = service.ensureReady();
        QFuture<Recognizer> two = service.ensureReady();
        // Certain to hold here, since the loader cannot return before `loaded` is set.
        QVERIFY(service.isLoading());
        service.prepare();
        *loaded = true;
        QVERIFY(finished(one) && finished(two));
        // Compares pointers, so both callers must hold the very object the loader returned, not
        // merely an equal one.
        QCOMPARE(one.result(), Recognizer(scripted));
        QCOMPARE(two.result(), Recognizer(scripted));
        QVERIFY(service.hasManager());
        QVERIFY(!service.isLoading());
        service.prepare();
        QVERIFY(finished(service.ensureReady()));
        // Three calls of `ensureReady` and two of `prepare`, made during and after the load, add
        // up to a single run of the loader.
        QCOMPARE(loads->load(), 1);
    }

    // A missing model fails every waiting caller with one clear error and
    // leaves the service empty; the next call loads afresh.
    void missingModelFailsAllWaitersThenRetries()
    {
        // The path is worked out now and copied into the loader, which therefore does not reach
        // into the test object when it runs.
        service.setLoader([folder = m_dir.filePath(QStringLiteral("nothing-here"))]() -> Recognizer {
            return std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::inFolder(folder));
        });
        LogMark log;
        // Starts the failing load without a future. The next two calls then ask for the same
        // recogniser, one directly and one by way of a transcription.
        service.prepare();
        QFuture<Recognizer> waiting = service.ensureReady();
        QFuture<QString> transcription = service.transcribe(m_pair);
        const QString failure = failureOf(waiting);
        QVERIFY2(failure.startsWith(QStringLiteral("The speech model is not available")), qPrintable(failure));
        // The transcription passes on the load's error with its text unchanged, without adding a
        // message of its own.
        QCOMPARE(failureOf(transcription), failure);
        // Polled, because the log line may arrive after the futures have finished.
        QTRY_VERIFY2(log.messages().contains(QStringLiteral("ParakeetService: could not load: ") + failure), qPrintable(log.messages().join(u'\n')));
        QVERIFY(!service.hasManager());
        QVERIFY(!service.isLoading());

        // The failed load must not be remembered: with a working loader in place, the next
        // `ensureReady` has to run it and succeed.
        service.setLoader(packaged());
        QFuture<Recognizer> again = service.ensureReady();
        QVERIFY(finished(again));
        QVERIFY(again.result());
        // Exactly one such line, so the failed load before it did not report itself as ready.
        QVERIFY(log.messages().filter(QRegularExpression(QStringLiteral("^ParakeetService: ready in \\d+ms$"))).size() == 1);
    }

    // Real speech: the text of both sentences, one "▁" token per word in
    // time order, and phrases cut at the pause between them.
    void timingsFromRealSpeech()
    {
        QFuture<ParakeetTranscript> future = service.transcribeWithTimings(m_pair);
        QVERIFY(finished(future));
        const ParakeetTranscript transcript = future.result();
        QVERIFY2(heard(transcript.text, firstWords + secondWords), qPrintable(transcript.text));
        QCOMPARE(transcript.text, transcript.text.trimmed());
        QVERIFY(transcript.tokenTimings.size() >= 10);
        double previous = 0;
        for (const TokenTiming& token : transcript.tokenTimings) {
            // The size check rules out a bare mark, which would be a word without letters.
            QVERIFY(token.token.startsWith(mark) && token.token.size() > 1);
            // A token may begin up to 0.001 before the previous one ends, which leaves room for
            // rounding in the times.
            QVERIFY(token.startTime >= previous - 0.001);
            QVERIFY(token.endTime > token.startTime);
            previous = token.endTime;
        }
        const auto phrases = ParakeetService::groupTokensIntoPhrases(transcript.tokenTimings, 0.7);
        // `QCOMPARE` wants both sides of one type, hence the cast. Stopping here on a wrong count
        // also protects the indexing of `phrases` below.
        QCOMPARE(phrases.size(), size_t(2));
        QVERIFY2(heard(phrases[0].text, firstWords), qPrintable(phrases[0].text));
        QVERIFY2(heard(phrases[1].text, secondWords), qPrintable(phrases[1].text));
        // Measured from the end of one phrase to the start of the next. More than 1.5 is over
        // twice the threshold of 0.7, so the cut does not hang on small timing errors.
        QVERIFY(phrases[1].start - phrases[0].end > 1.5);

        QFuture<QString> plain = service.transcribe(m_pair);
        QVERIFY(finished(plain));
        QCOMPARE(plain.result(), transcript.text);
    }

    // `WhisperLanguage` gives a hint only for the 28 codes; English or no
    // hint recognises, any other hint reaches the engine, which has no such
    // language and says so.
    void languageHints_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<std::optional<QString>>("hint");
        QTest::addColumn<bool>("recognised");
        QTest::newRow("absent") << QVariant() << std::optional<QString>() << true;
        QTest::newRow("auto") << QVariant(QStringLiteral("auto")) << std::optional<QString>() << true;
        QTest::newRow("English") << QVariant(QStringLiteral("en")) << std::optional<QString>(QStringLiteral("en")) << true;
        // A code outside the list counts as no hint, so the English speech is still recognised. A
        // listed code such as "de" would be passed on and refused.
        QTest::newRow("Japanese, not among them") << QVariant(QStringLiteral("ja")) << std::optional<QString>() << true;
        QTest::newRow("a number") << QVariant(7) << std::optional<QString>() << true;
        QTest::newRow("German") << QVariant(QStringLiteral("de")) << std::optional<QString>(QStringLiteral("de")) << false;
        QTest::newRow("Greek, the last") << QVariant(QStringLiteral("el")) << std::optional<QString>(QStringLiteral("el")) << false;
    }
    void languageHints()
    {
        QFETCH(QVariant, setting);
        QFETCH(std::optional<QString>, hint);
        QFETCH(bool, recognised);
        // The "absent" row leaves the key unset, as `init` cleared it, which differs from storing
        // an empty value.
        if (setting.isValid())
            UserDefaults::shared().set(QStringLiteral("WhisperLanguage"), setting);
        QCOMPARE(ParakeetService::languageHint(UserDefaults::shared().string(QStringLiteral("WhisperLanguage"))), hint);
        // No language is passed here: the setting stored above is what decides whether this call
        // succeeds. Rows that expect a failure all carry a hint, so `*hint` below has a value.
        const QString failure = failureOf(service.transcribe(m_pair));
        if (recognised)
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        else
            QVERIFY2(failure.contains(QStringLiteral("'%1' is not available").arg(*hint)), qPrintable(failure));
    }

    void languageCodes()
    {
        QCOMPARE(ParakeetService::languageCodes.size(), 28);
        QCOMPARE(ParakeetService::languageCodes.first(), QStringLiteral("en"));
        QCOMPARE(ParakeetService::languageCodes.last(), QStringLiteral("el"));
        // A set drops duplicates, so 28 entries here together with a list of 28 mean that no code
        // occurs twice.
        QCOMPARE(QSet<QString>(ParakeetService::languageCodes.begin(), ParakeetService::languageCodes.end()).size(), 28);
    }

    // What the engine never answers: stray white space around the text and
    // a failure of its own, which comes through unchanged.
    void scriptedAnswers()
    {
        auto scripted = std::make_shared<ScriptedRecognizer>();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral(" \n hello there \t\n\n")});
        service.setLoader([scripted] { return scripted; });
        QFuture<QString> text = service.transcribe(m_pair);
        QVERIFY(finished(text));
        QCOMPARE(text.result(), QStringLiteral("hello there"));

        // The service already holds this recogniser, so setting its error changes the next answer
        // without another load.
        scripted->error = std::make_exception_ptr(FileSystemError(QStringLiteral("disk gone"), m_pair));
        QFuture<ParakeetTranscript> failing = service.transcribeWithTimings(m_pair);
        QVERIFY(finished(failing));
        // The exception has to keep its own type through the future, so a caller can still catch
        // it as a `FileSystemError`.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, failing.waitForFinished());
    }

    void groupTokensIntoPhrases_data()
    {
        QTest::addColumn<QList<Token>>("tokens");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<double>>("bounds"); // start, end of each phrase
        const QString a = mark + QStringLiteral("good"), b = mark + QStringLiteral("morn"), c = QStringLiteral("ing");
        // 0.7 - 0.5 = 0.2 stays within the threshold and joins; "ing" has no mark and attaches
        // without a space. 2.1 - 1.2 = 0.9 is over 0.7, so the last token opens a second phrase.
        QTest::newRow("gaps 0.2 then 0.9") << QList<Token>{{a, 0.0, 0.5}, {b, 0.7, 1.0}, {c, 1.0, 1.2}, {a, 2.1, 2.4}}
                                           << QStringList{QStringLiteral("good morning"), QStringLiteral("good")}
                                           << QList<double>{0.0, 1.2, 2.1, 2.4};
        // 1.2 - 0.5 gives the same double as 0.7, so the row tells "greater than" from "greater or
        // equal".
        QTest::newRow("a gap of exactly 0.7 does not split") << QList<Token>{{a, 0.0, 0.5}, {b, 1.2, 1.5}}
                                                             << QStringList{QStringLiteral("good morn")} << QList<double>{0.0, 1.5};
        QTest::newRow("no tokens") << QList<Token>{} << QStringList{} << QList<double>{};
        // The last token follows a gap of 4.7 and so starts a phrase of its own, yet both phrases
        // have no text left and are dropped.
        QTest::newRow("only marks and blanks") << QList<Token>{{mark, 0.0, 0.1}, {QStringLiteral(" "), 0.2, 0.3}, {QString(2, mark), 5.0, 5.1}}
                                               << QStringList{} << QList<double>{};
        // The 9.0 before the first token is not a gap, since there is no earlier token to measure
        // from.
        QTest::newRow("a late first token opens no split") << QList<Token>{{a, 9.0, 9.5}}
                                                           << QStringList{QStringLiteral("good")} << QList<double>{9.0, 9.5};
        // The space that the leading mark stands for goes, but the line break is kept;
        // `transcribe` trims its text more strictly.
        QTest::newRow("line breaks stay at the ends") << QList<Token>{{mark + QStringLiteral("hi\n"), 0.0, 0.3}}
                                                      << QStringList{QStringLiteral("hi\n")} << QList<double>{0.0, 0.3};
        // Gaps of 1.5 and 1.9 cut twice. The middle phrase is blank and leaves neither text nor
        // times, and its neighbours are not joined across it.
        QTest::newRow("an empty phrase between is dropped")
            << QList<Token>{{a, 0.0, 0.5}, {mark, 2.0, 2.1}, {b, 4.0, 4.2}}
            << QStringList{QStringLiteral("good"), QStringLiteral("morn")} << QList<double>{0.0, 0.5, 4.0, 4.2};
    }
    void groupTokensIntoPhrases()
    {
        QFETCH(QList<Token>, tokens);
        QFETCH(QStringList, texts);
        QFETCH(QList<double>, bounds);
        const auto phrases = ParakeetService::groupTokensIntoPhrases(tokensOf(tokens), 0.7);
        // Has to come before the loop, which uses the phrase index in `texts` and `bounds`. Phrase
        // 1, for example, takes its start from `bounds[2]` and its end from `bounds[3]`.
        QCOMPARE(qsizetype(phrases.size()), texts.size());
        for (size_t i = 0; i < phrases.size(); ++i) {
            QCOMPARE(phrases[i].text, texts[qsizetype(i)]);
            QCOMPARE(phrases[i].start, bounds[qsizetype(2 * i)]);
            QCOMPARE(phrases[i].end, bounds[qsizetype(2 * i + 1)]);
        }
    }
};

ZX_TEST_MAIN(TestParakeetService)
#include "TestParakeetService.moc"
