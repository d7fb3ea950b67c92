#include "AccessLevels.h"

#include "Logging/Logger.h"

#include <QSet>
#include <algorithm>

namespace {

const QString scopePrefix = QStringLiteral("scope.");
const QString off = QStringLiteral("off");
const QString readLevel = QStringLiteral("read");
const QString full = QStringLiteral("full");

QJsonObject option(const QString& value, const QString& label)
{
    return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}};
}

QJsonArray levelOptions(const QString& offLabel, const QString& readLabel, const QString& fullLabel)
{
    return {option(off, offLabel), option(readLevel, readLabel), option(full, fullLabel)};
}

QJsonObject selectRow(const QString& key, const QString& label, const QString& description,
                      const QJsonArray& options, const QString& level)
{
    return {{QStringLiteral("key"), key},           {QStringLiteral("label"), label},
            {QStringLiteral("description"), description}, {QStringLiteral("type"), QStringLiteral("select")},
            {QStringLiteral("options"), options},   {QStringLiteral("default"), level}};
}

// The options a row offers: "read" only when a request lies in the
// namespace, "full" only when one of them asks to write. A level beyond those
// would be applied as less than it says; the level in force is kept so that
// the row shows it.
QJsonArray offeredOptions(const QJsonArray& options, const QList<ScopeRequest>& inNamespace, const QString& current)
{
    const bool readable = !inNamespace.isEmpty();
    const bool writable = std::any_of(inNamespace.begin(), inNamespace.end(),
                                      [](const ScopeRequest& request) { return request.mode == ScopeMode::write; });
    QJsonArray offered;
    for (const QJsonValue& option : options) {
        const QString value = option[QStringLiteral("value")].toString();
        if (value == off || value == current || (value == readLevel && readable) || (value == full && writable))
            offered.append(option);
    }
    return offered;
}

bool isClaudeTarget(const QString& target)
{
    if (target.isEmpty())
        return false;
    for (const char32_t c : target.toUcs4()) {
        if (!QChar::isLetterOrNumber(c) && c != U'-' && c != U'_')
            return false;
    }
    return true;
}

} // namespace

AccessLevels::AccessLevels(ScopeStore& store, ManifestSource manifests) : m_store(store), m_manifests(std::move(manifests))
{
}

std::optional<AccessLevels::ScopeKey> AccessLevels::parseScopeKey(const QString& key)
{
    if (!key.startsWith(scopePrefix))
        return std::nullopt;
    const QString rest = key.mid(scopePrefix.size());
    const qsizetype dot = rest.lastIndexOf(u'.');
    if (dot < 0)
        return std::nullopt;
    QString subjectText = rest.left(dot);
    const QString namespaceName = rest.mid(dot + 1);
    const qsizetype dash = subjectText.indexOf(u'-');
    if (dash >= 0)
        subjectText[dash] = u':';
    const std::optional<ScopeSubject> subject = ScopeSubject::fromKey(subjectText);
    if (!subject || namespaceName.isEmpty())
        return std::nullopt;
    return ScopeKey{*subject, namespaceName};
}

QString AccessLevels::accessKey(const ScopeSubject& subject, const QString& namespaceName)
{
    return scopePrefix + QString(subject.key()).replace(u':', u'-') + u'.' + namespaceName;
}

bool AccessLevels::isLevel(const QJsonValue& value)
{
    const QString text = value.toString();
    return value.isString() && (text == off || text == readLevel || text == full);
}

QList<ScopeRequest> AccessLevels::grantableRequests(const ScopeSubject& subject) const
{
    switch (subject.kind()) {
    case ScopeSubject::Kind::plugin:
        for (const PluginManifest& manifest : m_manifests()) {
            if (manifest.id == subject.id())
                return ScopeStore::manifestRequests(manifest.id, manifest.permissions, manifest.channels);
        }
        return {};
    case ScopeSubject::Kind::device:
        return {};
    case ScopeSubject::Kind::mcp:
        return {{QStringLiteral("clipboard.items"), ScopeMode::write},
                {QStringLiteral("notes.items"), ScopeMode::write},
                {QStringLiteral("voice.items"), ScopeMode::write}};
    }
    return {};
}

QString AccessLevels::level(const ScopeSubject& subject, const QString& namespaceName) const
{
    if (m_store.hasGrant(subject, namespaceName, ScopeMode::write))
        return full;
    if (m_store.hasGrant(subject, namespaceName, ScopeMode::read))
        return readLevel;
    return off;
}

QJsonObject AccessLevels::buildPermissionsSection(const QString& icon) const
{
    const QJsonArray options =
        levelOptions(QStringLiteral("No access"), QStringLiteral("Read only"), QStringLiteral("Read and change"));
    QList<PluginManifest> manifests = m_manifests();
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const PluginManifest& a, const PluginManifest& b) { return a.name < b.name; });
    QJsonArray rows;
    for (const PluginManifest& manifest : manifests)
        appendAccessRows(rows, options, ScopeSubject::plugin(manifest.id), manifest.name,
                         ScopeStore::manifestRequests(manifest.id, manifest.permissions, manifest.channels));
    const ScopeSubject mcp = ScopeSubject::mcp();
    appendAccessRows(rows, options, mcp, QStringLiteral("AI tools (MCP)"), grantableRequests(mcp));
    return {{QStringLiteral("id"), QStringLiteral("permissions")},
            {QStringLiteral("name"), QStringLiteral("Plugin Access")},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("builtIn"), true},
            {QStringLiteral("settings"), rows}};
}

void AccessLevels::appendAccessRows(QJsonArray& rows, const QJsonArray& options, const ScopeSubject& subject,
                                    const QString& displayName, const QList<ScopeRequest>& requests) const
{
    QSet<QString> namespaces = m_store.grantedNamespaces(subject);
    for (const ScopeRequest& request : requests)
        namespaces.insert(ScopeStore::namespaceOf(request.target));
    QStringList sorted(namespaces.begin(), namespaces.end());
    std::sort(sorted.begin(), sorted.end());
    for (const QString& namespaceName : sorted) {
        QList<ScopeRequest> inNamespace;
        QStringList targets;
        for (const ScopeRequest& request : requests) {
            if (ScopeStore::namespaceOf(request.target) != namespaceName)
                continue;
            inNamespace.append(request);
            if (!targets.contains(request.target))
                targets.append(request.target);
        }
        std::sort(targets.begin(), targets.end());
        const QString description =
            targets.isEmpty() ? namespaceName : QStringLiteral("Channels: ") + targets.join(QStringLiteral(", "));
        const QString current = level(subject, namespaceName);
        rows.append(selectRow(accessKey(subject, namespaceName),
                              displayName + QStringLiteral(": ") + ScopeStore::targetDescription(namespaceName),
                              description, offeredOptions(options, inNamespace, current), current));
    }
}

QJsonArray AccessLevels::claudeAccessRows() const
{
    QList<std::pair<QString, QString>> targets{{QStringLiteral("clipboard"), QStringLiteral("Clipboard")},
                                               {QStringLiteral("images"), QStringLiteral("Screenshots")},
                                               {QStringLiteral("voice"), QStringLiteral("Voice")},
                                               {QStringLiteral("notes"), QStringLiteral("Notes")}};
    for (const PluginManifest& manifest : m_manifests()) {
        const bool listed = std::any_of(targets.begin(), targets.end(),
                                        [&](const auto& target) { return target.first == manifest.id; });
        if (manifest.id != QStringLiteral("claude") && !listed)
            targets.append({manifest.id, manifest.name});
    }
    const QJsonArray options =
        levelOptions(QStringLiteral("Off"), QStringLiteral("Read only"), QStringLiteral("Full (read + act)"));
    const ScopeSubject claude = ScopeSubject::plugin(QStringLiteral("claude"));
    QJsonArray rows;
    for (const auto& [id, name] : targets) {
        rows.append(selectRow(QStringLiteral("access.") + id, name + QStringLiteral(" access"),
                              QStringLiteral("What Claude can do with ") + name +
                                  QStringLiteral(". Off: hidden. Read only: list/query/get. Full: also "
                                                 "create/update/delete."),
                              options, level(claude, id)));
    }
    return rows;
}

std::optional<bool> AccessLevels::applyAccessLevel(const QString& key, const QJsonValue& value) const
{
    const std::optional<ScopeKey> scopeKey = parseScopeKey(key);
    if (!scopeKey || !isLevel(value))
        return std::nullopt;
    const QString chosen = value.toString();
    const bool stored =
        m_store.applyLevel(scopeKey->subject, scopeKey->namespaceName, chosen, grantableRequests(scopeKey->subject));
    // What the grants give now, which the log tells as it is: a change the
    // store refused is not logged as made.
    const QString inForce = level(scopeKey->subject, scopeKey->namespaceName);
    const QString row = QStringLiteral("[Settings] ") + scopeKey->subject.key() + u' ' + scopeKey->namespaceName;
    if (!stored)
        LOG(row + QStringLiteral(" not set to ") + chosen + QStringLiteral(": ") + inForce + QStringLiteral(" in force"));
    else if (inForce != chosen)
        LOG(row + QStringLiteral(" -> ") + chosen + QStringLiteral(": ") + inForce + QStringLiteral(" in force"));
    else
        LOG(row + QStringLiteral(" -> ") + chosen);
    return stored;
}

std::optional<bool> AccessLevels::applyClaudeAccess(const QString& key, const QJsonValue& value) const
{
    const QString target = key.mid(ScopeStore::claudeAccessPrefix.size());
    if (!key.startsWith(ScopeStore::claudeAccessPrefix) || !isClaudeTarget(target) || !isLevel(value))
        return std::nullopt;
    return m_store.applyClaudeLevel(target, value.toString());
}
