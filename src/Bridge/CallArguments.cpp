/*
 * Reads call arguments by JSON type without converting between types, so the text "5" is no
 * integer. A missing key yields an undefined value, which fails the same type test as a wrong
 * type.
 */
#include "CallArguments.h"

#include <cmath>
#include <limits>

std::optional<QString> CallArguments::string(const QString& key) const
{
    const QJsonValue value = m_args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<int> CallArguments::integer(const QString& key) const
{
    const QJsonValue value = m_args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    // Clamping comes before the cast because converting a double outside the int range is
    // undefined; 3e9 gives 2147483647, while 2.5 was already refused.
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

std::optional<bool> CallArguments::boolean(const QString& key) const
{
    const QJsonValue value = m_args.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<QJsonObject> CallArguments::object(const QString& key) const
{
    const QJsonValue value = m_args.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}
