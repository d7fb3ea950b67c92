/*
 * Tests the panel's state on its own, with times passed in as arguments, so no waiting and no
 * window is needed. A state goes from no panel to recording, may turn to transcribing, and is
 * hidden at the end. Methods that need a panel report by their result whether they did anything,
 * and the tests check those refusals as closely as the successes.
 */
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicatorState.h"

using State = RecordingIndicatorState;
using Mode = RecordingIndicatorState::PanelMode;

namespace {
// A fixed moment in UTC from which the other times are reckoned, so neither the time zone nor the
// day of the run matters.
const QDateTime start(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);

// The state is given a function that returns a number; a constant one makes its results repeat
// from run to run.
State makeState()
{
    return State([] { return 1.0; });
}
} // namespace

// The recording panel's looks and its clock, without a window.
class TestRecordingIndicatorState : public QObject {
    Q_OBJECT

private slots:
    void elapsedText_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("at the start") << qint64(0) << "0:00";
        QTest::newRow("just short of a second") << qint64(999) << "0:00";
        QTest::newRow("a full second") << qint64(1000) << "0:01";
        QTest::newRow("a minute") << qint64(60000) << "1:00";
        QTest::newRow("an hour: minutes are not wrapped") << qint64(3600000) << "60:00";
        // 4,503,400 ms is 4503 whole seconds with the rest dropped, and 75 * 60 = 4500 leaves 3.
        QTest::newRow("75 minutes 3 seconds") << qint64((75 * 60 + 3) * 1000 + 400) << "75:03";
    }

    void elapsedText()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        State state = makeState();
        // Before show there is no start time, so the text is absent instead of "0:00".
        QCOMPARE(state.elapsedText(start), std::nullopt);
        state.show(false, start);
        QCOMPARE(state.elapsedText(start.addMSecs(milliseconds)), std::optional<QString>(text));
    }

    void lifecycle()
    {
        State state = makeState();
        QVERIFY(!state.hasPanel());
        // With no panel, neither changing the look nor hiding has anything to act on, and both say
        // so with false.
        QVERIFY(!state.showTranscribing());
        QVERIFY(!state.hide());

        state.show(true, start);
        QVERIFY(state.isTicking());
        QCOMPARE(state.bars.heights().size(), 10);
        QCOMPARE(state.panelWidth(), 214.0);
        QVERIFY(state.updateLevels(1, 1));

        // Transcribing stops the clock and drops its text, and the panel narrows to 168.
        QVERIFY(state.showTranscribing());
        QCOMPARE(state.panelMode(), Mode::transcribing);
        QVERIFY(!state.isTicking());
        QCOMPARE(state.panelWidth(), 168.0);
        QCOMPARE(state.elapsedText(start), std::nullopt);
        // Levels arriving late change nothing.
        QVERIFY(!state.updateLevels(1, 1));
        // The mode choice does not bring a transcribing panel back.
        QVERIFY(!state.rebuildKeepingElapsedTime(false, start));
        QCOMPARE(state.panelMode(), Mode::transcribing);

        // Hidden once; a second hide has nothing to fade.
        QVERIFY(state.hide());
        QVERIFY(!state.hide());
        QCOMPARE(state.panelMode(), Mode::transcribing);
        QVERIFY(!state.updateLevels(1, 1));

        // A new show starts over in the recording look.
        state.show(false, start.addSecs(30));
        QCOMPARE(state.panelMode(), Mode::recording);
        QCOMPARE(state.elapsedText(start.addSecs(30)), std::optional<QString>("0:00"));
    }

    void rebuildKeepsTheStartTime()
    {
        State state = makeState();
        state.show(false, start);
        state.updateLevels(1, 0);
        // The time passed in is the present, not a new start: 95 seconds after the kept start
        // reads "1:35".
        QVERIFY(state.rebuildKeepingElapsedTime(true, start.addSecs(95)));
        QCOMPARE(state.startedAt(), std::optional<QDateTime>(start));
        QCOMPARE(state.elapsedText(start.addSecs(95)), std::optional<QString>("1:35"));
        // The level fed in before the rebuild is forgotten: ten new bars stand at the resting
        // height of 3.5.
        QCOMPARE(state.bars.heights(), QList<double>(10, 3.5));
        QCOMPARE(state.panelWidth(), 214.0);
    }

    // A panel hidden while its menu was open: a late mode choice must not
    // raise a panel of no recording, stuck at "0:00".
    void rebuildAfterHideShowsNothing()
    {
        State state = makeState();
        state.show(false, start);
        QVERIFY(state.hide());
        // The mode still says recording after the hide, so it cannot tell whether a panel exists;
        // the rebuild has to look at that separately.
        QCOMPARE(state.panelMode(), Mode::recording);
        QVERIFY(!state.rebuildKeepingElapsedTime(true, start.addSecs(5)));
        QVERIFY(!state.hasPanel());
        QCOMPARE(state.elapsedText(start.addSecs(5)), std::nullopt);
    }
};

ZX_TEST_MAIN(TestRecordingIndicatorState)
#include "TestRecordingIndicatorState.moc"
