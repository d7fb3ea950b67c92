// The alert that asks the user before a plug-in from the catalogue receives
// the scopes its manifest asks for.

#include "ScopeStore.h"

#include "Kit/SystemDialogGuard.h"
#include "Platform/AlertPresenter.h"
#include "Plugins/PluginManager.h"

namespace {

// The assistant's own values under "access." set its access dial
// (SettingsNamespace): changing its own settings reaches all it may be given.
bool changesClaudeLevels(const PluginManifest& manifest, const QList<ScopeRequest>& requests)
{
    if (manifest.id != u"claude")
        return false;
    for (const ScopeRequest& request : requests) {
        if (request.mode == ScopeMode::write && ScopeStore::namespaceOf(request.target) == u"settings")
            return true;
    }
    return false;
}

constexpr qsizetype shownNameLength = 80;

} // namespace

QList<ScopeRequest> ScopeStore::catalogueRequests(const PluginManifest& manifest)
{
    QList<ScopeRequest> requests = manifestRequests(manifest.id, manifest.permissions, manifest.channels);
    const ScopeRequest ownData{manifest.id, ScopeMode::write};
    if (PluginManager::builtInPluginIds.contains(manifest.id) && !requests.contains(ownData))
        requests.append(ownData);
    return requests;
}

std::optional<QList<ScopeRequest>> ScopeStore::askConsent(const PluginManifest& manifest, const QStringList& keptFolders)
{
    const QList<ScopeRequest> requests = catalogueRequests(manifest);
    if (requests.isEmpty() && keptFolders.isEmpty())
        return requests;

    // Who made it, since its name is its author's to choose: a copy from
    // the catalogue may take a built-in plug-in's id and name, and then
    // takes that plug-in's place.
    QString origin = QStringLiteral("Author: ") + AlertPresenter::oneLine(manifest.author, shownNameLength);
    if (PluginManager::builtInPluginIds.contains(manifest.id)) {
        const std::optional<PluginManifest> bundled = PluginManager::shared().bundledManifest(manifest.id);
        origin += QStringLiteral("\nIt replaces the built-in %1 plugin.")
                      .arg(bundled ? AlertPresenter::oneLine(bundled->name, shownNameLength) : manifest.id);
    }
    QStringList paragraphs{origin};
    QString asked = consentText(requests);
    if (changesClaudeLevels(manifest, requests))
        asked += QStringLiteral("\nIts own settings hold its access levels: by changing them it can give itself full "
                                "access to your clipboard history, notes, voice recordings, images and files.");
    if (!asked.isEmpty())
        paragraphs << asked;
    if (!keptFolders.isEmpty()) {
        // One line each, and a count past the first few, so the alert fits
        // the screen however many folders were approved.
        constexpr qsizetype foldersShown = 5;
        constexpr qsizetype folderLength = 100;
        QStringList lines;
        for (const QString& folder : keptFolders.mid(0, foldersShown))
            lines << AlertPresenter::oneLine(folder, folderLength);
        if (keptFolders.size() > foldersShown)
            lines << QStringLiteral("and %1 more").arg(keptFolders.size() - foldersShown);
        paragraphs << QStringLiteral("It keeps access to the folders you approved before this update:\n") +
                          lines.join(u'\n') + QStringLiteral("\nDon't Allow installs it without them.");
    }
    if (!requests.isEmpty())
        paragraphs << QStringLiteral("You can change this later in Settings.");

    AlertPresenter::Alert alert;
    alert.title = manifest.name + QStringLiteral(" is asking for access");
    alert.informativeText = paragraphs.join(QStringLiteral("\n\n"));
    alert.style = AlertPresenter::Style::Informational;
    // The first button is the default one.
    alert.buttons = {QStringLiteral("Allow"), QStringLiteral("Don't Allow")};
    alert.cancelButton = 1;

    const QString reason = QStringLiteral("plugin consent");
    SystemDialogGuard::shared().begin(reason);
    const int answer = AlertPresenter::runModal(alert);
    SystemDialogGuard::shared().end(reason);
    if (answer == 0)
        return requests;
    return std::nullopt;
}
