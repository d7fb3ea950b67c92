#include "Permissions.h"

#include "Dispatch.h"
#include "PasteSynthesizer.h"

#include "PlatformLog.h"

#include <QProcess>
#include <QStringList>
#include <atomic>
#include <mutex>

namespace {
struct MicrophoneQuery {
    std::atomic<int> status{static_cast<int>(Permissions::MicrophoneStatus::notDetermined)};
    std::atomic_bool running{false};
    std::mutex answerMutex;
    std::optional<bool> answer;
};

// Read and set on the main thread only.
std::optional<bool> screenCaptureAnswer;

MicrophoneQuery& microphone()
{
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

// Runs a query on the pool, keeps its answer and hands it to `done`.
void queryInBackground(std::function<void(bool)> done)
{
    Dispatch::globalAsync([done = std::move(done)] {
        const bool granted = Permissions::hasPulseAudioInputSource();
        microphone().status.store(static_cast<int>(statusFor(granted)));
        microphone().running.store(false);
        if (done)
            done(granted);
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
    if (!microphone().running.exchange(true))
        queryInBackground({});
    return static_cast<MicrophoneStatus>(microphone().status.load());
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
    microphone().running.store(true);
    queryInBackground(std::move(deliver));
}

bool Permissions::hasPulseAudioInputSource(int timeoutMs)
{
    // pactl rather than a libpulse main loop of our own: the same answer in
    // a few lines, and a server that never answers costs a killed child, not
    // a stuck thread.
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    if (!pactl.waitForStarted(timeoutMs))
        return false;
    if (!pactl.waitForFinished(timeoutMs)) {
        pactl.kill();
        pactl.waitForFinished(timeoutMs);
        return false;
    }
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return false;
    // "index<TAB>name<TAB>driver<TAB>format<TAB>state"; a sink's monitor is
    // named after the sink with ".monitor" appended.
    const QStringList lines = QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.split(u'\t');
        if (fields.size() >= 2 && !fields[1].endsWith(QLatin1String(".monitor")))
            return true;
    }
    return false;
}

void Permissions::setMicrophoneAnswer(std::optional<bool> granted)
{
    std::lock_guard lock(microphone().answerMutex);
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
