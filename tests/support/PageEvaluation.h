#pragma once

// Runs a script in a web host's page and waits for its value, for tests
// that drive real pages.

#include "Platform/WebHost.h"

#include <QTest>
#include <QVariant>
#include <memory>
#include <optional>

inline QVariant evaluateInPage(WebHost& host, const QString& script, int timeoutMs = 60000)
{
    auto result = std::make_shared<std::optional<QVariant>>();
    if (!host.evaluateScript(script, [result](const QVariant& value) { *result = value; }))
        return QStringLiteral("<no page>");
    (void)QTest::qWaitFor([&] { return result->has_value(); }, timeoutMs);
    return result->value_or(QStringLiteral("<timed out>"));
}
