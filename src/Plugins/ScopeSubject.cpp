/*
 * Converts a grant's holder to its stored text and back; the words in key() and fromKey() must
 * stay the same.
 */
#include "ScopeSubject.h"

std::optional<ScopeSubject> ScopeSubject::fromKey(const QString& key)
{
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const QString word = key.left(colon);
    // Only the first colon splits, so "device:a:b" gives the id "a:b".
    const QString rest = key.mid(colon + 1);
    if (word == QStringLiteral("plugin"))
        return plugin(rest);
    if (word == QStringLiteral("device"))
        return device(rest);
    if (word == QStringLiteral("mcp"))
        return mcp();
    return std::nullopt;
}

QString ScopeSubject::key() const
{
    switch (m_kind) {
    case Kind::plugin:
        return QStringLiteral("plugin:") + m_id;
    case Kind::device:
        return QStringLiteral("device:") + m_id;
    case Kind::mcp:
        break;
    }
    return QStringLiteral("mcp:local");
}
