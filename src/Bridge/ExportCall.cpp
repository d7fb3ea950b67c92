/*
 * Builds the script that calls a function exported by another page and reads back the JSON text it
 * settles to, so the "result" and "error" keys must stay the same in both halves.
 */
#include "ExportCall.h"

#include "Platform/ScriptText.h"

#include <QJsonDocument>

QString ExportCall::expression(const QString& method, const QJsonObject& args)
{
    // The method and the arguments travel as one encoded value, so neither is pasted into the
    // script as code.
    const QJsonObject payload{{QStringLiteral("method"), method}, {QStringLiteral("args"), args}};
    return QStringLiteral("(async function() {\n    try {\n        var payload = ") + ScriptText::value(payload)
           + QStringLiteral(";\n        var result = await window.quarvelline._handleExport(payload.method, payload.args);\n"
                            "        return JSON.stringify({ result: result });\n    } catch(e) {\n"
                            "        return JSON.stringify({ error: e.message || String(e) });\n    }\n})()");
}

CallReply ExportCall::reply(const QJsonValue& settled, const std::optional<QString>& failure)
{
    if (failure)
        return CallReply::failure(QStringLiteral("RPC failed: ") + *failure);
    const CallReply invalid = CallReply::failure(QStringLiteral("Invalid RPC response"));
    if (!settled.isString())
        return invalid;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(settled.toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return invalid;
    const QJsonObject answer = document.object();
    // An error text wins over a result; an error that is no text is passed over.
    const QJsonValue pageError = answer.value(QStringLiteral("error"));
    if (pageError.isString())
        return CallReply::failure(pageError.toString());
    const QJsonValue result = answer.value(QStringLiteral("result"));
    // JSON.stringify drops undefined, so a function returning nothing settles to {} and succeeds
    // without a result, while a returned null stays a null value.
    return CallReply::success(result.isUndefined() ? std::nullopt : std::optional<QJsonValue>(result));
}
