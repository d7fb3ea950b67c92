/*
 * Drives the shared recording indicator through showing, level changes, clock ticks, the
 * transcribing look and hiding, and reads the outcome from widget geometry, labels and rendered
 * pixels. Time comes from `m_now` and the bars' random factor is fixed, so clock texts and bar
 * heights can be worked out exactly. A press on the stop button travels through the notification
 * centre, where an observer counts it. Because the indicator outlives each test, the settings are
 * cleared before a test and the panel is hidden and waited for after it.
 */
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "RecordingWindowLevel.h"
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceCapture/RecordingIndicatorPanel.h"

#include <QLabel>
#include <QScreen>

namespace {
// A fixed moment in UTC, so the elapsed times do not depend on the machine's clock or time zone.
const QDateTime start(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);

// A colour close to the dot's and bars' red.
bool isRed(const QColor& colour)
{
    return colour.red() > 200 && colour.green() < 120 && colour.blue() < 120;
}

// How many rows of the panel's picture are red in the column of bar `index`.
int redRowsOfBar(const QImage& image, int index)
{
    // Bars stand 7.5 apart and groups 47.5, both rounded down by the integer division; the final 2
    // moves into the bar. Bar 2 gives 49 + 15 + 0 + 2 = 66, bar 7 gives 49 + 15 + 47 + 2 = 113.
    const int x = 49 + (index % 5) * 15 / 2 + (index / 5) * 95 / 2 + 2;
    int rows = 0;
    for (int y = 0; y < image.height(); ++y)
        rows += isRed(image.pixelColor(x, y)) ? 1 : 0;
    return rows;
}
// A resting bar is 3.5 high, so its edge rows are blended with the background and may or may not
// count as red. Two to four rows allow for that.
bool atRest(const QImage& image, int index)
{
    const int rows = redRowsOfBar(image, index);
    return rows >= 2 && rows <= 4;
}
} // namespace

// The floating recording panel as a window: its size, bars, clock, looks,
// stop button and fades, offscreen.
class TestRecordingIndicator : public QObject {
    Q_OBJECT

    RecordingWindowLevel m_levels;
    RecordingIndicator& indicator = RecordingIndicator::shared();
    // The clock provider reads this field at each call, so assigning to it moves the indicator's
    // time.
    QDateTime m_now = start;
    NotificationCenter::Token m_stopToken = 0;
    int m_stopPosts = 0;

    // Asked afresh each time, since `show` and a rebuild put a new panel in place of the old one
    // and `hide` leaves none.
    RecordingIndicatorPanel* panel() const { return indicator.panel(); }

    QImage picture() const { return panel()->grab().toImage(); }

    // The guarded pointer turns null when the panel is deleted, so this waits for the end of its
    // life and not just for it to become invisible.
    void waitUntilGone(QPointer<RecordingIndicatorPanel> old)
    {
        QTRY_VERIFY(!old);
    }

private slots:
    void initTestCase()
    {
        Clock::setNowProvider([this] { return m_now; });
        m_stopToken = NotificationCenter::shared().addObserver(QStringLiteral("VoiceHotkeyStartRecord"),
                                                               [this](const QVariantMap&) { ++m_stopPosts; });
    }

    void cleanupTestCase()
    {
        // The observer and the clock provider both capture `this`, so they have to be taken out
        // before the test object is destroyed.
        NotificationCenter::shared().removeObserver(m_stopToken);
        Clock::reset();
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        // With a factor of 1.0 a bar's target is not lowered at random, which makes its height
        // after one step predictable.
        indicator.setRandomSource([] { return 1.0; });
        m_now = start;
        m_stopPosts = 0;
    }

    void cleanup()
    {
        // Taken before `hide`, after which `panel()` is null although the old window is still
        // fading.
        QPointer<RecordingIndicatorPanel> old = panel();
        indicator.hide();
        // Without this wait a panel could still be fading while the next test runs.
        if (old)
            waitUntilGone(old);
    }

    void showsThePanelForTheMode_data()
    {
        QTest::addColumn<QVariant>("mode");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("bars");
        QTest::newRow("absent") << QVariant() << 186 << 5;
        QTest::newRow("mic") << QVariant("mic") << 186 << 5;
        QTest::newRow("system") << QVariant("system") << 186 << 5;
        // Two sources need two groups of five bars, which takes 28 more in width. Every other row
        // falls back to one group, also when the setting is missing or not text.
        QTest::newRow("mic_system") << QVariant("mic_system") << 214 << 10;
        QTest::newRow("not text") << QVariant(3) << 186 << 5;
    }

    void showsThePanelForTheMode()
    {
        QFETCH(QVariant, mode);
        QFETCH(int, width);
        QFETCH(int, bars);
        if (mode.isValid())
            UserDefaults::shared().set(QStringLiteral("RecordingMode"), mode);
        indicator.show();
        QVERIFY(panel());
        QCOMPARE(panel()->size(), QSize(width, 40));
        QCOMPARE(indicator.state().bars.heights().size(), bars);
        QVERIFY(panel()->isVisible());
        QCOMPARE(panel()->timeLabel->text(), QStringLiteral("0:00"));
        // The label and the stop button keep their distance from the right edge while the chevron
        // keeps its place at the left. At width 186 the label starts at 108 and the button at 152;
        // at 214 they start at 136 and 180.
        QCOMPARE(panel()->timeLabel->geometry(), QRect(width - 78, 13, 34, 14));
        QCOMPARE(panel()->stop->geometry(), QRect(width - 34, 9, 22, 22));
        QCOMPARE(panel()->chevron->geometry(), QRect(8, 9, 20, 22));

        // One level above the main window, on every desktop.
        QCOMPARE(m_levels.level(panel()), WindowLevel::maximum + 1);
        QVERIFY(m_levels.isOnAllWorkspaces(panel()));
        // Never the keyboard's.
        QVERIFY(panel()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(panel()->testAttribute(Qt::WA_ShowWithoutActivating));

        // Centred at the bottom of the screen, 72 above its visible bottom.
        const QRect area = panel()->screen()->availableGeometry();
        QCOMPARE(panel()->geometry().center().x(), area.center().x());
        // `QRect::bottom()` is one less than top plus height, but on both sides, so the difference
        // is a true 72.
        QCOMPARE(panel()->geometry().bottom(), area.bottom() - 72);

        // Fades in.
        QTRY_COMPARE(panel()->windowOpacity(), 1.0);
    }

    void paintsCapsuleDotAndBars()
    {
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic_system"));
        indicator.show();
        QImage image = picture();
        // A dark capsule with round ends and a red dot.
        const QColor inside = image.pixelColor(100, 5);
        QVERIFY2(inside.lightness() < 60, qPrintable(inside.name()));
        QVERIFY(isRed(image.pixelColor(35, 20)));
        QVERIFY(!isRed(image.pixelColor(100, 5)));
        const QRegion mask = panel()->mask();
        // An empty mask means that the window has no shape set, and then there are no corners to
        // check.
        if (!mask.isEmpty()) {
            QVERIFY(!mask.contains(QPoint(1, 1)));
            QVERIFY(!mask.contains(QPoint(212, 38)));
            QVERIFY(mask.contains(QPoint(107, 1)));
        }
        // Every bar a dot of 3.5 at rest.
        for (int bar = 0; bar < 10; ++bar)
            QVERIFY(atRest(image, bar));

        // A loud microphone and a silent system raise group 0 only.
        indicator.updateLevels(1.0, 0.0);
        // The earlier image is a copy and does not follow the panel, so it has to be taken again.
        image = picture();
        // One step covers 70 % of the way from rest to the peak: 3.5 + 14.5 * 0.7 = 13.65. Nothing
        // may step the bars a second time before this line.
        QCOMPARE(indicator.state().bars.heights().at(2), 3.5 + (18 - 3.5) * 0.7);
        // A height of 13.65 leaves at least 12 rows clearly red once the blended ends are set
        // aside.
        QVERIFY2(redRowsOfBar(image, 2) >= 12, QByteArray::number(redRowsOfBar(image, 2)));
        QVERIFY(redRowsOfBar(image, 2) > redRowsOfBar(image, 0));
        for (int bar = 5; bar < 10; ++bar)
            QVERIFY(atRest(image, bar));
    }

    void theClockTicksEveryHalfSecond()
    {
        indicator.show();
        // One millisecond short of a second must still read 0:00, so the elapsed time is cut off
        // and not rounded.
        m_now = start.addMSecs(999);
        // Longer than the half-second tick, so the label has been refreshed with the new time
        // before it is read.
        QTest::qWait(600);
        QCOMPARE(panel()->timeLabel->text(), QStringLiteral("0:00"));
        m_now = start.addSecs(1);
        QTRY_COMPARE(panel()->timeLabel->text(), QStringLiteral("0:01"));
        // Minutes go on counting past the hour; there is no hours field.
        m_now = start.addSecs(3600);
        QTRY_COMPARE(panel()->timeLabel->text(), QStringLiteral("60:00"));
    }

    void aSecondShowReplacesThePanelAndRestartsTheClock()
    {
        indicator.show();
        QPointer<RecordingIndicatorPanel> first = panel();
        m_now = start.addSecs(42);
        // Refreshes the label directly, so the test need not wait for a tick.
        indicator.refreshElapsedTime();
        QCOMPARE(first->timeLabel->text(), QStringLiteral("0:42"));
        indicator.show();
        QVERIFY(panel() != first);
        // Gone at once, without a fade.
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(panel()->timeLabel->text(), QStringLiteral("0:00"));
        // The second `show` took 42 s as its start, so 43 s reads 0:01 and not 0:43.
        m_now = start.addSecs(43);
        indicator.refreshElapsedTime();
        QCOMPARE(panel()->timeLabel->text(), QStringLiteral("0:01"));
    }

    void theStopButtonPostsOnThePress()
    {
        indicator.show();
        QTest::mousePress(panel()->stop, Qt::LeftButton);
        QCOMPARE(m_stopPosts, 1);
        // The count is still 1 after the release, so a full click posts once and not twice.
        QTest::mouseRelease(panel()->stop, Qt::LeftButton);
        QCOMPARE(m_stopPosts, 1);
        // The button just posts the notification; closing the panel is left to whoever observes
        // it.
        QVERIFY(panel()->isVisible());
    }

    // Recording control answers the stop at once, inside the press: the
    // panel changes under the button being pressed.
    void theStopCanChangeThePanelAtOnce_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("transcribing") << 0;
        QTest::newRow("hidden") << 1;
        QTest::newRow("shown anew") << 2;
    }

    void theStopCanChangeThePanelAtOnce()
    {
        QFETCH(int, answer);
        // This observer runs inside `mousePress`, while the button is still handling the event.
        // The counting observer stays registered as well, which is why `m_stopPosts` still reaches
        // 1.
        const auto token = NotificationCenter::shared().addObserver(
            QStringLiteral("VoiceHotkeyStartRecord"), [this, answer](const QVariantMap&) {
                if (answer == 0)
                    indicator.showTranscribing();
                else if (answer == 1)
                    indicator.hide();
                else
                    indicator.show();
            });
        indicator.show();
        QPointer<RecordingIndicatorPanel> pressed = panel();
        // Tracks the button apart from its panel, because in the transcribing case the button goes
        // while a panel remains.
        QPointer<QWidget> stop = pressed->stop.data();
        QTest::mousePress(stop, Qt::LeftButton);
        // Removed before the first check that could return early, so later tests do not get this
        // answer to their stop presses.
        NotificationCenter::shared().removeObserver(token);
        QCOMPARE(m_stopPosts, 1);
        // The button goes once the press is over.
        QTRY_VERIFY(!stop);
        // The three answers end differently: a narrower transcribing panel, a panel that fades and
        // is deleted, or another panel in place of the pressed one.
        if (answer == 0)
            QCOMPARE(panel()->size(), QSize(168, 40));
        else if (answer == 1)
            QTRY_VERIFY(!pressed);
        else
            QVERIFY(panel() != pressed);
    }

    void buttonsLightUpUnderThePointer_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QPoint>("background"); // a place off the button's glyph
        QTest::newRow("chevron") << false << QPoint(3, 11);
        QTest::newRow("stop") << true << QPoint(4, 11);
    }

    void buttonsLightUpUnderThePointer()
    {
        QFETCH(bool, stop);
        QFETCH(QPoint, background);
        indicator.show();
        RecordingIndicator::Button* button = stop ? static_cast<RecordingIndicator::Button*>(panel()->stop)
                                                  : panel()->chevron;
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        // Renders the panel again at each call, so it sees the present hover state. The point is
        // relative to the button's top left corner, away from the glyph that would hide the
        // change.
        const auto lightness = [&] {
            return panel()->grab().toImage().pixelColor(button->geometry().topLeft() + background).lightness();
        };
        const int dark = lightness();
        // Enter and leave events are sent by hand, so the result does not depend on where the real
        // pointer is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(button, &enter);
        QVERIFY(button->hovering);
        QVERIFY2(lightness() > dark + 20, qPrintable(QStringLiteral("%1 -> %2").arg(dark).arg(lightness())));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        QVERIFY(!button->hovering);
        QCOMPARE(lightness(), dark);
    }

    void transcribingLook()
    {
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic_system"));
        indicator.show();
        // Copied before the change, to show that the narrower panel keeps its centre and its
        // bottom edge: from 214 to 168 it loses 23 on each side.
        const QRect recording = panel()->geometry();
        indicator.showTranscribing();
        QCOMPARE(indicator.state().panelMode(), RecordingIndicator::PanelMode::transcribing);
        QCOMPARE(panel()->size(), QSize(168, 40));
        QCOMPARE(panel()->geometry().center().x(), recording.center().x());
        QCOMPARE(panel()->geometry().bottom(), recording.bottom());
        // Clicks pass through to what lies beneath, as this look has no buttons left to press.
        QVERIFY(panel()->isClickThrough());
        QVERIFY(panel()->isVisible());
        QVERIFY(!panel()->chevron && !panel()->stop && !panel()->timeLabel);
        QCOMPARE(panel()->transcribingLabel->text(), QStringLiteral("Transcribing..."));
        QCOMPARE(panel()->transcribingLabel->geometry(), QRect(42, 12, 118, 16));
        // No dot and no bars are painted any more.
        const QImage image = picture();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                QVERIFY(!isRed(image.pixelColor(x, y)));

        // Late levels and the clock leave it alone.
        indicator.updateLevels(1, 1);
        // No bars exist in this look, so a late level has nothing to raise and must not bring them
        // back.
        QVERIFY(indicator.state().bars.heights().isEmpty());
        // A rebuild belongs to the recording look; here it must not bring back the wide panel.
        indicator.rebuildKeepingElapsedTime();
        QCOMPARE(panel()->size(), QSize(168, 40));
    }

    void hideFadesOnce()
    {
        indicator.show();
        QTRY_COMPARE(panel()->windowOpacity(), 1.0);
        // Gives the panel a tall bar 2, by which its picture can be recognised later while it
        // fades.
        indicator.updateLevels(1.0, 0.0);
        QPointer<RecordingIndicatorPanel> old = panel();
        indicator.hide();
        // The indicator lets go of the panel at once, while the window itself stays visible until
        // its fade ends.
        QVERIFY(!panel());
        QVERIFY(old && old->isVisible());
        // A second `hide` finds no current panel and must not cut short the fade already under
        // way.
        indicator.hide();
        QVERIFY(old);
        // It fades as it looked, also when a new panel comes up meanwhile.
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic_system"));
        indicator.show();
        QVERIFY(panel() != old);
        const QImage fading = old->grab().toImage();
        // The new panel is 214 wide with resting bars. Width 186 and a tall bar 2 show that the
        // old one paints its own state and not the indicator's present one.
        QCOMPARE(fading.width(), 186);
        QVERIFY(redRowsOfBar(fading, 2) >= 12);
        indicator.hide();
        waitUntilGone(old);
        // Nothing is left to change.
        indicator.updateLevels(1, 1);
        indicator.showTranscribing();
        QVERIFY(!panel());
        // Without a panel `showTranscribing` changes nothing, so the mode does not stay at
        // transcribing for the next `show`.
        QCOMPARE(indicator.state().panelMode(), RecordingIndicator::PanelMode::recording);
    }

    void rebuildKeepsTheClock()
    {
        indicator.show();
        m_now = start.addSecs(75);
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic_system"));
        QPointer<RecordingIndicatorPanel> old = panel();
        // Reads the changed setting and builds a new panel of 214 with ten bars, but keeps the
        // start time.
        indicator.rebuildKeepingElapsedTime();
        QVERIFY(panel() && panel() != old);
        QCOMPARE(panel()->width(), 214);
        QCOMPARE(indicator.state().bars.heights().size(), 10);
        // 75 s since the first `show` read 1:15; had the rebuild restarted the clock as `show`
        // does, this would be 0:00.
        QCOMPARE(panel()->timeLabel->text(), QStringLiteral("1:15"));
    }
};

ZX_TEST_MAIN(TestRecordingIndicator)
#include "TestRecordingIndicator.moc"
