#pragma once

#include "Plugins/PluginManifest.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <optional>

class AccessLevels;

// The document the settings page draws every section and row from: the
// access levels, the application's own sections, and one section per
// installed plug-in with the rows and icon its manifest file declares.
class SettingsSchema {
public:
    // The four icons of the application's sections: line drawings on a
    // 24 by 24 box in the current text colour.
    static QString shieldIcon();
    static QString clipboardIcon();
    static QString microphoneIcon();
    static QString pictureIcon();

    // `pluginsDirectory` holds one folder per plug-in with its "manifest.json".
    static QJsonArray buildDocument(const AccessLevels& access, const QList<PluginManifest>& manifests,
                                    const QString& pluginsDirectory);
    // The document as compact UTF-8 JSON, logged with its section count.
    static std::optional<QByteArray> buildDynamicSettingsJSON(const AccessLevels& access,
                                                              const QList<PluginManifest>& manifests,
                                                              const QString& pluginsDirectory);
};
