#include "AudioFixtures.h"
#include "LogMark.h"
#include "Platform/AudioPlayer.h"
#include "PulseAudioDaemon.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceLibrary/VoicePlayback.h"

#include <QTemporaryDir>

// Playback of a recording prepared while a real sound server ran, when that
// server goes away and when it comes back: a press of Play on a stream the
// server ended leaves Play showing, says why and polls nothing (so logs no
// progress), and once the server is back the next press plays.
class TestPlaybackAcrossServerRestart : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QTemporaryDir m_dir;
    QByteArray m_tone; // 4 s
    VoicePlayback m_playback;

    static int progressWhilePlaying(const LogMark& log)
    {
        return int(log.messages().filter(QStringLiteral("Progress update")).filter(QStringLiteral("isPlaying: true")).size());
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_dir.isValid());
        const QString tone = m_dir.filePath("tone.wav");
        QVERIFY(AudioFixtures::tone(tone, 4.0, 440));
        m_tone = TestFiles::read(tone);
    }

    // Runs first: the recording is shown while the server runs, then the
    // server ends.
    void aStreamTheServerEndedDoesNotPretendToPlay()
    {
        m_playback.prepareAudioPlayer(m_tone);
        QTRY_VERIFY(m_playback.audioPlayer() != nullptr);
        QCOMPARE(m_playback.display().playbackMessage, QString());
        m_pulse.stop();

        LogMark log;
        m_playback.togglePlayback();
        QTRY_VERIFY(!m_playback.display().playbackMessage.isEmpty());
        QVERIFY2(m_playback.display().playbackMessage.startsWith(QStringLiteral("Cannot play the recording: ")),
                 qPrintable(m_playback.display().playbackMessage));
        QCOMPARE(m_playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QCOMPARE(m_playback.display().playButtonDescription, QStringLiteral("Play"));
        QVERIFY(!m_playback.isPlaybackTimerActive());
        QVERIFY(!m_playback.audioPlayer()->isPlaying());
        QCOMPARE(m_playback.display().currentTimeText, QStringLiteral("0:00"));
        // A second and a half later: still nothing polled, nothing flooding
        // the log (a timer would have written a line at every tick).
        QTest::qWait(1500);
        QVERIFY(!m_playback.isPlaybackTimerActive());
        QCOMPARE(m_playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QVERIFY2(progressWhilePlaying(log) <= 1, qPrintable(log.messages().join('\n')));
    }

    // The server is back: the same recording, Play pressed again, plays:
    // a stream reaches the server and the position moves.
    void thePressAfterTheServerCameBackPlays()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_playback.audioPlayer());
        m_playback.togglePlayback();
        QTRY_COMPARE(m_playback.display().playButtonSymbol, VoicePlayback::pauseSymbol);
        QVERIFY(m_playback.isPlaybackTimerActive());
        QTRY_VERIFY(m_playback.audioPlayer()->currentTime() > 1.0);
        QTRY_COMPARE(m_playback.display().currentTimeText, QStringLiteral("0:01"));
        QCOMPARE(m_playback.display().playbackMessage, QString());
        QVERIFY(m_pulse.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")})
                    .contains(QStringLiteral("Zephraxis playback")));
        m_playback.pausePlayback();
        QVERIFY(!m_playback.audioPlayer()->isPlaying());
    }

    // A stream the server ends while it plays stops playing the same way:
    // Play shows, the reason too, and nothing polls on.
    void aStreamEndedWhilePlayingStopsAndSaysWhy()
    {
        m_playback.togglePlayback();
        QTRY_COMPARE(m_playback.display().playButtonSymbol, VoicePlayback::pauseSymbol);
        m_pulse.stop();
        QTRY_COMPARE(m_playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QVERIFY(!m_playback.isPlaybackTimerActive());
        QVERIFY2(m_playback.display().playbackMessage.startsWith(QStringLiteral("Cannot play the recording: ")),
                 qPrintable(m_playback.display().playbackMessage));
        QVERIFY(!m_playback.audioPlayer()->isPlaying());
    }
};

ZX_TEST_MAIN(TestPlaybackAcrossServerRestart)
#include "TestPlaybackAcrossServerRestart.moc"
