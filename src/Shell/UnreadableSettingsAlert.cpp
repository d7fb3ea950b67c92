/*
 * Takes the path of a set-aside settings file from the defaults and, if there is one, names it in
 * a modal warning.
 */
#include "UnreadableSettingsAlert.h"

#include "Platform/AlertPresenter.h"
#include "Platform/UserDefaults.h"

void UnreadableSettingsAlert::showIfNeeded()
{
    const std::optional<QString> kept = UserDefaults::shared().takeKeptUnreadableFile();
    if (!kept)
        return;
    // The result is ignored, since OK is the only button.
    AlertPresenter::runModal({
        .title = QStringLiteral("Settings Could Not Be Read"),
        .informativeText = QStringLiteral("Zephraxis could not read its settings file and started with fresh settings. "
                                          "The unreadable file was kept as:\n\n") +
                           *kept,
        .style = AlertPresenter::Style::Warning,
        .buttons = {QStringLiteral("OK")},
    });
}
