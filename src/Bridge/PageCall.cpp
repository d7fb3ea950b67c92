#include "PageCall.h"

#include <QJsonArray>
#include <cmath>

namespace {

// Page calls are routed under this prefix and the page's id; headless ids
// ("_rpc_" and a number) never start with it.
const QString routedPrefix = QStringLiteral("page:");

// The UTF-8 size of the text as the page's JSON.stringify writes it.
qint64 stringSize(const QString& text)
{
    qint64 size = 2;
    const QChar* units = text.constData();
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = units[i].unicode();
        if (unit < 0x80) {
            if (unit == u'"' || unit == u'\\')
                size += 2;
            else if (unit >= 0x20)
                size += 1;
            else
                size += (unit == u'\b' || unit == u'\f' || unit == u'\n' || unit == u'\r' || unit == u'\t') ? 2 : 6;
        } else if (unit < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1].unicode())) {
            size += 4;
            ++i;
        } else {
            // A lone surrogate is written as \uXXXX.
            size += QChar::isSurrogate(unit) ? 6 : 3;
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
    case QJsonValue::String:
        size += stringSize(value.toString());
        break;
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
