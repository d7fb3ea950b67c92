#pragma once

#include "Plugins/PluginManifest.h"

#include <QList>
#include <QString>
#include <mutex>
#include <optional>

// The installed plug-ins: one folder each under the plug-ins directory, and
// their manifests in memory, mirrored in "installed.json" there. The
// built-in plug-ins would come from the application's resources; this build
// ships none, so installing one fails (and says so in the log).
class PluginManager {
public:
    static PluginManager& shared();

    // "<application folder>/plugins", created when missing.
    static QString pluginsDirectory();

    // In installation order.
    QList<PluginManifest> installedManifests() const;
    // The first installed manifest whose id is exactly `id`; any thread.
    std::optional<PluginManifest> manifest(const QString& id) const;

    // Installs or re-installs a built-in plug-in; true when installed.
    bool installBundledPlugin(const QString& id);
    // Whether the built-in copy should replace the installed one: true when
    // none of that id is installed, else when the built-in copy's version is
    // newer.
    bool syncBundledPlugins(const QString& id);

    // True when version `a` is newer than `b`: dotted numbers compared part
    // by part, missing parts counting as 0 and parts that are no number
    // dropped.
    static bool compareVersions(const QString& a, const QString& b);

private:
    PluginManager();
    void loadInstalledManifests();
    void saveInstalledManifests() const;

    mutable std::mutex m_mutex;
    QList<PluginManifest> m_installedManifests;
};
