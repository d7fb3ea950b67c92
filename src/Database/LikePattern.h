#pragma once

#include <QString>

// LIKE patterns built from a user's text, so that "%", "_" and the escape
// character in it stand for themselves. Every pattern made here is used as
// `LIKE ? ESCAPE '\'`.
class LikePattern {
public:
    // The text with LIKE's wildcards and the escape character made literal.
    static QString escape(const QString& text);
    // Any text that contains the given text.
    static QString containing(const QString& text) { return u'%' + escape(text) + u'%'; }
    // Any text that begins with the given text.
    static QString startingWith(const QString& text) { return escape(text) + u'%'; }
};
