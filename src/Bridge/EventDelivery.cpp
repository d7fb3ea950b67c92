/*
 * Prepares one event for delivery to several subscribers, building the payload once and caching
 * each pattern's match and script, so that subscribers sharing a pattern share the work.
 */
#include "EventDelivery.h"

#include "Database/EventRecord.h"
#include "BridgeScripts.h"

EventDelivery::EventDelivery(const QString& channel, const QJsonObject& event)
    : m_channel(channel),
      m_payload(BridgeScripts::subscriptionPayload(channel, event))
{
}

QStringList EventDelivery::matchingPatterns(const QHash<QString, QString>& subscriptions)
{
    QStringList patterns;
    for (const QString& pattern : subscriptions) {
        // A failed match is cached too, so a pattern is tested against the channel only once.
        auto match = m_matches.constFind(pattern);
        if (match == m_matches.constEnd())
            match = m_matches.insert(pattern, EventRecord::channelMatches(m_channel, pattern));
        if (*match && !patterns.contains(pattern))
            patterns << pattern;
    }
    // A QHash has no fixed order; sorting makes the delivery order repeatable.
    patterns.sort();
    return patterns;
}

QString EventDelivery::script(const QString& pattern)
{
    auto built = m_scripts.constFind(pattern);
    if (built == m_scripts.constEnd())
        built = m_scripts.insert(pattern, BridgeScripts::subscriptionEvent(pattern, m_payload));
    return *built;
}
