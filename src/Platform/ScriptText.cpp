#include "ScriptText.h"

#include <QJsonArray>
#include <QJsonDocument>

QString ScriptText::string(const QString& text)
{
    return value(QJsonValue(text));
}

QString ScriptText::value(const QJsonValue& value)
{
    // Qt writes only objects and arrays as documents: the value travels in
    // a one-element array whose brackets are cut off again.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    QString literal = QString::fromUtf8(json.mid(1, json.size() - 2));
    // Line and paragraph separators end a line in older script engines.
    literal.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    literal.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return literal;
}
