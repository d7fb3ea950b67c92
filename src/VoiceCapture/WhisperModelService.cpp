/*
 * Prepares the selected speech model and keeps the loaded recogniser for later callers.
 * ensureReady queues a waiter, and startOrJoin answers it at once, adds it to a running
 * preparation or starts a new one. A new run goes from the hub's download through downloaded, a
 * background load and loaded to finish, which resolves its waiters. Between these steps work hops
 * back to the serial queue, which guards the fields in place of a lock.
 */
#include "WhisperModelService.h"

#include "Logging/Logger.h"
#include "Platform/CancellationError.h"
#include "Platform/Dispatch.h"
#include "Platform/ExceptionText.h"
#include "Platform/ModelHub.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QPromise>
#include <cmath>

namespace {
// The selection is only read in this class, whereas the second key is written by loaded() after a
// successful load.
const QString modelKey = QStringLiteral("WhisperModel");
const QString cachedKey = QStringLiteral("WhisperModelCached");
} // namespace

// Every line of the service names it first; LOG keeps the call site.
#define SERVICE_LOG(text) LOG(QStringLiteral("WhisperModelService: ") + (text))

// One caller of ensureReady: its promise and its callback.
struct WhisperModelService::Waiter {
    // May be empty; report() tests it before calling.
    ProgressCallback onProgress;
    std::shared_ptr<QPromise<Recognizer>> promise;
};

// One preparation of one model, shared by the callers that overlap it.
struct WhisperModelService::Run {
    QString name;
    QString variant;
    // Set when the cached marker names this model; it silences the download reports, since the
    // waiters were already told "loading".
    bool foundCached = false;
    QElapsedTimer downloadStart;
    // Grows while later callers join, until finish() answers them together.
    std::vector<std::shared_ptr<Waiter>> waiters;
};

WhisperModelService& WhisperModelService::shared()
{
    // Created on first use and never deleted, so background tasks can capture `this` without
    // keeping the service alive.
    static auto* instance = new WhisperModelService;
    return *instance;
}

WhisperModelService::WhisperModelService()
    : m_queue(std::make_unique<SerialQueue>(QStringLiteral("WhisperModelService"))), m_hub(ModelHub::packagedHub)
{
}

QString WhisperModelService::selectedModel()
{
    return UserDefaults::shared().string(modelKey).value_or(QStringLiteral("tiny"));
}

bool WhisperModelService::isSelectedModelCached()
{
    // Looks at the remembered name only, not at the model files on disk.
    const std::optional<QString> cached = UserDefaults::shared().string(cachedKey);
    return cached && *cached == selectedModel();
}

QString WhisperModelService::variantFor(const QString& name)
{
    return name == u"large-v3-turbo" ? QStringLiteral("large-v3-v20240930_turbo") : name;
}

QString WhisperModelService::etaText(double fraction, double elapsed)
{
    // The negated comparisons also catch NaN. Early on, the estimate would jump about, and a
    // fraction of 0 would divide by zero.
    if (!(fraction > 0.05) || !(elapsed > 2.0))
        return QStringLiteral("-:-");
    // Assumes the average speed so far holds: a quarter done after 30 seconds gives 30 / 0.25 - 30
    // = 90, shown as "1m 30s left".
    const double remaining = elapsed / fraction - elapsed;
    if (!(remaining > 0) || !std::isfinite(remaining))
        return QStringLiteral("-:-");
    const qint64 seconds = qint64(remaining);
    if (seconds < 60)
        return QStringLiteral("%1s left").arg(seconds);
    return QStringLiteral("%1m %2s left").arg(seconds / 60).arg(seconds % 60);
}

QString WhisperModelService::rawValue(WhisperPhase phase)
{
    switch (phase) {
    case WhisperPhase::checking: return QStringLiteral("Checking model…");
    case WhisperPhase::downloading: return QStringLiteral("Downloading");
    case WhisperPhase::loading: return QStringLiteral("Loading model…");
    }
    // Reached only by a value outside the enum.
    return {};
}

std::optional<WhisperPhase> WhisperModelService::phaseFromRawValue(const QString& text)
{
    // Searches through rawValue, so the texts stand in one place; the match is exact, ellipsis
    // included.
    for (WhisperPhase phase : {WhisperPhase::checking, WhisperPhase::downloading, WhisperPhase::loading})
        if (rawValue(phase) == text)
            return phase;
    return std::nullopt;
}

QString WhisperModelService::caseName(WhisperPhase phase)
{
    switch (phase) {
    case WhisperPhase::checking: return QStringLiteral("checking");
    case WhisperPhase::downloading: return QStringLiteral("downloading");
    case WhisperPhase::loading: return QStringLiteral("loading");
    }
    return {};
}

WhisperModelService::Recognizer WhisperModelService::pipe() const
{
    Recognizer pipe;
    // The copy taken on the queue shares ownership, so the caller's recogniser survives a later
    // clearPipe().
    m_queue->sync([&] { pipe = m_pipe; });
    return pipe;
}

std::optional<QString> WhisperModelService::loadedModel() const
{
    std::optional<QString> name;
    m_queue->sync([&] { name = m_loadedModel; });
    return name;
}

bool WhisperModelService::isCancelled() const
{
    bool cancelled = false;
    m_queue->sync([&] { cancelled = m_isCancelled; });
    return cancelled;
}

void WhisperModelService::setCancelled(bool cancelled)
{
    // Takes effect when the download next reports progress or ends. The flag covers the whole
    // service, not one run, and is cleared by the next ensureReady that finds no matching
    // recogniser loaded.
    m_queue->sync([&] { m_isCancelled = cancelled; });
}

QUrl WhisperModelService::hubAddress() const
{
    QUrl hub;
    m_queue->sync([&] { hub = m_hub; });
    return hub;
}

void WhisperModelService::setHubAddress(const QUrl& hub)
{
    // Used by runs started from now on; a download under way keeps the address it was given.
    m_queue->sync([&] { m_hub = hub; });
}

void WhisperModelService::clearPipeOnQueue()
{
    // Name and recogniser go together, since startOrJoin and resetPipe judge by the name which
    // model is loaded. Running preparations are not touched.
    m_pipe.reset();
    m_loadedModel.reset();
    SERVICE_LOG(QStringLiteral("Pipe reset (model change)"));
}

void WhisperModelService::resetPipe()
{
    const QString name = selectedModel();
    bool prepare = false;
    // Comparison and clearing share one queue block, so no load can finish between them.
    m_queue->sync([&] {
        if (m_loadedModel == name)
            return;
        clearPipeOnQueue();
        prepare = true;
    });
    // The shared service is never destroyed, so the task may hold it.
    if (prepare)
        Dispatch::globalAsync([this, name] { prepareSelectedModel(name); });
}

void WhisperModelService::clearPipe()
{
    m_queue->sync([&] { clearPipeOnQueue(); });
}

// `name` serves only the log lines; ensureReady reads the selection itself.
void WhisperModelService::prepareSelectedModel(const QString& name)
{
    QElapsedTimer started;
    started.start();
    // Nothing waits here: the outcome is logged when the run ends.
    ensureReady([](const WhisperDownloadProgress& progress) {
        SERVICE_LOG(QStringLiteral("%1 %2 %3%").arg(progress.model, caseName(progress.phase)).arg(progress.pct));
    })
        .then(QtFuture::Launch::Sync, [name, started](QFuture<Recognizer> outcome) {
            const qint64 seconds = started.elapsed() / 1000;
            try {
                // Rethrows the run's error, which sends a failure to the catch below. The
                // continuation takes the future rather than its value because otherwise it would
                // be skipped on failure.
                outcome.result();
                SERVICE_LOG(QStringLiteral("'%1' ready in %2s").arg(name).arg(seconds));
            } catch (...) {
                SERVICE_LOG(QStringLiteral("'%1' failed after %2s: %3").arg(name).arg(seconds).arg(exceptionText(std::current_exception())));
            }
        });
}

QFuture<WhisperModelService::Recognizer> WhisperModelService::ensureReady(ProgressCallback onProgress)
{
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(onProgress), std::make_shared<QPromise<Recognizer>>()});
    // Started before the future is handed out, so the caller sees a running operation even while
    // the queue is busy.
    waiter->promise->start();
    QFuture<Recognizer> future = waiter->promise->future();
    m_queue->async([this, waiter] { startOrJoin(waiter); });
    return future;
}

void WhisperModelService::startOrJoin(const std::shared_ptr<Waiter>& waiter)
{
    // Fast path: no report is sent and the cancel flag stays as it is.
    if (m_pipe && m_loadedModel == selectedModel()) {
        waiter->promise->addResult(m_pipe);
        waiter->promise->finish();
        return;
    }
    const QString selected = selectedModel();
    // The old recogniser is let go before the new one loads, so the service itself does not hold
    // two models at once.
    if (!m_loadedModel || *m_loadedModel != selected) {
        m_pipe.reset();
        m_loadedModel.reset();
    }
    const QString name = selectedModel();
    // A fresh request overrides an earlier cancel, also for a run that this waiter is about to
    // join.
    m_isCancelled = false;
    if (auto running = m_runs.find(name); running != m_runs.end()) {
        running->second->waiters.push_back(waiter);
        return;
    }
    auto run = std::make_shared<Run>();
    run->name = name;
    run->variant = variantFor(name);
    run->waiters.push_back(waiter);
    m_runs[name] = run;

    // The marker only chooses the first report. The hub is asked for the folder in both cases,
    // because loading needs its path.
    if (UserDefaults::shared().string(cachedKey) == name) {
        SERVICE_LOG(QStringLiteral("Model '%1' cached on disk, loading...").arg(name));
        report(*run, {-1.0, 100, {}, WhisperPhase::loading, name});
        run->foundCached = true;
    } else {
        SERVICE_LOG(QStringLiteral("Checking model '%1'...").arg(name));
        report(*run, {-1.0, 0, {}, WhisperPhase::checking, name});
    }
    run->downloadStart.start();
    QFuture<QString> folder = ModelHub::shared().download(
        run->variant, ModelHub::defaultRepository, m_hub,
        [this, run](double fraction) { m_queue->async([this, run, fraction] { downloadProgressed(run, fraction); }); });
    // Runs on whichever thread completes the download, or right here if it is already complete, so
    // it does nothing but hop to the queue.
    folder.then(QtFuture::Launch::Sync, [this, run](QFuture<QString> outcome) {
        m_queue->async([this, run, outcome] { downloaded(run, outcome); });
    });
}

void WhisperModelService::report(Run& run, const WhisperDownloadProgress& progress)
{
    // Callbacks run on the service's queue; a slow one delays every reader of the fields.
    for (const auto& waiter : run.waiters)
        if (waiter->onProgress)
            waiter->onProgress(progress);
}

void WhisperModelService::downloadProgressed(const std::shared_ptr<Run>& run, double fraction)
{
    if (run->foundCached || m_isCancelled)
        return;
    const double elapsed = double(run->downloadStart.nsecsElapsed()) / 1e9;
    // The percentage is cut, not rounded: 0.427 gives 42.
    report(*run, {fraction, int(fraction * 100), etaText(fraction, elapsed), WhisperPhase::downloading, run->name});
}

void WhisperModelService::downloaded(const std::shared_ptr<Run>& run, const QFuture<QString>& download)
{
    QString folder;
    try {
        // Throws the hub's error if the download failed, and the catch passes it on unchanged.
        folder = QFuture<QString>(download).result();
    } catch (...) {
        return finish(run, nullptr, std::current_exception());
    }
    // The last look at the flag: a cancel during loading no longer stops the run.
    if (m_isCancelled)
        return finish(run, nullptr, std::make_exception_ptr(CancellationError()));
    SERVICE_LOG(QStringLiteral("Loading model '%1' from %2...").arg(run->name, folder));
    report(*run, {-1.0, 100, {}, WhisperPhase::loading, run->name});
    // Loading takes a while: off the queue, so that reads of the fields do
    // not wait for it.
    Dispatch::globalAsync([this, run, folder] {
        Recognizer recognizer;
        std::exception_ptr error;
        try {
            // The packaged model is recognised by its special folder value and is opened without a
            // folder argument.
            const auto files = folder == PocketSphinxRecognizer::packagedModelFolder
                                   ? PocketSphinxRecognizer::ModelFiles::packaged()
                                   : PocketSphinxRecognizer::ModelFiles::inFolder(folder);
            recognizer = std::make_shared<PocketSphinxRecognizer>(files);
        } catch (...) {
            // Carried back as a value, so that a failed load still reaches finish() and leaves no
            // waiter hanging.
            error = std::current_exception();
        }
        m_queue->async([this, run, recognizer, error] { loaded(run, recognizer, error); });
    });
}

void WhisperModelService::loaded(const std::shared_ptr<Run>& run, Recognizer recognizer, std::exception_ptr error)
{
    // Returns before the fields and the marker are touched, so a model that failed to load is not
    // remembered as cached.
    if (error)
        return finish(run, nullptr, error);
    m_pipe = recognizer;
    // The run's name, not the current selection: if that changed meanwhile, the next ensureReady
    // sees the mismatch and prepares again.
    m_loadedModel = run->name;
    UserDefaults::shared().set(cachedKey, run->name);
    SERVICE_LOG(QStringLiteral("Recogniser ready with model '%1'").arg(run->name));
    finish(run, recognizer, nullptr);
}

void WhisperModelService::finish(const std::shared_ptr<Run>& run, Recognizer recognizer, std::exception_ptr error)
{
    // Removed before the promises resolve, so that a later request starts a new run instead of
    // joining one that has ended.
    m_runs.erase(run->name);
    for (const auto& waiter : run->waiters) {
        if (error)
            waiter->promise->setException(error);
        else
            waiter->promise->addResult(recognizer);
        waiter->promise->finish();
    }
}
