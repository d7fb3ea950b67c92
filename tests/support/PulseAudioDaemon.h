#pragma once

// A private PulseAudio server for one test program: two null sinks, "zxsink"
// (the default sink: what the computer plays) and "zxmic", whose monitor is
// remapped into the source "zxmic_in" (the default source: the microphone).
// It runs with a private runtime folder and home, this process and its
// children reach it through PULSE_SERVER, and it ends with the object (by
// its own process id).
//
//     PulseAudioDaemon m_pulse;                  // a member of the test class
//     void initTestCase() { ZX_START_PULSEAUDIO(m_pulse); }

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <map>
#include <memory>

class PulseAudioDaemon {
public:
    static constexpr int timeoutMs = 30000;

    PulseAudioDaemon() = default;
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    bool start(QString* error = nullptr);
    void stop();
    qint64 processId() const;

    // Runs pactl against this server; its standard output, or empty with
    // `ok` false when it failed.
    QString pactl(const QStringList& arguments, bool* ok = nullptr) const;
    // Loads again what a test unloaded, wakes zxsink when suspended and puts
    // the defaults back (zxsink, zxmic_in).
    bool reset();
    // The index of the module that made the named sink; -1 when none.
    int moduleOfSink(const QString& sink) const;

    // A spoken sentence in a WAV file (flite's kal16 voice) in the temporary
    // folder, kept across restarts of the server.
    QString speech(const QString& text, const QString& name) const;
    // Plays the file into the sink (empty: the default sink) and waits until
    // it has been played.
    bool play(const QString& wavPath, const QString& sink = {}) const;
    // Starts playing and returns at once; the caller waits for the process.
    std::unique_ptr<QProcess> startPlaying(const QString& wavPath, const QString& sink = {}) const;
    // When a listener at a sink's monitor heard the first and the last
    // sound of what played (the blocks that held them came).
    struct Heard {
        std::chrono::steady_clock::time_point firstSound;
        std::chrono::steady_clock::time_point lastSound;
    };
    // Plays the file into the sink (empty: the default sink) and waits, with
    // the event loop running, until all of it has come out of the sink's
    // monitor: a listener there heard its sound and after it `quietSeconds`
    // of quiet. paplay ends when the sink has played the file, while its
    // tail is still on the way to the streams that record it; the server
    // hands a source's audio to all of its streams together, so a capture of
    // that monitor (or of a source made from it) has then had the whole
    // file.
    bool playUntilHeard(const QString& wavPath, const QString& sink = {}, double quietSeconds = 0.3,
                        Heard* heard = nullptr) const;

private:
    void keepClocked(const QString& sink);
    bool waitForShortLatency() const;

    std::map<QString, std::unique_ptr<QProcess>> m_keepers;
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_process;
};

#define ZX_START_PULSEAUDIO(daemon)                                                                                    \
    do {                                                                                                               \
        QString zxPulseError;                                                                                          \
        QVERIFY2((daemon).start(&zxPulseError), qPrintable(zxPulseError));                                             \
    } while (false)
