#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QVariant>

// A JSON value of any shape carried through the wire records unchanged.
// `value` holds a plain value: qint64, double, bool, QString, QVariantMap or
// QVariantList (whose elements are plain values again), or an invalid
// QVariant for JSON null.
class AnyCodable {
public:
    AnyCodable() = default;
    explicit AnyCodable(QVariant plainValue) : value(std::move(plainValue)) {}

    // Never fails: a JSON null (or undefined) reads as the null value.
    static AnyCodable fromJson(const QJsonValue& json);
    // Never fails: a value of a kind JSON cannot hold is written as null.
    QJsonValue toJson() const;

    bool isNull() const { return !value.isValid() || value.isNull(); }
    bool operator==(const AnyCodable& other) const { return toJson() == other.toJson(); }
    bool operator!=(const AnyCodable& other) const { return !(*this == other); }

    QVariant value;

    // A JSON object read and written one wrapped value per key.
    static QMap<QString, AnyCodable> mapFromJson(const QJsonObject& object);
    static QJsonObject mapToJson(const QMap<QString, AnyCodable>& map);
};

using AnyCodableMap = QMap<QString, AnyCodable>;
