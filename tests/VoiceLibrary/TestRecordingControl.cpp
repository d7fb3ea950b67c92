#include "Platform/AudioFileReader.h"
#include "Platform/Permissions.h"
#include "Platform/UUIDString.h"
#include "Service/BusClient.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceCapture/RecordingIndicatorPanel.h"
#include "AudioFixtures.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "RecordingHarness.h"
#include "ScriptedAlerts.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

// Starting and stopping recordings against a real private PulseAudio server,
// with a fake clock that the capture service measures its durations by.
class TestRecordingControl : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    // Longer than any wait for a capture to take it in.
    QString m_tone;
    QString m_sentence;
    QString m_otherSentence;

    static bool published(const QUuid& id)
    {
        for (const QJsonObject& message : BusClient::shared().outbox())
            if (message[u"payload"].toObject()[u"id"].toString() == UUIDString::string(id))
                return true;
        return false;
    }

    static bool indicatorShows() { return RecordingIndicator::shared().state().hasPanel(); }

    // Starts, lets the fake clock run `seconds` and stops; waits until the
    // stop tail has ended.
    static void record(RecordingHarness& harness, FakeNow& now, double seconds)
    {
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        now.advance(seconds);
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
    }

    // Posts a settings change and waits until the roll has handed its
    // capture back (a dropped one adds no segment: wait for its log line).
    static void roll(RecordingHarness& harness, LogMark& mark)
    {
        const auto continued = [&] { return mark.messages().filter("[Segments] Continuing in ").size(); };
        const qsizetype before = continued();
        NotificationCenter::shared().post(QStringLiteral("RecordingCaptureSettingsChanged"));
        QVERIFY(QTest::qWaitFor([&] { return continued() == before + 1; }, 30000));
        QTest::qWait(0); // the main-queue hand-back queued right after that line
        QCoreApplication::processEvents();
    }

    // Plays the tone into the sink (the microphone's, or empty: the default
    // sink, which the system capture records) until the running capture has
    // taken some of it in: the level of that source is up, and the blocks
    // behind the level go to its file.
    void soundUntilCaptured(RecordingHarness& harness, const QString& sink)
    {
        const AudioCaptureService& capture = harness.control.audioCaptureService;
        const auto player = m_pulse.startPlaying(m_tone, sink);
        const bool captured = QTest::qWaitFor(
            [&] { return (sink.isEmpty() ? capture.systemLevel() : capture.micLevel()) > 0; }, 30000);
        player->kill();
        player->waitForFinished(30000);
        QVERIFY(captured);
    }

    // What the placeholder row and the floating panel show where a running
    // recording's time goes.
    static QString rowText(const RecordingHarness& harness)
    {
        return harness.control.activeRecording ? harness.control.activeRecording->transcription : QString();
    }
    static QString panelText()
    {
        const RecordingIndicatorPanel* panel = RecordingIndicator::shared().panel();
        return panel && panel->timeLabel ? panel->timeLabel->text() : QString();
    }
    static bool saysNothingIsRecorded(const RecordingHarness& harness)
    {
        return rowText(harness) == QStringLiteral("Not recording: no sound server") &&
               panelText() == QStringLiteral("No sound");
    }
    static bool countsTime(const RecordingHarness& harness)
    {
        return rowText(harness).startsWith(QStringLiteral("Recording… ")) && panelText().contains(u':');
    }
    static QString shown(const RecordingHarness& harness) { return rowText(harness) + " | " + panelText(); }

    static double loudSeconds(const std::vector<float>& samples) { return AudioFixtures::loudSeconds(samples, 1, 0); }
    static double loudSeconds(const QString& wav)
    {
        return loudSeconds(AudioFileReader::readAllFloat(wav, 44100, 1).value_or(std::vector<float>{}));
    }

    // A capture that tries again every second and judges no stall (a loaded
    // machine holds samples back): only the outage stops its streams.
    static void reopenQuickly(RecordingHarness& harness)
    {
        harness.control.audioCaptureService.watchdogInterval = 0.2;
        harness.control.audioCaptureService.watchdog = {std::numeric_limits<double>::infinity(), 1.0};
    }

    // The one recording the stop kept: its mono audio, and the length of
    // its file as ffprobe reads it.
    static std::vector<float> keptAudio(const RecordingHarness& harness, double* fileSeconds)
    {
        if (harness.recordings.size() != 1 || !harness.recordings.front()->audioData())
            return {};
        const QString copy = QDir::tempPath() + "/kept-" + UUIDString::newString() + ".m4a";
        QFile file(copy);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(*harness.recordings.front()->audioData());
        file.close();
        *fileSeconds = AudioFixtures::probe(copy).duration;
        auto samples = AudioFileReader::readAllFloat(copy, 44100, 1).value_or(std::vector<float>{});
        QFile::remove(copy);
        return samples;
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_tone = QDir::tempPath() + "/tone.wav";
        QVERIFY(AudioFixtures::tone(m_tone, 40, 440));
        m_sentence = m_pulse.speech("The quick brown fox jumps over the lazy dog.", "outage-fox");
        m_otherSentence = m_pulse.speech("She sells sea shells by the sea shore.", "outage-shells");
        QVERIFY(!m_sentence.isEmpty() && !m_otherSentence.isEmpty());
    }
    void init()
    {
        if (!m_pulse.processId()) // a case stopped it
            ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_pulse.reset());
        Permissions::setMicrophoneAnswer(true);
        Permissions::setScreenCaptureAnswer(std::nullopt);
        RecordingHarness::setMode(QStringLiteral("mic"));
        RecordingHarness::removeCaptureFiles();
    }
    void cleanup()
    {
        RecordingIndicator::shared().hide();
        Permissions::setMicrophoneAnswer(std::nullopt);
        Permissions::setScreenCaptureAnswer(std::nullopt);
    }

    // Kept only above 0.5 s: the placeholder becomes the recording, saved
    // under the local-write guard, published and handed to transcription
    // with its AAC bytes; otherwise its row goes and nothing is saved.
    void keptOnlyAboveHalfASecond_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("0.4 s") << 0.4 << false;
        QTest::newRow("0.5 s") << 0.5 << false;
        QTest::newRow("0.6 s") << 0.6 << true;
    }
    void keptOnlyAboveHalfASecond()
    {
        QFETCH(double, seconds);
        QFETCH(bool, kept);
        FakeNow now;
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        QVERIFY(harness.attachHidden);
        QCOMPARE(harness.recordings.size(), size_t(1));
        const VoiceRecordingPtr placeholder = harness.recordings.front();
        QCOMPARE(placeholder->transcription, QStringLiteral("Recording…"));
        QVERIFY(placeholder->isTranscribing);
        QCOMPARE(harness.control.activeRecording, placeholder);
        QCOMPARE(harness.previews, QList<QUuid>{placeholder->id});
        QVERIFY(mark.messages().contains("Started recording (mic): 44100Hz AAC 64kbps mono M4A"));
        soundUntilCaptured(harness, QStringLiteral("zxmic")); // some audio in the file

        now.advance(seconds);
        harness.reloadedRows.clear(); // the clock's
        harness.control.stopRecording();
        QVERIFY(harness.control.isFinishingRecording);
        QVERIFY(!harness.attachHidden);
        QCOMPARE(harness.control.capsuleRecordingId, std::optional(placeholder->id));
        QVERIFY(harness.waitUntilStopped());
        QVERIFY(RecordingHarness::captureFiles().isEmpty()); // read and deleted
        const QStringList lines = mark.messages();
        QVERIFY(lines.contains(QString::asprintf("Stopped recording (mic) - Duration: %.1fs", seconds)));

        if (!kept) {
            QVERIFY(harness.recordings.empty());
            QVERIFY(harness.filtered.empty());
            QVERIFY(harness.guardAtSaves.isEmpty());
            QVERIFY(harness.transcriptions.isEmpty());
            QVERIFY(!harness.control.capsuleRecordingId);
            QVERIFY(!indicatorShows());
            QVERIFY(!published(placeholder->id));
            QVERIFY(lines.contains("Recording too short or empty, discarding"));
            return;
        }
        QCOMPARE(harness.recordings.size(), size_t(1));
        QCOMPARE(harness.recordings.front(), placeholder);
        QCOMPARE(placeholder->transcription, QStringLiteral("Transcribing..."));
        QCOMPARE(placeholder->duration, 0.6);
        QCOMPARE(placeholder->recordingMode, RecordingMode::mic);
        QVERIFY(placeholder->isTranscribing);
        const QByteArray bytes = placeholder->audioData().value_or(QByteArray());
        QVERIFY(!bytes.isEmpty());
        QVERIFY(lines.contains("Recording finalized (mic) - " + QString::number(bytes.size()) + " bytes"));
        const QString copy = QDir::tempPath() + "/kept-copy.m4a";
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const QString mismatch = AudioFixtures::aacMismatch(copy, 1);
        QFile::remove(copy);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QCOMPARE(harness.reloadedRows, QList<int>{0});
        QCOMPARE(harness.refreshes, QList<QUuid>{placeholder->id});
        // Saved once, under the guard, which is let go on the main queue.
        QCOMPARE(harness.guardAtSaves, QList<bool>{true});
        QCOMPARE(harness.savedTranscripts, QList<QStringList>{{"Transcribing..."}});
        QTRY_VERIFY(!harness.handlingLocalRecording);
        QVERIFY(published(placeholder->id));
        QCOMPARE(harness.transcriptions.size(), 1);
        QCOMPARE(harness.transcriptions[0].recording, placeholder);
        QVERIFY(!harness.transcriptions[0].task);
        QVERIFY(harness.transcriptions[0].segments.empty());
        QCOMPARE(harness.control.capsuleRecordingId, std::optional(placeholder->id));
        QVERIFY(indicatorShows()); // transcribing; the pipeline hides it
        QCOMPARE(RecordingIndicator::shared().state().panelMode(), RecordingIndicator::PanelMode::transcribing);
    }

    // A capture with no bytes is discarded however long it ran; a stop
    // without a placeholder that is kept becomes a new recording at the top.
    void finishingWithoutBytesOrPlaceholder_data()
    {
        QTest::addColumn<bool>("withPlaceholder");
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        QTest::addColumn<bool>("kept");
        QTest::newRow("no bytes") << true << std::optional<QByteArray>() << false;
        QTest::newRow("empty file") << true << std::optional(QByteArray()) << false;
        QTest::newRow("bytes, no placeholder") << false << std::optional(QByteArray("audio")) << true;
    }
    void finishingWithoutBytesOrPlaceholder()
    {
        QFETCH(bool, withPlaceholder);
        QFETCH(std::optional<QByteArray>, bytes);
        QFETCH(bool, kept);
        RecordingHarness harness;
        LogMark mark;
        VoiceRecordingPtr placeholder;
        if (withPlaceholder) {
            placeholder = std::make_shared<VoiceRecording>(QStringLiteral("Recording…"), std::nullopt, 0);
            harness.recordings.push_back(placeholder);
            harness.control.applyFilter();
        }
        harness.control.isFinishingRecording = true;
        harness.control.finishStop(placeholder, {std::nullopt, 3.0, RecordingMode::system}, bytes);
        QVERIFY(!harness.control.isFinishingRecording);
        if (!kept) {
            QVERIFY(harness.recordings.empty());
            QVERIFY(harness.transcriptions.isEmpty());
            QVERIFY(!mark.messages().filter("Audio data: ").size());
            return;
        }
        QCOMPARE(harness.recordings.size(), size_t(1));
        const VoiceRecordingPtr recording = harness.recordings.front();
        QCOMPARE(recording->transcription, QStringLiteral("Transcribing..."));
        QCOMPARE(recording->audioData(), bytes);
        QCOMPARE(recording->recordingMode, RecordingMode::system);
        QCOMPARE(harness.firstRowSelections, 1);
        QCOMPARE(harness.previews, QList<QUuid>{recording->id});
        QCOMPARE(harness.guardAtSaves, QList<bool>{true});
        QCOMPARE(harness.transcriptions.size(), 1);
        const QStringList lines = mark.messages();
        QVERIFY(lines.contains("Audio data: 5 bytes (system)"));
        QVERIFY(lines.contains("Recording saved (system) - 5 bytes"));
    }

    // Presses of record during the stop tail: an odd number starts a new
    // recording when the stop ends, an even number none.
    void pressesDuringTheStopTail_data()
    {
        QTest::addColumn<int>("presses");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("three") << 3;
    }
    void pressesDuringTheStopTail()
    {
        QFETCH(int, presses);
        FakeNow now;
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        now.advance(2);
        harness.control.stopRecording();
        // Still in the tail: its end is queued on the main thread, which
        // this loop does not give up.
        for (int i = 0; i < presses; ++i)
            harness.control.handleVoiceHotkeyRecord();
        QVERIFY(harness.control.isFinishingRecording);
        QStringList expected;
        for (int i = 0; i < presses; ++i)
            expected << "[Stop] Record press during the stop tail - pending start: " +
                            QString(i % 2 == 0 ? "true" : "false");
        QCOMPARE(mark.messages().filter("[Stop] Record press"), expected);

        const bool startsAgain = presses % 2 == 1;
        QVERIFY(QTest::qWaitFor([&] { return !harness.control.isFinishingRecording; }, 30000));
        QCOMPARE(harness.control.isRecording, startsAgain);
        QVERIFY(!harness.control.pendingRecordStart);
        QCOMPARE(harness.transcriptions.size(), 1);
        QCOMPARE(harness.recordings.size(), size_t(startsAgain ? 2 : 1));
        if (startsAgain) {
            QCOMPARE(harness.recordings.front(), harness.control.activeRecording);
            harness.control.stopRecording();
            QVERIFY(harness.waitUntilStopped());
        }
    }

    // The low-disk alert below 2,000,000,000 bytes free, in every mode;
    // only "Record Anyway" records, "Cancel" leaves no row and no indicator.
    void lowDiskSpace_data()
    {
        QTest::addColumn<std::optional<qint64>>("capacity");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("alerted");
        QTest::addColumn<bool>("records");
        QTest::newRow("1,999,999,999 bytes, cancel") << std::optional<qint64>(1'999'999'999) << 1 << true << false;
        QTest::newRow("1,999,999,999 bytes, record anyway")
            << std::optional<qint64>(1'999'999'999) << 0 << true << true;
        QTest::newRow("2,000,000,000 bytes") << std::optional<qint64>(2'000'000'000) << 1 << false << true;
        QTest::newRow("unknown") << std::optional<qint64>() << 1 << false << true;
    }
    void lowDiskSpace()
    {
        QFETCH(std::optional<qint64>, capacity);
        QFETCH(int, answer);
        QFETCH(bool, alerted);
        QFETCH(bool, records);
        ScriptedAlerts alerts({answer});
        bool indicatorDuringAlert = false;
        alerts.onAlert = [&](const AlertPresenter::Alert&) { indicatorDuringAlert = indicatorShows(); };
        RecordingHarness harness;
        QString askedFolder;
        harness.control.availableCapacity = [&](const QString& folder) {
            askedFolder = folder;
            return capacity;
        };
        harness.control.startRecording();
        QCOMPARE(askedFolder, QDir::tempPath());
        QCOMPARE(harness.control.isRecording, records);
        QCOMPARE(harness.recordings.size(), size_t(records ? 1 : 0));
        QCOMPARE(indicatorShows(), records);
        QCOMPARE(alerts.asked.size(), alerted ? 1 : 0);
        if (alerted) {
            const AlertPresenter::Alert& alert = alerts.asked[0];
            QVERIFY(indicatorDuringAlert);
            QCOMPARE(alert.title, QStringLiteral("Low disk space"));
            QCOMPARE(alert.style, AlertPresenter::Style::Warning);
            QCOMPARE(alert.informativeText,
                     QStringLiteral("2.0 GB free. The recording may stop mid-way when the disk fills up and the "
                                    "transcription may fail. Free some space first, or record anyway."));
            QCOMPARE(alert.buttons, QStringList({"Record Anyway", "Cancel"}));
        }
        if (records) {
            harness.control.stopRecording();
            QVERIFY(harness.waitUntilStopped());
        }
        QVERIFY(!harness.control.audioCaptureService.isRecording());
    }

    // Without the screen-capture grant a mode with system audio asks:
    // "Record Microphone Only" records the microphone alone, "Cancel" and
    // Escape record nothing and open no settings pane, there being none
    // here. While the grant stands (always, on X11) it never asks.
    void systemAudioAlert_data()
    {
        QTest::addColumn<std::optional<bool>>("screenCapture");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("alerted");
        QTest::addColumn<QString>("recordedMode"); // empty: nothing records
        QTest::newRow("granted") << std::optional<bool>() << 1 << false << "mic_system";
        QTest::newRow("refused, microphone only") << std::optional(false) << 0 << true << "mic";
        QTest::newRow("refused, cancel") << std::optional(false) << 1 << true << "";
        QTest::newRow("refused, escape") << std::optional(false) << int(AlertPresenter::dismissed) << true << "";
    }
    void systemAudioAlert()
    {
        QFETCH(std::optional<bool>, screenCapture);
        QFETCH(int, answer);
        QFETCH(bool, alerted);
        QFETCH(QString, recordedMode);
        Permissions::setScreenCaptureAnswer(screenCapture);
        RecordingHarness::setMode(QStringLiteral("mic_system"));
        ScriptedAlerts alerts({answer});
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QCOMPARE(alerts.asked.size(), alerted ? 1 : 0);
        if (alerted) {
            const AlertPresenter::Alert& alert = alerts.asked[0];
            QCOMPARE(alert.title, QStringLiteral("System audio is not available"));
            QCOMPARE(alert.informativeText,
                     QStringLiteral("Recording the other side of a call needs the screen and the system audio to be "
                                    "readable, and they are not. Record the microphone only for now, or cancel."));
            QCOMPARE(alert.buttons, QStringList({"Record Microphone Only", "Cancel"}));
            QCOMPARE(alert.cancelButton, std::optional<int>(1));
            QVERIFY(!mark.messages().join(u'\n').contains("No System Settings here"));
        }
        if (recordedMode.isEmpty()) {
            QVERIFY(!harness.control.isRecording);
            QVERIFY(harness.recordings.empty());
            QVERIFY(!indicatorShows());
            QVERIFY(RecordingHarness::captureFiles().isEmpty());
            return;
        }
        QVERIFY(harness.control.isRecording);
        QCOMPARE(rawValue(harness.control.activeRecording->recordingMode), recordedMode);
        QVERIFY(mark.messages().contains("Started recording (" + recordedMode + "): 44100Hz AAC 64kbps mono M4A"));
        // Only the files the mode captures are named.
        QCOMPARE(RecordingHarness::captureFiles("recording_*_system.m4a").size(), recordedMode == "mic" ? 0 : 1);
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
    }

    // The microphone question: "system" never asks it; a refusal starts
    // nothing and shows no alert.
    void microphoneQuestion_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("records");
        QTest::newRow("mic, granted") << "mic" << true << true;
        QTest::newRow("mic, refused") << "mic" << false << false;
        QTest::newRow("mic_system, refused") << "mic_system" << false << false;
        QTest::newRow("system, refused") << "system" << false << true;
    }
    void microphoneQuestion()
    {
        QFETCH(QString, mode);
        QFETCH(bool, granted);
        QFETCH(bool, records);
        RecordingHarness::setMode(mode);
        Permissions::setMicrophoneAnswer(granted);
        ScriptedAlerts alerts;
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QCOMPARE(harness.control.isRecording, records);
        QVERIFY(alerts.asked.isEmpty());
        const QStringList asked = mark.messages().filter("microphone", Qt::CaseInsensitive);
        if (granted || mode == "system")
            QVERIFY2(asked.isEmpty(), qPrintable(asked.join('\n')));
        else
            QCOMPARE(asked, QStringList({"No microphone: the sound server has no input device"}));
        if (records) {
            harness.control.stopRecording();
            QVERIFY(harness.waitUntilStopped());
        } else {
            QVERIFY(harness.recordings.empty());
            QVERIFY(!indicatorShows());
        }
    }

    // The placeholder joins the list; it is selected and previewed only
    // when the filter shows it.
    void placeholderRowFollowsTheFilter_data()
    {
        QTest::addColumn<bool>("favouritesOnly");
        QTest::newRow("all") << false;
        QTest::newRow("favourites") << true;
    }
    void placeholderRowFollowsTheFilter()
    {
        QFETCH(bool, favouritesOnly);
        RecordingHarness harness;
        harness.favouritesOnly = favouritesOnly;
        harness.control.startRecording();
        QVERIFY(harness.control.isRecording);
        QCOMPARE(harness.recordings.size(), size_t(1));
        QCOMPARE(harness.firstRowSelections, favouritesOnly ? 0 : 1);
        QCOMPARE(harness.previews.size(), favouritesOnly ? 0 : 1);
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
    }

    // The panel's stop button and the hot key toggle through the same
    // notification; a stop with nothing recording hides a stray indicator.
    void toggleAndIdleStop()
    {
        RecordingHarness harness;
        harness.control.observeNotifications();
        LogMark mark;
        NotificationCenter::shared().post(QStringLiteral("VoiceHotkeyStartRecord"));
        QVERIFY(harness.control.isRecording);
        NotificationCenter::shared().post(QStringLiteral("VoiceHotkeyStartRecord"));
        QVERIFY(!harness.control.isRecording);
        QVERIFY(harness.waitUntilStopped());

        RecordingIndicator::shared().show();
        harness.control.stopRecording();
        QVERIFY(!indicatorShows());
        QVERIFY(mark.messages().contains("No active recording to stop"));
    }

    // Without a sound server, or with one that has no input device, the
    // record control says which is missing: X11 has no microphone
    // permission to blame. Nothing records and nothing is asked.
    void missingMicrophoneNamesItsCause_data()
    {
        QTest::addColumn<bool>("serverRuns");
        QTest::addColumn<QString>("cause");
        QTest::newRow("no sound server") << false
                                         << "No sound server answered, so there is no microphone to record from";
        QTest::newRow("no input device") << true << "No microphone: the sound server has no input device";
    }
    void missingMicrophoneNamesItsCause()
    {
        QFETCH(bool, serverRuns);
        QFETCH(QString, cause);
        if (serverRuns) {
            for (const QString& line : m_pulse.pactl({"list", "short", "modules"}).split('\n')) {
                const QStringList fields = line.split('\t');
                if (fields.size() >= 2 && fields[1] == "module-remap-source")
                    m_pulse.pactl({"unload-module", fields[0]});
            }
        } else {
            m_pulse.stop();
        }
        Permissions::setMicrophoneAnswer(std::nullopt);
        // Each poll starts a fresh query when none runs: until the server's
        // answer as it is now has come back.
        const auto settled = [] {
            return Permissions::microphoneAuthorizationStatus() == Permissions::MicrophoneStatus::denied
                       ? Permissions::microphoneMissingReason()
                       : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(settled(), cause, 30000);
        ScriptedAlerts alerts;
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QVERIFY(!harness.control.isRecording);
        QVERIFY(alerts.asked.isEmpty());
        QVERIFY(!indicatorShows());
        QCOMPARE(mark.messages(), QStringList{cause});
        QCOMPARE(Permissions::microphoneMissingReason(), cause);
    }

    void aFailedStartStaysIdle()
    {
        m_pulse.stop();
        RecordingHarness harness;
        LogMark mark;
        harness.control.startRecording();
        QVERIFY(!harness.control.isRecording);
        QVERIFY(harness.recordings.empty());
        QVERIFY(!indicatorShows());
        QCOMPARE(mark.messages().filter("Failed to start recording: ").size(), 1);
    }

    // The sound server goes away during a recording: the row and the panel
    // say that nothing is being recorded rather than count. Back again, the
    // capture goes on and what is played then is kept; gone for good, the
    // recording holds what came before. Either way its stated duration is
    // its file's.
    void aRecordingAcrossAServerOutage_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("serverReturns");
        QTest::newRow("microphone, server back") << "mic" << true;
        QTest::newRow("system audio, server back") << "system" << true;
        QTest::newRow("microphone, server gone") << "mic" << false;
        QTest::newRow("system audio, server gone") << "system" << false;
    }
    void aRecordingAcrossAServerOutage()
    {
        QFETCH(QString, mode);
        QFETCH(bool, serverReturns);
        const QString sink = mode == "mic" ? QStringLiteral("zxmic") : QString();
        RecordingHarness::setMode(mode);
        RecordingHarness harness;
        reopenQuickly(harness);
        LogMark mark;
        QElapsedTimer running;
        running.start();
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        if (mode == "system")
            QTRY_COMPARE(mark.messages().filter("[AudioCapture] System audio capture started").size(), 1);
        QVERIFY(m_pulse.playUntilHeard(m_sentence, sink));
        QTRY_VERIFY2(countsTime(harness), qPrintable(shown(harness)));

        m_pulse.stop();
        QTRY_VERIFY2(saysNothingIsRecorded(harness), qPrintable(shown(harness)));
        QVERIFY(harness.control.isRecording);
        double played = loudSeconds(m_sentence);
        if (serverReturns) {
            ZX_START_PULSEAUDIO(m_pulse);
            QTRY_VERIFY2_WITH_TIMEOUT(countsTime(harness), qPrintable(shown(harness)), 30000);
            QVERIFY(m_pulse.playUntilHeard(m_otherSentence, sink));
            played += loudSeconds(m_otherSentence);
        } else {
            // Tried again after the cool-down: the recording has run on a
            // while without sound.
            const QString restarting = mode == "mic" ? "[AudioCapture] Restarting microphone capture ("
                                                     : "[AudioCapture] Restarting system capture (";
            QTRY_VERIFY(mark.messages().filter(restarting).size() >= 2);
        }
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
        const double ranSeconds = double(running.elapsed()) / 1000.0;

        QCOMPARE(harness.recordings.size(), size_t(1));
        double fileSeconds = 0;
        const std::vector<float> audio = keptAudio(harness, &fileSeconds);
        QVERIFY2(loudSeconds(audio) >= played - 0.3,
                 qPrintable(QString("%1 s loud, %2 s played").arg(loudSeconds(audio)).arg(played)));
        const double stated = harness.recordings.front()->duration;
        QVERIFY2(std::fabs(stated - fileSeconds) < 0.1,
                 qPrintable(QString("stated %1 s, file %2 s").arg(stated).arg(fileSeconds)));
        if (!serverReturns)
            QVERIFY2(stated < ranSeconds - 0.5, qPrintable(QString("stated %1 s, ran %2 s").arg(stated).arg(ranSeconds)));
    }

    // A system-audio recording started with no sound server says so instead
    // of counting, and records once the server is there.
    void aRecordingStartedWithoutAServerSaysSo()
    {
        m_pulse.stop();
        RecordingHarness::setMode(QStringLiteral("system"));
        RecordingHarness harness;
        reopenQuickly(harness);
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        QTRY_VERIFY2(saysNothingIsRecorded(harness), qPrintable(shown(harness)));

        ZX_START_PULSEAUDIO(m_pulse);
        QTRY_VERIFY2_WITH_TIMEOUT(countsTime(harness), qPrintable(shown(harness)), 30000);
        QVERIFY(m_pulse.playUntilHeard(m_sentence));
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
        QCOMPARE(harness.recordings.size(), size_t(1));
        double fileSeconds = 0;
        const std::vector<float> audio = keptAudio(harness, &fileSeconds);
        QVERIFY(loudSeconds(audio) >= loudSeconds(m_sentence) - 0.3);
        QVERIFY2(std::fabs(harness.recordings.front()->duration - fileSeconds) < 0.1,
                 qPrintable(QString("stated %1 s, file %2 s").arg(harness.recordings.front()->duration).arg(fileSeconds)));
    }

    // Settings changes close the running capture as a segment, offset by
    // the segments before it; a capture of 0.2 s or less is dropped with its
    // file; a change to "system" names only a "system_" file. The stop hands
    // the segments to its recording's transcription, once: the control keeps
    // none, and the next recording gets none of them.
    void rollsCloseSegmentsWithOffsets()
    {
        FakeNow now;
        RecordingHarness harness;
        harness.control.observeNotifications();
        LogMark mark;
        NotificationCenter::shared().post(QStringLiteral("RecordingCaptureSettingsChanged"));
        QVERIFY(mark.messages().filter("[Segments]").isEmpty()); // not recording: nothing

        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        const VoiceRecordingPtr placeholder = harness.control.activeRecording;
        now.advance(30);
        roll(harness, mark);
        QVERIFY(harness.waitForSegments(1));
        now.advance(15);
        roll(harness, mark);
        QVERIFY(harness.waitForSegments(2));
        now.advance(0.1);
        roll(harness, mark);
        // Two closed segments and the running capture's file; the 0.1 s one
        // is gone.
        QTRY_COMPARE(RecordingHarness::captureFiles().size(), 3);
        QCOMPARE(harness.control.recordingSegments.size(), size_t(2));

        RecordingHarness::setMode(QStringLiteral("system"));
        now.advance(5);
        roll(harness, mark);
        QVERIFY(harness.waitForSegments(3));
        QVERIFY(mark.messages().contains("[Segments] Continuing in system"));
        QTRY_COMPARE(RecordingHarness::captureFiles("system_*.m4a").size(), 1);
        soundUntilCaptured(harness, QString()); // something for the system capture to hold
        QCOMPARE(UUIDString::parse(RecordingHarness::captureFiles("system_*.m4a")[0].mid(7, 36)).has_value(), true);
        QCOMPARE(harness.control.activeRecording, placeholder);
        QCOMPARE(harness.control.segmentsElapsed, 50.0);

        now.advance(4);
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
        QCOMPARE(harness.transcriptions.size(), 1);
        QCOMPARE(harness.transcriptions[0].recording, placeholder);
        const RecordedSegmentList& segments = harness.transcriptions[0].segments;
        QCOMPARE(segments.size(), size_t(3));
        const double offsets[] = {0, 30, 45}, durations[] = {30, 15, 5};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(segments[i].offset, offsets[i]);
            QCOMPARE(segments[i].duration, durations[i]);
            QCOMPARE(segments[i].mode, RecordingMode::mic);
            QVERIFY(QFile::exists(segments[i].url)); // the pipeline's to dispose of
        }
        QCOMPARE(placeholder->duration, 4.0);
        QCOMPARE(placeholder->recordingMode, RecordingMode::system);
        const QStringList lines = mark.messages();
        QVERIFY(lines.contains("[Segments] Closed segment 1 (mic, 30.0s)"));
        QVERIFY(lines.contains("[Segments] Closed segment 2 (mic, 15.0s)"));
        QVERIFY(lines.contains("[Segments] Closed segment 3 (mic, 5.0s)"));
        QVERIFY(harness.control.recordingSegments.empty());
        QCOMPARE(harness.control.segmentsElapsed, 0.0);

        RecordingHarness::setMode(QStringLiteral("mic"));
        record(harness, now, 2);
        QCOMPARE(harness.transcriptions.size(), 2);
        QVERIFY(harness.transcriptions[1].segments.empty());
        for (const RecordedSegment& segment : segments)
            QFile::remove(segment.url);
    }

    // A stop whose last capture is discarded keeps the recording when it has
    // earlier segments: the last segment's file becomes its audio, its
    // length the segments' sum, and the segments before it go along.
    // Too short in all, it is discarded with every segment file.
    void aDiscardedLastCaptureKeepsEarlierSegments_data()
    {
        QTest::addColumn<QList<double>>("segmentSeconds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("30 s and 10 s") << QList<double>{30, 10} << true;
        QTest::newRow("one of 0.3 s") << QList<double>{0.3} << false;
    }
    void aDiscardedLastCaptureKeepsEarlierSegments()
    {
        QFETCH(QList<double>, segmentSeconds);
        QFETCH(bool, kept);
        FakeNow now;
        RecordingHarness harness;
        harness.control.observeNotifications();
        LogMark mark;
        harness.control.startRecording();
        QVERIFY(harness.waitUntilRecording());
        const VoiceRecordingPtr placeholder = harness.control.activeRecording;
        double total = 0;
        for (double seconds : segmentSeconds) {
            soundUntilCaptured(harness, QStringLiteral("zxmic")); // a little audio in each file
            now.advance(seconds);
            total += seconds;
            roll(harness, mark);
        }
        QVERIFY(harness.waitForSegments(size_t(segmentSeconds.size())));
        const RecordedSegmentList closed = harness.control.recordingSegments;
        QFile last(closed.back().url);
        QVERIFY(last.open(QIODevice::ReadOnly));
        const QByteArray lastBytes = last.readAll();
        last.close();

        now.advance(0.3);
        harness.control.stopRecording();
        QVERIFY(harness.waitUntilStopped());
        QVERIFY(!QFile::exists(closed.back().url));
        QVERIFY(harness.control.recordingSegments.empty());
        if (!kept) {
            QVERIFY(harness.recordings.empty());
            QVERIFY(harness.transcriptions.isEmpty());
            QVERIFY(RecordingHarness::captureFiles().isEmpty());
            return;
        }
        QCOMPARE(harness.recordings.size(), size_t(1));
        QCOMPARE(harness.recordings.front(), placeholder);
        QCOMPARE(placeholder->transcription, QStringLiteral("Transcribing..."));
        QCOMPARE(placeholder->audioData(), std::optional(lastBytes));
        QCOMPARE(placeholder->duration, total);
        QCOMPARE(harness.guardAtSaves, QList<bool>{true});
        QCOMPARE(harness.transcriptions.size(), 1);
        const RecordedSegmentList& passed = harness.transcriptions[0].segments;
        QCOMPARE(passed.size(), closed.size() - 1);
        for (size_t i = 0; i < passed.size(); ++i) {
            QCOMPARE(passed[i].url, closed[i].url);
            QCOMPARE(passed[i].offset, closed[i].offset);
            QFile::remove(passed[i].url);
        }
    }
};

ZX_TEST_MAIN(TestRecordingControl)
#include "TestRecordingControl.moc"
