/*
 * Downloads a plug-in archive, checks it and swaps it into the plug-ins folder, answering through
 * a QFuture. installRemotePlugin turns bad requests away on the caller's thread, download streams
 * the body on the network thread, and checkAndUnpack does the rest on a worker, going to the main
 * thread for consent and for the list entry. One shared Job carries the state across these
 * threads, which use it one after another. The order of the later steps matters: the journal is
 * written before the first change and closed after the last stored one, so a stop in between
 * leaves a record to settle from.
 */
#include "RemotePluginInstaller.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystemError.h"
#include "Platform/ThreadHandOff.h"
#include "Plugins/PluginInstallError.h"
#include "Plugins/PluginManager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// What an installation's thread wrote before finishing its future.
const char resultChannelTag = 0;
// The address of the tag is the key that ties publish in a job to receive in receiveResult; its
// value is not read.
const void* resultChannel()
{
    return &resultChannelTag;
}


// Qt reports HTTP error statuses as reply errors; those are answers, whose
// bodies go on like any other. Only failures below HTTP count as transfer
// errors.
bool isTransferError(QNetworkReply* reply)
{
    // Qt groups its error codes by hundreds: HTTP 404 arrives as 203 and HTTP 500 as 401, both
    // inside the ranges below, while a refused connection is 1 and stays a transfer error.
    const int code = int(reply->error());
    if (code == QNetworkReply::NoError)
        return false;
    const bool statusError = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
    // The code alone is not enough: only a reply that also carries an HTTP status got an answer
    // from a server.
    return !(statusError && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
}

// Empty on success, else the system's text for errno. A rename works only within one file system
// and cannot put a folder over one that has files in it, hence the staging folder's place and the
// moving out of the old copy first.
QString renameError(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return QString::fromLocal8Bit(std::strerror(errno));
}

// One installation, from the first byte downloaded to the answer.
struct Job {
    QString id;
    QUrl url;
    // Lower-case hex, since it is compared as text with the output of toHex(). When empty, the
    // comparison is skipped.
    QString expectedChecksum;
    bool replacing = false;
    RemotePluginInstaller::ProgressCallback progress;
    // A copy taken when the installation starts, with the defaults filled in, so a later setHooks
    // does not change one under way.
    RemotePluginInstaller::Hooks hooks;
    ZipExtractor::Limits zipLimits;
    QPromise<PluginManifest> promise;

    // Owns the folder on disk: resetting the pointer deletes the folder with all it holds, unless
    // auto-removal was turned off first. Null until the request has passed its checks, and null
    // again once the new copy is in place.
    std::unique_ptr<QTemporaryDir> staging;
    QFile archive;
    // Fed with each chunk as it is written, so the archive need not be read again for its
    // checksum.
    QCryptographicHash hash{QCryptographicHash::Sha256};
    qint64 received = 0;
    // Why the download was cut off. It is set before abort(), because the finished handler that
    // abort sets off reads it to tell a deliberate stop from a network failure.
    std::optional<PluginInstallError> early;
    bool failed = false;

    // Runs the callback on whichever thread the job has reached: the caller's for 5 percent, a
    // worker's from 30 on.
    void report(double percent)
    {
        if (progress)
            progress(percent);
    }
    // A template so that the exception keeps its own type: make_exception_ptr copies by static
    // type, and both PluginInstallError and FileSystemError come through here. Callers must return
    // straight after, as the promise is finished and the staging folder gone.
    template <typename Error>
    void fail(const Error& error)
    {
        failed = true;
        // The staging folder goes before the caller hears of the failure.
        archive.close();
        staging.reset();
        promise.setException(std::make_exception_ptr(error));
        // Before finish(), which wakes whoever waits on the future; published later, the hand-off
        // could be missed by that reader.
        ThreadHandOff::publish(resultChannel());
        promise.finish();
    }
    // Both paths need a staging folder, so neither may be asked for before it is created or after
    // it is reset.
    QString archivePath() const { return staging->filePath(QStringLiteral("archive.zip")); }
    QString contentPath() const { return staging->filePath(QStringLiteral("content")); }
};

// Runs on a worker and may block for as long as the user takes to answer the consent question.
// Each early return comes after the promise has been failed, either directly or inside stopsAfter
// or failPuttingBack; a new exit must do the same or the caller waits on an unfinished future. The
// HTTP status is only logged, and 0 stands for a reply without one.
void checkAndUnpack(const std::shared_ptr<Job>& job, int status)
{
    const QString& id = job->id;
    LOG(QStringLiteral("[PluginManager] Downloaded %1 (HTTP %2)").arg(id).arg(status));
    LOG(QStringLiteral("[PluginManager] File size: %1 bytes").arg(job->received));
    job->report(30);
    LOG(QStringLiteral("[PluginManager] Verifying checksum..."));
    const QString computed = QString::fromLatin1(job->hash.result().toHex());
    if (!job->expectedChecksum.isEmpty() && job->expectedChecksum != computed) {
        LOG(QStringLiteral("[PluginManager] Checksum MISMATCH: expected %1, got %2").arg(job->expectedChecksum, computed));
        return job->fail(PluginInstallError::checksumMismatch());
    }
    LOG(QStringLiteral("[PluginManager] Checksum OK: ") + computed.left(16) + QStringLiteral("..."));
    job->report(50);
    LOG(QStringLiteral("[PluginManager] Extracting ZIP..."));
    QString problem;
    if (!QDir().mkdir(job->contentPath()))
        problem = QStringLiteral("cannot create the extraction folder");
    else
        problem = ZipExtractor::extract(job->archivePath(), job->contentPath(), job->zipLimits);
    // Removed whether or not the extraction worked, as nothing below reads the archive again.
    QFile::remove(job->archivePath());
    if (!problem.isEmpty()) {
        LOG(QStringLiteral("[PluginManager] Extraction failed: ") + problem);
        return job->fail(PluginInstallError::extractionFailed(problem));
    }
    job->report(70);

    QString pluginFolder = job->contentPath();
    QString manifestPath = pluginFolder + QStringLiteral("/manifest.json");
    // The manifest may lie at the top of the archive or in its first folder by name, hidden ones
    // included. With folders "assets" and "plugin" only "assets" is looked into, so a manifest in
    // "plugin" is not found.
    if (!QFileInfo::exists(manifestPath)) {
        const QFileInfoList folders = QDir(pluginFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        if (!folders.isEmpty()) {
            const QString candidate = folders.first().filePath() + QStringLiteral("/manifest.json");
            if (QFileInfo::exists(candidate)) {
                pluginFolder = folders.first().filePath();
                manifestPath = candidate;
                LOG(QStringLiteral("[PluginManager] Found manifest in subdirectory: ") + folders.first().fileName());
            }
        }
    }
    if (!QFileInfo::exists(manifestPath)) {
        LOG(QStringLiteral("[PluginManager] No manifest.json found in archive"));
        return job->fail(PluginInstallError::noManifest());
    }

    LOG(QStringLiteral("[PluginManager] Validating manifest..."));
    QFile manifestFile(manifestPath);
    // exists() is also true for a folder called manifest.json, so that case is told apart here and
    // gets its own message.
    if (!QFileInfo(manifestPath).isFile() || !manifestFile.open(QIODevice::ReadOnly))
        return job->fail(FileSystemError(QFileInfo(manifestPath).isFile() ? manifestFile.errorString()
                                                                         : QStringLiteral("Is a directory"),
                                         manifestPath));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestFile.readAll(), &parseError);
    QString decodeError;
    std::optional<PluginManifest> manifest;
    // Syntax errors, JSON that is no object, and missing or mistyped keys each leave their own
    // text in decodeError; in all three cases manifest stays empty.
    if (parseError.error != QJsonParseError::NoError)
        decodeError = parseError.errorString();
    else if (!document.isObject())
        decodeError = QStringLiteral("the manifest is not a JSON object");
    else
        manifest = PluginManifest::fromJson(document.object(), &decodeError);
    if (!manifest) {
        LOG(QStringLiteral("[PluginManager] Manifest decode failed: ") + decodeError);
        return job->fail(PluginInstallError::invalidManifest({QStringLiteral("Failed to decode: ") + decodeError}));
    }
    QStringList problems = job->hooks.validate(*manifest);
    // The folder is named by the requested id while the list entry carries
    // the manifest's: they must agree, or the entry names no folder.
    if (problems.isEmpty() && manifest->id != id)
        problems.append(QStringLiteral("Manifest id '%1' does not match '%2'").arg(manifest->id, id));
    if (!problems.isEmpty()) {
        LOG(QStringLiteral("[PluginManager] Manifest validation failed: ") + problems.join(QStringLiteral(", ")));
        return job->fail(PluginInstallError::invalidManifest(problems));
    }
    LOG(QStringLiteral("[PluginManager] Manifest valid: %1 v%2").arg(manifest->name, manifest->version));
    job->report(85);

    // The user reads what the plug-in asks for, and what it keeps of the
    // copy it replaces, before anything is installed. Declining still
    // installs it, with none of either.
    const QStringList keptFolders = job->hooks.folderApprovals ? job->hooks.folderApprovals(id) : QStringList();
    // Three outcomes matter below. No value means declined: no grants, and the kept folders are
    // forgotten. An empty list also grants nothing but keeps the folders. A filled list keeps the
    // folders and is granted entry by entry.
    std::optional<QList<ScopeRequest>> allowed;
    // Waits for the main thread to finish, which is what lets the lambda write to locals of this
    // function by reference.
    Dispatch::mainSync([&] {
        if (job->hooks.askConsent)
            allowed = job->hooks.askConsent(*manifest, keptFolders);
    });

    // Into place. Everything the id holds that the user has not given the
    // new copy goes before its files do, and the journal lets a launch
    // settle an installation stopped on the way (PluginManager). An older
    // copy (an update, or a folder no entry refers to) moves into the
    // staging folder first and goes with it. A failure on the way puts the
    // old copy, its origin, grants and folders back.
    const QString subject = ScopeSubject::plugin(id).key();
    const QString destination = PluginManager::pluginsDirectory() + u'/' + id;
    // Inside the staging folder, so dropping that folder later deletes the old copy too.
    const QString previous = job->staging->filePath(QStringLiteral("previous"));
    const bool forgetFolders = !allowed && !keptFolders.isEmpty();
    // Breaks the installation off after a given step when the stopAfter hook asks for it. Nothing
    // is put back, the journal stays open and the staging folder stays on disk, so what remains is
    // what an interrupted run leaves behind.
    const auto stopsAfter = [&](RemotePluginInstaller::Step step) {
        if (!job->hooks.stopAfter || !job->hooks.stopAfter(step))
            return false;
        // Null after the new copy has moved in, since the staging folder is dropped there while
        // later steps can still stop.
        if (job->staging)
            job->staging->setAutoRemove(false);
        job->staging.reset();
        job->fail(PluginInstallError::extractionFailed(QStringLiteral("stopped")));
        return true;
    };
    // Filled before anything changes: the grants and the origin must be read while they are still
    // the old copy's, because the steps below erase or overwrite them. failPuttingBack restores
    // from this same snapshot.
    PluginManager::InstallJournal journal;
    journal.stagingFolder = job->staging->path();
    journal.newCopyFolder = pluginFolder;
    journal.wasCatalogueCopy = job->hooks.isCatalogueCopy(id);
    journal.grants = job->hooks.grantsOf(subject);
    journal.folders = forgetFolders ? keptFolders : QStringList();
    // True only for a filled list; agreeing to an empty one is recorded like declining.
    journal.allowed = allowed && !allowed->isEmpty();
    // The open page of an installed copy goes before anything changes, so
    // none of its calls is answered under what the id becomes.
    PluginManager::announceWillChange(id);
    // Fires on every way out from here, failures and stops included, so each announced change gets
    // its closing call. It runs as the function returns, which is after the promise has finished.
    const auto changed = qScopeGuard([&id] { PluginManager::announceDidChange(id); });
    if (!PluginManager::beginInstallJournal(id, journal)) {
        const QString problem = QStringLiteral("the settings file has no room to record the installation");
        LOG(QStringLiteral("[PluginManager] Extraction failed: ") + problem);
        return job->fail(PluginInstallError::extractionFailed(problem));
    }
    if (stopsAfter(RemotePluginInstaller::Step::journal))
        return;
    // These two flags say how far the changes got, so that failPuttingBack undoes only the grants
    // and the origin that were really altered.
    bool revoked = false;
    bool recorded = false;
    // Restores the records, closes the journal and then fails the job. It does not move files: an
    // old copy already in the staging folder must be moved back before this is called, because
    // fail() deletes that folder.
    const auto failPuttingBack = [&](const QString& problem) {
        if (recorded)
            job->hooks.recordCatalogueCopy(id, journal.wasCatalogueCopy);
        if (forgetFolders && job->hooks.restoreFolderApprovals)
            job->hooks.restoreFolderApprovals(id, keptFolders);
        if (revoked) {
            for (const ScopeGrant& grant : journal.grants) {
                // Each grant has its own try, so one that cannot be given back does not keep the
                // rest from returning. A mode text that does not parse is passed over.
                try {
                    if (const std::optional<ScopeMode> mode = ScopeStore::modeFromText(grant.mode))
                        job->hooks.grant(subject, grant.target, *mode, grant.source);
                } catch (const std::exception& error) {
                    LOG(QStringLiteral("[PluginManager] Could not give %1 back %2: %3")
                            .arg(id, grant.target, QString::fromUtf8(error.what())));
                }
            }
        }
        PluginManager::endInstallJournal(id);
        job->fail(PluginInstallError::extractionFailed(problem));
    };
    try {
        // Comes before the new files are in place, so that code from the new copy does not start
        // out with access the user gave the old one.
        job->hooks.revokeAll(subject);
    } catch (const std::exception& error) {
        const QString problem = QStringLiteral("the plug-in's access could not be removed: ") + QString::fromUtf8(error.what());
        LOG(QStringLiteral("[PluginManager] Extraction failed: ") + problem);
        return failPuttingBack(problem);
    }
    revoked = true;
    if (stopsAfter(RemotePluginInstaller::Step::revoke))
        return;
    if (forgetFolders)
        job->hooks.forgetFolderApprovals(id);
    if (stopsAfter(RemotePluginInstaller::Step::forgetFolders))
        return;
    // Recorded as the catalogue's before its files are in place: a copy
    // that takes a built-in's id never runs with the reach the bundled copy
    // has into the user's data.
    if (!job->hooks.recordCatalogueCopy(id, true)) {
        const QString problem = QStringLiteral("the settings file has no room to record where the plug-in came from");
        LOG(QStringLiteral("[PluginManager] Extraction failed: ") + problem);
        return failPuttingBack(problem);
    }
    recorded = true;
    if (stopsAfter(RemotePluginInstaller::Step::recordCopy))
        return;
    // exists() follows links and is false for one whose target is gone, yet such a link still
    // occupies the name; isSymLink() catches it. The rename then moves the link, not what it
    // points to.
    const bool hadPrevious = QFileInfo(destination).exists() || QFileInfo(destination).isSymLink();
    QString moveError = hadPrevious ? renameError(destination, previous) : QString();
    // This step counts as reached even when there was no old copy to move out.
    if (moveError.isEmpty() && stopsAfter(RemotePluginInstaller::Step::moveOut))
        return;
    if (moveError.isEmpty())
        moveError = renameError(pluginFolder, destination);
    if (!moveError.isEmpty()) {
        // If the first rename failed, nothing lies at previous and the old copy never left; only a
        // failure of the second one needs this move back.
        if (hadPrevious && QFileInfo::exists(previous))
            renameError(previous, destination);
        LOG(QStringLiteral("[PluginManager] Move to plugins dir failed: ") + moveError);
        return failPuttingBack(moveError);
    }
    if (stopsAfter(RemotePluginInstaller::Step::moveIn))
        return;
    // Deletes the old copy and the rest of the unpacked archive. There is no way back after this
    // point, so the steps below do not call failPuttingBack.
    job->staging.reset();

    const PluginManifest installed = *manifest;
    Dispatch::mainSync([&] {
        if (job->hooks.record)
            job->hooks.record(id, installed);
    });
    if (stopsAfter(RemotePluginInstaller::Step::record))
        return;
    QList<ScopeRequest> offered;
    if (allowed && !allowed->isEmpty()) {
        for (const ScopeRequest& request : *allowed) {
            try {
                // A grant that throws is skipped and the others still get their turn, because the
                // copy is already installed and listed by now.
                job->hooks.grant(subject, request.target, request.mode, QStringLiteral("user"));
            } catch (...) {
            }
        }
        offered = *allowed;
    } else {
        LOG(QStringLiteral("[PluginManager] User declined scopes for %1; it installs with none").arg(id));
        // Without any grants, the targets the manifest asks for are still the ones recorded as
        // seeded below.
        offered = ScopeStore::catalogueRequests(installed);
    }
    if (stopsAfter(RemotePluginInstaller::Step::grant))
        return;
    // One target can be asked for in several modes: requests to read "chat" and to write "chat"
    // leave a single "chat". Sorting gives the hook a stable order, which a QSet does not have.
    QSet<QString> targets;
    for (const ScopeRequest& request : offered)
        targets.insert(request.target);
    QStringList sorted(targets.begin(), targets.end());
    sorted.sort();
    if (job->hooks.saveSeededTargets)
        job->hooks.saveSeededTargets(id, sorted);
    if (stopsAfter(RemotePluginInstaller::Step::seededTargets))
        return;
    // Closed only once the grants and seeded targets are stored; a run that ends earlier still has
    // its journal at the next launch.
    PluginManager::endInstallJournal(id);
    LOG(QStringLiteral("[PluginManager] Remote install complete: %1 v%2 \u2192 %3").arg(installed.name, installed.version, destination));
    if (installed.backend && job->hooks.startBackend)
        job->hooks.startBackend(id, *installed.backend);
    job->report(100);
    // The result has to be in the promise before publish and finish, or a waiter would wake to a
    // future without one.
    job->promise.addResult(installed);
    ThreadHandOff::publish(resultChannel());
    job->promise.finish();
}

// Network thread: streams the body into the staging folder.
void download(const std::shared_ptr<Job>& job, QNetworkAccessManager* network)
{
    QNetworkRequest request(job->url);
    QNetworkReply* reply = network->get(request);
    // Read a little at a time, so that a body past the limit is cut off
    // within this much of it however late this thread gets to it, and never
    // held in memory whole.
    reply->setReadBufferSize(RemotePluginInstaller::downloadReadBufferBytes);
    // A body past the limit is cut off at once, announced or not.
    const auto tooLarge = [job, reply](qint64 size) {
        // The first reason wins: a later call changes nothing and does not abort again.
        if (!job->early) {
            job->early = PluginInstallError::sizeLimitExceeded(size);
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        bool ok = false;
        // A missing or unreadable header leaves ok false and the download goes on; the count in
        // readyRead then enforces the limit alone.
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (ok && announced > RemotePluginInstaller::sizeLimit)
            tooLarge(announced);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [job, reply, tooLarge] {
        if (job->early)
            return;
        const QByteArray bytes = reply->readAll();
        // Counted before hashing and writing, so the chunk that crosses the limit never reaches
        // the disk. A body of exactly sizeLimit bytes still passes.
        job->received += bytes.size();
        if (job->received > RemotePluginInstaller::sizeLimit) {
            LOG(QStringLiteral("[PluginManager] File size: %1 bytes").arg(job->received));
            return tooLarge(job->received);
        }
        job->hash.addData(bytes);
        // A short write, as on a full disk, ends the download here rather than leaving a truncated
        // archive to be unpacked.
        if (job->archive.write(bytes) != bytes.size() && !job->early) {
            job->early = PluginInstallError::extractionFailed(job->archive.errorString());
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [job, reply] {
        // Not a plain delete, since the reply is still emitting the signal that runs this code.
        reply->deleteLater();
        // Flushes what QFile still buffers; the extractor opens the archive by its path and would
        // otherwise miss the tail.
        job->archive.close();
        // Looked at before the reply's own error: an aborted reply reports a cancelled operation,
        // which would pass for a network error and hide the real reason.
        if (job->early)
            return job->fail(*job->early);
        if (isTransferError(reply)) {
            LOG(QStringLiteral("[PluginManager] Download failed: ") + reply->errorString());
            return job->fail(PluginInstallError::networkError(reply->errorString()));
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Moves to a worker because unpacking and the consent question can take long, and other
        // downloads share the network thread.
        Dispatch::globalAsync([job, status = status.isValid() ? status.toInt() : 0] { checkAndUnpack(job, status); });
    });
}

} // namespace

RemotePluginInstaller& RemotePluginInstaller::shared()
{
    // Never deleted here; instead the post routine ends the downloads when the QCoreApplication
    // goes, while the object itself stays valid for late callers.
    static auto* instance = [] {
        auto* installer = new RemotePluginInstaller;
        qAddPostRoutine([] { RemotePluginInstaller::shared().m_downloads.end(); });
        return installer;
    }();
    return *instance;
}

// Replaces the whole set at once. Members left empty get their defaults in hooks(), so a caller
// need set only those it wants to change.
void RemotePluginInstaller::setHooks(const Hooks& hooks)
{
    std::lock_guard lock(m_mutex);
    m_hooks = hooks;
}

void RemotePluginInstaller::setZipLimits(const ZipExtractor::Limits& limits)
{
    std::lock_guard lock(m_mutex);
    m_zipLimits = limits;
}

// To be called by a reader once the future has finished; it pairs with the publish made just
// before.
void RemotePluginInstaller::receiveResult()
{
    ThreadHandOff::receive(resultChannel());
}

// Copies the set under the lock and fills the gaps outside it, so the mutex is not held while the
// defaults are built. stopAfter gets no default, and an installation without it runs through.
RemotePluginInstaller::Hooks RemotePluginInstaller::hooks() const
{
    Hooks hooks;
    {
        std::lock_guard lock(m_mutex);
        hooks = m_hooks;
    }
    if (!hooks.installedManifests)
        hooks.installedManifests = [] { return PluginManager::shared().installedManifests(); };
    if (!hooks.validate)
        hooks.validate = [](const PluginManifest& manifest) { return manifest.validate(); };
    if (!hooks.record)
        hooks.record = [](const QString&, const PluginManifest& manifest) {
            PluginManager::shared().replaceInstalledManifest(manifest);
        };
    if (!hooks.askConsent)
        hooks.askConsent = [](const PluginManifest& manifest, const QStringList& keptFolders) {
            return ScopeStore::askConsent(manifest, keptFolders);
        };
    if (!hooks.folderApprovals)
        hooks.folderApprovals = [](const QString& id) { return PluginManager::folderApprovals(id); };
    if (!hooks.forgetFolderApprovals)
        hooks.forgetFolderApprovals = [](const QString& id) { PluginManager::forgetFolderApprovals(id); };
    if (!hooks.restoreFolderApprovals)
        hooks.restoreFolderApprovals = [](const QString& id, const QStringList& folders) {
            PluginManager::restoreFolderApprovals(id, folders);
        };
    if (!hooks.grantsOf)
        hooks.grantsOf = [](const QString& subject) { return ScopeStore::shared().loadIfNeeded().value(subject); };
    if (!hooks.revokeAll)
        hooks.revokeAll = [](const QString& subject) {
            // Hooks take the subject as its text key, so it is parsed back here; a key that does
            // not parse does nothing.
            if (const std::optional<ScopeSubject> parsed = ScopeSubject::fromKey(subject))
                ScopeStore::shared().revokeAll(*parsed);
        };
    if (!hooks.grant)
        hooks.grant = [](const QString& subject, const QString& target, ScopeMode mode, const QString& source) {
            if (const std::optional<ScopeSubject> parsed = ScopeSubject::fromKey(subject))
                ScopeStore::shared().grant(*parsed, target, mode, source);
        };
    if (!hooks.saveSeededTargets)
        hooks.saveSeededTargets = [](const QString& id, const QStringList& targets) {
            ScopeStore::saveSeededTargets(id, QSet<QString>(targets.begin(), targets.end()));
        };
    if (!hooks.isCatalogueCopy)
        hooks.isCatalogueCopy = [](const QString& id) { return PluginManager::isCatalogueCopy(id); };
    if (!hooks.recordCatalogueCopy)
        hooks.recordCatalogueCopy = [](const QString& id, bool fromCatalogue) {
            // The result matters: false makes checkAndUnpack give up and put the old state back.
            return PluginManager::recordCatalogueCopy(id, fromCatalogue);
        };
    if (!hooks.startBackend)
        hooks.startBackend = [](const QString& id, const PluginBackend& backend) {
            PluginManager::shared().sendBackendCommand(QStringLiteral("start_backend"), id, backend);
        };
    return hooks;
}

// Does not wait for the download: bad requests and later failures alike arrive as an exception in
// the returned future. The checks that need no disk or network come first, so a refused request
// leaves no folder behind.
QFuture<PluginManifest> RemotePluginInstaller::installRemotePlugin(const QString& id, const QUrl& downloadURL,
                                                                   const QString& expectedChecksum, qint64 expectedSize,
                                                                   ProgressCallback onProgress, bool replacing)
{
    auto job = std::make_shared<Job>();
    job->id = id;
    job->url = downloadURL;
    job->expectedChecksum = expectedChecksum;
    job->replacing = replacing;
    job->progress = std::move(onProgress);
    job->hooks = hooks();
    {
        std::lock_guard lock(m_mutex);
        job->zipLimits = m_zipLimits;
    }
    job->promise.start();
    QFuture<PluginManifest> future = job->promise.future();

    // The id names folders: one that is no plug-in id never reaches a path.
    if (!PluginManifest::isValidId(id)) {
        job->fail(PluginInstallError::invalidManifest(
            {QStringLiteral("Invalid plugin id '%1': must be lowercase alphanumeric with hyphens").arg(id)}));
        return future;
    }
    // An update passes replacing as true, as its id is expected to be in the list already.
    if (!replacing) {
        const QList<PluginManifest> installed = job->hooks.installedManifests();
        for (const PluginManifest& manifest : installed) {
            if (manifest.id == id) {
                job->fail(PluginInstallError::alreadyInstalled());
                return future;
            }
        }
    }
    // An early refusal only. A size of 0 or one stated too low passes here, and the bytes are
    // counted again as they arrive.
    if (expectedSize > sizeLimit) {
        job->fail(PluginInstallError::sizeLimitExceeded(expectedSize));
        return future;
    }
    LOG(QStringLiteral("[PluginManager] Downloading %1 from %2").arg(id, downloadURL.toString()));
    job->report(5);

    // Beside the plug-ins folder, so that moving the result in is a rename.
    const QString base = QFileInfo(PluginManager::pluginsDirectory()).absolutePath();
    // QTemporaryDir replaces the X's with random characters, so two runs for "notes" get separate
    // folders, such as plugin_extract_notes-aB3xYz.
    job->staging = std::make_unique<QTemporaryDir>(base + QStringLiteral("/plugin_extract_") + id + QStringLiteral("-XXXXXX"));
    job->archive.setFileName(job->staging->isValid() ? job->archivePath() : QString());
    // The order of the two tests matters: without a valid folder the archive has no file name and
    // is not opened.
    if (!job->staging->isValid() || !job->archive.open(QIODevice::WriteOnly)) {
        const QString problem = job->staging->isValid() ? job->archive.errorString() : job->staging->errorString();
        LOG(QStringLiteral("[PluginManager] Extraction failed: ") + problem);
        job->fail(PluginInstallError::extractionFailed(problem));
        return future;
    }
    const bool queued = m_downloads.run([this, job] {
        // A QNetworkAccessManager must be used on the thread it lives in, so it is created there
        // by the first download and shared by those that follow.
        static thread_local QNetworkAccessManager* network = nullptr;
        if (!network)
            network = new QNetworkAccessManager(m_downloads.context());
        download(job, network);
    });
    // The task was not taken, so download will not run for this job; failing it here finishes the
    // future and removes the staging folder just made.
    if (!queued)
        job->fail(PluginInstallError::networkError(QStringLiteral("The network connections closed with the application")));
    return future;
}
