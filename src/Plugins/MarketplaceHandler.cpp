/*
 * Answers the marketplace page's messages and sends it scripts in return. handleMessage picks the
 * work by the message's action, the hooks carry out installs and removals, and each script goes
 * out through evaluate. The plug-in list is built afresh on request from installed manifests,
 * bundled manifests and the catalogue kept in the settings, which fetchRemotePlugins replaces
 * after a usable answer. Downloads and the catalogue fetch finish later, in callbacks bound to the
 * handler, so their results reach the page after handleMessage has returned.
 */
#include "MarketplaceHandler.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystemError.h"
#include "Platform/ReplySizeCap.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginInstallError.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "Service/SyncConfiguration.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>

namespace {

// Holds the catalogue's "results" array as compact JSON bytes, written by fetchRemotePlugins and
// read back by buildPluginList.
const QString cachedListKey = QStringLiteral("cachedPluginList");
const QString cachedTimeKey = QStringLiteral("cachedPluginListTime");

// A field that is missing or not a string gives the fallback, so a number sent as "pluginId" is
// treated like no id.
QString stringField(const QJsonObject& body, const char* key, const QString& fallback = {})
{
    const QJsonValue value = body.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

QJsonObject manifestRow(const PluginManifest& manifest, bool installed)
{
    return QJsonObject{{"id", manifest.id},
                       {"name", manifest.name},
                       {"version", manifest.version},
                       {"description", manifest.description},
                       {"author", manifest.author},
                       {"installed", installed},
                       {"hasBackend", manifest.backend.has_value()},
                       {"permissions", QJsonArray::fromStringList(manifest.permissions)},
                       {"source", "bundled"}};
}

// Fields the catalogue entry lacks stay absent from the row rather than becoming null. The row
// keeps the spelling "download_url", while handleMessage reads "downloadUrl" from the page.
void copyDownloadFields(const QJsonObject& entry, QJsonObject& row)
{
    for (const char* key : {"download_url", "checksum", "size"}) {
        if (entry.contains(QLatin1String(key)))
            row.insert(QLatin1String(key), entry.value(QLatin1String(key)));
    }
}

// The catalogue's version when it is newer than `version`.
std::optional<QString> newerVersion(const QJsonObject& entry, const QString& version)
{
    // An entry whose version is missing or not a string counts as no update.
    const QJsonValue remote = entry.value(QStringLiteral("version"));
    if (remote.isString() && PluginManager::compareVersions(remote.toString(), version))
        return remote.toString();
    return std::nullopt;
}

} // namespace

MarketplaceHandler::MarketplaceHandler(QObject* parent) : QObject(parent)
{
    // Fills in the shared manager and installer at once, so the hooks called without a check are
    // never empty, even if nobody sets others.
    setHooks({});
}

void MarketplaceHandler::setHooks(const Hooks& hooks)
{
    // The whole set is replaced: a hook given in an earlier call and left empty now goes back to
    // its default. The two tab hooks have no default and stay empty, so their callers must check
    // them first.
    m_hooks = hooks;
    if (!m_hooks.installedManifests)
        m_hooks.installedManifests = [] { return PluginManager::shared().installedManifests(); };
    if (!m_hooks.listBundled)
        m_hooks.listBundled = [] { return PluginManager::shared().listBundled(); };
    if (!m_hooks.installBundledPlugin)
        m_hooks.installBundledPlugin = [](const QString& id) { return PluginManager::shared().installBundledPlugin(id); };
    if (!m_hooks.uninstallPlugin)
        m_hooks.uninstallPlugin = [](const QString& id) { PluginManager::shared().uninstallPlugin(id); };
    if (!m_hooks.manifest)
        m_hooks.manifest = [](const QString& id) { return PluginManager::shared().manifest(id); };
    if (!m_hooks.installRemotePlugin)
        m_hooks.installRemotePlugin = [](const QString& id, const QUrl& url, const QString& checksum, qint64 size,
                                         std::function<void(double)> onProgress, bool replacing) {
            return RemotePluginInstaller::shared().installRemotePlugin(id, url, checksum, size, std::move(onProgress), replacing);
        };
    if (!m_hooks.serverURL)
        m_hooks.serverURL = [] { return SyncConfiguration::serverURL(); };
}

QString MarketplaceHandler::catalogueURL()
{
    QString server = SyncConfiguration::serverURL();
    // Drops one trailing slash, so "host/" and "host" both end as "host/api/plugins/".
    if (server.endsWith(u'/'))
        server.chop(1);
    return server + QStringLiteral("/api/plugins/");
}

void MarketplaceHandler::run(const QString& script)
{
    // Without an evaluator the script is dropped, not queued for later.
    if (evaluate)
        evaluate(script, {});
}

QByteArray MarketplaceHandler::buildPluginList() const
{
    QHash<QString, QJsonObject> index;
    QStringList order;
    // With nothing cached, the empty bytes parse to a null document whose array is empty, and the
    // list is made of installed and bundled plug-ins alone.
    const QJsonDocument cached = QJsonDocument::fromJson(UserDefaults::shared().data(cachedListKey).value_or(QByteArray()));
    for (const QJsonValue& value : cached.array()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        // An id that is no plug-in id could never be installed, and would
        // name a path if it were.
        if (!id.isString() || !PluginManifest::isValidId(id.toString()))
            continue;
        // A repeated id keeps its first place but takes its last entry: for a, b, a the order is
        // a, b, and a's data come from the third entry.
        if (!index.contains(id.toString()))
            order.append(id.toString());
        index.insert(id.toString(), entry);
    }

    QJsonArray rows;
    QSet<QString> seen;
    // Installed plug-ins come first and win over bundled and catalogue rows of the same id. The
    // row keeps the installed version: with 1.0.0 installed and 1.2.0 in the catalogue, "version"
    // stays 1.0.0, "remoteVersion" is 1.2.0 and the download fields are added. Equal or older
    // catalogue versions change nothing.
    for (const PluginManifest& manifest : m_hooks.installedManifests()) {
        QJsonObject row = manifestRow(manifest, true);
        const auto entry = index.constFind(manifest.id);
        if (entry != index.constEnd()) {
            if (const auto remote = newerVersion(*entry, manifest.version)) {
                row.insert("hasUpdate", true);
                row.insert("remoteVersion", *remote);
                copyDownloadFields(*entry, row);
            }
        }
        rows.append(row);
        seen.insert(manifest.id);
    }
    // Bundled plug-ins not installed yet. Here a newer catalogue version replaces "version"
    // itself, since there is no installed copy to compare with, and the source becomes "remote",
    // the value that sends an install message down the download path.
    for (const PluginManifest& manifest : m_hooks.listBundled()) {
        if (seen.contains(manifest.id))
            continue;
        QJsonObject row = manifestRow(manifest, false);
        const auto entry = index.constFind(manifest.id);
        if (entry != index.constEnd()) {
            if (const auto remote = newerVersion(*entry, manifest.version)) {
                row.insert("version", *remote);
                row.insert("source", "remote");
                copyDownloadFields(*entry, row);
            }
        }
        rows.append(row);
        seen.insert(manifest.id);
    }
    // What is left is known only to the catalogue. Its entry is passed on whole, then "installed"
    // and "source" are overwritten, so an entry cannot claim to be installed.
    for (const QString& id : order) {
        if (seen.contains(id))
            continue;
        QJsonObject row = index.value(id);
        row.insert("installed", false);
        row.insert("source", "remote");
        rows.append(row);
    }
    return QJsonDocument(rows).toJson(QJsonDocument::Compact);
}

void MarketplaceHandler::refreshPlugins()
{
    // Checked here as well as in run, because this call passes its own error callback and would
    // otherwise build the list for nobody.
    if (!evaluate)
        return;
    evaluate(QStringLiteral("if(window.updatePlugins) updatePlugins(") + QString::fromUtf8(buildPluginList()) + u')',
             [](const QString& error) { LOG(QStringLiteral("[Marketplace] JS refresh error: ") + error); });
}

void MarketplaceHandler::logToPage(const QString& text, const QString& cls)
{
    // Line breaks become spaces, so a message of several lines reaches the page's log as one.
    QString line = text;
    line.replace(u'\n', u' ');
    // Both values are filled in by a single arg call, so a "%2" inside the text is not mistaken
    // for the second placeholder.
    run(QStringLiteral("logC(%1, %2)").arg(ScriptText::string(line), ScriptText::string(cls)));
}

void MarketplaceHandler::invokeCallback(const QString& callbackId, const QString& result)
{
    // An empty id means the sender asked for no answer.
    if (callbackId.isEmpty())
        return;
    const QString key = ScriptText::string(callbackId);
    // The result goes in as script source, unescaped, so callers must pass a literal or JSON, such
    // as true, null or the plug-in list. The callback is deleted after it runs, so a second answer
    // to the same id does nothing.
    run(QStringLiteral("if(window._cb && window._cb[%1]) { window._cb[%1](%2); delete window._cb[%1]; }").arg(key, result));
}

void MarketplaceHandler::fetchRemotePlugins()
{
    const QUrl url(catalogueURL(), QUrl::StrictMode);
    // A server setting without a scheme can still parse as a valid relative URL, hence the
    // separate scheme check.
    if (!url.isValid() || url.scheme().isEmpty()) {
        LOG(QStringLiteral("[Marketplace] Invalid API URL: ") + catalogueURL());
        return;
    }
    LOG(QStringLiteral("[Marketplace] Fetching remote plugins from ") + url.toString());
    // Created at the first fetch and reused by later ones; as a child of the handler it goes with
    // it.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkReply* reply = m_network->get(QNetworkRequest(url));
    ReplySizeCap::watch(reply, maximumCatalogueBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusValue.isValid() ? statusValue.toInt() : 0;
        // Asked before the other checks: a reply stopped for its size may already carry an HTTP
        // status and would pass the next test.
        if (ReplySizeCap::wasStopped(reply)) {
            LOG(QStringLiteral("[Marketplace] Fetch failed: the answer is larger than %1 bytes").arg(maximumCatalogueBytes));
            return run(QStringLiteral("onRemoteFetchDone(false)"));
        }
        // Only a failure without any HTTP status ends here. An error status such as 404 goes on,
        // and its body decides whether there is a list.
        if (!statusValue.isValid() && reply->error() != QNetworkReply::NoError) {
            LOG(QStringLiteral("[Marketplace] Fetch failed: ") + reply->errorString());
            return run(QStringLiteral("onRemoteFetchDone(false)"));
        }
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        const QJsonValue results = document.object().value(QStringLiteral("results"));
        // The list is taken whole or not at all: one entry that is no object refuses it. An empty
        // array is usable and empties the cached catalogue.
        bool usable = document.isObject() && results.isArray();
        for (const QJsonValue& entry : results.toArray())
            usable = usable && entry.isObject();
        if (!usable) {
            LOG(QStringLiteral("[Marketplace] Fetch failed: HTTP %1, invalid response").arg(status));
            return run(QStringLiteral("onRemoteFetchDone(false)"));
        }
        LOG(QStringLiteral("[Marketplace] Fetched %1 remote plugins (HTTP %2)").arg(results.toArray().size()).arg(status));
        // Written again it could still grow a little (numbers); a list the
        // settings file does not keep is no fresh catalogue, and the page
        // hears the fetch failed.
        const QByteArray list = QJsonDocument(results.toArray()).toJson(QJsonDocument::Compact);
        // The size is tested first, so a list that is too large never reaches the settings and the
        // earlier one stays.
        if (list.size() > maximumCatalogueBytes || !UserDefaults::shared().set(cachedListKey, list)) {
            LOG(QStringLiteral("[Marketplace] Fetch failed: the catalogue of %1 bytes was not kept in the settings")
                    .arg(list.size()));
            return run(QStringLiteral("onRemoteFetchDone(false)"));
        }
        // Seconds since the epoch with fractions, so 1500 ms is stored as 1.5. Written only once
        // the list itself was kept.
        UserDefaults::shared().set(cachedTimeKey, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        // The new rows go out before the page is told the fetch is done.
        refreshPlugins();
        run(QStringLiteral("onRemoteFetchDone(true)"));
    });
}

// Messages that are no object or have no string action are dropped without an answer, as even
// their callback id is not read.
void MarketplaceHandler::handleMessage(const QJsonValue& message)
{
    const QJsonObject body = message.toObject();
    if (!message.isObject() || !body.value(QStringLiteral("action")).isString())
        return;
    const QString action = body.value(QStringLiteral("action")).toString();
    const QString id = stringField(body, "pluginId");
    const QString callbackId = stringField(body, "callbackId");
    const QString source = stringField(body, "source", QStringLiteral("bundled"));
    const QString downloadUrl = stringField(body, "downloadUrl");
    const QString checksum = stringField(body, "checksum");
    const QJsonValue sizeValue = body.value(QStringLiteral("size"));
    // Only a whole number that fits 64 bits is taken: 2048 stays 2048, while 10.5, the text "2048"
    // or a missing size give 0.
    const qint64 size = sizeValue.isDouble() && sizeValue.toDouble() == double(sizeValue.toInteger()) ? sizeValue.toInteger() : 0;

    const bool touchesFiles = action == u"install" || action == u"update" || action == u"uninstall";
    // The page's id names folders; one that is no plug-in id touches nothing.
    if (touchesFiles && !PluginManifest::isValidId(id)) {
        LOG(QStringLiteral("[Marketplace] Refused plugin id: ") + id);
        return invokeCallback(callbackId, QStringLiteral("false"));
    }
    // Only the exact source "remote" downloads; a missing or unknown source installs the bundled
    // copy. An update ignores the source and always downloads.
    if (action == u"install" && source == u"remote") {
        LOG(QStringLiteral("[Marketplace] Installing remote plugin: %1 (%2 bytes)").arg(id).arg(size));
        installRemote(id, downloadUrl, checksum, size, callbackId, false);
    } else if (action == u"install") {
        installBundled(id, callbackId);
    } else if (action == u"update") {
        LOG(QStringLiteral("[Marketplace] Updating plugin: ") + id);
        installRemote(id, downloadUrl, checksum, size, callbackId, true);
    } else if (action == u"uninstall") {
        LOG(QStringLiteral("[Marketplace] Uninstalling plugin: ") + id);
        if (m_hooks.uninstallPlugin)
            m_hooks.uninstallPlugin(id);
        invokeCallback(callbackId, QStringLiteral("true"));
        refreshPlugins();
    } else if (action == u"getPlugins") {
        invokeCallback(callbackId, QString::fromUtf8(buildPluginList()));
    } else if (action == u"fetchRemote") {
        fetchRemotePlugins();
    } else {
        // Unknown actions are still answered, so the page's callback does not wait for ever.
        invokeCallback(callbackId, QStringLiteral("null"));
    }
}

void MarketplaceHandler::installBundled(const QString& id, const QString& callbackId)
{
    LOG(QStringLiteral("[Marketplace] Installing bundled plugin: ") + id);
    const bool ok = m_hooks.installBundledPlugin(id);
    LOG(QStringLiteral("[Marketplace] Bundled install %1: %2").arg(id, ok ? QStringLiteral("OK") : QStringLiteral("FAILED")));
    if (ok) {
        // The manifest is looked up only after the install succeeded, and no tab opens if none is
        // found.
        if (const auto manifest = m_hooks.manifest(id); manifest && m_hooks.showPluginTab)
            m_hooks.showPluginTab(*manifest);
    }
    invokeCallback(callbackId, ok ? QStringLiteral("true") : QStringLiteral("false"));
    refreshPlugins();
}

// Starts the download and returns. Later the continuation opens the tab, answers the callback and
// refreshes the list. A bad address is answered with false at once and starts nothing.
void MarketplaceHandler::installRemote(const QString& id, const QString& downloadUrl, const QString& checksum, qint64 size,
                                       const QString& callbackId, bool replacing)
{
    const QUrl url(downloadUrl, QUrl::StrictMode);
    if (downloadUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        logToPage(QStringLiteral("invalid download URL"), QStringLiteral("err"));
        return invokeCallback(callbackId, QStringLiteral("false"));
    }
    logToPage(QStringLiteral("downloading from %1...").arg(url.host().isEmpty() ? url.toString() : url.host()), {});
    // The progress callback may outlive the handler, so it holds a guarded pointer and tests it
    // only once on the main thread, where the handler lives. The percentage is cut to a whole
    // number: 42.9 is shown as 42.
    QPointer<MarketplaceHandler> self(this);
    const auto onProgress = [self, id](double percent) {
        Dispatch::mainAsync([self, id, percent] {
            if (self)
                self->run(QStringLiteral("updateProgress(%1, %2)").arg(ScriptText::string(id)).arg(qint64(percent)));
        });
    };
    QFuture<PluginManifest> future = m_hooks.installRemotePlugin(id, url, checksum, size, onProgress, replacing);
    // Taking the future rather than its value lets the continuation run after a failed install
    // too; result() then throws the stored exception into the catch below. With the handler as
    // context it runs on the handler's thread.
    future.then(this, [this, id, callbackId, replacing](QFuture<PluginManifest> done) {
        RemotePluginInstaller::receiveResult();
        try {
            const PluginManifest manifest = done.result();
            logToPage(QStringLiteral("installed %1 v%2").arg(manifest.name, manifest.version), QStringLiteral("ok"));
            if (manifest.backend)
                logToPage(QStringLiteral("starting backend..."), QStringLiteral("info"));
            // For an update the old tab must go before the new one is shown, as both belong to the
            // same id.
            if (replacing && m_hooks.closePluginTab)
                m_hooks.closePluginTab(id);
            if (m_hooks.showPluginTab)
                m_hooks.showPluginTab(manifest);
            invokeCallback(callbackId, QStringLiteral("true"));
        } catch (const QException& error) {
            // The two known error types carry a readable description; any other exception falls
            // back to what().
            const auto* install = dynamic_cast<const PluginInstallError*>(&error);
            const auto* file = dynamic_cast<const FileSystemError*>(&error);
            const QString text = install ? install->description()
                                 : file  ? file->localizedDescription()
                                         : QString::fromUtf8(error.what());
            logToPage(QStringLiteral("install failed: ") + text, QStringLiteral("err"));
            LOG(QStringLiteral("[Marketplace] Remote install failed: ") + text);
            // Sets the progress back to 0, so a failed download does not leave the page showing a
            // half-done one.
            run(QStringLiteral("updateProgress(%1, 0)").arg(ScriptText::string(id)));
            invokeCallback(callbackId, QStringLiteral("false"));
        }
        // Reached after success and failure alike, so the rows match what is installed now.
        refreshPlugins();
    });
}
