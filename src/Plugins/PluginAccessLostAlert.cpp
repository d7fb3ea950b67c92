/*
 * Turns the names stored under PluginManager::accessLostKey into one warning. showIfNeeded takes
 * the list out of the user defaults and cleans it, then alert builds the text that runModal shows.
 */
#include "PluginAccessLostAlert.h"

#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"

AlertPresenter::Alert PluginAccessLostAlert::alert(const QStringList& names)
{
    QStringList shown;
    // A name can be as long as a manifest makes it, so each goes through oneLine with the title
    // limit before joining.
    for (const QString& name : names)
        shown << AlertPresenter::oneLine(name, AlertPresenter::maximumTitleLength);
    return {
        .title = QStringLiteral("Plugin Access Not Kept"),
        .informativeText = QStringLiteral("Zephraxis stopped before it finished installing ") +
                           shown.join(QStringLiteral(", ")) +
                           QStringLiteral(". The plugin is installed, but the access you allowed it was not kept.\n\n"
                                          "You can give it again in Settings."),
        .style = AlertPresenter::Style::Warning,
        .buttons = {QStringLiteral("OK")},
    };
}

void PluginAccessLostAlert::showIfNeeded()
{
    const QVariantList stored = UserDefaults::shared().array(PluginManager::accessLostKey).value_or(QVariantList());
    if (!UserDefaults::shared().contains(PluginManager::accessLostKey))
        return;
    // Taken before it is shown: told once, even if the application stops
    // while the alert is up.
    UserDefaults::shared().remove(PluginManager::accessLostKey);
    QStringList names;
    for (const QVariant& name : stored) {
        // Entries that are no text are passed over, and a repeated name is told once: "A", "B",
        // "A" reads "A, B".
        if (name.typeId() == QMetaType::QString && !names.contains(name.toString()))
            names << name.toString();
    }
    // A stored list without a usable name is gone by now and shows nothing.
    if (!names.isEmpty())
        AlertPresenter::runModal(alert(names));
}
