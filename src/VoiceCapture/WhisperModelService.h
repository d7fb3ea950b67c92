#pragma once

#include <QFuture>
#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class SerialQueue;
class SpeechRecognizer;
template <typename T>
class QPromise;

enum class WhisperPhase { checking, downloading, loading };

// A report of the model's preparation for the progress callback.
struct WhisperDownloadProgress {
    // Completed fraction of the download; -1.0 in checking and loading reports.
    double fraction = -1.0;
    int pct = 0;
    QString etaText;
    WhisperPhase phase = WhisperPhase::checking;
    // The selected name, before the mapping to the hub's variant.
    QString model;
};

// Owner of the one loaded on-device Whisper-family recogniser: resolves the
// selected model (`WhisperModel`), has the model hub fetch it when needed,
// reports checking, downloading and loading, loads the recogniser, keeps it
// and remembers the last model that loaded (`WhisperModelCached`).
//
// Every field lives on the service's own serial queue. Overlapping calls
// for one model share one run: a later caller joins the running one and
// hears its reports from then on.
class WhisperModelService {
public:
    using ProgressCallback = std::function<void(const WhisperDownloadProgress&)>;
    using Recognizer = std::shared_ptr<SpeechRecognizer>;

    static WhisperModelService& shared();

    // Main thread; returns at once. When the selected model is not the
    // loaded one, drops the loaded one and prepares the selected one in the
    // background.
    void resetPipe();
    // The clearing step of resetPipe alone: the loaded recogniser goes and
    // nothing is prepared (the settings panel's model change).
    void clearPipe();
    // The recogniser for the selected model, downloaded and loaded when
    // needed. Fails with the hub's or the recogniser's error unchanged, or
    // with CancellationError when cancelled during the download.
    QFuture<Recognizer> ensureReady(ProgressCallback onProgress = {});

    Recognizer pipe() const;
    std::optional<QString> loadedModel() const;
    bool isCancelled() const;
    void setCancelled(bool cancelled);

    // Where models come from (default: the packaged model).
    QUrl hubAddress() const;
    void setHubAddress(const QUrl& hub);

    // `WhisperModel`, "tiny" when absent or not text.
    static QString selectedModel();
    static bool isSelectedModelCached();
    // The hub's name for a selected model.
    static QString variantFor(const QString& name);
    // The remaining-time text of a download at `fraction` after `elapsed` seconds.
    static QString etaText(double fraction, double elapsed);
    // The phase's text as the voice view shows it, and back.
    static QString rawValue(WhisperPhase phase);
    static std::optional<WhisperPhase> phaseFromRawValue(const QString& text);
    // The case name, as the log writes it.
    static QString caseName(WhisperPhase phase);

private:
    struct Run;
    struct Waiter;

    WhisperModelService();
    void prepareSelectedModel(const QString& name);
    // On the queue:
    void clearPipeOnQueue();
    void startOrJoin(const std::shared_ptr<Waiter>& waiter);
    void report(Run& run, const WhisperDownloadProgress& progress);
    void downloadProgressed(const std::shared_ptr<Run>& run, double fraction);
    void downloaded(const std::shared_ptr<Run>& run, const QFuture<QString>& folder);
    void loaded(const std::shared_ptr<Run>& run, Recognizer recognizer, std::exception_ptr error);
    void finish(const std::shared_ptr<Run>& run, Recognizer recognizer, std::exception_ptr error);

    std::unique_ptr<SerialQueue> m_queue;
    // Queue-confined:
    Recognizer m_pipe;
    std::optional<QString> m_loadedModel;
    bool m_isCancelled = false;
    QUrl m_hub;
    std::map<QString, std::shared_ptr<Run>> m_runs;
};
