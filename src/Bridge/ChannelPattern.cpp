/*
 * Turns channel patterns into an SQL condition whose text is bound to a `?` placeholder, never
 * spliced into the statement.
 */
#include "ChannelPattern.h"

QString ChannelPattern::glob(const QString& pattern)
{
    QString text;
    text.reserve(pattern.size() + 8);
    for (const QChar character : pattern) {
        // A set of one character matches just that character, so `a?b[*` becomes `a[?]b[[]*`. A
        // `]` outside a set is already literal.
        if (character == u'?')
            text += QStringLiteral("[?]");
        else if (character == u'[')
            text += QStringLiteral("[[]");
        else
            text += character;
    }
    return text;
}

namespace {

ChannelPattern::Condition matching(const QString& pattern)
{
    return {QStringLiteral("event.channel GLOB ?"), ChannelPattern::glob(pattern)};
}

ChannelPattern::Condition equal(const QString& channel)
{
    return {QStringLiteral("event.channel = ?"), channel};
}

} // namespace

ChannelPattern::Condition ChannelPattern::queryCondition(const QString& channel)
{
    return channel.contains(u'*') ? matching(channel) : equal(channel);
}

ChannelPattern::Condition ChannelPattern::searchCondition(const QString& channel)
{
    return channel.endsWith(u'*') ? matching(channel) : equal(channel);
}
