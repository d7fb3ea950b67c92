/*
 * Answers permission questions from what the desktop can do: the paste synthesizer for
 * accessibility, a pactl run for the microphone, and a plain yes for the screen. The microphone
 * status does not wait for pactl; it returns the last stored finding while a pool query refreshes
 * it, so a change shows at a later poll. Finding and running flag are atomics shared by the pool
 * and the callers, and a fixed answer takes precedence over both.
 */
#include "Permissions.h"

#include "Dispatch.h"
#include "PasteSynthesizer.h"

#include "PlatformLog.h"

#include <QProcess>
#include <QStringList>
#include <atomic>
#include <mutex>

namespace {
// Lies outside the values of MicrophoneFinding, which start at 0, so both fit in one atomic int.
constexpr int notAnswered = -1;

struct MicrophoneQuery {
    // A `MicrophoneFinding`, or `notAnswered`.
    std::atomic<int> finding{notAnswered};
    // Up while a query is under way, so that frequent polls do not pile up pactl processes.
    std::atomic_bool running{false};
    std::mutex answerMutex;
    std::optional<bool> answer;
};

// Read and set on the main thread only.
std::optional<bool> screenCaptureAnswer;

MicrophoneQuery& microphone()
{
    // Never deleted, so a query still on the pool at exit has somewhere to write.
    static MicrophoneQuery* query = new MicrophoneQuery;
    return *query;
}

std::optional<bool> installedAnswer()
{
    std::lock_guard lock(microphone().answerMutex);
    return microphone().answer;
}

Permissions::MicrophoneStatus statusFor(bool granted)
{
    return granted ? Permissions::MicrophoneStatus::authorized : Permissions::MicrophoneStatus::denied;
}

// A test's fixed refusal stands for a server without an input device.
Permissions::MicrophoneFinding findingFor(bool granted)
{
    return granted ? Permissions::MicrophoneFinding::inputSource : Permissions::MicrophoneFinding::noInputSource;
}

// Runs a query on the pool, keeps its answer and hands it to `done`.
void queryInBackground(std::function<void(bool)> done)
{
    Dispatch::globalAsync([done = std::move(done)] {
        const Permissions::MicrophoneFinding finding = Permissions::findMicrophone();
        // Stored before the flag drops: a poll that finds the flag down also finds this result.
        microphone().finding.store(static_cast<int>(finding));
        microphone().running.store(false);
        if (done)
            done(finding == Permissions::MicrophoneFinding::inputSource);
    });
}
} // namespace

bool Permissions::isAccessibilityTrusted()
{
    return PasteSynthesizer::shared().isAvailable();
}

bool Permissions::requestAccessibilityTrust()
{
    return isAccessibilityTrusted();
}

Permissions::MicrophoneStatus Permissions::microphoneAuthorizationStatus()
{
    if (const std::optional<bool> answer = installedAnswer())
        return statusFor(*answer);
    // Tests and sets in one step, so of two callers at once only one starts a query.
    if (!microphone().running.exchange(true))
        queryInBackground({});
    // During a refresh this is still the previous finding; notDetermined is returned only until
    // the first query has stored one.
    const int finding = microphone().finding.load();
    if (finding == notAnswered)
        return MicrophoneStatus::notDetermined;
    return statusFor(static_cast<MicrophoneFinding>(finding) == MicrophoneFinding::inputSource);
}

QString Permissions::microphoneMissingReason()
{
    const std::optional<bool> answer = installedAnswer();
    const int finding = answer ? static_cast<int>(findingFor(*answer)) : microphone().finding.load();
    switch (finding) {
    case static_cast<int>(MicrophoneFinding::noSoundServer):
        return QStringLiteral("No sound server answered, so there is no microphone to record from");
    case static_cast<int>(MicrophoneFinding::noInputSource):
        return QStringLiteral("No microphone: the sound server has no input device");
    // Covers both a microphone that is there and a query not yet answered.
    default:
        return {};
    }
}

void Permissions::requestMicrophoneAccess(std::function<void(bool granted)> completion)
{
    auto deliver = [completion = std::move(completion)](bool granted) {
        Dispatch::mainAsync([completion, granted] {
            if (completion)
                completion(granted);
        });
    };
    if (const std::optional<bool> answer = installedAnswer()) {
        deliver(*answer);
        return;
    }
    // Set without testing it: a request runs its own query even beside a poll's, because its
    // completion needs an answer.
    microphone().running.store(true);
    queryInBackground(std::move(deliver));
}

bool Permissions::hasPulseAudioInputSource(int timeoutMs)
{
    return findMicrophone(timeoutMs) == MicrophoneFinding::inputSource;
}

Permissions::MicrophoneFinding Permissions::findMicrophone(int timeoutMs)
{
    // pactl rather than a libpulse main loop of our own: the same answer in
    // a few lines, and a server that never answers costs a killed child, not
    // a stuck thread.
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    // Also the outcome when pactl is not installed. The time-out applies to each wait separately,
    // so with 2000 ms the start, the run and the wait after a kill can take about 6 seconds
    // together.
    if (!pactl.waitForStarted(timeoutMs))
        return MicrophoneFinding::noSoundServer;
    if (!pactl.waitForFinished(timeoutMs)) {
        pactl.kill();
        // Collects the killed child before the QProcess is destroyed.
        pactl.waitForFinished(timeoutMs);
        return MicrophoneFinding::noSoundServer;
    }
    // pactl fails when it reaches no server.
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return MicrophoneFinding::noSoundServer;
    // "index<TAB>name<TAB>driver<TAB>format<TAB>state"; a sink's monitor is
    // named after the sink with ".monitor" appended.
    const QStringList lines = QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.split(u'\t');
        // A second field of "alsa_input.usb" counts as a microphone, "alsa_output.pci.monitor"
        // does not, and a line without a tab is passed over.
        if (fields.size() >= 2 && !fields[1].endsWith(QLatin1String(".monitor")))
            return MicrophoneFinding::inputSource;
    }
    return MicrophoneFinding::noInputSource;
}

void Permissions::setMicrophoneAnswer(std::optional<bool> granted)
{
    std::lock_guard lock(microphone().answerMutex);
    // The stored finding is left alone, so after nullopt the status comes from the latest query
    // again.
    microphone().answer = granted;
}

void Permissions::openSystemSettings(const QString& address)
{
    PLATFORM_LOG("[Permissions] No System Settings here; not opening " + address);
}

bool Permissions::preflightScreenCaptureAccess()
{
    return screenCaptureAnswer.value_or(true);
}

void Permissions::setScreenCaptureAnswer(std::optional<bool> granted)
{
    screenCaptureAnswer = granted;
}
