/*
 * Runs a PulseAudio server of the test's own, with two null sinks and a source fed by the monitor
 * of one of them, and plays WAV files into it. start() launches the server, points this process's
 * PULSE_SERVER at its socket so that the pactl, parec and paplay children inherit it, and finishes
 * with reset(). reset() can be called again to bring back missing modules, the defaults and the
 * listeners that keep the sinks' latency short. stop() ends the listeners, then the server, then
 * removes the folders.
 */
#include "PulseAudioDaemon.h"

#include "AudioFixtures.h"
#include "EndsWithTest.h"
#include "StreamRecorder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <signal.h>

namespace {

// True only for a normal exit with code 0. Starting and finishing each get the full timeout.
// `output` is filled whenever the program finished, even with a failing code, and left alone
// otherwise.
bool runProcess(const QString& program, const QStringList& arguments, QString* output, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// SIGTERM, then SIGKILL when it outlives the bound.
void endProcess(QProcess* process)
{
    // Null is allowed, for callers whose process was never made. The state test also guards the
    // signal: a process that is not running has id 0, and kill() with 0 would signal the test's
    // whole process group.
    if (!process || process->state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process->processId()), SIGTERM);
    if (!process->waitForFinished(PulseAudioDaemon::timeoutMs)) {
        ::kill(pid_t(process->processId()), SIGKILL);
        process->waitForFinished(PulseAudioDaemon::timeoutMs);
    }
}

} // namespace

PulseAudioDaemon::~PulseAudioDaemon() { stop(); }

bool PulseAudioDaemon::start(QString* error)
{
    // Each failure goes through stop(), which copes with a half-built session, so nothing is left
    // running or on disk.
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        stop();
        return false;
    };
    // Short folder names: the server's socket path must fit a sockaddr_un.
    m_runtime = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zxpa-XXXXXX"));
    m_home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zxpahome-XXXXXX"));
    if (!m_runtime->isValid() || !m_home->isValid())
        return fail(QStringLiteral("cannot make the private folders"));
    // The server takes clients without authentication (auth-anonymous=1), so who can reach the
    // socket rests on this folder being open to its owner only.
    QFile::setPermissions(m_runtime->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(m_home->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The path has 23 characters, as in /tmp/zxpa-XXXXXX/native, well within the 108 bytes Linux
    // gives a socket address.
    const QString socket = m_runtime->path() + QStringLiteral("/native");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    environment.insert(QStringLiteral("HOME"), m_home->path());
    // It may name the user's server or the socket of an earlier start(). Only the daemon's copy of
    // the environment loses it here.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endsWithTest(*m_process);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // With -n the default script is not read, so the server has just the modules given by -L. They
    // load in order: the remapped source comes last because its master is the monitor of zxmic.
    // Without daemonizing, the child process is the server itself, and the idle time of -1 keeps
    // it up when no client is connected.
    m_process->start(QStringLiteral("pulseaudio"),
                     {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                      QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-level=error"), QStringLiteral("-L"),
                      QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                      QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=zxsink"), QStringLiteral("-L"),
                      QStringLiteral("module-null-sink sink_name=zxmic"), QStringLiteral("-L"),
                      QStringLiteral("module-remap-source master=zxmic.monitor source_name=zxmic_in")});
    if (!m_process->waitForStarted(timeoutMs))
        return fail(QStringLiteral("pulseaudio did not start"));

    // Must be set before the first pactl call below, which finds the server through the inherited
    // variable.
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    const QDeadlineTimer deadline(timeoutMs);
    bool ok = false;
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running)
            return fail(QStringLiteral("pulseaudio ended at start"));
        // The socket file can exist before the server answers, so `pactl info` has to succeed as
        // well. Until the file is there, no pactl is spawned.
        if (QFile::exists(socket)) {
            pactl({QStringLiteral("info")}, &ok);
            if (ok)
                break;
        }
        QThread::msleep(50);
    }
    if (!ok)
        return fail(QStringLiteral("pulseaudio did not answer in time"));
    if (!reset())
        return fail(QStringLiteral("cannot set the default sink and source"));
    return true;
}

bool PulseAudioDaemon::waitForShortLatency() const
{
    // A sink takes a new latency at its next wake-up, up to two seconds on.
    static const QRegularExpression latency(QStringLiteral("Latency: (\\d+) usec"));
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QString sinks = pactl({QStringLiteral("list"), QStringLiteral("sinks")});
        // An empty list means pactl failed, which counts as not ready.
        bool allShort = !sinks.isEmpty();
        for (auto match = latency.globalMatch(sinks); match.hasNext();) {
            const qint64 usec = match.next().captured(1).toLongLong();
            // One slow sink is enough for another round: with 21000 and 1900000 usec the second
            // clears the flag.
            allShort = allShort && usec < 100000;
        }
        if (allShort)
            return true;
        QThread::msleep(50);
    }
    qWarning("PulseAudio: a sink kept a long latency: %s", qPrintable(pactl({QStringLiteral("list"), QStringLiteral("sinks")})));
    return false;
}

void PulseAudioDaemon::keepClocked(const QString& sink)
{
    // An idle null sink renders in bursts as long as its two-second buffer,
    // and a stream opened in between loses up to that much: unlike a sound
    // card's. A short-latency listener keeps it rendering in small steps.
    // Always a fresh listener: one a test's unloading killed may still read
    // as running (its end is seen only from an event loop), and one whose
    // sink went may have been moved to another sink's monitor.
    auto& keeper = m_keepers[sink];
    // On the first call for a sink the map has just made an empty entry, which endProcess()
    // accepts.
    endProcess(keeper.get());
    keeper = std::make_unique<QProcess>();
    // parec writes the recorded sound to its standard output; nobody reads it here, and a pipe
    // would pile it up in memory.
    keeper->setStandardOutputFile(QProcess::nullDevice());
    endsWithTest(*keeper);
    keeper->start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                                            sink + QStringLiteral(".monitor")});
    keeper->waitForStarted(timeoutMs);
}

void PulseAudioDaemon::stop()
{
    // The listeners are clients of the server, so they go first; the folder with its socket goes
    // after the server. A second call finds nothing to do.
    for (auto& [sink, keeper] : m_keepers)
        endProcess(keeper.get());
    m_keepers.clear();
    endProcess(m_process.get());
    m_process.reset();
    m_runtime.reset();
    m_home.reset();
}

qint64 PulseAudioDaemon::processId() const { return m_process ? m_process->processId() : 0; }

QString PulseAudioDaemon::pactl(const QStringList& arguments, bool* ok) const
{
    QString output;
    const bool done = runProcess(QStringLiteral("pactl"), arguments, &output, timeoutMs);
    // `ok` tells a failure from a command that succeeds without printing, since both return an
    // empty string.
    if (ok)
        *ok = done;
    return done ? output : QString();
}

int PulseAudioDaemon::moduleOfSink(const QString& sink) const
{
    const QString modules = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    for (const QString& line : modules.split(u'\n')) {
        // The fields are index, module name and arguments: "3", "module-null-sink",
        // "sink_name=zxsink" gives 3. The name is matched as a substring, so no sink's name may
        // begin with another's.
        const QStringList fields = line.split(u'\t');
        if (fields.size() >= 3 && fields[1] == QStringLiteral("module-null-sink") &&
            fields[2].contains(QStringLiteral("sink_name=") + sink))
            return fields[0].toInt();
    }
    return -1;
}

bool PulseAudioDaemon::reset()
{
    bool ok = true;
    bool each = false;
    for (const QString& sink : {QStringLiteral("zxsink"), QStringLiteral("zxmic")}) {
        // Only missing sinks are loaded; loading one again would add a second sink.
        if (moduleOfSink(sink) >= 0)
            continue;
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink},
              &each);
        ok = ok && each;
    }
    // Comes after the loop because the source needs zxmic, its master, to be there.
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})
             .contains(QStringLiteral("zxmic_in"))) {
        pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
               QStringLiteral("master=zxmic.monitor"), QStringLiteral("source_name=zxmic_in")},
              &each);
        ok = ok && each;
    }
    // The 0 resumes the sink in case a test left it suspended.
    pactl({QStringLiteral("suspend-sink"), QStringLiteral("zxsink"), QStringLiteral("0")}, &each);
    ok = ok && each;
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("zxsink")}, &each);
    ok = ok && each;
    pactl({QStringLiteral("set-default-source"), QStringLiteral("zxmic_in")}, &each);
    ok = ok && each;
    // The listeners record the sinks' monitors, so the sinks must be back by now. The latency wait
    // in turn depends on the listeners, and is skipped when an earlier command failed.
    keepClocked(QStringLiteral("zxsink"));
    keepClocked(QStringLiteral("zxmic"));
    return ok && waitForShortLatency();
}

QString PulseAudioDaemon::speech(const QString& text, const QString& name) const
{
    const QString path = QDir::tempPath() + u'/' + name + QStringLiteral(".wav");
    // The file is kept in the temporary folder and reused by name alone, so each text needs a name
    // of its own.
    if (!QFile::exists(path) && !AudioFixtures::speech(path, text))
        return {};
    return path;
}

// Returns without waiting for paplay to start. The caller owns the process, and destroying it
// kills the player. An empty `sink` leaves the choice to the server's default.
std::unique_ptr<QProcess> PulseAudioDaemon::startPlaying(const QString& wavPath, const QString& sink) const
{
    auto process = std::make_unique<QProcess>();
    QStringList arguments;
    if (!sink.isEmpty())
        arguments << QStringLiteral("-d") << sink;
    arguments << wavPath;
    process->start(QStringLiteral("paplay"), arguments);
    return process;
}

bool PulseAudioDaemon::play(const QString& wavPath, const QString& sink) const
{
    auto process = startPlaying(wavPath, sink);
    // Blocks until paplay ends, with double the usual bound for the playing itself. On a timeout
    // the player is killed as `process` goes out of scope.
    if (!process->waitForStarted(timeoutMs) || !process->waitForFinished(timeoutMs * 2))
        return false;
    return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

bool PulseAudioDaemon::playUntilHeard(const QString& wavPath, const QString& sink, double quietSeconds,
                                      Heard* heard) const
{
    // The monitor is addressed by its sink's name, so the default sink has to be looked up: zxsink
    // gives zxsink.monitor.
    const QString target = sink.isEmpty() ? pactl({QStringLiteral("get-default-sink")}).trimmed() : sink;
    StreamRecorder listener;
    QString error;
    // Opened before the player starts, so the beginning of the sound is not missed. It is declared
    // after `listener` and therefore destroyed before it.
    const std::unique_ptr<PulseRecordStream> stream = listener.open(target + QStringLiteral(".monitor"), &error);
    if (!stream) {
        qWarning("cannot listen to %s: %s", qPrintable(target), qPrintable(error));
        return false;
    }
    auto player = startPlaying(wavPath, target);
    // Waits by running the event loop, unlike play(), which blocks in waitForFinished().
    if (!player->waitForStarted(timeoutMs) ||
        !QTest::qWaitFor([&] { return player->state() == QProcess::NotRunning; }, timeoutMs * 2)) {
        qWarning("paplay did not play %s in time", qPrintable(wavPath));
        return false;
    }
    if (player->exitStatus() != QProcess::NormalExit || player->exitCode() != 0) {
        qWarning("paplay failed: %s", player->readAllStandardError().constData());
        return false;
    }
    // The end of paplay does not settle when the sound is over at the sink, so the recording
    // decides.
    if (!QTest::qWaitFor([&] { return listener.quietAfterSound(quietSeconds); }, timeoutMs)) {
        qWarning("%s: no sound and %.1f s of quiet after it came out of %s", qPrintable(wavPath), quietSeconds,
                 qPrintable(target));
        return false;
    }
    if (heard) {
        // Both times are read under the recorder's lock. Dereferencing them relies on
        // quietAfterSound() having returned true; on every failure above, `heard` stays untouched.
        std::lock_guard guard(listener.mutex);
        *heard = {*listener.firstSoundAt, *listener.lastSoundAt};
    }
    return true;
}
