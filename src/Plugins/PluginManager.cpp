/*
 * Keeps the list of installed plug-ins, held in memory under m_mutex and on disk as JSON, in step
 * with the plug-in folders. Start-up has a fixed order: the journals of cut-off installs are read,
 * old copies are moved back, the list is loaded, and only then is the rest settled. Installing and
 * uninstalling change the folder first and the records after it, between a "will change" and a
 * "did change" notification. Backends run elsewhere: commands go to the helper as JSON text, and
 * its replies fill m_backendPorts and are passed on as notifications.
 */
#include "PluginManager.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSaveFile>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>

namespace {

const QString installedListName = QStringLiteral("installed.json");
const QString bundledFolderName = QStringLiteral("Bundled");
const QString manifestFileName = QStringLiteral("manifest.json");

// Guards scopeHooks. Readers copy the hooks under it and call them after it is released, so a hook
// that itself sets hooks does not deadlock.
std::mutex scopeHooksLock;
PluginManager::ScopeHooks scopeHooks;

// Hooks left empty go to the application's scope store.
PluginManager::ScopeHooks currentScopeHooks()
{
    PluginManager::ScopeHooks hooks;
    {
        std::lock_guard lock(scopeHooksLock);
        hooks = scopeHooks;
    }
    if (!hooks.seedManifestGrants)
        hooks.seedManifestGrants = [](const QString& pluginId, const QStringList& permissions,
                                      const std::optional<ChannelPermissions>& channels, const QString& source) {
            return int(ScopeStore::shared().seedManifestGrants(pluginId, permissions, channels, source).size());
        };
    if (!hooks.revokeAll)
        hooks.revokeAll = [](const QString& subject) {
            // A subject key that does not parse is passed over in silence, here and in the grant
            // hook below.
            if (const std::optional<ScopeSubject> parsed = ScopeSubject::fromKey(subject))
                ScopeStore::shared().revokeAll(*parsed);
        };
    if (!hooks.forgetSeededTargets)
        hooks.forgetSeededTargets = [](const QString& pluginId) { ScopeStore::forgetSeededTargets(pluginId); };
    if (!hooks.grant)
        hooks.grant = [](const QString& subject, const QString& target, ScopeMode mode, const QString& source) {
            if (const std::optional<ScopeSubject> parsed = ScopeSubject::fromKey(subject))
                ScopeStore::shared().grant(*parsed, target, mode, source);
        };
    return hooks;
}

QString invalidIdMessage(const QString& id)
{
    return "Invalid plugin id '" + id + "': must be lowercase alphanumeric with hyphens";
}

// The numeric parts of a dotted version; pieces that are no whole number
// (optional sign, decimal digits) are left out.
QList<qint64> versionParts(const QString& version)
{
    // "1.10.2" gives 1, 10, 2. Empty pieces vanish, so "1..2" equals "1.2", and in "1.x.3" the 3
    // becomes the second part. A number too large for qint64 is left out as well.
    QList<qint64> parts;
    for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const qsizetype first = (piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-'))) ? 1 : 0;
        // toLongLong alone would accept spaces around the digits, so the characters are checked
        // too. A lone "+" or "-" fails here because nothing follows the sign.
        bool digitsOnly = piece.size() > first;
        for (qsizetype index = first; digitsOnly && index < piece.size(); ++index)
            digitsOnly = piece[index] >= QLatin1Char('0') && piece[index] <= QLatin1Char('9');
        bool ok = false;
        const qint64 number = piece.toLongLong(&ok);
        if (digitsOnly && ok)
            parts.append(number);
    }
    return parts;
}

std::optional<PluginManifest> readManifest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Broken JSON gives a null document, which is no object. It therefore ends like a missing file
    // or a JSON array: no manifest, and callers cannot tell these apart.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    return PluginManifest::fromJson(document.object());
}

QString missingFolderText(const QString& folder)
{
    return "The folder \"" + folder + "\" doesn't exist.";
}

// Copies a folder tree; links are not followed (nor copied), so a copy never
// reaches beyond the source folder.
bool copyFolder(const QString& source, const QString& destination, QString* error)
{
    // The error text is written only on failure. What was copied before a failure stays at the
    // destination; clearing it is up to the caller.
    if (!QFileInfo(source).isDir()) {
        *error = missingFolderText(source);
        return false;
    }
    if (!QDir().mkpath(destination)) {
        *error = "The folder \"" + destination + "\" couldn't be created.";
        return false;
    }
    const QDir from(source);
    // Hidden has to be asked for, or files whose names start with a dot would be missing from the
    // copy.
    QDirIterator entries(source, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        const QString target = destination + QLatin1Char('/') + from.relativeFilePath(entry.filePath());
        // QFile::copy does not overwrite, so a file already at the target ends the copy with an
        // error. The destination has to be cleared beforehand, as installBundledPlugin does.
        if (entry.isDir() ? !QDir().mkpath(target) : !QFile::copy(entry.filePath(), target)) {
            *error = "The file \"" + entry.fileName() + "\" couldn't be copied.";
            return false;
        }
    }
    return true;
}

// Removes a plug-in folder (or whatever stands at its place); a link is
// removed itself, never what it points to. Errors are ignored.
void removeItem(const QString& path)
{
    // The link test comes first because exists() and isFile() follow links: a link to a folder
    // would otherwise reach removeRecursively and empty the folder it points to, and a broken link
    // would count as absent and stay.
    const QFileInfo existing(path);
    if (existing.isSymLink() || existing.isFile())
        QFile::remove(path);
    else if (existing.exists())
        QDir(path).removeRecursively();
}

// A folder's entries by path below it; links (even broken ones) included
// unless `withLinks` is false.
QMap<QString, QFileInfo> treeOf(const QString& folder, bool withLinks)
{
    // A QMap keeps its keys sorted, so sameTree can compare the key lists of two trees directly,
    // whatever order the file system lists them in.
    QMap<QString, QFileInfo> tree;
    const QDir root(folder);
    QDir::Filters filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (!withLinks)
        filters |= QDir::NoSymLinks;
    QDirIterator entries(folder, filters, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        tree.insert(root.relativeFilePath(entry.filePath()), entry);
    }
    return tree;
}

bool sameBytes(const QString& a, const QString& b)
{
    // Differing sizes settle it without opening either file. Equal ones are compared in blocks of
    // 65536 bytes, so 100000 bytes take two rounds, and a file that cannot be opened counts as
    // different.
    QFile left(a);
    QFile right(b);
    if (left.size() != right.size() || !left.open(QIODevice::ReadOnly) || !right.open(QIODevice::ReadOnly))
        return false;
    while (!left.atEnd()) {
        if (left.read(1 << 16) != right.read(1 << 16))
            return false;
    }
    return true;
}

// The installed folder holds what a copy of the shipped one holds (links
// are never copied), with nothing added.
bool sameTree(const QString& shipped, const QString& installed)
{
    // Links are left out on the shipped side, as copyFolder leaves them out, but listed on the
    // installed side, where a link under a new name then shows up as an extra key.
    const QMap<QString, QFileInfo> source = treeOf(shipped, false);
    const QMap<QString, QFileInfo> copy = treeOf(installed, true);
    if (!QFileInfo(installed).isDir() || QFileInfo(installed).isSymLink() || source.keys() != copy.keys())
        return false;
    for (auto entry = source.begin(); entry != source.end(); ++entry) {
        const QFileInfo& other = copy.value(entry.key());
        // A link standing at the path of a shipped file has the same key, so the key comparison
        // above does not catch it.
        if (other.isSymLink() || entry->isDir() != other.isDir())
            return false;
        if (!entry->isDir() && !sameBytes(entry->filePath(), other.filePath()))
            return false;
    }
    return true;
}

bool hasEntry(const QList<PluginManifest>& manifests, const QString& id)
{
    return std::any_of(manifests.begin(), manifests.end(), [&](const PluginManifest& manifest) { return manifest.id == id; });
}

} // namespace

const QStringList PluginManager::builtInPluginIds = {QStringLiteral("notes"), QStringLiteral("claude"),
                                                     QStringLiteral("spanish"), QStringLiteral("files"),
                                                     QStringLiteral("video")};
// A dictionary from plug-in id to the list of folder paths approved for it.
const QString PluginManager::folderApprovalsKey = QStringLiteral("PluginFolderGrants");
// A list of the ids whose installed copy came from the catalogue; the key is removed when the list
// becomes empty.
const QString PluginManager::catalogueCopiesKey = QStringLiteral("PluginCatalogueCopies");
// A dictionary from plug-in id to the journal of its running install. An entry found at start-up
// belongs to an install that was cut off.
const QString PluginManager::unfinishedInstallsKey = QStringLiteral("PluginInstallsUnfinished");
const QString PluginManager::willChangeNotification = QStringLiteral("PluginWillChange");
const QString PluginManager::didChangeNotification = QStringLiteral("PluginDidChange");
// A list of display names, filled by settleUnfinishedInstalls and emptied by
// PluginAccessLostAlert.
const QString PluginManager::accessLostKey = QStringLiteral("PluginAccessLost");

PluginManager& PluginManager::shared()
{
    // Made on first use and never deleted, so the pointer the constructor hands to HelperClient
    // stays valid until the process ends.
    static auto* instance = new PluginManager;
    return *instance;
}

PluginManager::PluginManager()
{
    const QHash<QString, InstallJournal> journals = unfinishedInstalls();
    // Before the list is read: it drops an entry whose folder is missing.
    const QSet<QString> notPutBack = putBackMovedOutCopies(journals);
    const bool listRead = loadInstalledManifests();
    // Needs the loaded list: it compares entries with the manifests on disk, and replaceEntries
    // writes the file from memory, so running it earlier would overwrite entries not yet read.
    settleUnfinishedInstalls(journals, notPutBack, listRead);
    // Last, so that a helper message meets a list that is already loaded and settled.
    HelperClient::shared().addDelegate(this);
}

void PluginManager::announceWillChange(const QString& id)
{
    // The id is captured by reference, so the block must have run before this returns. Callers
    // remove or replace the folder right afterwards, which is why this waits while
    // announceDidChange only posts.
    Dispatch::mainSync([&id] { NotificationCenter::shared().post(willChangeNotification, {{QStringLiteral("pluginId"), id}}); });
}

void PluginManager::announceDidChange(const QString& id)
{
    NotificationCenter::shared().post(didChangeNotification, {{QStringLiteral("pluginId"), id}});
}

void PluginManager::setScopeHooks(ScopeHooks hooks)
{
    std::lock_guard lock(scopeHooksLock);
    scopeHooks = std::move(hooks);
}

QString PluginManager::pluginsDirectory()
{
    const QString path = AppPaths::pluginsDirectory();
    // A folder that cannot be made shows up later as files that cannot be
    // read or written.
    QDir().mkpath(path);
    return path;
}

QList<PluginManifest> PluginManager::installedManifests() const
{
    // The caller gets its own copy, so it can go through the list without holding the lock while
    // installs change the original.
    std::lock_guard lock(m_mutex);
    return m_installedManifests;
}

std::optional<PluginManifest> PluginManager::manifest(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    for (const PluginManifest& installed : m_installedManifests) {
        if (installed.id == id)
            return installed;
    }
    return std::nullopt;
}

void PluginManager::replaceInstalledManifest(const PluginManifest& manifest)
{
    replaceEntries(manifest.id, manifest);
}

void PluginManager::replaceEntries(const QString& id, const PluginManifest& manifest)
{
    // Changed and written under one lock, so two installs cannot write
    // their lists in the wrong order.
    std::lock_guard lock(m_mutex);
    // Drops each entry with the id and appends the new one, so an updated plug-in moves to the
    // end: a, b, c becomes b, c, a when a is replaced. The id is passed separately because the
    // manifest may carry another one.
    m_installedManifests.removeIf([&](const PluginManifest& installed) { return installed.id == id; });
    m_installedManifests.append(manifest);
    writeInstalledList(m_installedManifests);
}

void PluginManager::saveInstalledManifests()
{
    std::lock_guard lock(m_mutex);
    writeInstalledList(m_installedManifests);
}

// Takes no lock of its own: its callers here hold m_mutex across both the change and this write.
void PluginManager::writeInstalledList(const QList<PluginManifest>& manifests) const
{
    // Written beside and renamed over the old list: a crash or a full disk
    // while writing leaves the previous list, never a truncated one.
    QSaveFile file(pluginsDirectory() + QLatin1Char('/') + installedListName);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(PluginManifest::encodeList(manifests));
        // Only commit() puts the new file in place; a QSaveFile destroyed without it discards what
        // was written.
        file.commit();
    }
}

// False means that the file is missing, cannot be read or is no list of manifests; the list in
// memory is then left as it was. The constructor passes the result on, because
// settleUnfinishedInstalls must not take an unread list for an empty one.
bool PluginManager::loadInstalledManifests()
{
    QFile file(pluginsDirectory() + QLatin1Char('/') + installedListName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        return false;
    QList<PluginManifest> decoded;
    for (const QJsonValue& element : document.array()) {
        std::optional<PluginManifest> manifest = element.isObject() ? PluginManifest::fromJson(element.toObject())
                                                                    : std::nullopt;
        // One unreadable entry makes the whole list unreadable.
        if (!manifest)
            return false;
        decoded.append(*manifest);
    }
    QList<PluginManifest> kept;
    for (const PluginManifest& manifest : decoded) {
        // An id that is no plug-in id would name a path outside the folder.
        if (PluginManifest::isValidId(manifest.id) && QFileInfo::exists(pluginsDirectory() + QLatin1Char('/') + manifest.id))
            kept.append(manifest);
    }
    std::lock_guard lock(m_mutex);
    m_installedManifests = kept;
    // The file is written again only when an entry was dropped: five decoded and four kept
    // rewrites it, five and five does not.
    if (kept.size() != decoded.size())
        writeInstalledList(kept);
    return true;
}

QHash<QString, int> PluginManager::backendPorts() const
{
    std::lock_guard lock(m_mutex);
    return m_backendPorts;
}

std::optional<int> PluginManager::backendPort(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    // Holds a port only once a backend_started message for the id was handled; uninstallPlugin
    // takes it out again.
    const auto found = m_backendPorts.constFind(id);
    return found == m_backendPorts.constEnd() ? std::nullopt : std::optional<int>(*found);
}

QList<PluginManifest> PluginManager::listBundled() const
{
    const QString resources = AppPaths::resourcesDirectory();
    if (resources.isEmpty()) {
        LOG("[PluginManager] Bundle.main.resourceURL is nil");
        return {};
    }
    const QString bundled = resources + QLatin1Char('/') + bundledFolderName;
    LOG("[PluginManager] Looking for bundled plugins at: " + bundled);
    LOG(QStringLiteral("[PluginManager] Exists: ") + (QFileInfo::exists(bundled) ? "true" : "false"));
    const QDir folder(bundled);
    if (!folder.exists())
        return {};
    // Without sorting, the result follows the order in which the file system lists the folders, so
    // callers must not rely on it.
    const QFileInfoList entries = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                       QDir::NoSort);
    LOG("[PluginManager] Found " + QString::number(entries.size()) + " items in Bundled/");
    QList<PluginManifest> manifests;
    for (const QFileInfo& entry : entries) {
        if (!entry.isDir())
            continue;
        const QString manifestPath = entry.filePath() + QLatin1Char('/') + manifestFileName;
        LOG("[PluginManager] Checking: " + manifestPath + ", exists: " + (QFileInfo::exists(manifestPath) ? "true" : "false"));
        // A folder without a readable manifest is left out. The manifest is only decoded here;
        // validate() runs when the plug-in is installed.
        if (std::optional<PluginManifest> manifest = readManifest(manifestPath))
            manifests.append(*manifest);
    }
    return manifests;
}

// The id goes into the path as it is, so it must have been checked before, as
// hasNewerBundledVersion does.
std::optional<PluginManifest> PluginManager::bundledManifest(const QString& id) const
{
    const QString resources = AppPaths::resourcesDirectory();
    if (resources.isEmpty())
        return std::nullopt;
    return readManifest(resources + QLatin1Char('/') + bundledFolderName + QLatin1Char('/') + id + QLatin1Char('/') +
                        manifestFileName);
}

// Copies the shipped folder over whatever is installed under the id, then updates the list, the
// catalogue record and the scopes, and starts the backend. True means that the folder and the list
// entry were dealt with; trouble with the catalogue record or the scopes is only logged.
bool PluginManager::installBundledPlugin(const QString& id)
{
    // The id becomes a path below: one that is no plug-in id ("../x") would
    // remove and copy outside the plug-ins folder.
    if (!PluginManifest::isValidId(id)) {
        LOG("[PluginManager] " + invalidIdMessage(id));
        return false;
    }
    const QString resources = AppPaths::resourcesDirectory();
    if (resources.isEmpty()) {
        LOG("[PluginManager] Bundled plugin not found: " + id);
        return false;
    }
    const QString source = resources + QLatin1Char('/') + bundledFolderName + QLatin1Char('/') + id;
    const QString destination = pluginsDirectory() + QLatin1Char('/') + id;
    // Checked before anything goes: an id the bundle does not ship keeps
    // whatever is installed under it.
    if (!QFileInfo(source).isDir()) {
        LOG("[PluginManager] Failed to copy plugin: " + missingFolderText(source));
        return false;
    }
    announceWillChange(id);
    // Runs on each return below, so observers told of a coming change also hear of its end when
    // the install fails.
    const auto changed = qScopeGuard([&id] { announceDidChange(id); });
    // The whole folder goes, not just the files about to be replaced: copying does not overwrite,
    // and files the new version no longer has would stay behind.
    removeItem(destination);

    QString copyError;
    if (!copyFolder(source, destination, &copyError)) {
        LOG("[PluginManager] Failed to copy plugin: " + copyError);
        return false;
    }
    const std::optional<PluginManifest> manifest = readManifest(destination + QLatin1Char('/') + manifestFileName);
    if (!manifest) {
        LOG("[PluginManager] Failed to read manifest after install");
        QDir(destination).removeRecursively();
        return false;
    }
    // Checks the copy just made, which is the same text the list entry is built from. Its folder
    // is taken away again when there are problems, before the list is touched.
    if (const QStringList problems = manifest->validate(); !problems.isEmpty()) {
        LOG("[PluginManager] Manifest validation failed for " + id + ": " + problems.join(QStringLiteral(", ")));
        QDir(destination).removeRecursively();
        return false;
    }

    // The folder and the removal go by the requested id; the entry is the
    // manifest as read.
    replaceEntries(id, *manifest);
    // The shipped copy replaced one from the catalogue, if any.
    if (!recordCatalogueCopy(id, false))
        LOG("[PluginManager] Could not record " + id + " as the bundled copy");

    if (const ScopeHooks hooks = currentScopeHooks(); hooks.seedManifestGrants) {
        // The plug-in is already in its folder and in the list here, so an exception from the
        // scope store costs it the new scopes but not the installation.
        try {
            const int seeded = hooks.seedManifestGrants(id, manifest->permissions, manifest->channels, QStringLiteral("manifest"));
            if (seeded > 0)
                LOG("[PluginManager] Seeded " + QString::number(seeded) + " new scope(s) for " + id);
        } catch (const std::exception& error) {
            LOG("[PluginManager] Could not seed scopes for " + id + ": " + QString::fromUtf8(error.what()));
        }
    }
    LOG("[PluginManager] Installed plugin: " + manifest->name + " v" + manifest->version);
    // Sent last, because the helper is given the plug-in's folder as the place of the script.
    if (manifest->backend)
        sendBackendCommand(QStringLiteral("start_backend"), manifest->id, manifest->backend);
    return true;
}

// An id that is not installed counts as having a newer version without a look at the bundle.
// Otherwise the bundled version must be strictly higher: 1.10 over 1.9 is true, 1.9 over 1.9 is
// false.
bool PluginManager::hasNewerBundledVersion(const QString& id) const
{
    if (!PluginManifest::isValidId(id))
        return false;
    const std::optional<PluginManifest> installed = manifest(id);
    if (!installed)
        return true;
    const std::optional<PluginManifest> bundled = bundledManifest(id);
    return bundled && compareVersions(bundled->version, installed->version);
}

void PluginManager::refreshBuiltInPlugins()
{
    // The list is fetched anew for each id, as an install in an earlier round changes it. A copy
    // from the catalogue gets the same version test, so a higher shipped version replaces it and
    // installBundledPlugin then records the id as bundled.
    for (const QString& id : builtInPluginIds) {
        if (!hasEntry(installedManifests(), id)) {
            if (installBundledPlugin(id))
                LOG("Plugin " + id + " installed (first launch)");
        } else if (hasNewerBundledVersion(id) && installBundledPlugin(id)) {
            LOG("Plugin " + id + " updated to newer bundled version");
        }
    }
}

void PluginManager::uninstallPlugin(const QString& id)
{
    // Refused before any file work: the id names the folder to remove.
    if (!PluginManifest::isValidId(id)) {
        LOG("[PluginManager] " + invalidIdMessage(id));
        return;
    }
    announceWillChange(id);
    const auto changed = qScopeGuard([&id] { announceDidChange(id); });
    // Read before the entry is removed, since it tells whether there is a backend to stop. The
    // stop command goes out before the folder that holds the script is removed.
    const std::optional<PluginManifest> installed = manifest(id);
    if (installed && installed->backend)
        sendBackendCommand(QStringLiteral("stop_backend"), id, std::nullopt);

    removeItem(pluginsDirectory() + QLatin1Char('/') + id);
    {
        // Only the change in memory is made under this lock. It is released before the hooks run,
        // and saveInstalledManifests below takes it again to write the file.
        std::lock_guard lock(m_mutex);
        m_installedManifests.removeIf([&](const PluginManifest& entry) { return entry.id == id; });
        m_backendPorts.remove(id);
    }
    const ScopeHooks hooks = currentScopeHooks();
    if (hooks.revokeAll) {
        try {
            // This text has to match the key of the plug-in's scope subject, as the default hook
            // parses it back with ScopeSubject::fromKey.
            hooks.revokeAll(QStringLiteral("plugin:") + id);
        } catch (const std::exception&) {
            // The grants of a removed plug-in are only clutter.
        }
    }
    if (hooks.forgetSeededTargets)
        hooks.forgetSeededTargets(id);
    // A plug-in installed later under the same id, from the catalogue say,
    // must not inherit the folders the user approved for this one.
    forgetFolderApprovals(id);
    recordCatalogueCopy(id, false);
    saveInstalledManifests();
    LOG("[PluginManager] Uninstalled plugin: " + id);
    // Posted after the list is saved, so an observer no longer finds the id in it. The scope guard
    // posts "PluginDidChange" after this one.
    NotificationCenter::shared().post(QStringLiteral("PluginUninstalled"), {{QStringLiteral("pluginId"), id}});
}

QStringList PluginManager::folderApprovals(const QString& id)
{
    QStringList folders;
    const QVariantMap approvals = UserDefaults::shared().dictionary(folderApprovalsKey).value_or(QVariantMap());
    for (const QVariant& folder : approvals.value(id).toList()) {
        if (folder.typeId() == QMetaType::QString)
            folders.append(folder.toString());
    }
    return folders;
}

void PluginManager::forgetFolderApprovals(const QString& id)
{
    // remove() returns how many entries went, so nothing is written when the id had no approvals.
    if (std::optional<QVariantMap> approvals = UserDefaults::shared().dictionary(folderApprovalsKey);
        approvals && approvals->remove(id))
        UserDefaults::shared().set(folderApprovalsKey, *approvals);
}

void PluginManager::restoreFolderApprovals(const QString& id, const QStringList& folders)
{
    // Replaces the folders stored for the id rather than adding to them; the entries of other ids
    // are kept.
    QVariantMap approvals = UserDefaults::shared().dictionary(folderApprovalsKey).value_or(QVariantMap());
    approvals.insert(id, QVariantList(folders.begin(), folders.end()));
    UserDefaults::shared().set(folderApprovalsKey, approvals);
}

bool PluginManager::isCatalogueCopy(const QString& id)
{
    const QVariantList copies = UserDefaults::shared().array(catalogueCopiesKey).value_or(QVariantList());
    return std::any_of(copies.begin(), copies.end(), [&](const QVariant& copy) {
        return copy.typeId() == QMetaType::QString && copy.toString() == id;
    });
}

// True when the record already says what is asked or was changed; false only when the user
// defaults report that the list could not be stored.
bool PluginManager::recordCatalogueCopy(const QString& id, bool fromCatalogue)
{
    // Reading, changing and writing must happen as one step: two threads that both read "a" and
    // add "b" and "c" would otherwise leave only one of the additions.
    static std::mutex recordLock;
    std::lock_guard lock(recordLock);
    QVariantList copies = UserDefaults::shared().array(catalogueCopiesKey).value_or(QVariantList());
    const bool listed = isCatalogueCopy(id);
    if (listed == fromCatalogue)
        return true;
    if (fromCatalogue)
        copies.append(id);
    else
        copies.removeIf([&](const QVariant& copy) { return copy.typeId() == QMetaType::QString && copy.toString() == id; });
    if (copies.isEmpty()) {
        UserDefaults::shared().remove(catalogueCopiesKey);
        return true;
    }
    return UserDefaults::shared().set(catalogueCopiesKey, copies);
}

namespace {

// Journals of different ids share one dictionary, so beginInstallJournal and endInstallJournal
// rewrite it under this lock. Without it, two installs at once could lose a journal.
std::mutex journalLock;

// unfinishedInstalls reads these same keys back, so both have to change together. The subject of a
// grant is not stored, because it follows from the id the journal is filed under.
QVariantMap journalValue(const PluginManager::InstallJournal& journal)
{
    QVariantList grants;
    for (const ScopeGrant& grant : journal.grants)
        grants.append(QVariantMap{{QStringLiteral("target"), grant.target},
                                  {QStringLiteral("mode"), grant.mode},
                                  {QStringLiteral("source"), grant.source}});
    return {{QStringLiteral("stagingFolder"), journal.stagingFolder},
            {QStringLiteral("newCopyFolder"), journal.newCopyFolder},
            {QStringLiteral("wasCatalogueCopy"), journal.wasCatalogueCopy},
            {QStringLiteral("allowed"), journal.allowed},
            {QStringLiteral("grants"), grants},
            {QStringLiteral("folders"), QVariantList(journal.folders.begin(), journal.folders.end())}};
}

// A value of another type becomes an empty text instead of being converted, so a damaged journal
// does not turn a number into a path.
QString textOf(const QVariantMap& map, const QString& key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The staging folders of an id's installations sit beside the plug-ins
// folder; a journal naming any other place is not followed.
bool isStagingFolderOf(const QString& folder, const QString& id)
{
    // The folder is later removed with all its content, so its place and name must both fit. With
    // plug-ins in /data/Plugins and the id "notes", /data/plugin_extract_notes-7 is followed,
    // while /tmp/plugin_extract_notes-7 and /data/other are not.
    const QFileInfo info(folder);
    return info.isAbsolute() && !folder.contains(QStringLiteral("/../")) &&
           info.absolutePath() == QFileInfo(PluginManager::pluginsDirectory()).absolutePath() &&
           info.fileName().startsWith(QStringLiteral("plugin_extract_") + id + u'-');
}

} // namespace

// A journal already stored for the id is replaced. The result tells the caller whether the journal
// was stored, which matters because start-up can settle only what it finds there.
bool PluginManager::beginInstallJournal(const QString& id, const InstallJournal& journal)
{
    std::lock_guard lock(journalLock);
    QVariantMap journals = UserDefaults::shared().dictionary(unfinishedInstallsKey).value_or(QVariantMap());
    journals.insert(id, journalValue(journal));
    return UserDefaults::shared().set(unfinishedInstallsKey, journals);
}

void PluginManager::endInstallJournal(const QString& id)
{
    std::lock_guard lock(journalLock);
    std::optional<QVariantMap> journals = UserDefaults::shared().dictionary(unfinishedInstallsKey);
    // Nothing is written when the id had no journal, so ending one twice does no harm.
    if (!journals || !journals->remove(id))
        return;
    if (journals->isEmpty())
        UserDefaults::shared().remove(unfinishedInstallsKey);
    else
        UserDefaults::shared().set(unfinishedInstallsKey, *journals);
}

// Fields that are missing or of the wrong type come back empty or false, but the entry still
// yields a journal. settleUnfinishedInstalls therefore still deals with the id and revokes its
// grants.
QHash<QString, PluginManager::InstallJournal> PluginManager::unfinishedInstalls()
{
    QHash<QString, InstallJournal> journals;
    const QVariantMap stored = UserDefaults::shared().dictionary(unfinishedInstallsKey).value_or(QVariantMap());
    for (auto entry = stored.begin(); entry != stored.end(); ++entry) {
        const QVariantMap value = entry.value().toMap();
        InstallJournal journal;
        journal.stagingFolder = textOf(value, QStringLiteral("stagingFolder"));
        journal.newCopyFolder = textOf(value, QStringLiteral("newCopyFolder"));
        journal.wasCatalogueCopy = value.value(QStringLiteral("wasCatalogueCopy")).toBool();
        journal.allowed = value.value(QStringLiteral("allowed")).toBool();
        for (const QVariant& grant : value.value(QStringLiteral("grants")).toList()) {
            const QVariantMap fields = grant.toMap();
            journal.grants.append({ScopeSubject::plugin(entry.key()).key(), textOf(fields, QStringLiteral("target")),
                                   textOf(fields, QStringLiteral("mode")), textOf(fields, QStringLiteral("source")), {}});
        }
        for (const QVariant& folder : value.value(QStringLiteral("folders")).toList()) {
            if (folder.typeId() == QMetaType::QString)
                journal.folders.append(folder.toString());
        }
        journals.insert(entry.key(), journal);
    }
    return journals;
}

// Returns the ids whose old copy could not be moved back. For those the staging folder holds the
// only copy, so settleUnfinishedInstalls must leave it and the journal alone.
QSet<QString> PluginManager::putBackMovedOutCopies(const QHash<QString, InstallJournal>& journals)
{
    QSet<QString> notPutBack;
    for (auto entry = journals.begin(); entry != journals.end(); ++entry) {
        const QString& id = entry.key();
        if (!PluginManifest::isValidId(id) || !isStagingFolderOf(entry->stagingFolder, id))
            continue;
        // Stopped between moving the old copy out and the new one in.
        const QString destination = pluginsDirectory() + u'/' + id;
        const QString previous = entry->stagingFolder + QStringLiteral("/previous");
        const QFileInfo atDestination(destination);
        // Moves only into an empty place. isSymLink() is asked as well because exists() is false
        // for a broken link. Without a "previous" folder the old copy was never moved out or is
        // already back, and nothing is done.
        if (!atDestination.exists() && !atDestination.isSymLink() && QFileInfo(previous).exists() &&
            !QDir().rename(previous, destination)) {
            LOG("[PluginManager] Could not put back the copy of " + id + " moved out by an unfinished install; it stays in " +
                previous);
            notPutBack.insert(id);
        }
    }
    return notPutBack;
}

// Lists the copy on disk as one from the catalogue and returns the name to show the user: the
// manifest's, or the id when the manifest cannot be read or names another plug-in. It grants
// nothing; callers have revoked the old grants before.
QString PluginManager::keepNewCopyWithoutAccess(const QString& id)
{
    recordCatalogueCopy(id, true);
    QString name = id;
    if (const std::optional<PluginManifest> manifest = readManifest(pluginsDirectory() + u'/' + id + u'/' + manifestFileName);
        manifest && manifest->id == id) {
        replaceEntries(id, *manifest);
        // Each target the manifest asks for is recorded as seeded although none was granted.
        QSet<QString> targets;
        for (const ScopeRequest& request : ScopeStore::catalogueRequests(*manifest))
            targets.insert(request.target);
        ScopeStore::saveSeededTargets(id, targets);
        name = manifest->name;
    }
    LOG("[PluginManager] Settled the unfinished install of " + id + ": the new copy has no access");
    return name;
}

bool PluginManager::isShippedCopy(const QString& id)
{
    const QString resources = AppPaths::resourcesDirectory();
    if (resources.isEmpty())
        return false;
    const QString shipped = resources + QLatin1Char('/') + bundledFolderName + QLatin1Char('/') + id;
    // The shipped folder must exist: treeOf gives an empty tree for a missing one, which would
    // equal that of an empty installed folder.
    return QFileInfo(shipped).isDir() && sameTree(shipped, pluginsDirectory() + u'/' + id);
}

// For each journal the grants are revoked first, then the evidence on disk tells which copy is in
// place. An old copy gets back what the journal recorded for it, and a new one stays without
// access. Last, the journal is ended and the staging folder removed. The loop at the end handles
// catalogue copies that have no journal.
void PluginManager::settleUnfinishedInstalls(const QHash<QString, InstallJournal>& journals,
                                             const QSet<QString>& notPutBack, bool listRead)
{
    const ScopeHooks hooks = currentScopeHooks();
    // Turns an exception from the store into false, so one plug-in whose grants cannot be revoked
    // does not stop the others from being settled.
    const auto revoked = [&hooks](const QString& id) {
        try {
            hooks.revokeAll(ScopeSubject::plugin(id).key());
            return true;
        } catch (const std::exception& error) {
            LOG("[PluginManager] Could not settle the unfinished install of " + id + ": " + QString::fromUtf8(error.what()));
            return false;
        }
    };
    QStringList lostAccess;
    for (auto entry = journals.begin(); entry != journals.end(); ++entry) {
        const QString& id = entry.key();
        const InstallJournal& journal = *entry;
        if (!PluginManifest::isValidId(id)) {
            // Such an id names no plug-in folder, so there is nothing to settle and its journal
            // would otherwise come back at each launch.
            endInstallJournal(id);
            continue;
        }
        // Kept for the next launch when the grants cannot go now.
        if (!revoked(id))
            continue;
        // The staging folder holds the only copy of what was installed: it
        // and the journal stay for the next launch to put it back, and the
        // id holds nothing meanwhile.
        if (notPutBack.contains(id))
            continue;
        const QString destination = pluginsDirectory() + u'/' + id;
        // When false, the paths in the journal are neither used as evidence nor removed; the id
        // itself is still settled.
        const bool followed = isStagingFolderOf(journal.stagingFolder, id);
        // The old copy is in place when the new one still waits in the
        // staging folder and the old one does not.
        const bool newCopyWaiting = followed && QFileInfo::exists(journal.newCopyFolder) &&
                                    journal.newCopyFolder.startsWith(journal.stagingFolder + u'/');
        const bool oldCopyWaiting = followed && QFileInfo::exists(journal.stagingFolder + QStringLiteral("/previous"));
        // Stopped before the old copy was moved out: the new one waits, "previous" is absent, so
        // the old copy is in place. Stopped after both moves: nothing waits but "previous", so the
        // new copy is. A destination that does not exist is handled like the old copy, so it is
        // not reported as a new one without access.
        const bool oldCopyInPlace = !QFileInfo::exists(destination) || (newCopyWaiting && !oldCopyWaiting);
        // Without that evidence (a launch stopped while it removed the
        // staging folder), a copy in place that is the shipped one is the
        // built-in: the bundled copy, and the old one when that was bundled.
        const bool shippedInPlace = !oldCopyInPlace && isShippedCopy(id);
        if (oldCopyInPlace || shippedInPlace) {
            // The shipped copy is never one from the catalogue. If the old copy was, this is false
            // while wasCatalogueCopy is true, and the old grants stay revoked, as they belonged to
            // different files.
            const bool fromCatalogue = oldCopyInPlace && journal.wasCatalogueCopy;
            recordCatalogueCopy(id, fromCatalogue);
            if (shippedInPlace) {
                // The list may still hold the entry of the copy that stood here before, so it is
                // rewritten when it differs from the manifest on disk.
                if (const std::optional<PluginManifest> manifest =
                        readManifest(destination + u'/' + manifestFileName);
                    manifest && manifest->id == id && this->manifest(id) != manifest)
                    replaceEntries(id, *manifest);
            }
            // What the old copy held goes back to it, never to another one.
            if (fromCatalogue == journal.wasCatalogueCopy) {
                const QString subject = ScopeSubject::plugin(id).key();
                for (const ScopeGrant& grant : journal.grants) {
                    // A grant with an unknown mode or without a target is passed over, and one the
                    // store refuses is only logged, so the remaining grants still come back.
                    const std::optional<ScopeMode> mode = ScopeStore::modeFromText(grant.mode);
                    if (!mode || grant.target.isEmpty())
                        continue;
                    try {
                        hooks.grant(subject, grant.target, *mode, grant.source);
                    } catch (const std::exception& error) {
                        LOG("[PluginManager] Could not give " + id + " back " + grant.target + ": " +
                            QString::fromUtf8(error.what()));
                    }
                }
                if (!journal.folders.isEmpty())
                    restoreFolderApprovals(id, journal.folders);
            }
            LOG("[PluginManager] Settled the unfinished install of " + id + ": the installed copy stays");
        } else {
            const QString name = keepNewCopyWithoutAccess(id);
            // The user is told only when access had been allowed for this install; otherwise
            // nothing was lost.
            if (journal.allowed)
                lostAccess.append(name);
        }
        // The journal goes before the evidence it relies on: stopped in
        // between, the next launch finds neither.
        endInstallJournal(id);
        if (followed)
            QDir(journal.stagingFolder).removeRecursively();
    }
    if (!lostAccess.isEmpty()) {
        // Added to names an earlier launch stored and the alert has not taken yet, so those are
        // still told.
        QVariantList names = UserDefaults::shared().array(accessLostKey).value_or(QVariantList());
        for (const QString& name : lostAccess)
            names.append(name);
        UserDefaults::shared().set(accessLostKey, names);
    }

    // An update cut off by a version that kept no journal: the copy from
    // the catalogue is in the folder while the list still names the copy it
    // replaced, whose grants it may have kept. A list that could not be read
    // names no copy: every copy would look replaced.
    if (!listRead)
        return;
    for (const QVariant& copy : UserDefaults::shared().array(catalogueCopiesKey).value_or(QVariantList())) {
        const QString id = copy.typeId() == QMetaType::QString ? copy.toString() : QString();
        if (journals.contains(id) || !PluginManifest::isValidId(id))
            continue;
        const std::optional<PluginManifest> onDisk = readManifest(pluginsDirectory() + u'/' + id + u'/' + manifestFileName);
        // An entry equal to the manifest on disk means that the list had caught up with the
        // folder. If the list says 1.2 and the folder holds 1.3, the update was cut off and the
        // copy is settled without access.
        if (!onDisk || onDisk->id != id || manifest(id) == onDisk)
            continue;
        // When the grants cannot be revoked the list keeps its old entry, so the difference is
        // still there for the next launch to find.
        if (revoked(id))
            keepNewCopyWithoutAccess(id);
    }
}

// A built-in id stops counting as such while its installed copy comes from the catalogue.
bool PluginManager::isBundledBuiltIn(const QString& id)
{
    return builtInPluginIds.contains(id) && !isCatalogueCopy(id);
}

// True only when a is strictly higher. Parts are compared as numbers from the left, and missing
// ones count as 0: "1.10" is above "1.9", while "1.2" and "1.2.0" are equal and give false either
// way.
bool PluginManager::compareVersions(const QString& a, const QString& b)
{
    const QList<qint64> left = versionParts(a);
    const QList<qint64> right = versionParts(b);
    for (qsizetype index = 0; index < std::max(left.size(), right.size()); ++index) {
        const qint64 x = index < left.size() ? left[index] : 0;
        const qint64 y = index < right.size() ? right[index] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

void PluginManager::sendBackendCommand(const QString& type, const QString& pluginId,
                                       const std::optional<PluginBackend>& backend) const
{
    // The helper runs the script inside "pluginDir": an id that is no
    // plug-in id would point it elsewhere.
    if (!PluginManifest::isValidId(pluginId))
        return;
    QJsonObject command{{QStringLiteral("type"), type}, {QStringLiteral("pluginId"), pluginId}};
    // Only a start command carries a backend; uninstallPlugin passes none, so its stop command
    // holds just the type and the id. A manifest without a port sends 0.
    if (backend) {
        command.insert(QStringLiteral("runtime"), backend->runtime);
        command.insert(QStringLiteral("script"), backend->script);
        command.insert(QStringLiteral("port"), backend->port.value_or(0));
        command.insert(QStringLiteral("pluginDir"), pluginsDirectory() + QLatin1Char('/') + pluginId);
    }
    const QString text = QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
    SystemLog::write("[PluginManager] Sending " + type + ": " + text);
    HelperClient::shared().sendRaw(text);
}

void PluginManager::startAllBackends() const
{
    // Works on a copy, so m_mutex is not held while commands are sent and a reply can store its
    // port meanwhile.
    const QList<PluginManifest> manifests = installedManifests();
    SystemLog::write("[PluginManager] startAllBackends: " + QString::number(manifests.size()) + " manifests");
    for (const PluginManifest& manifest : manifests) {
        SystemLog::write("[PluginManager] Plugin " + manifest.id + ": backend=" + (manifest.backend ? "yes" : "no"));
        if (manifest.backend)
            sendBackendCommand(QStringLiteral("start_backend"), manifest.id, manifest.backend);
    }
}

// Runs on each connection, so a helper that connects again gets all start commands anew.
void PluginManager::helperDidConnect()
{
    SystemLog::write(QStringLiteral("[PluginManager] helperDidConnect — starting all backends (") +
                     QString::number(installedManifests().size()) + " installed)");
    startAllBackends();
}

// Text that is no JSON object, or lacks a text "type" or "pluginId", is dropped without a log
// entry, and so is a type other than the three below.
void PluginManager::helperDidReceiveMessage(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    const QJsonValue type = message.value(QStringLiteral("type"));
    const QJsonValue idValue = message.value(QStringLiteral("pluginId"));
    if (!type.isString() || !idValue.isString())
        return;
    const QString pluginId = idValue.toString();

    if (type.toString() == QLatin1String("backend_log")) {
        const QJsonValue text = message.value(QStringLiteral("message"));
        if (text.isString())
            LOG("[Plugin:" + pluginId + "] " + text.toString());
    } else if (type.toString() == QLatin1String("backend_started")) {
        // A whole number that is a TCP port; anything else (text, fraction,
        // a number no port can be) is no report of a port.
        const QJsonValue portValue = message.value(QStringLiteral("port"));
        // JSON numbers arrive as doubles. 8080 passes; 80.5 fails the whole-number test, and 0 and
        // 70000 fail the range. The checks come before the conversion to int, which could not hold
        // each double.
        const double number = portValue.toDouble(-1);
        if (!portValue.isDouble() || std::trunc(number) != number || number < 1 || number > 65535)
            return;
        const int port = int(number);
        LOG("[PluginManager] Backend " + pluginId + " started on port " + QString::number(port));
        {
            std::lock_guard lock(m_mutex);
            m_backendPorts.insert(pluginId, port);
        }
        // Posted after the port is stored and the lock released, so an observer can call
        // backendPort at once and find it.
        NotificationCenter::shared().post(QStringLiteral("PluginBackendStarted"),
                                          {{QStringLiteral("pluginId"), pluginId}, {QStringLiteral("port"), port}});
    } else if (type.toString() == QLatin1String("backend_failed")) {
        // A missing reason, or one that is no text, is reported as "unknown", so observers can
        // count on the field being there.
        const QJsonValue reasonValue = message.value(QStringLiteral("reason"));
        const QString reason = reasonValue.isString() ? reasonValue.toString() : QStringLiteral("unknown");
        LOG("[PluginManager] Backend " + pluginId + " failed: " + reason);
        NotificationCenter::shared().post(QStringLiteral("PluginBackendFailed"),
                                          {{QStringLiteral("pluginId"), pluginId}, {QStringLiteral("reason"), reason}});
    }
}
