#pragma once

#include <QString>
#include <optional>

// Who holds a grant: a plug-in, another of the user's devices, or the local
// MCP client. Its key is the text stored in the grant table.
class ScopeSubject {
public:
    enum class Kind { plugin, device, mcp };

    static ScopeSubject plugin(const QString& id) { return ScopeSubject(Kind::plugin, id); }
    static ScopeSubject device(const QString& id) { return ScopeSubject(Kind::device, id); }
    static ScopeSubject mcp() { return ScopeSubject(Kind::mcp, {}); }

    // Parses a key: the word before the first ":" picks the kind ("mcp"
    // whatever follows); no colon or another word gives nothing.
    static std::optional<ScopeSubject> fromKey(const QString& key);

    // "plugin:<id>", "device:<id>" or "mcp:local".
    QString key() const;

    Kind kind() const { return m_kind; }
    // The plug-in's or device's id; empty for the MCP client.
    const QString& id() const { return m_id; }
    bool isPlugin() const { return m_kind == Kind::plugin; }

    bool operator==(const ScopeSubject&) const = default;

private:
    ScopeSubject(Kind kind, QString id) : m_kind(kind), m_id(std::move(id)) {}

    Kind m_kind;
    QString m_id;
};
