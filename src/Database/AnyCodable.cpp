/*
 * Converts between QJsonValue and plain QVariants by recursion through objects and arrays; the
 * public methods wrap the two helpers, with one AnyCodable per key for maps. Integers stay
 * integers both ways as long as they fit a signed 64-bit number. The header's equality compares
 * what toJson returns, so a change to the writing side also changes which values count as equal.
 */
#include "AnyCodable.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <limits>

namespace {

QVariant plainFromJson(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::Double: {
        // Integral numbers that fit 64 bits are integers, everything else a
        // floating-point number; Qt's reader already makes that split.
        const QVariant number = json.toVariant();
        // For example, 5 comes back as a LongLong and is kept, while 5.5 goes on to the double
        // below.
        if (number.metaType().id() == QMetaType::LongLong)
            return number;
        return QVariant(json.toDouble());
    }
    case QJsonValue::Bool:
        return QVariant(json.toBool());
    case QJsonValue::String:
        return QVariant(json.toString());
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject object = json.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), plainFromJson(it.value()));
        return map;
    }
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& element : json.toArray())
            list << plainFromJson(element);
        return list;
    }
    // Both give an invalid QVariant, which plainToJson writes as null, so an undefined value comes
    // back as null.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

QJsonValue plainToJson(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        // Each of these types fits into qint64, so no value changes.
        return QJsonValue(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        // Beyond the signed range JSON readers no longer see an integer.
        const qulonglong n = value.toULongLong();
        // 2^63 - 1 is the last value written as an integer. 2^63 becomes a double, and above it
        // low digits can be rounded away: 2^63 + 1 is written as 2^63.
        if (n <= qulonglong(std::numeric_limits<qint64>::max()))
            return QJsonValue(qint64(n));
        return QJsonValue(double(n));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QJsonValue(value.toDouble());
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    case QMetaType::QString:
        return QJsonValue(value.toString());
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        // toMap converts a hash as well, so one loop serves both kinds; toList below does the same
        // for a QStringList.
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), plainToJson(it.value()));
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QVariant& element : value.toList())
            array.append(plainToJson(element));
        return array;
    }
    default:
        // A QByteArray or QDateTime, for example, ends here.
        return QJsonValue(QJsonValue::Null);
    }
}

} // namespace

AnyCodable AnyCodable::fromJson(const QJsonValue& json)
{
    return AnyCodable(plainFromJson(json));
}

QJsonValue AnyCodable::toJson() const
{
    return plainToJson(value);
}

AnyCodableMap AnyCodable::mapFromJson(const QJsonObject& object)
{
    AnyCodableMap map;
    // A member that is JSON null keeps its key with a null value, so mapToJson writes it out
    // again.
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), fromJson(it.value()));
    return map;
}

QJsonObject AnyCodable::mapToJson(const AnyCodableMap& map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value().toJson());
    return object;
}
