#include "PluginManager.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace {

QString installedListPath()
{
    return PluginManager::pluginsDirectory() + QStringLiteral("/installed.json");
}

// The numeric parts of a dotted version; pieces that are no whole number
// (optional sign, decimal digits) are left out.
QList<qint64> versionParts(const QString& version)
{
    QList<qint64> parts;
    for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const bool signOnly = piece == QStringLiteral("+") || piece == QStringLiteral("-");
        bool digitsOnly = !signOnly;
        for (qsizetype index = (piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-'))) ? 1 : 0;
             digitsOnly && index < piece.size(); ++index)
            digitsOnly = piece[index] >= QLatin1Char('0') && piece[index] <= QLatin1Char('9');
        bool ok = false;
        const qint64 number = piece.toLongLong(&ok);
        if (digitsOnly && ok)
            parts.append(number);
    }
    return parts;
}

} // namespace

PluginManager& PluginManager::shared()
{
    static auto* instance = new PluginManager;
    return *instance;
}

PluginManager::PluginManager()
{
    loadInstalledManifests();
}

QString PluginManager::pluginsDirectory()
{
    const QString path = AppPaths::applicationSupportDirectory() + QStringLiteral("/plugins");
    // A folder that cannot be made shows up later as files that cannot be
    // read or written.
    QDir().mkpath(path);
    return path;
}

QList<PluginManifest> PluginManager::installedManifests() const
{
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

void PluginManager::loadInstalledManifests()
{
    QFile file(installedListPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        return;
    QList<PluginManifest> decoded;
    for (const QJsonValue& element : document.array()) {
        std::optional<PluginManifest> manifest = element.isObject() ? PluginManifest::fromJson(element.toObject())
                                                                    : std::nullopt;
        // One unreadable entry makes the whole list unreadable.
        if (!manifest)
            return;
        decoded.append(*manifest);
    }
    QList<PluginManifest> kept;
    for (const PluginManifest& manifest : decoded) {
        if (QFileInfo::exists(pluginsDirectory() + QLatin1Char('/') + manifest.id))
            kept.append(manifest);
    }
    {
        std::lock_guard lock(m_mutex);
        m_installedManifests = kept;
    }
    if (kept.size() != decoded.size())
        saveInstalledManifests();
}

void PluginManager::saveInstalledManifests() const
{
    QJsonArray array;
    for (const PluginManifest& manifest : installedManifests())
        array.append(manifest.toJson());
    QFile file(installedListPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

bool PluginManager::installBundledPlugin(const QString& id)
{
    // No built-in plug-in ships with this build, so there is nothing to copy.
    LOG("[PluginManager] Bundled plugin not found: " + id);
    return false;
}

bool PluginManager::syncBundledPlugins(const QString& id)
{
    const QList<PluginManifest> installed = installedManifests();
    const bool isInstalled = std::any_of(installed.begin(), installed.end(),
                                         [&](const PluginManifest& manifest) { return manifest.id == id; });
    // Without a built-in copy there is nothing newer to offer.
    return !isInstalled;
}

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
