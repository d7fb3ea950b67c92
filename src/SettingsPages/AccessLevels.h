#pragma once

#include "Plugins/PluginManifest.h"
#include "Plugins/ScopeStore.h"
#include "Plugins/ScopeSubject.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The grants of plug-ins and the local MCP client as the settings page shows
// them: three-way levels ("off", "read", "full") per subject and namespace
// under "scope.<subject key with '-' for ':'>.<namespace>" keys, and the
// assistant's per-target levels under "plugin.claude.access.<target>".
class AccessLevels {
public:
    using ManifestSource = std::function<QList<PluginManifest>()>;
    AccessLevels(ScopeStore& store, ManifestSource manifests);

    struct ScopeKey {
        ScopeSubject subject;
        QString namespaceName;
    };
    // Nothing when the key is no access key of a plug-in, device or MCP.
    static std::optional<ScopeKey> parseScopeKey(const QString& key);
    static QString accessKey(const ScopeSubject& subject, const QString& namespaceName);
    static bool isLevel(const QJsonValue& value);

    // What a level may grant the subject: its installed manifest's requests,
    // nothing for a device, the three item channels for the MCP client.
    QList<ScopeRequest> grantableRequests(const ScopeSubject& subject) const;
    // "full" with a write grant covering the namespace, "read" with any, else "off".
    QString level(const ScopeSubject& subject, const QString& namespaceName) const;

    // The "Plugin Access" section; `icon` is its inline SVG.
    QJsonObject buildPermissionsSection(const QString& icon) const;
    // The assistant's rows, one per target, for its own section.
    QJsonArray claudeAccessRows() const;

    // A written access level: applied and logged as what is now in force.
    // Nothing when the key and value are no access level; otherwise whether
    // every change was stored (the caller answers the page and stops).
    std::optional<bool> applyAccessLevel(const QString& key, const QJsonValue& value) const;
    // A written "plugin.claude.access.<target>" level: the assistant's grant
    // on the target changes when the target and level are well formed.
    // Nothing when they are not; otherwise whether the change was stored.
    std::optional<bool> applyClaudeAccess(const QString& key, const QJsonValue& value) const;
    // The assistant's level on one target, as its row shows it.
    QString claudeLevel(const QString& target) const { return level(ScopeSubject::plugin(QStringLiteral("claude")), target); }

private:
    void appendAccessRows(QJsonArray& rows, const QJsonArray& options, const ScopeSubject& subject,
                          const QString& displayName, const QList<ScopeRequest>& requests) const;

    ScopeStore& m_store;
    ManifestSource m_manifests;
};
