#pragma once

#include <QJsonValue>
#include <QString>

// The one way text enters a script the application evaluates in a page:
// as a JSON literal, which is also a valid script literal. Building scripts
// by gluing raw or half-escaped text lets a value end the literal and run
// code of its own.
class ScriptText {
public:
    // The text as a double-quoted literal.
    static QString string(const QString& text);
    // Any JSON value as a literal; a string as by string(), null for an
    // undefined value.
    static QString value(const QJsonValue& value);
};
