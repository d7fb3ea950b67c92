#include "Platform/Permissions.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceLibrary/RecordingReminderWindow.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "RecordingHarness.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>

// The feedback of a running recording: level bars, the placeholder's clock,
// the record button, and the hourly reminder with its automatic stop, with
// the intervals scaled down, over a real capture on a private PulseAudio.
class TestRecordingFeedback : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;

    // A recording control whose feedback counts the bar updates (one per
    // metering tick while the capture runs) and the clock's row updates.
    struct Fixture : RecordingHarness {
        QList<QList<double>> bars;
        QList<int> animations;
        QList<bool> meterVisibility;
        QList<RecordingFeedback::RecordButtonLook> looks;
        QStringList clockTexts;
        RecordingFeedback& feedback = control.feedback;

        Fixture()
        {
            feedback.animateAudioLevelBars = [this](const QList<double>& heights, int ms) {
                bars << heights;
                animations << ms;
            };
            feedback.setAudioLevelMeterVisible = [this](bool visible) { meterVisibility << visible; };
            feedback.applyRecordButtonLook = [this](RecordingFeedback::RecordButtonLook look) { looks << look; };
            feedback.updateRecordingRowClock = [this](const VoiceRecordingPtr& placeholder) {
                clockTexts << placeholder->transcription;
            };
        }
        void start()
        {
            control.startRecording();
            QVERIFY(control.isRecording);
        }
        void stop()
        {
            control.stopRecording();
            QVERIFY(waitUntilStopped());
        }
        // Until `count` more metering ticks have run.
        bool waitForTicks(qsizetype count)
        {
            const qsizetype target = bars.size() + count;
            return QTest::qWaitFor([&] { return bars.size() >= target; }, 30000);
        }
    };

    // Each reminder window as it appeared, seen from its show event: its
    // countdown starts right away, and by the time a polling check looks a
    // loaded machine may have run a step of it, or a whole interval on to the
    // next reminder.
    struct ReminderSightings : QObject {
        struct Sighting {
            QPointer<RecordingReminderWindow> window;
            bool heldByFeedback = false;
            QString title;
            QSize size;
            QString elapsed;
            QString countdown;
            bool stopIsDefault = false;
            QElapsedTimer shown;
        };
        RecordingFeedback& feedback;
        QList<Sighting> seen;

        explicit ReminderSightings(RecordingFeedback& feedback) : feedback(feedback)
        {
            qApp->installEventFilter(this);
        }
        ~ReminderSightings() override { qApp->removeEventFilter(this); }
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* window = event->type() == QEvent::Show ? qobject_cast<RecordingReminderWindow*>(watched) : nullptr;
            if (window) {
                Sighting sighting{window,
                                  feedback.reminderWindow == window,
                                  window->windowTitle(),
                                  window->size(),
                                  window->elapsedLabel->text(),
                                  window->countdownLabel->text(),
                                  window->stopButton->isDefault(),
                                  {}};
                sighting.shown.start();
                seen << sighting;
            }
            return false;
        }
        // Milliseconds since the latest reminder appeared; -1 before any.
        qint64 sinceLatest() const { return seen.isEmpty() ? -1 : seen.last().shown.elapsed(); }
    };

private slots:
    void initTestCase() { ZX_START_PULSEAUDIO(m_pulse); }
    void init()
    {
        Permissions::setMicrophoneAnswer(true);
        RecordingHarness::setMode(QStringLiteral("mic"));
    }
    void cleanup()
    {
        RecordingIndicator::shared().hide();
        RecordingHarness::removeCaptureFiles();
    }

    // Bar i is max(w(i) × level × 20 × j, 3) with the weights 0.6, 0.8, 1,
    // 0.8, 0.6 and j the random factor.
    void levelBars_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QList<double>>("heights");
        QTest::newRow("silence") << 0.0 << 1.0 << QList<double>{3, 3, 3, 3, 3};
        QTest::newRow("full, lowest factor") << 1.0 << 0.7 << QList<double>{8.4, 11.2, 14, 11.2, 8.4};
        QTest::newRow("full, highest factor") << 1.0 << 1.0 << QList<double>{12, 16, 20, 16, 12};
        QTest::newRow("quiet: outer bars at rest") << 0.2 << 1.0 << QList<double>{3, 3.2, 4, 3.2, 3};
    }
    void levelBars()
    {
        QFETCH(double, level);
        QFETCH(double, factor);
        QFETCH(QList<double>, heights);
        Fixture fixture;
        fixture.feedback.randomFactor = [factor] { return factor; };
        fixture.feedback.updateAudioLevelBars(level);
        QCOMPARE(fixture.bars.size(), 1);
        for (int i = 0; i < RecordingFeedback::barCount; ++i)
            QVERIFY2(qFuzzyCompare(fixture.bars[0][i], heights[i]), qPrintable(QString::number(fixture.bars[0][i])));
        QCOMPARE(fixture.animations, QList<int>{80});
    }

    // The factor drawn for every bar and tick stays within 0.7 to 1: at full
    // level the middle bar lies between 14 and 20 points.
    void defaultFactorStaysInRange()
    {
        Fixture fixture;
        for (int i = 0; i < 500; ++i) {
            fixture.feedback.updateAudioLevelBars(1.0);
            const double middle = fixture.feedback.audioLevelBars[2];
            QVERIFY2(middle >= 14 - 1e-9 && middle <= 20 + 1e-9, qPrintable(QString::number(middle)));
        }
    }

    // A start shows the meter at rest, turns the button into the stop image
    // and runs the tick, which feeds the indicator and the bars and writes
    // the placeholder's clock at most once a second; a stop puts the bars
    // to rest, hides the meter when they are there and turns the button
    // back.
    void tickDrivesMeterAndClock()
    {
        FakeNow now;
        Fixture fixture;
        fixture.feedback.meteringIntervalSec = 0.01;
        QCOMPARE(fixture.feedback.recordButtonLook, RecordingFeedback::RecordButtonLook::microphone);
        fixture.start();
        QCOMPARE(fixture.looks, QList{RecordingFeedback::RecordButtonLook::stop});
        QCOMPARE(fixture.meterVisibility, QList<bool>{true});
        QCOMPARE(fixture.bars.value(0), QList<double>(5, 3.0));
        const VoiceRecordingPtr placeholder = fixture.control.activeRecording;

        now.advance(65);
        QTRY_COMPARE(placeholder->transcription, QStringLiteral("Recording… 1:05"));
        QVERIFY(fixture.reloadedRows.contains(0));
        QCOMPARE(fixture.clockTexts.last(), QStringLiteral("Recording… 1:05"));
        const qsizetype written = fixture.clockTexts.size();
        now.advance(0.9);
        QVERIFY(fixture.waitForTicks(10));
        QCOMPARE(fixture.clockTexts.size(), written); // less than a second since
        now.advance(0.2);
        QTRY_COMPARE(placeholder->transcription, QStringLiteral("Recording… 1:06"));
        QVERIFY(RecordingIndicator::shared().state().isTicking());

        fixture.meterVisibility.clear();
        fixture.stop();
        QCOMPARE(fixture.looks.last(), RecordingFeedback::RecordButtonLook::microphone);
        QVERIFY(!fixture.feedback.meteringTimer);
        QCOMPARE(fixture.bars.last(), QList<double>(5, 3.0));
        QCOMPARE(fixture.animations.last(), 200);
        QTRY_COMPARE(fixture.meterVisibility, QList<bool>{false});
        QVERIFY(!fixture.feedback.audioLevelMeterVisible);
    }

    // The stop image: a red disc, a white ring inside it, a red square in
    // the middle.
    void recordButtonImages()
    {
        QVERIFY(!RecordingFeedback::recordButtonIcon(RecordingFeedback::RecordButtonLook::microphone).isNull());
        const QImage image = RecordingFeedback::recordButtonIcon(RecordingFeedback::RecordButtonLook::stop)
                                 .pixmap(QSize(20, 20), 2.0)
                                 .toImage();
        QCOMPARE(image.size(), QSize(40, 40));
        const auto isRed = [](QColor c) { return c.red() > 200 && c.green() < 100 && c.blue() < 100; };
        QVERIFY(isRed(image.pixelColor(20, 20)));  // the square
        QCOMPARE(image.pixelColor(20, 8), QColor(Qt::white)); // between square and ring
        QVERIFY(isRed(image.pixelColor(20, 1)));   // the outer ring
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
        QCOMPARE(RecordingFeedback::recordButtonAccessibilityText(RecordingFeedback::RecordButtonLook::microphone),
                 QStringLiteral("Start Recording"));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("clock 0 s") << RecordingFeedback::clockText(0) << "Recording… 0:00";
        QTest::newRow("clock 65 s") << RecordingFeedback::clockText(65) << "Recording… 1:05";
        QTest::newRow("clock 2 h") << RecordingFeedback::clockText(7205) << "Recording… 120:05";
        QTest::newRow("reminder 1 h") << RecordingFeedback::reminderTitleText(3600) << "Recording for 1h 0m";
        QTest::newRow("reminder 4200 s") << RecordingFeedback::reminderTitleText(4200) << "Recording for 1h 10m";
        QTest::newRow("countdown 600") << RecordingFeedback::autoStopText(600) << "Auto-stop in 10:00";
        QTest::newRow("countdown 599") << RecordingFeedback::autoStopText(599) << "Auto-stop in 9:59";
        QTest::newRow("countdown 0") << RecordingFeedback::autoStopText(0) << "Auto-stop in 0:00";
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // Unanswered, a reminder counts down and stops the recording itself;
    // its window says how long the recording has run.
    void anUnansweredReminderStopsTheRecording()
    {
        FakeNow now;
        Fixture fixture;
        // Scaled down as 3600 s and 600 s: the countdown ends before the
        // next reminder would come.
        fixture.feedback.reminderIntervalSec = 1.5;
        fixture.feedback.autoStopDelaySec = 4;
        fixture.feedback.autoStopTickSec = 0.25;
        LogMark mark;
        ReminderSightings reminders(fixture.feedback);
        fixture.start();
        now.advance(3600);
        QTRY_VERIFY(!reminders.seen.isEmpty());
        const ReminderSightings::Sighting shown = reminders.seen.first();
        QVERIFY(shown.heldByFeedback);
        QCOMPARE(shown.title, QStringLiteral("Recording Active"));
        QCOMPARE(shown.size, QSize(340, 160));
        QCOMPARE(shown.elapsed, QStringLiteral("Recording for 1h 0m"));
        QCOMPARE(shown.countdown, QStringLiteral("Auto-stop in 0:04"));
        QVERIFY(shown.stopIsDefault);
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.control.isRecording, 30000);
        // The stop came when the countdown had run down all four steps.
        QCOMPARE(fixture.feedback.autoStopRemaining, 0);
        QVERIFY(!fixture.feedback.reminderWindow);
        QVERIFY(!fixture.feedback.autoStopTimer);
        QVERIFY(!fixture.feedback.recordingReminderTimer);
        QVERIFY(fixture.waitUntilStopped());
        QCOMPARE(fixture.transcriptions.size(), 1);
        QCOMPARE(mark.messages().filter("Stopped recording (").size(), 1);
    }

    // "Continue Recording" closes the window and ends its countdown, but
    // the hourly timer keeps its rhythm: the next reminder comes one
    // interval after the first, not one interval after the answer.
    void continueKeepsTheHourlyRhythm()
    {
        Fixture fixture;
        ReminderSightings reminders(fixture.feedback);
        fixture.feedback.reminderIntervalSec = 1.0;
        fixture.feedback.autoStopTickSec = 0.05; // 600 steps: 30 s, far beyond the case
        fixture.start();
        // The answer comes at least 600 ms into a reminder's interval. A
        // loaded machine may let the next reminder come first: then that
        // one is answered, as late into its own interval.
        QVERIFY(QTest::qWaitFor([&] { return reminders.sinceLatest() >= 600; }, 30000));
        const qint64 answeredAfter = reminders.sinceLatest();
        QCOMPARE(fixture.feedback.reminderWindow.data(), reminders.seen.last().window.data());
        QTest::mouseClick(fixture.feedback.reminderWindow->continueButton, Qt::LeftButton);
        QVERIFY(!fixture.feedback.reminderWindow);
        QVERIFY(!fixture.feedback.autoStopTimer);
        QVERIFY(fixture.control.isRecording);
        QVERIFY(fixture.feedback.recordingReminderTimer && fixture.feedback.recordingReminderTimer->isActive());
        // The timer has what was left of its second when the answer came (a
        // timer started anew by the answer would have the whole second
        // left), give or take a coarse timer's 5 %; none when it is due.
        const int remaining = fixture.feedback.recordingReminderTimer->remainingTime();
        QVERIFY2(remaining <= std::max<qint64>(0, 1000 + 100 - answeredAfter),
                 qPrintable(QStringLiteral("%1 ms left, answered %2 ms in").arg(remaining).arg(answeredAfter)));
        QTRY_VERIFY_WITH_TIMEOUT(fixture.feedback.reminderWindow, 30000);
        fixture.stop();
    }

    // A stop while the reminder is up closes it and ends its countdown,
    // which then stops nothing.
    void aStopClosesTheReminder()
    {
        Fixture fixture;
        fixture.feedback.reminderIntervalSec = 1.5;
        fixture.feedback.autoStopDelaySec = 4;
        fixture.feedback.autoStopTickSec = 0.25;
        LogMark mark;
        fixture.start();
        QTRY_VERIFY_WITH_TIMEOUT(fixture.feedback.reminderWindow, 30000);
        QPointer<RecordingReminderWindow> window = fixture.feedback.reminderWindow.data();
        fixture.stop();
        QVERIFY(!fixture.feedback.reminderWindow);
        QVERIFY(!fixture.feedback.autoStopTimer);
        QTRY_VERIFY(!window); // closed and gone
        QTest::qWait(1200);   // longer than the countdown
        QVERIFY(mark.messages().filter("No active recording to stop").isEmpty());
        QCOMPARE(mark.messages().filter("Stopped recording (").size(), 1);
    }
};

ZX_TEST_MAIN(TestRecordingFeedback)
#include "TestRecordingFeedback.moc"
