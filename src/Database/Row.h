/*
 * Keeps a fetched row as two parallel lists and answers by position or by column name. The named
 * getters all go through value(), so an unknown column looks the same as NULL, and the plain typed
 * getters turn both into empty text, 0 or false.
 */
#pragma once

#include <QStringList>
#include <QVariant>
#include <QVector>
#include <optional>

// One fetched row: column names and values. SQLite NULL is an invalid
// QVariant; INTEGER is qint64, REAL double, TEXT QString, BLOB QByteArray.
class Row {
public:
    Row() = default;
    Row(QStringList columns, QVariantList values) : m_columns(std::move(columns)), m_values(std::move(values)) {}

    int count() const { return int(m_values.size()); }
    const QStringList& columnNames() const { return m_columns; }
    bool hasColumn(const QString& name) const { return m_columns.contains(name); }

    // The range check also serves lookups by name: indexOf gives -1 for an unknown column, which
    // ends here as an invalid QVariant.
    QVariant value(int index) const { return index >= 0 && index < m_values.size() ? m_values[index] : QVariant(); }
    QVariant value(const QString& name) const { return value(int(m_columns.indexOf(name))); }
    QVariant operator[](const QString& name) const { return value(name); }
    QVariant operator[](int index) const { return value(index); }

    bool isNull(const QString& name) const { return !value(name).isValid(); }
    QString text(const QString& name) const { return value(name).toString(); }
    std::optional<QString> optionalText(const QString& name) const
    {
        // Keeps NULL apart from empty text, which text() cannot do: an empty string comes back as
        // a present value.
        const QVariant v = value(name);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
    qint64 integer(const QString& name) const { return value(name).toLongLong(); }
    double real(const QString& name) const { return value(name).toDouble(); }
    // Any nonzero integer counts as true, not just 1.
    bool boolean(const QString& name) const { return value(name).toLongLong() != 0; }

private:
    QStringList m_columns;
    QVariantList m_values;
};
