/*
 * Drives a VoicePlayback against a private sound server and reads back what it would show through
 * display(), its player, its timer and the lines it logs. WAV bytes built once in initTestCase go
 * to prepareAudioPlayer, which delivers a player later, so the tests wait for audioPlayer() before
 * they toggle, skip or drag. The slider runs from 0 to 100 percent of the duration, while the
 * labels show whole seconds. The deletion test also fills in the callbacks through which
 * VoicePlayback reaches the list, the window and the store, and counts the calls made to them.
 */
#include "AudioFixtures.h"
#include "LogMark.h"
#include "Platform/AudioPlayer.h"
#include "Platform/UUIDString.h"
#include "PulseAudioDaemon.h"
#include "ScriptedAlerts.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoicePlayback.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QWidget>
#include <cmath>
#include <limits>

// Playback of the selected recording as the controls show it: the player
// of the recording shown, the progress, the skips and the slider, the end,
// a preparation that fails, and deleting a recording's audio.
class TestVoicePlayback : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    // Holds the WAV files only while initTestCase builds them; the tests work from the byte arrays
    // read out of it.
    QTemporaryDir m_dir;
    QByteArray m_tone;  // 1.5 s
    QByteArray m_long;  // 40 s
    QByteArray m_empty; // a WAV header and no samples

    // A playback with a prepared player of the bytes, counting `changed`.
    struct Prepared {
        // The count starts at 0 and no player exists until prepare() is run on the playback, which
        // withoutAPlayerNothingMoves relies on.
        VoicePlayback playback;
        int changes = 0;
        // The lambda keeps this, so the object has to stay where it was built: a copy's callback
        // would still count into the original.
        Prepared() { playback.changed = [this] { ++changes; }; }
    };
    // Returns the outcome instead of checking it here, because QVERIFY leaves with a bare return
    // and cannot be used in a function that returns bool. Callers wrap it in QVERIFY so that a
    // player that never arrives ends the test before audioPlayer() is dereferenced.
    static bool prepare(VoicePlayback& playback, const QByteArray& data)
    {
        playback.prepareAudioPlayer(data);
        return QTest::qWaitFor([&] { return playback.audioPlayer() != nullptr; }, ZX_TRY_TIMEOUT_MS);
    }

private slots:
    // Runs once before the tests. The sound server comes first because playback needs an output to
    // advance in real time.
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_dir.isValid());
        const QString tone = m_dir.filePath("tone.wav"), longTone = m_dir.filePath("long.wav");
        QVERIFY(AudioFixtures::tone(tone, 1.5, 440));
        QVERIFY(AudioFixtures::tone(longTone, 40, 440, 8000));
        m_tone = TestFiles::read(tone);
        m_long = TestFiles::read(longTone);
        // A whole WAV header declaring no samples.
        m_empty = m_tone.left(44);
        // The next two writes use fixed offsets, which are right only if the data chunk follows
        // directly after a 16-byte format chunk: 12 bytes RIFF header, 24 bytes format chunk, so
        // the chunk name is at 36 and its size at 40.
        QVERIFY(m_empty.mid(36, 4) == "data");
        // The RIFF size field counts what follows its first 8 bytes: 44 - 8 = 36. The data size
        // below becomes 0, so the header agrees with the bytes that are there.
        qToLittleEndian<quint32>(36, m_empty.data() + 4);
        qToLittleEndian<quint32>(0, m_empty.data() + 40);
    }

    // Played to its end: the button shows pause while playing, the timer
    // moves slider and labels, and at the end the position is back at 0,
    // the play symbol returns and the timer stops.
    void progressFollowsPlaybackToTheEnd()
    {
        LogMark log;
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_tone));
        // The size in the message is that of the whole WAV file, header included, not of the
        // samples alone.
        QVERIFY(log.messages().contains("Audio player prepared - duration: 1.5s, channels: 1, data size: " +
                                        QString::number(m_tone.size()) + " bytes"));
        playback.togglePlayback();
        QCOMPARE(playback.display().playButtonSymbol, VoicePlayback::pauseSymbol);
        QCOMPARE(playback.display().playButtonDescription, QStringLiteral("Pause"));
        QVERIFY(playback.isPlaybackTimerActive());
        // Above 30 percent means past 0.45 s of the 1.5 s, a value the slider reaches only if the
        // running timer moves it.
        QTRY_VERIFY(playback.display().sliderValue > 30);
        // Labels drop the fraction, so 1.5 s reads 0:01. The current time therefore reads the same
        // once playback has passed 1.0 s.
        QCOMPARE(playback.display().totalTimeText, QStringLiteral("0:01"));
        QTRY_COMPARE(playback.display().currentTimeText, QStringLiteral("0:01"));

        // Only the symbol is waited for; the checks after it are made at once, so the timer, the
        // position and the player must already be reset when the play symbol returns.
        QTRY_COMPARE(playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QCOMPARE(playback.display().playButtonDescription, QStringLiteral("Play"));
        QVERIFY(!playback.isPlaybackTimerActive());
        QCOMPARE(playback.audioPlayer()->currentTime(), 0.0);
        QVERIFY(!playback.audioPlayer()->isPlaying());
        const QStringList messages = log.messages();
        QVERIFY(messages.contains("Play command sent, success: true, isPlaying: true"));
        QVERIFY(messages.contains("Started audio playback - duration: 1.5 seconds"));
        QVERIFY(messages.contains("Stopped audio playback"));
        QVERIFY(messages.contains("Audio playback finished successfully: true"));
        // The stop is logged before the finish. Both lines were checked to exist first, since
        // indexOf gives -1 for a missing line and the comparison would then pass wrongly.
        QVERIFY(messages.indexOf("Stopped audio playback") < messages.indexOf("Audio playback finished successfully: true"));
    }

    // Pausing keeps the position while stopping returns it to 0. The 40 s tone is used so that the
    // end cannot arrive by itself and look like a pause.
    void toggleWhilePlayingPauses()
    {
        LogMark log;
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_long));
        playback.togglePlayback();
        QTRY_VERIFY(playback.audioPlayer()->currentTime() > 0.2);
        playback.togglePlayback();
        QVERIFY(!playback.audioPlayer()->isPlaying());
        QCOMPARE(playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QVERIFY(!playback.isPlaybackTimerActive());
        QVERIFY(log.messages().contains("Paused audio playback - was playing: true"));
        // The list is searched for a whole entry, so the longer message with "was playing" does
        // not satisfy this check; both lines must be logged.
        QVERIFY(log.messages().contains("Paused audio playback"));
        const double at = playback.audioPlayer()->currentTime();
        QVERIFY(at > 0.2);
        playback.stopPlayback();
        QCOMPARE(playback.audioPlayer()->currentTime(), 0.0);
    }

    // Skips land 15 s away, clamped to the audio; slider and labels follow.
    void skipsAreClamped_data()
    {
        QTest::addColumn<double>("from");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<double>("to");
        QTest::addColumn<QString>("label");
        // 10 - 15 = -5 is raised to 0, and in the last row 35 + 15 = 50 is lowered to the
        // duration, 40. The two rows between move the full 15 s.
        QTest::newRow("back from 10 s to the start") << 10.0 << false << 0.0 << "0:00";
        QTest::newRow("back from 20 s") << 20.0 << false << 5.0 << "0:05";
        QTest::newRow("forward from 10 s") << 10.0 << true << 25.0 << "0:25";
        QTest::newRow("forward 5 s before the end") << 35.0 << true << 40.0 << "0:40";
    }
    void skipsAreClamped()
    {
        QFETCH(double, from);
        QFETCH(bool, forward);
        QFETCH(double, to);
        QFETCH(QString, label);
        LogMark log;
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_long));
        // Playback is never started here, so the position stays exactly where the skip puts it and
        // the labels must be refreshed by the skip itself, not by the timer.
        playback.audioPlayer()->setCurrentTime(from);
        forward ? playback.skipForward() : playback.skipBackward();
        QCOMPARE(playback.audioPlayer()->currentTime(), to);
        QCOMPARE(playback.display().currentTimeText, label);
        QCOMPARE(playback.display().totalTimeText, QStringLiteral("0:40"));
        // For example, landing at 5 s gives 5 / 40 * 100 = 12.5.
        QCOMPARE(playback.display().sliderValue, to / 40 * 100);
        // The log names the size of the step asked for, even where clamping made the real move
        // shorter, such as 5 s from 35 to 40.
        QVERIFY(log.messages().contains(forward ? "Skipped forward 15 seconds" : "Skipped backward 15 seconds"));
    }

    // While the slider is held the progress leaves it and the labels alone;
    // on release position and labels follow it.
    void draggingTheSliderHoldsTheProgress()
    {
        Prepared prepared;
        VoicePlayback& playback = prepared.playback;
        QVERIFY(prepare(playback, m_long));
        // The flag says the slider is still held. The seek happens already during the drag: 50
        // percent of 40 s is 20 s.
        playback.sliderValueChanged(50, true);
        QVERIFY(playback.isDraggingSlider);
        QCOMPARE(playback.audioPlayer()->currentTime(), 20.0);
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:20"));
        // Moves the player away from the slider, so a progress update that ignored the drag would
        // show up as 7.5 percent and 0:03.
        playback.audioPlayer()->setCurrentTime(3);
        const int changes = prepared.changes;
        playback.updatePlaybackProgress();
        QCOMPARE(playback.display().sliderValue, 50.0);
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:20"));
        // The held update must not even report a change, or the controls would be redrawn for
        // nothing.
        QCOMPARE(prepared.changes, changes);

        playback.sliderValueChanged(75, false);
        QVERIFY(!playback.isDraggingSlider);
        QCOMPARE(playback.audioPlayer()->currentTime(), 30.0);
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:30"));
        playback.updatePlaybackProgress();
        // The progress now comes from the player again: 30 of 40 s is 75 percent, the same place
        // where the slider was let go.
        QCOMPARE(playback.display().sliderValue, 75.0);
        QVERIFY(prepared.changes > changes);
    }

    // Audio of no length: skips and slider leave the slider and read 0:00.
    void aZeroDurationLeavesTheSlider()
    {
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_empty));
        // A player exists here, unlike in withoutAPlayerNothingMoves, so the calls below reach the
        // arithmetic where a percentage would mean dividing by 0.
        QCOMPARE(playback.audioPlayer()->duration(), 0.0);
        // An arbitrary value other than 0, so that a skip that reset or recomputed the slider
        // would be noticed.
        playback.setSliderValue(12);
        playback.skipForward();
        playback.skipBackward();
        QCOMPARE(playback.display().sliderValue, 12.0);
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:00"));
        QCOMPARE(playback.display().totalTimeText, QStringLiteral("0:00"));
        playback.sliderValueChanged(60, false);
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:00"));
    }

    void timeLabels_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // 75.9 is cut to 75 whole seconds, 1 minute and 15. Minutes are not carried into hours, so
        // 3600 s reads 60:00, and values that are negative or not finite read 0:00.
        QTest::newRow("75.9 s") << 75.9 << "1:15";
        QTest::newRow("59.99 s") << 59.99 << "0:59";
        QTest::newRow("an hour") << 3600.0 << "60:00";
        QTest::newRow("negative") << -3.0 << "0:00";
        QTest::newRow("not a number") << std::nan("") << "0:00";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0:00";
    }
    void timeLabels()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        VoicePlayback playback;
        // Needs no player. The duration stays at 75.9 in each row, which shows that a bad position
        // does not disturb the total.
        playback.updateTimeLabels(seconds, 75.9);
        QCOMPARE(playback.display().currentTimeText, text);
        QCOMPARE(playback.display().totalTimeText, QStringLiteral("1:15"));
    }

    // Without a player every control does nothing, and the button says so.
    void withoutAPlayerNothingMoves()
    {
        LogMark log;
        Prepared prepared;
        VoicePlayback& playback = prepared.playback;
        playback.togglePlayback();
        playback.startPlayback();
        playback.pausePlayback();
        playback.skipForward();
        // A drag started without a player must not set isDraggingSlider, or the progress of a
        // player prepared later would be held back.
        playback.sliderValueChanged(40, true);
        playback.updatePlaybackProgress();
        QCOMPARE(prepared.changes, 0);
        QVERIFY(!playback.isDraggingSlider);
        // The whole log is compared: togglePlayback writes this one line, and the calls after it
        // stay silent.
        QCOMPARE(log.messages(), QStringList{"No audio player available"});
        // Stopping is the exception: it logs its line even when there is no player.
        playback.stopPlayback();
        QCOMPARE(log.messages().last(), QStringLiteral("Stopped audio playback"));
    }

    // A recording whose audio does not decode leaves no player (the one of
    // the recording shown before would play the wrong audio) and hides the
    // controls; a preparation overtaken by the next one is dropped.
    void aFailedPreparationDropsThePlayerAndHidesTheControls()
    {
        LogMark log;
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_tone));
        playback.setControlsVisible(true);
        playback.setDeleteAudioButtonVisible(true);
        playback.stopPlayback();
        // Starts with the four letters of a WAV file but has no valid structure after them, so
        // decoding has to fail.
        playback.prepareAudioPlayer(QByteArray("RIFF, and then only words\n").repeated(40));
        // The old player is gone as soon as the call returns, before the outcome is known; hiding
        // the controls comes later and is waited for.
        QVERIFY(!playback.audioPlayer());
        QTRY_VERIFY(!playback.display().controlsVisible);
        QVERIFY(!playback.audioPlayer());
        const QStringList failures = log.messages().filter(QRegularExpression("^Failed to prepare audio player: .+"));
        QCOMPARE(failures.size(), 1);
        playback.togglePlayback();
        QCOMPARE(log.messages().last(), QStringLiteral("No audio player available"));

        playback.prepareAudioPlayer(m_tone);
        // Called before the first preparation could deliver. Durations tell the two apart: 1.5 s
        // for the overtaken one, 40 s for this one.
        playback.prepareAudioPlayer(m_long);
        QTRY_VERIFY(playback.audioPlayer());
        QCOMPARE(playback.audioPlayer()->duration(), 40.0);
        // Gives a late result of the first preparation time to arrive; if it were accepted, the
        // duration would change to 1.5.
        QTest::qWait(200);
        QCOMPARE(playback.audioPlayer()->duration(), 40.0);
    }

    // Deleting a recording's audio: asked exactly so, as a sheet; the files
    // go, the transcript stays, the row and preview refresh and all is saved.
    void deleteAudioTrack_data()
    {
        QTest::addColumn<int>("selected"); // -2: outside the list
        QTest::addColumn<bool>("hasAudio");
        QTest::addColumn<bool>("hasWindow");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("deleted");
        // The answer is the index of the button: 0 is Delete, 1 is Cancel. Rows that expect no
        // question still carry 0, so a question asked by mistake would delete and fail the other
        // checks too.
        QTest::newRow("delete") << 1 << true << true << 0 << true << true;
        QTest::newRow("cancel") << 1 << true << true << 1 << true << false;
        QTest::newRow("dismissed") << 1 << true << true << int(AlertPresenter::dismissed) << true << false;
        QTest::newRow("nothing selected") << -1 << true << true << 0 << false << false;
        QTest::newRow("row outside the list") << -2 << true << true << 0 << false << false;
        QTest::newRow("no audio") << 1 << false << true << 0 << false << false;
        QTest::newRow("view without a window") << 1 << true << false << 0 << false << false;
    }
    void deleteAudioTrack()
    {
        QFETCH(int, selected);
        QFETCH(bool, hasAudio);
        QFETCH(bool, hasWindow);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, deleted);

        const QString folder = VoicePersistence::audioDirectory();
        QVERIFY(QDir().mkpath(folder));
        auto other = std::make_shared<VoiceRecording>("other", std::nullopt, 3.0);
        auto recording = std::make_shared<VoiceRecording>("the words stay", std::nullopt, 12.5);
        const QString id = UUIDString::string(recording->id);
        // A recording can have two files named after its id. Only the first is set as audioFileURL
        // below, so the second must be found by its name.
        const QStringList files{folder + "/" + id + ".m4a", folder + "/" + id + "_system.m4a"};
        if (hasAudio) {
            for (const QString& file : files)
                QVERIFY(TestFiles::write(file, m_tone));
            recording->audioFileURL = files[0];
        }
        QWidget window;

        LogMark log;
        ScriptedAlerts alerts({answer});
        Prepared prepared;
        VoicePlayback& playback = prepared.playback;
        // The player's audio is unrelated to the recording; 40 s keeps it playing throughout, so a
        // stop can only come from the deletion.
        QVERIFY(prepare(playback, m_long));
        playback.setControlsVisible(true);
        playback.setDeleteAudioButtonVisible(true);
        QList<QUuid> reloaded;
        QList<QUuid> refreshed;
        int saves = 0;
        // The list below has two entries, so row 1 is the recording under test, -1 means no
        // selection, and 2 is the first index past the end.
        playback.selectedRow = [&] { return selected == -2 ? 2 : selected; };
        // The list is built anew on each call but holds the same shared objects, so changes made
        // by the deletion are visible in recording here.
        playback.filteredRecordings = [&] { return VoiceRecordingList{other, recording}; };
        playback.viewWindow = [&]() -> QWidget* { return hasWindow ? &window : nullptr; };
        playback.reloadRow = [&](const VoiceRecordingPtr& r) { reloaded << r->id; };
        playback.refreshRecording = [&](const VoiceRecordingPtr& r) { refreshed << r->id; };
        playback.saveVoiceRecordings = [&] { ++saves; };
        playback.togglePlayback();
        QVERIFY(playback.isPlaybackTimerActive());

        playback.deleteAudioTrack();

        QCOMPARE(alerts.asked.size(), asked ? 1 : 0);
        if (asked) {
            const AlertPresenter::Alert& alert = alerts.asked.first();
            QCOMPARE(alert.title, QStringLiteral("Delete audio file?"));
            QCOMPARE(alert.informativeText,
                     QStringLiteral("The audio file will be permanently deleted. Transcription text will be kept."));
            QCOMPARE(alert.style, AlertPresenter::Style::Warning);
            QCOMPARE(alert.buttons, (QStringList{"Delete", "Cancel"}));
        }
        QCOMPARE(recording->transcription, QStringLiteral("the words stay"));
        QCOMPARE(recording->hasAudio(), hasAudio && !deleted);
        QCOMPARE(recording->duration, deleted ? 0.0 : 12.5);
        // In the rows that delete nothing, the controls, the timer and the player must be left
        // exactly as they were, still playing.
        QCOMPARE(playback.display().controlsVisible, !deleted);
        QCOMPARE(playback.display().deleteAudioButtonVisible, !deleted);
        QCOMPARE(playback.isPlaybackTimerActive(), !deleted);
        // The player is stopped but still there after the deletion; this line dereferences it.
        QCOMPARE(playback.audioPlayer()->isPlaying(), !deleted);
        // Comparing whole lists checks that the row is refreshed exactly once and that it is the
        // selected recording, not other.
        QCOMPARE(reloaded, deleted ? QList<QUuid>{recording->id} : QList<QUuid>{});
        QCOMPARE(refreshed, deleted ? QList<QUuid>{recording->id} : QList<QUuid>{});
        QCOMPARE(saves, deleted ? 1 : 0);
        QCOMPARE(log.messages().contains("Deleted audio for recording " + id), deleted);
        // The files may disappear after the call has returned, so their removal is polled for,
        // while the in-memory state above is compared at once.
        if (deleted)
            QTRY_VERIFY(!QFile::exists(files[0]) && !QFile::exists(files[1]));
        else if (hasAudio)
            QVERIFY(QFile::exists(files[0]) && QFile::exists(files[1]));
        // Ends the playback that is still running in the rows where nothing was deleted.
        playback.stopPlayback();
        for (const QString& file : files)
            QFile::remove(file);
    }
};

// The .moc file included after it carries the meta-object code that Q_OBJECT needs for a class
// defined in a .cpp file.
ZX_TEST_MAIN(TestVoicePlayback)
#include "TestVoicePlayback.moc"
