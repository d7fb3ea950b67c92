// The alert that asks the user before a plug-in from the catalogue receives
// the scopes its manifest asks for.

#include "ScopeStore.h"

#include "Kit/SystemDialogGuard.h"
#include "Platform/AlertPresenter.h"

std::optional<QList<ScopeRequest>> ScopeStore::askConsent(const PluginManifest& manifest)
{
    const QList<ScopeRequest> requests = manifestRequests(manifest.id, manifest.permissions, manifest.channels);
    if (requests.isEmpty())
        return requests;

    AlertPresenter::Alert alert;
    alert.title = manifest.name + QStringLiteral(" is asking for access");
    alert.informativeText = consentText(requests) + QStringLiteral("\n\nYou can change this later in Settings.");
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
