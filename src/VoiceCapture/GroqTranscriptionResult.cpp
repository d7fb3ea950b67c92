/*
 * Checks the service's JSON answer and converts it into plain structs. decode() goes through the
 * object key by key: required() and optional() settle whether a value must be there, and textOf(),
 * number() and integer() settle its type, throwing a JSONError that names the key. The first
 * failure ends the decoding, so a caller gets a whole result or an exception, not a partial
 * result.
 */
#include "GroqTranscriptionResult.h"

#include "Service/JSONError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace {
[[noreturn]] void fail(const QString& key, const char* expected)
{
    throw JSONError(QStringLiteral("The value of \"%1\" is not %2").arg(key, QLatin1String(expected)));
}

QJsonValue required(const QJsonObject& object, const QString& key)
{
    // A missing key reads as undefined. A null is treated alike, so "text": null is reported as
    // having no value, not as a wrong type.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        throw JSONError(QStringLiteral("No value for the key \"%1\"").arg(key));
    return value;
}

QString textOf(const QJsonValue& value, const QString& key)
{
    if (!value.isString())
        fail(key, "a text");
    return value.toString();
}

double number(const QJsonValue& value, const QString& key)
{
    if (!value.isDouble())
        fail(key, "a number");
    return value.toDouble();
}

// A whole number that fits; 2.0 is one, 2.5 is not.
int integer(const QJsonValue& value, const QString& key)
{
    // NaN is not equal to itself, so a value that is no number fails the test below too. The range
    // is checked before the cast because converting a double that does not fit an int is
    // undefined: 2147483647 passes, 2147483648 is refused.
    const double number = value.isDouble() ? value.toDouble() : std::numeric_limits<double>::quiet_NaN();
    if (!(number == std::trunc(number) && number >= std::numeric_limits<int>::min()
          && number <= std::numeric_limits<int>::max()))
        fail(key, "a whole number");
    return int(number);
}

QJsonObject object(const QJsonValue& value, const QString& key)
{
    if (!value.isObject())
        fail(key, "an object");
    return value.toObject();
}

// Absent and null alike give none.
template <typename T, typename Read>
std::optional<T> optional(const QJsonObject& object, const QString& key, Read read)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return read(value, key);
}

template <typename T, typename ReadElement>
std::optional<QList<T>> optionalList(const QJsonObject& object, const QString& key, ReadElement readElement)
{
    // An absent list stays none while [] gives an empty list, so callers can tell the two apart.
    return optional<QList<T>>(object, key, [&](const QJsonValue& value, const QString& name) {
        if (!value.isArray())
            fail(name, "a list");
        QList<T> list;
        // The "::" is needed because the parameter `object` hides the function of that name. A bad
        // element is reported under the list's key: [3] for "segments" fails as "segments" not
        // being an object.
        for (const QJsonValue& element : value.toArray())
            list.append(readElement(::object(element, name)));
        return list;
    });
}
} // namespace

GroqTranscriptionResult GroqTranscriptionResult::decode(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw JSONError(error.errorString());
    // An array such as [] parses without error and is stopped here.
    if (!document.isObject())
        throw JSONError(QStringLiteral("The answer is not a JSON object"));
    const QJsonObject root = document.object();

    GroqTranscriptionResult result;
    result.text = textOf(required(root, QStringLiteral("text")), QStringLiteral("text"));
    result.language = optional<QString>(root, QStringLiteral("language"), textOf);
    result.duration = optional<double>(root, QStringLiteral("duration"), number);
    result.segments = optionalList<GroqSegment>(root, QStringLiteral("segments"), [](const QJsonObject& element) {
        GroqSegment segment;
        // Only the id may be absent; a segment without its times or text fails the whole answer.
        segment.id = optional<int>(element, QStringLiteral("id"), integer);
        segment.start = number(required(element, QStringLiteral("start")), QStringLiteral("start"));
        segment.end = number(required(element, QStringLiteral("end")), QStringLiteral("end"));
        segment.text = textOf(required(element, QStringLiteral("text")), QStringLiteral("text"));
        return segment;
    });
    result.words = optionalList<GroqWord>(root, QStringLiteral("words"), [](const QJsonObject& element) {
        GroqWord word;
        word.word = textOf(required(element, QStringLiteral("word")), QStringLiteral("word"));
        word.start = number(required(element, QStringLiteral("start")), QStringLiteral("start"));
        word.end = number(required(element, QStringLiteral("end")), QStringLiteral("end"));
        return word;
    });
    return result;
}
