// The grants made without the user setting each one: a plug-in's manifest
// scopes, the launch's one-time seeding and migration, and the record of
// what seeding already did for each plug-in.

#include "ScopeStore.h"

#include "Database/DatabaseError.h"
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"

// Lists the grants a manifest asks for. Malformed targets are dropped without a message, and
// nothing is merged: a channel listed under both read and write gives two requests.
// seedManifestGrants() and seedInstalledPlugins() both build on this list, so a rule changed here
// changes both.
QList<ScopeRequest> ScopeStore::manifestRequests(const QString& pluginId, const QStringList& permissions,
                                                 const std::optional<ChannelPermissions>& channels)
{
    QList<ScopeRequest> requests;
    for (const QString& permission : permissions) {
        // A permission gives read access at most; write comes only from the channel lists below.
        if (permission != QStringLiteral("helper") && PluginManifest::isWellFormedTarget(permission))
            requests.append({permission, ScopeMode::read});
    }
    if (!channels)
        return requests;
    for (const QString& channel : channels->own.value_or(QStringList())) {
        // An own channel gives write access, so the plug-in must also own the name: a channel that
        // belongs to another plug-in is passed over here.
        if (PluginManifest::isWellFormedTarget(channel) && PluginManifest::isOwnedBy(channel, pluginId))
            requests.append({channel, ScopeMode::write});
    }
    for (const QString& channel : channels->read.value_or(QStringList())) {
        if (PluginManifest::isWellFormedTarget(channel))
            requests.append({channel, ScopeMode::read});
    }
    for (const QString& channel : channels->write.value_or(QStringList())) {
        if (PluginManifest::isWellFormedTarget(channel))
            requests.append({channel, ScopeMode::write});
    }
    return requests;
}

// Grants what the manifest asks for and the record does not hold yet, and returns just those new
// grants. An error from grant() is not caught here and leaves before the record is saved, so the
// stored record stays as it was.
QList<ScopeRequest> ScopeStore::seedManifestGrants(const QString& pluginId, const QStringList& permissions,
                                                   const std::optional<ChannelPermissions>& channels,
                                                   const QString& source)
{
    QSet<QString> record = seededTargets(pluginId);
    QList<ScopeRequest> granted;
    for (const ScopeRequest& request : manifestRequests(pluginId, permissions, channels)) {
        // The mode is part of the entry: after a recorded read on "notes.items", a manifest that
        // now asks for write gets it as something new. A bare target without a mode blocks both
        // modes.
        const QString entry = request.target + QLatin1Char('|') + modeText(request.mode);
        if (record.contains(entry) || record.contains(request.target))
            continue;
        grant(ScopeSubject::plugin(pluginId), request.target, request.mode, source);
        granted.append(request);
        record.insert(entry);
    }
    if (!granted.isEmpty())
        saveSeededTargets(pluginId, record);
    return granted;
}

void ScopeStore::seedInstalledPlugins(const QList<PluginManifest>& manifests)
{
    UserDefaults& defaults = UserDefaults::shared();
    // An empty list returns before the flag is set, so a launch that finds no plug-ins does not
    // use up the one-time seeding.
    if (defaults.optionalBool(pluginsSeededKey).value_or(false) || manifests.isEmpty())
        return;
    for (const PluginManifest& manifest : manifests) {
        const ScopeSubject subject = ScopeSubject::plugin(manifest.id);
        // Grants a plug-in already holds are the user's or an earlier
        // seeding's; neither is added to. A seeded-target record means an
        // installer or the user already decided, and a plug-in whose consent
        // was declined holds no grant, so it must not get them all here.
        if (!grantsOf(subject).isEmpty() || !seededTargets(manifest.id).isEmpty())
            continue;
        try {
            for (const ScopeRequest& request : manifestRequests(manifest.id, manifest.permissions, manifest.channels))
                grant(subject, request.target, request.mode, QStringLiteral("manifest"));
        } catch (const DatabaseError& error) {
            LOG("[ScopeStore] Seeding " + manifest.id + " failed, will retry next launch: " + error.localizedDescription());
            // Returning here skips the flag, so the next launch walks the list again; plug-ins
            // that hold grants by then are passed over by the check above.
            return;
        }
        LOG("[ScopeStore] Seeded scopes for installed plugin " + manifest.id);
    }
    defaults.set(pluginsSeededKey, true);
}

// Turns stored dial levels into grants for the plug-in "claude". What follows the prefix in the
// key is the target: "off" leaves no grant, "read" gives read, and other text gives write.
void ScopeStore::migrateClaudeDial()
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(claudeMigratedKey).value_or(false))
        return;
    const ScopeSubject claude = ScopeSubject::plugin(QStringLiteral("claude"));
    bool failed = false;
    const QVariantMap values = defaults.dictionaryRepresentation();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (!it.key().startsWith(claudeAccessPrefix) || it.value().metaType().id() != QMetaType::QString)
            continue;
        const QString target = it.key().mid(claudeAccessPrefix.size());
        if (target.isEmpty() || target == QStringLiteral("migrated"))
            continue;
        const QString level = it.value().toString();
        try {
            // Revoking comes first so that an earlier grant cannot outlive a dial set to "off".
            revoke(claude, target);
            if (level != QStringLiteral("off"))
                grant(claude, target, level == QStringLiteral("read") ? ScopeMode::read : ScopeMode::write,
                      QStringLiteral("user"));
            LOG("[ScopeStore] Migrated Claude dial for " + target + ": " + level);
        } catch (const DatabaseError& error) {
            LOG("[ScopeStore] Could not migrate Claude dial for " + target + ": " + error.localizedDescription());
            failed = true;
        }
    }
    // A failure leaves the flag unset, so the next launch migrates again.
    if (!failed)
        defaults.set(claudeMigratedKey, true);
}

// The flag is set only after all three grants went through; after a failure the next run makes all
// three again.
void ScopeStore::seedMCPIfNeeded()
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(mcpSeededKey).value_or(false))
        return;
    try {
        for (const QString& target : {QStringLiteral("clipboard.items"), QStringLiteral("notes.items"),
                                      QStringLiteral("voice.items")})
            grant(ScopeSubject::mcp(), target, ScopeMode::read, QStringLiteral("builtin"));
    } catch (const DatabaseError& error) {
        LOG("[ScopeStore] MCP seed failed, will retry next launch: " + error.localizedDescription());
        return;
    }
    defaults.set(mcpSeededKey, true);
    LOG("[ScopeStore] Seeded MCP read scope");
}

// A plug-in without a record gives an empty set, which seedInstalledPlugins() takes as no decision
// made yet.
QSet<QString> ScopeStore::seededTargets(const QString& pluginId)
{
    QSet<QString> targets;
    for (const QVariant& entry : UserDefaults::shared().array(seededTargetsPrefix + pluginId).value_or(QVariantList())) {
        if (entry.metaType().id() == QMetaType::QString)
            targets.insert(entry.toString());
    }
    return targets;
}

// Replaces the stored list as a whole, so callers pass the old entries along with the new. A QSet
// has no fixed order; sorting makes equal sets give equal lists.
void ScopeStore::saveSeededTargets(const QString& pluginId, const QSet<QString>& targets)
{
    UserDefaults::shared().set(seededTargetsPrefix + pluginId, sortedByCodePoint(QStringList(targets.begin(), targets.end())));
}

// Afterwards seedManifestGrants() finds no entries and grants the manifest's targets again.
void ScopeStore::forgetSeededTargets(const QString& pluginId)
{
    UserDefaults::shared().remove(seededTargetsPrefix + pluginId);
}
