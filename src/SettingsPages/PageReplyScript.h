#pragma once

#include <QJsonArray>
#include <QString>

// The one way the settings and account pages are answered: a call of a
// global function of the page with JSON values as its arguments. Texts go
// in as JSON strings (a server's error body may hold quotes, backslashes or
// line breaks; a key or manifest text must never run as script), objects
// and lists as JSON, absent values as null.
class PageReplyScript {
public:
    // "window.<function>(<arg>, <arg>, …)". `function` is one of the page's
    // own names, never outside input.
    static QString call(const QString& function, const QJsonArray& arguments = {});
};
