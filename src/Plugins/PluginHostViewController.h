#pragma once

#include "Plugins/PluginManifest.h"

#include <QString>
#include <QWidget>

// The page of a plug-in's tab. It keeps the plug-in's id and manifest; the
// plug-in's own page is not loaded here yet.
class PluginHostViewController : public QWidget {
    Q_OBJECT
public:
    PluginHostViewController(const QString& pluginId, const PluginManifest& manifest, QWidget* parent = nullptr);

    QString pluginId() const { return m_pluginId; }
    const PluginManifest& manifest() const { return m_manifest; }

private:
    QString m_pluginId;
    PluginManifest m_manifest;
};
