#include "Platform/PulseAudio.h"
#include "Platform/PulseRecordStream.h"
#include "PulseAudioDaemon.h"
#include "StreamRecorder.h"
#include "TestMain.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

// The PulseAudio layer against a real private server: what the microphone
// and the default sink's monitor record, how big the blocks are, and what
// the server tells when a stream dies or the default sink changes.
class TestPulseAudio : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;

    using Recorder = StreamRecorder;

private slots:
    void initTestCase() { ZX_START_PULSEAUDIO(m_pulse); }
    void init() { QVERIFY(m_pulse.reset()); }

    void defaultsAndTheDefaultSinksMonitor()
    {
        PulseAudio& pulse = PulseAudio::shared();
        QCOMPARE(pulse.defaultSinkName(), QStringLiteral("zxsink"));
        QCOMPARE(pulse.defaultSourceName(), QStringLiteral("zxmic_in"));
        QCOMPARE(pulse.defaultSinkMonitorName(), QStringLiteral("zxsink.monitor"));
        QCOMPARE(pulse.setDefaultSink("zxmic"), 0);
        QCOMPARE(pulse.defaultSinkMonitorName(), QStringLiteral("zxmic.monitor"));
        QVERIFY(pulse.setDefaultSink("nowhere") != 0);
        QCOMPARE(m_pulse.pactl({"get-default-sink"}).trimmed(), QStringLiteral("zxmic"));
    }

    // What is played into a sink reaches exactly the stream that records
    // it, in blocks no larger than the fragment asked for.
    void playedSoundReachesTheRightStream_data()
    {
        QTest::addColumn<QString>("playSink");
        QTest::addColumn<bool>("heardByMicrophone");
        QTest::newRow("into the microphone") << "zxmic" << true;
        QTest::newRow("into the default sink") << "" << false;
    }
    void playedSoundReachesTheRightStream()
    {
        QFETCH(QString, playSink);
        QFETCH(bool, heardByMicrophone);
        const QString wav = m_pulse.speech("The quick brown fox jumps over the lazy dog.", "fox");
        QVERIFY(!wav.isEmpty());
        Recorder microphone, system;
        QString error;
        auto micStream = microphone.open({}, &error);
        QVERIFY2(micStream, qPrintable(error));
        QCOMPARE(micStream->sourceName(), QStringLiteral("zxmic_in"));
        auto systemStream = system.open(PulseAudio::shared().defaultSinkMonitorName(), &error);
        QVERIFY2(systemStream, qPrintable(error));

        QVERIFY(m_pulse.play(wav, playSink));
        Recorder& hearing = heardByMicrophone ? microphone : system;
        Recorder& deaf = heardByMicrophone ? system : microphone;
        QTRY_VERIFY(hearing.loudSeconds() > 1.0);
        // The other stream has brought all it heard while the sound played.
        QVERIFY(deaf.caughtUp(300));
        QCOMPARE(deaf.loudSeconds(), 0.0);
        const size_t largestBlock = hearing.largestBlockSoFar();
        QVERIFY(largestBlock > 0);
        QVERIFY(largestBlock <= PulseRecordStream::fragmentFrames);
        micStream.reset();
        systemStream.reset();
        QCOMPARE(microphone.failures.load() + system.failures.load(), 0);
    }

    void openingAMissingSourceFails()
    {
        Recorder recorder;
        QString error;
        QVERIFY(!recorder.open("zxnothing", &error));
        QVERIFY(!error.isEmpty());
    }

    // Unloading the sink kills the monitor's stream: told once.
    void aKilledStreamIsReported()
    {
        Recorder recorder;
        QString error;
        auto stream = recorder.open("zxsink.monitor", &error);
        QVERIFY2(stream, qPrintable(error));
        bool ok = false;
        m_pulse.pactl({"unload-module", QString::number(m_pulse.moduleOfSink("zxsink"))}, &ok);
        QVERIFY(ok);
        QTRY_COMPARE(recorder.failures.load(), 1);
        stream.reset();
        QCOMPARE(recorder.failures.load(), 1);
    }

    void defaultSinkChangesAreTold()
    {
        std::atomic_int sinkChanges{0};
        QVERIFY(PulseAudio::shared().ensureConnected());
        const int token = PulseAudio::shared().addServerObserver([&](PulseAudio::ServerEvent event) {
            if (event == PulseAudio::ServerEvent::defaultSinkChanged)
                ++sinkChanges;
        });
        bool ok = false;
        m_pulse.pactl({"set-default-source", "zxsink.monitor"}, &ok);
        m_pulse.pactl({"set-default-sink", "zxmic"}, &ok);
        QVERIFY(ok);
        QTRY_COMPARE(sinkChanges.load(), 1);
        PulseAudio::shared().removeServerObserver(token);
        m_pulse.pactl({"set-default-sink", "zxsink"}, &ok);
        QTest::qWait(300);
        QCOMPARE(sinkChanges.load(), 1);
    }

    // Removing an observer while it runs waits for it to end, so what it
    // reaches may go as soon as the removal returns.
    void removalWaitsForARunningObserver()
    {
        QVERIFY(PulseAudio::shared().ensureConnected());
        std::atomic_bool running{false};
        std::atomic_bool release{false};
        std::atomic_bool ended{false};
        const int token = PulseAudio::shared().addServerObserver([&](PulseAudio::ServerEvent event) {
            if (event != PulseAudio::ServerEvent::defaultSinkChanged || ended)
                return;
            running = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ended = true;
        });
        bool ok = false;
        m_pulse.pactl({"set-default-sink", "zxmic"}, &ok);
        QVERIFY(ok);
        QTRY_VERIFY(running.load());
        std::atomic_bool removed{false};
        std::atomic_bool endedWhenRemoved{false};
        std::thread remover([&] {
            PulseAudio::shared().removeServerObserver(token);
            endedWhenRemoved = ended.load();
            removed = true;
        });
        QTest::qWait(200);
        const bool removedWhileRunning = removed.load();
        release = true;
        remover.join();
        QVERIFY(!removedWhileRunning);
        QVERIFY(endedWhenRemoved.load());
        m_pulse.pactl({"set-default-sink", "zxsink"}, &ok);
    }

    // A server that went away and came back is connected to again.
    void reconnectsToARestartedServer()
    {
        m_pulse.stop();
        // The library's own thread notices the closed connection a moment
        // after the server has exited.
        QTRY_VERIFY(!PulseAudio::shared().ensureConnected());
        ZX_START_PULSEAUDIO(m_pulse);
        QCOMPARE(PulseAudio::shared().defaultSinkName(), QStringLiteral("zxsink"));
    }
};

ZX_TEST_MAIN(TestPulseAudio)
#include "TestPulseAudio.moc"
