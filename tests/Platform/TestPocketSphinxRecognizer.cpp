// The on-device recogniser on real speech: flite sentences recognised by
// PocketSphinx with the packaged model, read from WAV and M4A files.

#include "AudioFixtures.h"
#include "SpeechFixtures.h"
#include "TestFiles.h"
#include "TestMain.h"

#include "Platform/AudioFileReader.h"
#include "Platform/CancellationError.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/SpeechRecognitionError.h"

#include <QTemporaryDir>
#include <QTest>
#include <thread>

using namespace SpeechFixtures;

// Lets QTest carry whole option sets in a data column.
Q_DECLARE_METATYPE(DecodingOptions)

class TestPocketSphinxRecognizer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Created once and used by nearly all tests, so a decode that fails or is cancelled must leave
    // it fit for the tests that follow.
    std::unique_ptr<PocketSphinxRecognizer> m_recognizer;
    QString m_first;  // the first sentence alone, 16 kHz WAV
    QString m_pair;   // both sentences, 2 s apart
    QString m_pairM4A;

    // Joins the text of the segments and not the results' own text, so callers check what was
    // actually placed in segments.
    static QString textOf(const std::vector<TranscriptionResult>& results)
    {
        QStringList texts;
        for (const TranscriptionResult& result : results)
            for (const TranscriptionSegment& segment : result.segments)
                texts << segment.text;
        return texts.join(u' ');
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_first = m_dir.filePath(QStringLiteral("first.wav"));
        m_pair = m_dir.filePath(QStringLiteral("pair.wav"));
        m_pairM4A = m_dir.filePath(QStringLiteral("pair.m4a"));
        QVERIFY(sentences(m_first, {firstSentence}, 0));
        // The 2 s pause is what the segment test relies on, both for the cut and for the expected
        // start of the second sentence.
        QVERIFY(sentences(m_pair, {firstSentence, secondSentence}, 2.0));
        // Converted from the WAV, so both files hold the same speech and the same expectations fit
        // both.
        QVERIFY(AudioFixtures::toM4A(m_pair, m_pairM4A));
        m_recognizer = std::make_unique<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged());
    }

    // A pause cuts the speech into segments, each with its own live window;
    // word times fall where the words were spoken.
    void pausesCutSegmentsAndWindows_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("16 kHz WAV") << QStringLiteral("pair.wav");
        QTest::newRow("44.1 kHz AAC in M4A") << QStringLiteral("pair.m4a");
    }
    void pausesCutSegmentsAndWindows()
    {
        QFETCH(QString, file);
        // The length of the first sentence alone is the yardstick for the times in the pair. An
        // unreadable file gives 0 and fails the next check.
        const double firstLength = AudioFileReader::duration(m_first).value_or(0);
        QVERIFY(firstLength > 1.5);

        std::vector<TranscriptionProgress> reports;
        DecodingOptions options;
        options.wordTimestamps = true;
        const auto results = m_recognizer->transcribe(m_dir.filePath(file), options,
                                                      [&](const TranscriptionProgress& p) { reports.push_back(p); });
        QCOMPARE(results.size(), size_t(1));
        const auto& segments = results[0].segments;
        QCOMPARE(segments.size(), size_t(2));
        QVERIFY2(heard(segments[0].text, firstWords), qPrintable(segments[0].text));
        QVERIFY2(heard(segments[1].text, secondWords), qPrintable(segments[1].text));
        // The result's own text covers both segments.
        QVERIFY(heard(results[0].text, firstWords + secondWords));
        QCOMPARE(segments[0].id, 0);
        QCOMPARE(segments[1].id, 1);

        // The second sentence starts after the first one and its pause.
        QVERIFY2(segments[0].end <= firstLength + 0.1, qPrintable(QString::number(segments[0].end)));
        // If the first sentence lasts 2.0 s, the second is due at 4.0 s and may start between 3.5
        // and 4.5 s.
        QVERIFY2(qAbs(segments[1].start - (firstLength + 2.0)) < 0.5, qPrintable(QString::number(segments[1].start)));
        for (const auto& segment : segments) {
            QVERIFY(!segment.words.empty());
            // Starts at the segment's start, so the first word may not begin before its segment.
            // Later words may touch the one before but not overlap it; the 0.001 s allows for
            // rounding.
            float previousEnd = segment.start;
            for (const WordTiming& word : segment.words) {
                QVERIFY(word.start >= previousEnd - 0.001f);
                QVERIFY(word.end > word.start);
                QVERIFY(word.probability >= 0 && word.probability <= 1);
                previousEnd = word.end;
            }
            // A segment ends with its last word, so the pause after it belongs to no segment.
            QCOMPARE(segment.words.back().end, segment.end);
        }

        // Live reports: window 0 grows with the first sentence, then window 1.
        QVERIFY(!reports.empty());
        QCOMPARE(reports.front().windowId, 0);
        QCOMPARE(reports.back().windowId, 1);
        // Overwritten by each report of window 0, so after the loop it holds the last and fullest
        // text of that window. It must have the first sentence and nothing like the second, which
        // would mean that the window ran on over the pause.
        QString lastOfFirst;
        for (const auto& report : reports) {
            if (report.windowId == 0)
                lastOfFirst = report.text;
            QVERIFY(report.windowId == 0 || report.windowId == 1);
        }
        QVERIFY2(heard(lastOfFirst, firstWords), qPrintable(lastOfFirst));
        QVERIFY(!heard(lastOfFirst, secondWords));
    }

    void wordTimesOnlyWhenAsked()
    {
        // Default options leave word times off; the segment still comes with its text.
        const auto results = m_recognizer->transcribe(m_first, DecodingOptions{});
        QCOMPARE(results[0].segments.size(), size_t(1));
        QVERIFY(results[0].segments[0].words.empty());
        QVERIFY(heard(results[0].segments[0].text, firstWords));
    }

    // Every decoding option is taken; English (asked for, detected, or
    // "translated" into English) is recognised alike.
    void optionsAccepted_data()
    {
        QTest::addColumn<DecodingOptions>("options");
        QTest::newRow("defaults") << DecodingOptions{};
        DecodingOptions translate;
        translate.task = DecodingTask::translate;
        QTest::newRow("translate English") << translate;
        // Case does not matter, and "auto" or no code at all is accepted even with detection
        // switched off.
        for (const QString& code : {QStringLiteral("en"), QStringLiteral("EN"), QStringLiteral("auto"), QString()}) {
            DecodingOptions language;
            language.language = code;
            language.detectLanguage = false;
            QTest::newRow(qPrintable(QStringLiteral("language '%1'").arg(code))) << language;
        }
        // Values far from ordinary use, to show that they are taken without an error and without
        // cutting the text. The clip from 0 to 1 s, for instance, is shorter than the sentence,
        // yet the sentence is still expected to be heard.
        DecodingOptions every;
        every.verbose = true;
        every.temperature = 0.8f;
        every.temperatureFallbackCount = 0;
        every.sampleLength = 10;
        every.topK = 1;
        every.usePrefillPrompt = false;
        every.usePrefillCache = false;
        every.skipSpecialTokens = true;
        every.withoutTimestamps = true;
        every.maxInitialTimestamp = 0.5f;
        every.maxWindowSeek = 1;
        every.clipTimestamps = {0.0f, 1.0f};
        every.windowClipTime = 0;
        every.promptTokens = std::vector<int>{1, 2};
        every.prefixTokens = std::vector<int>{3};
        every.suppressBlank = false;
        every.suppressTokens = std::vector<int>{-1};
        every.compressionRatioThreshold.reset();
        every.logProbThreshold.reset();
        every.firstTokenLogProbThreshold.reset();
        every.noSpeechThreshold = 0.95f;
        every.concurrentWorkerCount = 4;
        every.chunkingStrategy = QStringLiteral("vad");
        QTest::newRow("every option set") << every;
    }
    void optionsAccepted()
    {
        QFETCH(DecodingOptions, options);
        QString text;
        try {
            text = textOf(m_recognizer->transcribe(m_first, options));
        } catch (const QException& error) {
            QFAIL(error.what());
        }
        QVERIFY2(heard(text, firstWords), qPrintable(text));
    }

    // Any other language fails through the failure path, clearly, with the
    // decoder left ready for the next call.
    void otherLanguagesNotAvailable_data()
    {
        QTest::addColumn<QString>("language");
        // The task travels as an int, a type QTest columns already know, and is cast back in the
        // test.
        QTest::addColumn<int>("task");
        QTest::newRow("German") << QStringLiteral("de") << int(DecodingTask::transcribe);
        // Asking for a translation does not help: the spoken language is what needs a model.
        QTest::newRow("Russian, translated") << QStringLiteral("ru") << int(DecodingTask::translate);
        QTest::newRow("Japanese") << QStringLiteral("ja") << int(DecodingTask::transcribe);
        QTest::newRow("an English name, not a code") << QStringLiteral("english") << int(DecodingTask::transcribe);
    }
    void otherLanguagesNotAvailable()
    {
        QFETCH(QString, language);
        QFETCH(int, task);
        DecodingOptions options;
        options.language = language;
        options.task = DecodingTask(task);
        try {
            m_recognizer->transcribe(m_first, options);
            QFAIL("recognised a language it has no model for");
        } catch (const SpeechRecognitionError& error) {
            QCOMPARE(error.kind(), SpeechRecognitionError::Kind::notAvailable);
            QVERIFY(error.localizedDescription().contains(QStringLiteral("not available")));
            QVERIFY(error.localizedDescription().contains(language));
        }
        // Uses the same recogniser straight after the refusal, to show that it still decodes.
        QVERIFY(heard(textOf(m_recognizer->transcribe(m_first, DecodingOptions{})), firstWords));
    }

    // Cancellation is seen between blocks; the next decode starts clean.
    void cancellation()
    {
        Dispatch::CancellationToken before;
        before.cancel();
        // A token cancelled beforehand makes the call throw instead of returning an empty result.
        QVERIFY_THROWS_EXCEPTION(CancellationError, m_recognizer->transcribe(m_pair, {}, {}, before));

        Dispatch::CancellationToken during;
        int reportsAfterCancel = 0;
        bool cancelled = false;
        try {
            m_recognizer->transcribe(m_pair, {}, [&](const TranscriptionProgress& report) {
                // Checked before the cancelling below, so the report that triggers the
                // cancellation is not counted, only ones that come after it.
                if (cancelled)
                    ++reportsAfterCancel;
                // Cancels from inside the progress callback, once a known word shows that decoding
                // is under way. If the word never came, the decode would run to its end and reach
                // QFAIL.
                if (report.text.contains(QStringLiteral("call"))) {
                    during.cancel();
                    cancelled = true;
                }
            }, during);
            QFAIL("ran to the end although cancelled");
        } catch (const CancellationError&) {
        }
        QVERIFY(cancelled);
        QCOMPARE(reportsAfterCancel, 0);

        const auto results = m_recognizer->transcribe(m_pair, {});
        QCOMPARE(results[0].segments.size(), size_t(2));
        QVERIFY(heard(results[0].segments[0].text, firstWords));
        // Times count from the start of this file; a clock carried over from the cancelled decode
        // would put the first segment later.
        QCOMPARE(results[0].segments[0].start < 1.0f, true);
    }

    // Two threads on one recogniser: one decode at a time, each result whole.
    void oneDecodeAtATime()
    {
        const QString second = m_dir.filePath(QStringLiteral("second.wav"));
        QVERIFY(sentences(second, {secondSentence}, 0));
        QString a, b;
        // Each thread writes its own string, and both are read only after the joins, so the
        // strings need no lock.
        std::thread one([&] { a = textOf(m_recognizer->transcribe(m_first, {})); });
        std::thread two([&] { b = textOf(m_recognizer->transcribe(second, {})); });
        one.join();
        two.join();
        // Finding none of the other sentence's words is the real check: audio mixed between two
        // decodes would put them in the wrong result.
        QVERIFY2(heard(a, firstWords) && wordsFound(a, secondWords) == 0, qPrintable(a));
        QVERIFY2(heard(b, secondWords) && wordsFound(b, firstWords) == 0, qPrintable(b));
    }

    void silenceGivesNoSegments()
    {
        const QString silence = m_dir.filePath(QStringLiteral("silence.wav"));
        QVERIFY(AudioFixtures::tone(silence, 3.0, 0, 16000));
        const auto results = m_recognizer->transcribe(silence, {});
        // Silence still gives one result, with no segments and no text, so taking results[0] works
        // for it as well.
        QCOMPARE(results.size(), size_t(1));
        QVERIFY(results[0].segments.empty());
        QVERIFY(results[0].text.isEmpty());
    }

    // Files that are no whole audio fail as unreadable; nothing is
    // recognised from a part of a recording.
    void failures_data()
    {
        // Each row carries the bytes themselves, made from a good WAV and a good M4A, and the test
        // writes them over the same file.
        QTest::addColumn<QByteArray>("content");
        const QString m4a = m_dir.filePath(QStringLiteral("first.m4a"));
        QVERIFY(AudioFixtures::toM4A(m_first, m4a));
        for (const auto& bad : AudioFixtures::badInputs(m_first, m4a, m_dir.path()))
            QTest::newRow(qPrintable(bad.name)) << bad.bytes;
    }
    void failures()
    {
        QFETCH(QByteArray, content);
        // The extension names no audio format, so it gives no hint of what the file holds.
        const QString path = m_dir.filePath(QStringLiteral("bad.audio"));
        QVERIFY(TestFiles::write(path, content));
        try {
            m_recognizer->transcribe(path, {});
            QFAIL("a broken file was recognised");
        } catch (const SpeechRecognitionError& error) {
            QCOMPARE(error.kind(), SpeechRecognitionError::Kind::unreadableAudio);
            QVERIFY(!error.localizedDescription().isEmpty());
        }
    }

    void missingModel()
    {
        auto model = PocketSphinxRecognizer::ModelFiles::inFolder(m_dir.filePath(QStringLiteral("no-model")));
        // The constructor is what throws: a missing model shows up when the recogniser is made,
        // not at the first transcription.
        QVERIFY_THROWS_EXCEPTION(SpeechRecognitionError, PocketSphinxRecognizer{model});
        // A dictionary that is not one: the engine refuses, we fail cleanly.
        const QString folder = m_dir.filePath(QStringLiteral("broken"));
        QVERIFY(QDir().mkpath(folder));
        const auto packaged = PocketSphinxRecognizer::ModelFiles::packaged();
        // The acoustic model is copied whole, so loading does not fail over a missing file there
        // and the refusal has to come from the files written below.
        for (const QString& name : QDir(packaged.acousticModelFolder).entryList(QDir::Files))
            QVERIFY(QFile::copy(packaged.acousticModelFolder + u'/' + name, folder + u'/' + name));
        QVERIFY(TestFiles::write(folder + QStringLiteral("/model.dict"), "hello HH AH L OW\n"));
        QVERIFY(TestFiles::write(folder + QStringLiteral("/model.lm"), "this is no language model\n"));
        try {
            PocketSphinxRecognizer broken(PocketSphinxRecognizer::ModelFiles::inFolder(folder));
            QFAIL("loaded a broken model");
        } catch (const SpeechRecognitionError& error) {
            // The kind tells a model that cannot be loaded from a language that is not available
            // or audio that cannot be read.
            QCOMPARE(error.kind(), SpeechRecognitionError::Kind::modelUnavailable);
        }
    }
};

ZX_TEST_MAIN(TestPocketSphinxRecognizer)
#include "TestPocketSphinxRecognizer.moc"
