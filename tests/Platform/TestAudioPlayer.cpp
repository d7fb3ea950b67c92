#include "AudioFixtures.h"
#include "FutureWait.h"
#include "Platform/AudioPlayer.h"
#include "Platform/PulseAudio.h"
#include "PulseAudioDaemon.h"
#include "StreamRecorder.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QTemporaryDir>

// The in-memory audio player against a private sound server: what it plays
// is heard on the default sink's monitor, for as long as it should be;
// pausing, seeking, the end and the length; bytes that are no audio.
class TestAudioPlayer : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QTemporaryDir m_dir;
    StreamRecorder m_heard;
    std::unique_ptr<PulseRecordStream> m_monitor;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray bytes(const QString& name) const { return TestFiles::read(path(name)); }

    // A prepared player with its callbacks counted.
    struct Played {
        std::unique_ptr<AudioPlayer> player;
        int finished = 0;
        QStringList errors;
    };
    std::unique_ptr<Played> prepared(const QByteArray& data)
    {
        auto played = std::make_unique<Played>();
        played->player = std::make_unique<AudioPlayer>(data);
        played->player->didFinishPlaying = [p = played.get()](bool successfully) { p->finished += successfully; };
        played->player->decodeErrorDidOccur = [p = played.get()](const QString& error) { p->errors << error; };
        return played;
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_dir.isValid());
        QVERIFY(AudioFixtures::tone(path("tone.wav"), 1.5, 440));
        QVERIFY(AudioFixtures::toM4A(path("tone.wav"), path("tone.m4a")));
        // Raw AAC declares no length: the player counts it.
        QVERIFY(AudioFixtures::run("ffmpeg", {"-v", "error", "-y", "-i", path("tone.wav"), "-c:a", "aac", "-f", "adts",
                                              path("tone.aac")}));
        QVERIFY(AudioFixtures::tone(path("stereo.wav"), 1.5, 440, 48000, 2));
        QVERIFY(AudioFixtures::tone(path("long.wav"), 4.0, 440));
        QVERIFY(AudioFixtures::toM4A(path("long.wav"), path("long.m4a")));
        QVERIFY(AudioFixtures::tones(path("toneThenQuiet.wav"), {{440, 2.0}, {0, 1.0}}));
    }

    void init()
    {
        QVERIFY(m_pulse.reset());
        m_heard.samples.clear();
        QString error;
        m_monitor = m_heard.open(PulseAudio::shared().defaultSinkMonitorName(), &error);
        QVERIFY2(m_monitor, qPrintable(error));
    }
    void cleanup() { m_monitor.reset(); }

    // Played to the end into the default sink: heard for its length, told
    // once, and back at the start.
    void playsToTheEndOnTheDefaultSink_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("channels");
        QTest::newRow("wav") << "tone.wav" << 1;
        QTest::newRow("m4a") << "tone.m4a" << 1;
        QTest::newRow("adts, length counted") << "tone.aac" << 1;
        QTest::newRow("stereo at 48 kHz") << "stereo.wav" << 2;
    }
    void playsToTheEndOnTheDefaultSink()
    {
        QFETCH(QString, file);
        QFETCH(int, channels);
        auto played = prepared(bytes(file));
        AudioPlayer& player = *played->player;
        const QFuture<bool> preparation = player.prepareToPlay();
        QVERIFY(finish(preparation));
        QVERIFY2(preparation.result(), qPrintable(player.errorString()));
        QVERIFY2(qAbs(player.duration() - 1.5) < 0.05, qPrintable(QString::number(player.duration())));
        QCOMPARE(player.numberOfChannels(), channels);
        QCOMPARE(player.currentTime(), 0.0);

        QVERIFY(player.play());
        QVERIFY(player.isPlaying());
        QTRY_COMPARE(played->finished, 1);
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.currentTime(), 0.0);
        QVERIFY(played->errors.isEmpty());
        // The end is told once the sink has played it all; the monitor
        // brings it a little later.
        QVERIFY(m_heard.caughtUp(300));
        const double heard = m_heard.loudSeconds();
        QVERIFY2(heard > 1.35 && heard < 1.65, qPrintable(QString::number(heard)));
        QTest::qWait(300);
        QCOMPARE(played->finished, 1);
    }

    // A pause silences the sink and holds the position; playing on plays
    // the rest, not the whole again.
    void pauseHoldsThePosition()
    {
        auto played = prepared(bytes("long.wav"));
        AudioPlayer& player = *played->player;
        QVERIFY(finish(player.prepareToPlay()));
        QVERIFY(player.play());
        QTRY_VERIFY(player.currentTime() > 1.0);
        player.pause();
        QVERIFY(!player.isPlaying());
        const double at = player.currentTime();
        QVERIFY2(at > 1.0 && at < 2.5, qPrintable(QString::number(at)));
        // What was under way has been heard: the monitor has brought what
        // the sink played until a while after the pause, and gone quiet.
        QVERIFY(m_heard.caughtUp(300));
        QTRY_VERIFY(m_heard.quietTailSeconds() >= 0.3);
        const double heardAtPause = m_heard.loudSeconds();
        QVERIFY(m_heard.caughtUp(700));
        QVERIFY2(m_heard.loudSeconds() - heardAtPause < 0.01, qPrintable(QString::number(m_heard.loudSeconds())));
        QVERIFY2(qAbs(player.currentTime() - at) < 0.05, qPrintable(QString::number(player.currentTime())));
        QVERIFY2(qAbs(heardAtPause - at) < 0.25, qPrintable(QString::number(heardAtPause)));

        QVERIFY(player.play());
        QTRY_COMPARE(played->finished, 1);
        QVERIFY(m_heard.caughtUp(300));
        const double heard = m_heard.loudSeconds();
        QVERIFY2(heard > 3.7 && heard < 4.3, qPrintable(QString::number(heard)));
    }

    // Seeking before and while playing: what lies before the new position
    // is not heard, and the end comes from there.
    void seekingSkipsWhatLiesBetween_data()
    {
        QTest::addColumn<bool>("whilePlaying");
        QTest::newRow("before playing") << false;
        QTest::newRow("while playing") << true;
    }
    void seekingSkipsWhatLiesBetween()
    {
        QFETCH(bool, whilePlaying);
        auto played = prepared(bytes("toneThenQuiet.wav"));
        AudioPlayer& player = *played->player;
        QVERIFY(finish(player.prepareToPlay()));
        QVERIFY2(qAbs(player.duration() - 3.0) < 0.01, qPrintable(QString::number(player.duration())));
        if (whilePlaying) {
            QVERIFY(player.play());
            QTRY_VERIFY(player.currentTime() > 0.3);
        }
        player.setCurrentTime(1.6);
        QCOMPARE(player.currentTime(), 1.6);
        QVERIFY(whilePlaying || player.play());
        QTRY_VERIFY(player.currentTime() > 1.8);
        QTRY_COMPARE(played->finished, 1);
        QVERIFY(m_heard.caughtUp(300));
        // 0.4 s of tone after the seek, plus what was heard before it.
        const double heard = m_heard.loudSeconds();
        QVERIFY2(heard > 0.3 && heard < (whilePlaying ? 1.3 : 0.5), qPrintable(QString::number(heard)));

        // Positions outside the audio are clamped.
        player.setCurrentTime(99);
        QCOMPARE(player.currentTime(), player.duration());
        player.setCurrentTime(-4);
        QCOMPARE(player.currentTime(), 0.0);
    }

    // Bytes that are no (whole) audio fail to prepare, with the reason;
    // the player then plays nothing.
    void badBytesFailToPrepare_data()
    {
        QTest::addColumn<QByteArray>("data");
        for (const auto& bad : AudioFixtures::badInputs(path("tone.wav"), path("tone.m4a"), m_dir.path()))
            QTest::newRow(qPrintable(bad.name)) << bad.bytes;
    }
    void badBytesFailToPrepare()
    {
        QFETCH(QByteArray, data);
        auto played = prepared(data);
        AudioPlayer& player = *played->player;
        const QFuture<bool> preparation = player.prepareToPlay();
        QVERIFY(finish(preparation));
        QVERIFY(!preparation.result());
        QVERIFY(!player.errorString().isEmpty());
        QVERIFY(!player.isPrepared());
        QVERIFY(!player.play());
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.duration(), 0.0);
    }

    // Audio that stops decoding part way plays up to there, then stops and
    // says why.
    void aDecodeErrorPartWayStopsPlaying()
    {
        QByteArray data = bytes("long.m4a");
        const qsizetype media = data.indexOf("mdat");
        QVERIFY(media > 0 && media < data.size() / 4); // the samples come before the index
        for (qsizetype i = data.size() / 2; i < data.size() / 2 + 2000; ++i)
            data[i] = char(i * 7919 % 251);
        auto played = prepared(data);
        AudioPlayer& player = *played->player;
        const QFuture<bool> preparation = player.prepareToPlay();
        QVERIFY(finish(preparation));
        QVERIFY(preparation.result());
        QVERIFY(player.play());
        QTRY_COMPARE(played->errors.size(), 1);
        QVERIFY(!player.isPlaying());
        QCOMPARE(played->finished, 0);
        QVERIFY(m_heard.caughtUp(300));
        QVERIFY(m_heard.loudSeconds() > 0.5);
        QVERIFY(!played->errors.first().isEmpty());
    }

    // A player let go of while it plays stops sounding.
    void destroyingAPlayingPlayerSilencesIt()
    {
        auto played = prepared(bytes("long.wav"));
        QVERIFY(finish(played->player->prepareToPlay()));
        QVERIFY(played->player->play());
        QTRY_VERIFY(m_heard.loudSeconds() > 0.3);
        played->player.reset();
        // What the sink still had has been heard, and then quiet.
        QVERIFY(m_heard.caughtUp(500));
        QTRY_VERIFY(m_heard.quietTailSeconds() >= 0.3);
        const double heard = m_heard.loudSeconds();
        QVERIFY(m_heard.caughtUp(700));
        QVERIFY2(m_heard.loudSeconds() - heard < 0.01, qPrintable(QString::number(m_heard.loudSeconds())));
    }

    // A player prepared while the server ran is told when the server ends
    // its stream, and refuses to play from then on, saying why. Without a
    // sound server the audio still prepares (its length shows), but playing
    // is refused. Runs last: it ends the server.
    void withoutASoundServerPlayingIsRefused()
    {
        auto earlier = prepared(bytes("tone.wav"));
        QVERIFY(finish(earlier->player->prepareToPlay()));
        m_monitor.reset();
        m_pulse.stop();
        QTRY_COMPARE(earlier->errors.size(), 1);
        QVERIFY(!earlier->player->play());
        QVERIFY(!earlier->player->isPlaying());
        QVERIFY(earlier->player->errorString().startsWith(QStringLiteral("the sound server ended playback: ")));

        auto played = prepared(bytes("tone.m4a"));
        AudioPlayer& player = *played->player;
        const QFuture<bool> preparation = player.prepareToPlay();
        QVERIFY(finish(preparation));
        QVERIFY(preparation.result());
        QVERIFY(qAbs(player.duration() - 1.5) < 0.05);
        QVERIFY(!player.play());
        QVERIFY(!player.isPlaying());
        player.setCurrentTime(1.0);
        QCOMPARE(player.currentTime(), 1.0);
    }
};

ZX_TEST_MAIN(TestAudioPlayer)
#include "TestAudioPlayer.moc"
