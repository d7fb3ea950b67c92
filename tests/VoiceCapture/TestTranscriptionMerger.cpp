/*
 * Checks how TranscriptionMerger turns raw recogniser segments into speaker turns, and how those
 * turns go to text and back. The tests follow the data: segment text is cleaned, two tracks are
 * merged under speaker labels, the turns are written as "[m:ss] speaker: text" lines, parsed
 * again, and rendered as styled text. Small helpers build tracks from literals and flatten results
 * to strings, so a table row can state a whole case. Speaker labels come from UserDefaults, a
 * shared store, so it is reset before each test and row.
 */
#include "TestMain.h"

#include "Kit/ClipboardViewFonts.h"
#include "Kit/SystemColors.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/TranscriptionMerger.h"

#include <QTextBlock>
#include <QTextDocument>
#include <cmath>
#include <limits>

namespace {
// A recogniser's result as the on-device services hand it over: timed
// segments with their raw text.
struct RecognizedSegment {
    // Times are in seconds. The text still carries the recogniser's tokens and markers, because
    // cleaning is part of what merge is tested for.
    QString text;
    float start = 0;
    float end = 0;
};
// merge accepts this type although it is local to this file, so merge has to be generic over it,
// and the member names here and in RecognizedSegment must match what it reads.
struct RecognizedResult {
    QList<RecognizedSegment> segments;
};
using Track = QList<RecognizedResult>;

// A track of results, each given as its segments.
Track track(std::initializer_list<QList<RecognizedSegment>> results)
{
    // Each inner list becomes a result of its own. That boundary matters to rows such as "joins
    // across results", where consecutive segments come from different results.
    Track made;
    for (const auto& segments : results)
        made.append({segments});
    return made;
}

// "start-end speaker: text", so a table row shows a whole result.
QStringList describe(const QList<TranscriptionMerger::TaggedSegment>& segments)
{
    // Numbers print in their short form, 2.5 as "2.5" and 4 as "4", which is how the expected rows
    // are written. Speaker and text go in with one two-argument call, so a percent sign in the
    // speaker's name cannot be taken for the text's placeholder.
    QStringList lines;
    for (const auto& segment : segments)
        lines << QStringLiteral("%1-%2 %3: %4").arg(segment.start).arg(segment.end).arg(segment.speaker, segment.text);
    return lines;
}
} // namespace

// Lets QTest keep a Track in a data column and fetch it back by type. The macro specialises a Qt
// template, so it has to stand at global scope, after the unnamed namespace closes.
Q_DECLARE_METATYPE(Track)

// Merging a call's two transcripts into speaker turns, the line format both
// ways, and the preview's styled text.
class TestTranscriptionMerger : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this before every test function and every data row, so a label stored by
    // labels() or styledText() cannot reach the next case.
    void init() { UserDefaults::shared().resetForTesting(); }

    void cleaning_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("special tokens") << "<|startoftranscript|><|en|> Hello there.<|0.00|>" << "Hello there.";
        QTest::newRow("only tokens") << "<|endoftext|> <|nocaptions|>" << "";
        QTest::newRow("marker alone") << "  [BLANK_AUDIO]\n" << "";
        // Only the ends are trimmed: taking out "[ Silence ]" leaves the blank on each side of it,
        // hence the two blanks in "Hi  you".
        QTest::newRow("markers around text") << "[MUSIC] Hi [ Silence ] you [ Pause ]" << "Hi  you";
        QTest::newRow("longer marker") << "[MUSIC PLAYING] la" << "la";
        // Markers are matched in upper case or as listed, so a lower-case "[music]" counts as
        // spoken text and is kept.
        QTest::newRow("case kept") << "[music] la" << "[music] la";
        // A token's body may not hold a bar, so "<|x|y|>" is no token and survives whole.
        QTest::newRow("token with a bar inside stays") << "a <|x|y|> b" << "a <|x|y|> b";
        QTest::newRow("unclosed token stays") << "a <|x b" << "a <|x b";
        // Removing the token and the marker exposes a tab and blanks that were inside the string
        // before, so the ends have to be trimmed after the removal too.
        QTest::newRow("trimmed twice") << " <|x|>\t[ Pause ] ok \n" << "ok";
    }
    void cleaning()
    {
        QFETCH(QString, raw);
        QFETCH(QString, cleaned);
        QCOMPARE(TranscriptionMerger::cleanSegmentText(raw), cleaned);
    }

    void merge_data()
    {
        QTest::addColumn<Track>("mic");
        QTest::addColumn<Track>("system");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("nothing") << Track{} << Track{} << QStringList{};
        // A segment whose text is empty after cleaning yields no turn, on either track.
        QTest::newRow("empty and marker-only segments dropped")
            << track({{{"<|en|>", 0, 1}, {" [BLANK_AUDIO] ", 1, 2}}}) << track({{{"", 0, 1}}}) << QStringList{};
        // The gap is 2.5 - 2 = 0.5 s. The joined turn runs from the first start to the last end,
        // and the cleaned texts are put together with one blank.
        QTest::newRow("gap under 1.5 s joins")
            << track({{{" Hello", 0, 2}, {"there ", 2.5, 4}}}) << Track{} << QStringList{"0-4 A: Hello there"};
        // The gap is exactly 3.5 - 2 = 1.5 s, and the limit itself already separates. These values
        // are exact in binary floating point, so rounding cannot tip the comparison.
        QTest::newRow("gap of 1.5 s keeps apart")
            << track({{{"Hello", 0, 2}, {"there", 3.5, 5}}}) << Track{}
            << QStringList{"0-2 A: Hello", "3.5-5 A: there"};
        // A start before the previous end gives a negative gap, 2 - 3 = -1, which is under the
        // limit. The turn takes the end of the segment joined last, 2.5, not the larger 3.
        QTest::newRow("overlap joins")
            << track({{{"one", 0, 3}}, {{"two", 2, 2.5}}}) << Track{} << QStringList{"0-2.5 A: one two"};
        QTest::newRow("joins across results")
            << track({{{"one", 0, 1}}, {{"two", 1.25, 2}}, {{"three", 2.25, 3}}}) << Track{}
            << QStringList{"0-3 A: one two three"};
        QTest::newRow("alternating speakers stay apart")
            << track({{{"a", 0, 0.5}, {"c", 2, 2.5}}}) << track({{{"b", 1, 1.5}}})
            << QStringList{"0-0.5 A: a", "1-1.5 B: b", "2-2.5 A: c"};
        // With equal starts the order still has to be fixed, or the transcript could change from
        // run to run.
        QTest::newRow("equal starts: microphone first")
            << track({{{"mine", 3, 4}}}) << track({{{"theirs", 3, 5}}})
            << QStringList{"3-4 A: mine", "3-5 B: theirs"};
        // Segments are ordered by time within a track as well as between tracks; "late" is given
        // before "early" here.
        QTest::newRow("sorted by start")
            << track({{{"late", 10, 11}, {"early", 0, 1}}}) << track({{{"middle", 5, 6}}})
            << QStringList{"0-1 A: early", "5-6 B: middle", "10-11 A: late"};
        // The marker goes before the gaps are measured: from a's end at 1 to b's start at 2 is 1
        // s, so the two still join.
        QTest::newRow("dropped segment does not break a join")
            << track({{{"a", 0, 1}, {"[ Pause ]", 1.5, 2}, {"b", 2, 3}}}) << Track{} << QStringList{"0-3 A: a b"};
        // The gap counts from the end of what was joined last.
        QTest::newRow("chain extends the end")
            << track({{{"a", 0, 1}, {"b", 2, 6}, {"c", 7, 8}}}) << Track{} << QStringList{"0-8 A: a b c"};
        // From a's end to c's start is only 0.5 s, so the gap alone would join them. B's turn
        // between them prevents it, since a segment can join only the turn directly before it.
        QTest::newRow("other speaker between breaks the join")
            << track({{{"a", 0, 1}, {"c", 1.5, 2}}}) << track({{{"b", 1.25, 1.5}}})
            << QStringList{"0-1 A: a", "1.25-1.5 B: b", "1.5-2 A: c"};
    }
    void merge()
    {
        QFETCH(Track, mic);
        QFETCH(Track, system);
        QFETCH(QStringList, expected);
        // Both labels are passed in, so the outcome here does not depend on stored settings.
        QCOMPARE(describe(TranscriptionMerger::merge(mic, system, QString("A"), QString("B"))), expected);
    }

    void labels_data()
    {
        // An invalid QVariant means the setting is not written at all, which differs from writing
        // an empty one.
        QTest::addColumn<QVariant>("micSetting");
        QTest::addColumn<QVariant>("systemSetting");
        QTest::addColumn<std::optional<QString>>("micGiven");
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("system");
        // A typed empty optional is needed because QTest checks each value against its column's
        // type, and std::nullopt has a type of its own.
        const std::optional<QString> none;
        QTest::newRow("defaults") << QVariant() << QVariant() << none << "Я" << "Собеседник";
        QTest::newRow("settings") << QVariant("Anna") << QVariant("Boris") << none << "Anna" << "Boris";
        QTest::newRow("given label wins") << QVariant("Anna") << QVariant() << std::optional<QString>("Me") << "Me"
                                          << "Собеседник";
        // A number or a boolean in the store is not turned into a label such as "7" or "true"; the
        // default is used.
        QTest::newRow("wrong types read as absent") << QVariant(7) << QVariant(true) << none << "Я" << "Собеседник";
    }
    void labels()
    {
        QFETCH(QVariant, micSetting);
        QFETCH(QVariant, systemSetting);
        QFETCH(std::optional<QString>, micGiven);
        QFETCH(QString, mic);
        QFETCH(QString, system);
        if (micSetting.isValid())
            UserDefaults::shared().set("MicSpeakerLabel", micSetting);
        if (systemSetting.isValid())
            UserDefaults::shared().set("SystemSpeakerLabel", systemSetting);
        // Different speakers and starts of 0 and 5 give two turns in a known order, microphone
        // first, so each index below shows one source's label.
        const auto merged = TranscriptionMerger::merge(track({{{"hi", 0, 1}}}), track({{{"yo", 5, 6}}}), micGiven);
        QCOMPARE(merged.size(), 2);
        QCOMPARE(merged[0].speaker, mic);
        QCOMPARE(merged[1].speaker, system);
    }

    void timestamps_data()
    {
        QTest::addColumn<float>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.f << "0:00";
        // The fraction is cut, not rounded; rounding 59.9 would give "1:00".
        QTest::newRow("truncated") << 59.9f << "0:59";
        QTest::newRow("61.5") << 61.5f << "1:01";
        QTest::newRow("125") << 125.f << "2:05";
        // There is no hours field, so minutes simply grow past 59.
        QTest::newRow("an hour") << 3600.f << "60:00";
        // Values that are no usable time, here not a number, infinite or negative, are all written
        // as zero.
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << "0:00";
        QTest::newRow("infinite") << std::numeric_limits<float>::infinity() << "0:00";
        QTest::newRow("negative") << -3.f << "0:00";
    }
    void timestamps()
    {
        QFETCH(float, seconds);
        QFETCH(QString, text);
        QCOMPARE(TranscriptionMerger::formatTimestamp(seconds), text);
    }

    void hugeTimeIsWrittenWithoutOverflow()
    {
        // The largest float is about 3.4e38, far beyond any 64-bit integer. Only the shape is
        // checked, and a wrapped negative count would fail it through its minus sign.
        const QString text = TranscriptionMerger::formatTimestamp(std::numeric_limits<float>::max());
        QVERIFY2(QRegularExpression("^\\d+:\\d\\d$").match(text).hasMatch(), qPrintable(text));
    }

    void lines()
    {
        // The second text holds ": " itself, so the round trip below works only if a line is cut
        // at the first such pair. 65.9 s must come out as "1:05".
        const QList<TranscriptionMerger::TaggedSegment> conversation{
            {"Я", "Hello, how are you?", 0.4f, 2.f},
            {"Собеседник", "Fine: thanks", 65.9f, 70.f},
            {"Я", "Good.", 3600.f, 3601.f},
        };
        const QString text = TranscriptionMerger::formatLines(conversation);
        QCOMPARE(text, "[0:00] Я: Hello, how are you?\n[1:05] Собеседник: Fine: thanks\n[60:00] Я: Good.");
        // No turns give an empty text, and the line above shows that no newline follows the last
        // turn.
        QCOMPARE(TranscriptionMerger::formatLines({}), "");

        // Back: whole-second starts, each ending where it starts.
        const QList<TranscriptionMerger::TaggedSegment> parsed = TranscriptionMerger::parseLines(text);
        QCOMPARE(parsed.size(), 3);
        const float starts[] = {0, 65, 3600};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(parsed[i].speaker, conversation[i].speaker);
            QCOMPARE(parsed[i].text, conversation[i].text);
            QCOMPARE(parsed[i].start, starts[i]);
            QCOMPARE(parsed[i].end, starts[i]);
        }
    }

    void parsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("speaker cut at the first colon and blank")
            << "[0:05] Dr: Who: hello" << QStringList{"5-5 Dr: Who: hello"};
        // Seconds need exactly two digits. A skipped line does not stop the parse: the next one is
        // read, as 1 * 60 + 0 = 60.
        QTest::newRow("single-digit seconds skipped") << "[0:5] A: x\n[1:00] B: y" << QStringList{"60-60 B: y"};
        // A line needs its bracket in the first column, a blank after the closing bracket, a
        // speaker that is not empty and a text that is not empty. Each rejected line breaks one of
        // these, and the title and the empty line have no time at all.
        QTest::newRow("lines out of format skipped")
            << "title\n\n[0:01] A: x\n [0:02] A: indented\n[0:03]A: no blank\n[0:04] A: \n[0:05] : none"
            << QStringList{"1-1 A: x"};
        QTest::newRow("three-digit seconds skipped") << "[0:100] A: x" << QStringList{};
        // Any two digits are taken at face value: 2 * 60 + 99 = 219.
        QTest::newRow("seconds not checked against 60") << "[2:99] A: x" << QStringList{"219-219 A: x"};
        // Twenty nines do not fit a 64-bit integer, so the minutes cannot be read and the line is
        // dropped, while the one after it still counts.
        QTest::newRow("minutes past a 64-bit count skipped")
            << "[99999999999999999999:00] A: x\n[1:00] A: y" << QStringList{"60-60 A: y"};
        QTest::newRow("non-ASCII digits skipped") << QString::fromUtf8("[١:٠٠] A: x") << QStringList{};
    }
    void parsing()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(describe(TranscriptionMerger::parseLines(text)), expected);
    }

    // A stored text may hold minutes whose count of seconds no 64-bit
    // number holds; the line still parses, to a very late start.
    void hugeMinutesDoNotOverflow()
    {
        // Eighteen nines fit a signed 64-bit integer, whose limit is about 9.2e18, but sixty times
        // as much, about 6e19, does not. The multiplication therefore has to be done in floating
        // point.
        const auto parsed = TranscriptionMerger::parseLines("[999999999999999999:59] A: late");
        QCOMPARE(parsed.size(), 1);
        QVERIFY(std::isfinite(parsed[0].start));
        QCOMPARE(parsed[0].start, float(999999999999999999.0 * 60 + 59));
    }

    void styledText()
    {
        // attributedText gets no labels of its own, so this setting is what marks "Me" as the
        // microphone's speaker, shown in blue below. The other name gets green.
        UserDefaults::shared().set("MicSpeakerLabel", QString("Me"));
        const QList<TranscriptionMerger::TaggedSegment> conversation{
            {"Me", "Hello", 1, 2},
            {"Они", "Hi there", 62, 63},
        };
        QTextDocument document;
        // The styled text is a document fragment, so it is inserted into an empty document where
        // its blocks and formats can be walked.
        QTextCursor(&document).insertFragment(TranscriptionMerger::attributedText(conversation, 15));
        QCOMPARE(document.toPlainText(), "[0:01] Me: Hello\n[1:02] Они: Hi there");
        // Two turns make two blocks with no empty one at the end. It also keeps
        // expected[blockIndex] within range in the loop below.
        QCOMPARE(document.blockCount(), 2);

        // One run per piece: the time with its trailing blank, the speaker
        // with ": ", the text.
        struct Run {
            QString text;
            QColor colour;
            // With a base size of 15 the time is one pixel smaller, 14, while speaker and text
            // keep the base size.
            int pixelSize;
            bool fixedPitch;
            int weight;
        };
        const QList<QList<Run>> expected{
            {{"[0:01] ", SystemColors::secondaryLabel(), 14, true, QFont::Normal},
             {"Me: ", SystemColors::systemBlue(), 15, false, QFont::DemiBold},
             {"Hello", SystemColors::label(), 15, false, QFont::Normal}},
            {{"[1:02] ", SystemColors::secondaryLabel(), 14, true, QFont::Normal},
             {"Они: ", SystemColors::systemGreen(), 15, false, QFont::DemiBold},
             {"Hi there", SystemColors::label(), 15, false, QFont::Normal}},
        };
        int blockIndex = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next(), ++blockIndex) {
            QCOMPARE(block.blockFormat().bottomMargin(), 6.0);
            QList<Run> runs;
            // Qt merges neighbouring text of equal format into one fragment, so three runs in a
            // block mean that the three pieces really differ in format.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                const QFont font = format.font();
                runs.append({it.fragment().text(), format.foreground().color(), font.pixelSize(),
                             QFontInfo(font).fixedPitch(), font.weight()});
            }
            // Must come before the inner loop, which indexes both lists by the same i; a failed
            // QCOMPARE returns from the test.
            QCOMPARE(runs.size(), expected[blockIndex].size());
            for (int i = 0; i < runs.size(); ++i) {
                const Run& run = runs[i];
                const Run& want = expected[blockIndex][i];
                QCOMPARE(run.text, want.text);
                QCOMPARE(run.colour, want.colour);
                QCOMPARE(run.pixelSize, want.pixelSize);
                QCOMPARE(run.weight, want.weight);
                // Checked one way only: the time must resolve to a fixed-pitch font, but a machine
                // whose ordinary font is fixed-pitch too still passes.
                if (want.fixedPitch)
                    QVERIFY(run.fixedPitch);
            }
        }
        QCOMPARE(blockIndex, 2);

        QVERIFY(TranscriptionMerger::attributedText({}, 15).isEmpty());
    }
};

// The Q_OBJECT class lives in a source file, so the generated moc code has to be included here,
// after the class definition.
ZX_TEST_MAIN(TestTranscriptionMerger)
#include "TestTranscriptionMerger.moc"
