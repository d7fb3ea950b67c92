#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The arguments of one plug-in call, read by type: a value of another type
// than the one asked for counts as absent, as a missing key does.
class CallArguments {
public:
    explicit CallArguments(const QJsonObject& args) : m_args(args) {}

    std::optional<QString> string(const QString& key) const;
    // A JSON number with no fractional part; beyond the int range it is
    // clamped to the nearest end.
    std::optional<int> integer(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<QJsonObject> object(const QString& key) const;
    bool has(const QString& key) const { return m_args.contains(key); }

private:
    QJsonObject m_args;
};
