#pragma once

#include "Platform/NetworkThread.h"

#include <QFuture>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>

class QNetworkAccessManager;

// Where on-device speech models come from. The default hub is the model
// packaged with the engine: it answers every variant at once with the
// packaged folder, without copying and without progress. An http(s) hub
// serves "<hub>/<repository>/<variant>/manifest.json" (the engine and each
// file with its size and SHA-256) and then each file; the files go into
// "<application folder>/models/<repository>/<variant>" through a partial
// folder that is renamed into place only once every file checks, so a
// complete folder needs no network and a failed fetch leaves no folder.
class ModelHub {
public:
    static ModelHub& shared();

    // The address of the packaged model (the default hub).
    static const QUrl packagedHub;
    static const QString defaultRepository;
    // The engine a manifest must name.
    static const QString engineName;
    // A transfer that delivers no byte for this long has stalled.
    static constexpr int defaultStallTimeoutMs = 30000;
    // Tests shorten it.
    std::atomic_int stallTimeoutMs{defaultStallTimeoutMs};
    // The largest answer held in memory: the manifest, or whatever comes
    // back instead of a file (an error page); a file itself goes to disk as
    // it arrives, held to its size in the manifest. A larger answer fails
    // the fetch, stopped at a declared length over the cap or as the bytes
    // received pass it. A manifest lists each file with a name of at most
    // 128 characters, its size and a SHA-256 in hex, under 300 bytes; a
    // model has tens of files, so 1 MiB holds some 3,500, far more than any
    // model. Tests lower it; it applies to fetches started later.
    static constexpr qint64 defaultMaxAnswerBytes = 1024 * 1024;
    std::atomic<qint64> maxAnswerBytes{defaultMaxAnswerBytes};

    // Progress of a download: the completed fraction, 0 to 1, by bytes.
    using ProgressCallback = std::function<void(double fraction)>;

    // The local folder holding the variant's files, or a failure
    // (ModelHubError). Progress and the future's end come on the hub's
    // network thread. After that thread ended with the application object,
    // a fetch from the network fails at once.
    QFuture<QString> download(const QString& variant, const QString& repository, const QUrl& hub,
                              ProgressCallback progress = {});

    // Where a variant of a repository is kept once fetched.
    static QString localFolder(const QString& repository, const QString& variant);
    // A name that may become one path component: letters, digits, '.', '_'
    // and '-', not "." or "..", at most 128 characters.
    static bool isPlainName(const QString& name);

private:
    ModelHub() = default;
    // Ended, with its transfers, as the application object goes; a fetch
    // still running then fails.
    NetworkThread m_networkThread{QStringLiteral("ModelHub network")};
    QNetworkAccessManager* m_network = nullptr; // touched on the network thread only
};
