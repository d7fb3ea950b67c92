/*
 * Runs a separate pulseaudio process per case, with chosen modules and its socket in a temporary
 * directory, and points this process at it through PULSE_SERVER. The permission calls are then
 * compared with what that server offers. The environment variable and the installed answer are
 * process-wide, so init clears the answer and cleanup stops the daemon and unsets the variable;
 * without that, one test would decide the result of the next.
 */
#include "Platform/Permissions.h"
#include "TestEnvironment.h"
#include "TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

// The microphone grant as a private PulseAudio daemon answers it: a real
// input source grants it, a server with sink monitors only does not, and no
// server at all answers "not granted" without waiting long.
class TestPermissions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_daemon;

    static constexpr int startTimeoutMs = 30000;

    QString socketPath() const { return m_dir.path() + "/runtime/native"; }

    // Starts a daemon with the given modules and waits for its socket.
    bool startDaemon(const QStringList& modules)
    {
        QDir().mkpath(m_dir.path() + "/runtime");
        QDir().mkpath(m_dir.path() + "/home");
        // PulseAudio expects its runtime directory to be accessible to its owner alone.
        QFile::setPermissions(m_dir.path() + "/runtime",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These values go to the daemon only, keeping it away from the user's own runtime
        // directory and settings; the test process keeps its environment.
        env.insert("XDG_RUNTIME_DIR", m_dir.path() + "/runtime");
        env.insert("HOME", m_dir.path() + "/home");
        m_daemon.setProcessEnvironment(env);
        // With -n the default script is not loaded, so only the modules named here exist. Staying
        // in the foreground keeps the daemon a child that cleanup can kill, and the idle time of
        // -1 stops it from leaving between clients.
        QStringList arguments{"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                              "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath()};
        for (const QString& module : modules)
            arguments << "-L" << module;
        m_daemon.start("pulseaudio", arguments);
        if (!m_daemon.waitForStarted(startTimeoutMs))
            return false;
        // Set before pactl starts, which inherits it and so asks this daemon and no other.
        qputenv("PULSE_SERVER", ("unix:" + socketPath()).toUtf8());
        // Up once pactl gets an answer from it, however long a busy machine
        // takes to start it.
        const QDeadlineTimer deadline(startTimeoutMs);
        // Ends early if the daemon exits, for example over a module it cannot load. The qWait
        // below also runs the event loop, through which QProcess learns of that exit.
        while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
            QProcess pactl;
            pactl.start("pactl", {"info"});
            if (pactl.waitForFinished(startTimeoutMs) && pactl.exitCode() == 0)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void init()
    {
        Permissions::setMicrophoneAnswer(std::nullopt);
    }

    void cleanup()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            // The next row starts its daemon on the same socket path, so this one has to be gone
            // first.
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
        qunsetenv("PULSE_SERVER");
    }

    void noServerIsNotGranted()
    {
        // An explicit address with no listener; with the variable unset, the client could find the
        // sound server of the user's session.
        qputenv("PULSE_SERVER", ("unix:" + m_dir.path() + "/nobody-here").toUtf8());
        QVERIFY(!Permissions::hasPulseAudioInputSource());
        QCOMPARE(Permissions::findMicrophone(), Permissions::MicrophoneFinding::noSoundServer);
        QTRY_COMPARE(Permissions::microphoneAuthorizationStatus(), Permissions::MicrophoneStatus::denied);
        QCOMPARE(Permissions::microphoneMissingReason(),
                 QStringLiteral("No sound server answered, so there is no microphone to record from"));
    }

    void sources_data()
    {
        QTest::addColumn<QStringList>("modules");
        QTest::addColumn<bool>("granted");
        // The null sink brings its own monitor, zxmic.monitor, and the remap module offers that as
        // an ordinary source. The order matters, as the master must exist when the second module
        // loads.
        QTest::newRow("a real input source")
            << QStringList{"module-null-sink sink_name=zxmic",
                           "module-remap-source master=zxmic.monitor source_name=zxmic_in"}
            << true;
        QTest::newRow("sink monitors only") << QStringList{"module-null-sink sink_name=zxsink"} << false;
    }

    void sources()
    {
        QFETCH(QStringList, modules);
        QFETCH(bool, granted);
        QVERIFY(startDaemon(modules));
        QCOMPARE(Permissions::hasPulseAudioInputSource(), granted);

        // The status the onboarding polls comes from a query off the main
        // thread: first undetermined, then the server's answer.
        const auto expected = granted ? Permissions::MicrophoneStatus::authorized : Permissions::MicrophoneStatus::denied;
        QTRY_COMPARE(Permissions::microphoneAuthorizationStatus(), expected);

        bool answered = false;
        // Starts as the opposite of the expected value, so a callback that passes on the wrong
        // result cannot go unnoticed.
        bool answer = !granted;
        Permissions::requestMicrophoneAccess([&](bool result) {
            answered = true;
            answer = result;
        });
        QTRY_VERIFY(answered);
        QCOMPARE(answer, granted);
        QCOMPARE(Permissions::microphoneMissingReason(),
                 granted ? QString() : QStringLiteral("No microphone: the sound server has no input device"));
    }

    void installedAnswerReplacesTheServer()
    {
        Permissions::setMicrophoneAnswer(true);
        // Compared at once, without retrying: an installed answer needs no query, and no daemon
        // runs here.
        QCOMPARE(Permissions::microphoneAuthorizationStatus(), Permissions::MicrophoneStatus::authorized);
        Permissions::setMicrophoneAnswer(false);
        QCOMPARE(Permissions::microphoneAuthorizationStatus(), Permissions::MicrophoneStatus::denied);
    }
};

ZX_TEST_MAIN(TestPermissions)
#include "TestPermissions.moc"
