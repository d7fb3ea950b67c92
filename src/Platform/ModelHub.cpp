/*
 * Fetches a speech model over HTTP into a local folder, or answers at once when the model is
 * packaged or already complete on disk. The caller's thread checks the arguments and queues the
 * work; everything after that runs on the hub's network thread. There a fetch reads the manifest,
 * then streams the listed files one after another into a partial folder, checking size and hash,
 * and finally renames that folder to its target. Either the failure path or the install step ends
 * the future, and a finished flag makes events that come later harmless. A fetch has no owner but
 * the callbacks on its current reply, which hold shared pointers to it.
 */
#include "ModelHub.h"

#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/ModelHubError.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/ReplySizeCap.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <cmath>
#include <memory>

const QUrl ModelHub::packagedHub = QUrl(QStringLiteral("file://") + PocketSphinxRecognizer::packagedModelFolder);
const QString ModelHub::defaultRepository = QStringLiteral("speech-models-en-us");
const QString ModelHub::engineName = QStringLiteral("pocketsphinx");

namespace {

const QString manifestName = QStringLiteral("manifest.json");

// Why a fetch failed that the end of the application object cut off.
QString closedText()
{
    return QStringLiteral("The model hub's connections closed with the application");
}
// No model file comes near this; a larger size in a manifest is a lie.
constexpr qint64 largestFile = qint64(1) << 36;

struct ManifestFile {
    QString name;
    qint64 size = 0;
    QByteArray sha256; // lower-case hex
};

// The files a manifest lists, checked: the engine is ours, every name is a
// plain file name, sizes are whole and sane, hashes are SHA-256 in hex.
QList<ManifestFile> parseManifest(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw ModelHubError(QStringLiteral("The model manifest is not a JSON object"));
    const QJsonObject manifest = document.object();
    const QString engine = manifest.value(QStringLiteral("engine")).toString();
    if (engine != ModelHub::engineName)
        throw ModelHubError(QStringLiteral("The model is for the engine '%1', not '%2'").arg(engine, ModelHub::engineName));
    const QJsonValue filesValue = manifest.value(QStringLiteral("files"));
    if (!filesValue.isArray() || filesValue.toArray().isEmpty())
        throw ModelHubError(QStringLiteral("The model manifest lists no files"));
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    QList<ManifestFile> files;
    QSet<QString> seen;
    for (const QJsonValue& value : filesValue.toArray()) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        // The manifest's own name is refused because install() writes that file into the same
        // folder, and a repeated name would overwrite the file fetched before it.
        if (!ModelHub::isPlainName(name) || name == manifestName || seen.contains(name))
            throw ModelHubError(QStringLiteral("The model manifest names a file that cannot be stored: '%1'").arg(name));
        seen.insert(name);
        const QJsonValue size = entry.value(QStringLiteral("size"));
        const double sizeValue = size.toDouble(-1);
        // JSON numbers arrive as doubles. The range is checked before the cast to qint64, and the
        // floor test refuses a size such as 1.5. The limit of 2^36 is far below 2^53, so every
        // whole size let through is exact. Zero is allowed.
        if (!size.isDouble() || sizeValue < 0 || sizeValue > double(largestFile) || sizeValue != std::floor(sizeValue))
            throw ModelHubError(QStringLiteral("The model manifest gives no valid size for '%1'").arg(name));
        // Lowered because fileArrived() compares it with toHex(), which gives lower-case digits; a
        // manifest in upper case therefore still matches.
        const QString sha = entry.value(QStringLiteral("sha256")).toString().toLower();
        if (!hex.match(sha).hasMatch())
            throw ModelHubError(QStringLiteral("The model manifest gives no valid SHA-256 for '%1'").arg(name));
        files.append({name, qint64(sizeValue), sha.toLatin1()});
    }
    return files;
}

// A folder renamed into place holds its manifest and every file at its size.
bool isComplete(const QString& folder)
{
    // Only sizes are compared here, not hashes: hashes were checked before the folder was renamed
    // into place, and reading whole models again on each request would be slow. A missing or
    // unreadable manifest counts as incomplete, which leads to a new fetch.
    QFile manifest(QDir(folder).filePath(manifestName));
    if (!manifest.open(QIODevice::ReadOnly))
        return false;
    try {
        for (const ManifestFile& file : parseManifest(manifest.readAll())) {
            const QFileInfo info(QDir(folder).filePath(file.name));
            if (!info.isFile() || info.size() != file.size)
                return false;
        }
    } catch (const ModelHubError&) {
        return false;
    }
    return true;
}

// One fetch of one variant, on the hub's network thread.
class Fetch : public std::enable_shared_from_this<Fetch> {
public:
    QNetworkAccessManager* network = nullptr;
    QUrl base; // ends in "/<repository>/<variant>/"
    QString target;
    // Empty until manifestArrived() has chosen the folder; fail() relies on that to know whether
    // there is anything to remove.
    QString partial;
    int stallTimeoutMs = 0;
    qint64 maxAnswerBytes = 0;
    ModelHub::ProgressCallback progress;
    std::shared_ptr<QPromise<QString>> promise;

    // Must be called on a Fetch already held by a shared_ptr, as shared_from_this() needs one. The
    // callback's copy keeps the object alive after the caller lets go.
    void start()
    {
        get(manifestName, [self = shared_from_this()](QNetworkReply* reply) { self->manifestArrived(reply); });
    }

private:
    QList<ManifestFile> m_files;
    // The bytes as received, so that the installed manifest is the one that was checked and not a
    // re-encoded one.
    QByteArray m_manifest;
    qint64 m_total = 0;
    // Counts bytes over all files for the progress, while m_fileBytes starts again at zero with
    // each file for the size check.
    qint64 m_done = 0;
    qsizetype m_index = 0;
    std::unique_ptr<QFile> m_out;
    std::unique_ptr<QCryptographicHash> m_hash;
    qint64 m_fileBytes = 0;
    // Set once, by fail() or install(). The promise may be ended only once, so handlers that can
    // run afterwards test this first.
    bool m_finished = false;

    // The base must end in a slash: resolving "a.bin" against "/m/rep/var/" gives
    // "/m/rep/var/a.bin", but against "/m/rep/var" it would replace "var". Plain names hold no
    // slash or colon, so they cannot resolve to another host or folder.
    QUrl urlOf(const QString& name) const { return base.resolved(QUrl(name)); }

    QNetworkReply* get(const QString& name, std::function<void(QNetworkReply*)> done)
    {
        QNetworkRequest request(urlOf(name));
        // Limits the time without any bytes, not the whole transfer, so a large file on a slow
        // line may take as long as it needs. Qt ends such a transfer as cancelled or timed out,
        // which failureOf() reports as a stall.
        request.setTransferTimeout(stallTimeoutMs);
        QNetworkReply* reply = network->get(request);
        // An answer held in memory is dropped as soon as its declared length
        // or the bytes received pass the cap, instead of being read to its
        // end. A file's own answer is written out as it comes and checked
        // against the manifest there.
        const bool heldWhole = name == manifestName;
        // The exemption is a function because the status is not known yet. With a cap of 1 MiB, a
        // 40 MiB file answered with 200 passes, while a 2 MiB error page for the same name is
        // stopped.
        ReplySizeCap::watch(reply, maxAnswerBytes, [reply, heldWhole] {
            return !heldWhole && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        });
        // deleteLater() acts only once control is back in the event loop, so `done` can still read
        // the reply. Deleting the reply also drops this connection and the shared pointer it
        // captured, which is what finally frees the Fetch.
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
            reply->deleteLater();
            done(reply);
        });
        return reply;
    }

    // The reply's failure as a description, or empty when it brought a 200.
    QString failureOf(QNetworkReply* reply, const QString& name) const
    {
        // The order of the tests picks the most exact description. A stop at the cap comes first,
        // since a cancelled reply is called a stall below.
        if (ReplySizeCap::wasStopped(reply))
            return QStringLiteral("The model hub's answer for '%1' is larger than %2 bytes and was stopped")
                .arg(name)
                .arg(maxAnswerBytes);
        if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
            return QStringLiteral("The transfer of '%1' from the model hub stalled").arg(name);
        // Qt also sets an error for statuses such as 404, so the status is tested before the
        // general error to name the hub's answer instead of calling it unreachable.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && status != 200)
            return QStringLiteral("The model hub answered %1 for '%2'").arg(status).arg(name);
        if (reply->error() != QNetworkReply::NoError)
            return QStringLiteral("The model hub could not be reached for '%1': %2").arg(name, reply->errorString());
        if (status == 0 && urlOf(name).scheme().startsWith(QStringLiteral("http")))
            return QStringLiteral("The model hub sent no answer for '%1'").arg(name);
        return {};
    }

    // Ends the fetch with an error; later calls do nothing. The file is closed before its folder
    // is deleted. A transfer still running is not stopped here, so bytesArrived() aborts it after
    // calling this.
    void fail(const QString& description)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_out.reset();
        if (!partial.isEmpty())
            QDir(partial).removeRecursively();
        promise->setException(std::make_exception_ptr(ModelHubError(description)));
        promise->finish();
    }

    void manifestArrived(QNetworkReply* reply)
    {
        if (const QString failure = failureOf(reply, manifestName); !failure.isEmpty())
            return fail(failure);
        m_manifest = reply->readAll();
        try {
            m_files = parseManifest(m_manifest);
        } catch (const ModelHubError& error) {
            return fail(error.localizedDescription());
        }
        for (const ManifestFile& file : m_files)
            m_total += file.size;
        const QString parent = QFileInfo(target).absolutePath();
        QString error;
        if (!AppPaths::ensurePrivateDirectory(parent, &error))
            return fail(QStringLiteral("The model folder could not be made: %1").arg(error));
        // A fetch cut off with its process left its partial folder behind.
        const QString partialPrefix = u'.' + QFileInfo(target).fileName() + QStringLiteral(".partial-");
        // QDir::Hidden is needed because the partial folders begin with a dot and would otherwise
        // be left out of the listing.
        for (const QString& leftover : QDir(parent).entryList({partialPrefix + u'*'}, QDir::Dirs | QDir::Hidden))
            QDir(QDir(parent).filePath(leftover)).removeRecursively();
        // Made beside the target, under the same parent, so that the final move is a plain rename
        // and not a copy between file systems.
        partial = parent + u'/' + partialPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!QDir().mkpath(partial))
            return fail(QStringLiteral("The model folder could not be made: %1").arg(partial));
        report();
        nextFile();
    }

    void report()
    {
        // A manifest whose files are all empty has a total of 0 and reports 1.0 instead of
        // dividing by zero. With files of 300 and 100 bytes, the end of the first reports 0.75.
        if (progress)
            progress(m_total > 0 ? double(m_done) / double(m_total) : 1.0);
    }

    // Starts the file at m_index, or installs when none is left. fileArrived() calls it again from
    // a new reply's event, so a long list does not deepen the stack.
    void nextFile()
    {
        if (m_index == m_files.size())
            return install();
        const ManifestFile& file = m_files[m_index];
        m_out = std::make_unique<QFile>(QDir(partial).filePath(file.name));
        if (!m_out->open(QIODevice::WriteOnly))
            return fail(QStringLiteral("The model file '%1' could not be written: %2").arg(file.name, m_out->errorString()));
        m_hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
        m_fileBytes = 0;
        auto self = shared_from_this();
        QNetworkReply* reply = get(file.name, [self](QNetworkReply* reply) { self->fileArrived(reply); });
        QObject::connect(reply, &QIODevice::readyRead, reply, [self, reply] { self->bytesArrived(reply); });
    }

    // Runs for each readyRead and once more from fileArrived() for the rest. It takes whatever is
    // there, so a call that finds nothing new only repeats the progress.
    void bytesArrived(QNetworkReply* reply)
    {
        if (m_finished || !m_out)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200)
            return; // the failure is told when the reply ends
        const ManifestFile& file = m_files[m_index];
        const QByteArray bytes = reply->readAll();
        // The failure is told before the abort, whose own end would tell another.
        if (m_fileBytes + bytes.size() > file.size) {
            fail(QStringLiteral("The model file '%1' is larger than its manifest says").arg(file.name));
            return reply->abort();
        }
        if (m_out->write(bytes) != bytes.size()) {
            fail(QStringLiteral("The model file '%1' could not be written: %2").arg(file.name, m_out->errorString()));
            return reply->abort();
        }
        // Hashing the blocks as they pass saves reading the file again at the end.
        m_hash->addData(bytes);
        m_fileBytes += bytes.size();
        m_done += bytes.size();
        report();
    }

    void fileArrived(QNetworkReply* reply)
    {
        // The abort() in bytesArrived() also ends the reply and leads here, after fail() has
        // already told the reason.
        if (m_finished)
            return;
        const ManifestFile& file = m_files[m_index];
        if (const QString failure = failureOf(reply, file.name); !failure.isEmpty())
            return fail(failure);
        // Bytes may still be waiting when the reply ends. Taking them can fail the fetch as well,
        // hence the second test of m_finished.
        bytesArrived(reply);
        if (m_finished)
            return;
        // Only a short file can get here, as bytesArrived() refuses a long one.
        if (m_fileBytes != file.size)
            return fail(QStringLiteral("The model file '%1' has %2 bytes, not the %3 its manifest says")
                            .arg(file.name)
                            .arg(m_fileBytes)
                            .arg(file.size));
        if (m_hash->result().toHex() != file.sha256)
            return fail(QStringLiteral("The model file '%1' does not match its SHA-256").arg(file.name));
        // QFile buffers its writes, so a full disk may show only at this flush. Without the test a
        // truncated file could be installed, although its hash, taken from the received bytes, was
        // right.
        if (!m_out->flush())
            return fail(QStringLiteral("The model file '%1' could not be written: %2").arg(file.name, m_out->errorString()));
        m_out.reset();
        ++m_index;
        nextFile();
    }

    // Every file checked: the manifest goes in last, then the folder moves
    // into place in one rename.
    void install()
    {
        // A folder without its manifest never passes isComplete(), so writing it last means that
        // its presence implies checked files.
        QSaveFile manifest(QDir(partial).filePath(manifestName));
        if (!manifest.open(QIODevice::WriteOnly) || manifest.write(m_manifest) != m_manifest.size() || !manifest.commit())
            return fail(QStringLiteral("The model manifest could not be written"));
        // QDir::rename() does not replace an existing folder, so an old one has to go first. If
        // the process ends between the two steps, the target is missing and the next download
        // fetches it again.
        if (QFileInfo::exists(target) && !QDir(target).removeRecursively())
            return fail(QStringLiteral("The incomplete model folder %1 could not be removed").arg(target));
        if (!QDir().rename(partial, target))
            return fail(QStringLiteral("The model folder could not be moved into place: %1").arg(target));
        m_finished = true;
        promise->addResult(target);
        promise->finish();
    }
};

} // namespace

// The hub is created on first use and never deleted, so its thread is ended by the post routine,
// which Qt runs while the application object is being destroyed.
ModelHub& ModelHub::shared()
{
    static auto* instance = [] {
        auto* hub = new ModelHub;
        // Left running past the application object, the network thread
        // crashed the process on its way out when an event (a closing
        // kept-alive connection) reached it after that object was gone.
        qAddPostRoutine([] { ModelHub::shared().m_networkThread.end(); });
        return hub;
    }();
    return *instance;
}

bool ModelHub::isPlainName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,128}$"));
    // "." and ".." match the pattern but would name a folder itself or its parent, so they are
    // excluded separately.
    return name != u"." && name != u".." && plain.match(name).hasMatch();
}

// Joins the names unchecked; they must have passed isPlainName() first, as download() ensures.
QString ModelHub::localFolder(const QString& repository, const QString& variant)
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/models/") + repository + u'/' + variant;
}

QFuture<QString> ModelHub::download(const QString& variant, const QString& repository, const QUrl& hub,
                                    ProgressCallback progress)
{
    // A fetch dropped unfinished (its work went with the network thread as
    // the application object went) still ends the future, with an error: a
    // cancelled future has no result to read.
    auto promise = std::shared_ptr<QPromise<QString>>(new QPromise<QString>, [](QPromise<QString>* dropped) {
        // Runs when the last holder of the promise lets go. After a normal end the future is
        // finished and only the delete remains.
        if (!dropped->future().isFinished()) {
            dropped->setException(std::make_exception_ptr(ModelHubError(closedText())));
            dropped->finish();
        }
        delete dropped;
    });
    promise->start();
    QFuture<QString> future = promise->future();
    // Checked before the packaged hub, so a bad name fails there too. If both names are bad, the
    // message gives the repository.
    if (!isPlainName(variant) || !isPlainName(repository)) {
        promise->setException(std::make_exception_ptr(
            ModelHubError(QStringLiteral("'%1' is not a model name the hub serves").arg(isPlainName(repository) ? variant : repository))));
        promise->finish();
        return future;
    }
    // Must precede the scheme test, which would refuse the packaged hub's file address.
    if (hub == packagedHub) {
        promise->addResult(PocketSphinxRecognizer::packagedModelFolder);
        promise->finish();
        return future;
    }
    if (hub.scheme() != u"http" && hub.scheme() != u"https") {
        promise->setException(std::make_exception_ptr(
            ModelHubError(QStringLiteral("The model hub address %1 is neither http nor https").arg(hub.toDisplayString()))));
        promise->finish();
        return future;
    }
    // Both limits are read now, on the caller's thread, so changing them later does not affect a
    // fetch that is already queued.
    const int stall = stallTimeoutMs.load();
    const qint64 maxAnswer = maxAnswerBytes.load();
    const bool queued = m_networkThread.run([this, variant, repository, hub, progress, promise, stall, maxAnswer] {
        const QString target = localFolder(repository, variant);
        // The disk is examined on the network thread, which spares the caller the wait. A complete
        // folder ends the future without any progress call.
        if (isComplete(target)) {
            promise->addResult(target);
            promise->finish();
            return;
        }
        // Created on first need and on this thread, because a network manager may be used only in
        // the thread it belongs to.
        if (!m_network)
            m_network = new QNetworkAccessManager(m_networkThread.context());
        auto fetch = std::make_shared<Fetch>();
        fetch->network = m_network;
        QUrl base = hub;
        QString path = base.path();
        if (!path.endsWith(u'/'))
            path += u'/';
        // A hub path of "/m" or "/m/" gives "/m/rep/var/" either way, and an empty path gives
        // "/rep/var/". The closing slash is what urlOf() depends on.
        base.setPath(path + repository + u'/' + variant + u'/');
        fetch->base = base;
        fetch->target = target;
        fetch->stallTimeoutMs = stall;
        fetch->maxAnswerBytes = maxAnswer;
        fetch->progress = progress;
        fetch->promise = promise;
        fetch->start();
    });
    // The thread has already ended and will not run the work, so the future is ended here.
    if (!queued) {
        promise->setException(std::make_exception_ptr(ModelHubError(closedText())));
        promise->finish();
    }
    return future;
}
