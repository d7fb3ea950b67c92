#pragma once

#include "Bridge/CallReply.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// A call into a function another plug-in's page exported: the expression
// that runs it there, and the reply made of what that expression settles to.
class ExportCall {
public:
    // An async function expression, run at once; it settles to the JSON
    // text of {"result": value} or {"error": message}.
    static QString expression(const QString& method, const QJsonObject& args);
    // The reply to the caller: the page's error text, its result (none when
    // it gave none), "RPC failed: " + the failure's description, or
    // "Invalid RPC response" for anything else.
    static CallReply reply(const QJsonValue& settled, const std::optional<QString>& failure);
};
