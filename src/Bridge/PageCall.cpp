#include "PageCall.h"

#include <QJsonArray>
#include <array>
#include <cmath>

namespace {

// Page calls are routed under this prefix and the page's id; headless ids
// ("_rpc_" and a number) never start with it.
const QString routedPrefix = QStringLiteral("page:");

// What each ASCII character takes in a JSON string literal: a quote and a
// backslash are escaped in two, \b \f \n \r \t likewise, the other
// control characters as \u00XX.
constexpr std::array<quint8, 128> asciiSizes = [] {
    std::array<quint8, 128> sizes{};
    for (int c = 0; c < 128; ++c)
        sizes[c] = c < 0x20 ? 6 : 1;
    for (int c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
        sizes[c] = 2;
    return sizes;
}();

// The UTF-8 size of the text as the page's JSON.stringify writes it.
qint64 stringSize(const QString& text)
{
    qint64 size = 2;
    const char16_t* units = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            size += asciiSizes[unit];
        } else if (unit < 0x800) {
            size += 2;
        } else if (!QChar::isSurrogate(unit)) {
            size += 3;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1])) {
            size += 4;
            ++i;
        } else {
            size += 6; // a lone surrogate is written as \uXXXX
        }
    }
    return size;
}

qint64 numberSize(double number)
{
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9007199254740992.0) {
        qint64 size = number < 0 ? 2 : 1;
        for (double rest = std::fabs(number); rest >= 10; rest = std::trunc(rest / 10))
            ++size;
        return size;
    }
    return 24; // the longest shortest form of a double
}

// Adds the value's JSON size to `size`; stops early once it is over `limit`.
void addSize(const QJsonValue& value, qint64& size, qint64 limit)
{
    if (size > limit)
        return;
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        size += 4;
        break;
    case QJsonValue::Bool:
        size += value.toBool() ? 4 : 5;
        break;
    case QJsonValue::Double:
        size += numberSize(value.toDouble());
        break;
    case QJsonValue::String: {
        const QString text = value.toString();
        // Every unit takes a byte at least: a text longer than what is left
        // is over without counting it.
        size += size + text.size() + 2 > limit ? text.size() + 2 : stringSize(text);
        break;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        size += 2 + std::max<qint64>(0, array.size() - 1);
        for (const QJsonValue& element : array) {
            addSize(element, size, limit);
            if (size > limit)
                return;
        }
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        size += 2 + std::max<qint64>(0, object.size() - 1);
        for (auto it = object.begin(); it != object.end(); ++it) {
            size += stringSize(it.key()) + 1;
            addSize(it.value(), size, limit);
            if (size > limit)
                return;
        }
        break;
    }
    }
}

} // namespace

std::optional<PageCall> PageCall::parse(const QJsonValue& body)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    if (object.isEmpty())
        return std::nullopt;
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue nameSpace = object.value(QStringLiteral("namespace"));
    const QJsonValue method = object.value(QStringLiteral("method"));
    if (!id.isString() || !nameSpace.isString() || !method.isString())
        return std::nullopt;
    const QJsonValue args = object.value(QStringLiteral("args"));
    return PageCall{id.toString(), nameSpace.toString(), method.toString(),
                    args.isObject() ? args.toObject() : QJsonObject()};
}

QString PageCall::routedId(const QString& pageId)
{
    return routedPrefix + pageId;
}

std::optional<QString> PageCall::pageId(const QString& routedId)
{
    if (!routedId.startsWith(routedPrefix))
        return std::nullopt;
    return routedId.mid(routedPrefix.size());
}

bool PageCall::isOversized(const QJsonValue& body)
{
    qint64 size = 0;
    addSize(body, size, maximumPostBytes);
    return size > maximumPostBytes;
}
