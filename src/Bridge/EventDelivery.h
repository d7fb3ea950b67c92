#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One event on its way into the subscribed pages: {channel, event} is
// encoded once, and the script for each pattern is built once and shared
// by every page subscribed with it. Every text enters the script through
// the one script-text encoder, the pattern included (a page chooses it).
class EventDelivery {
public:
    EventDelivery(const QString& channel, const QJsonObject& event);

    const QString& channel() const { return m_channel; }
    // The distinct patterns among a page's subscriptions (id -> pattern)
    // that cover the channel, in text order: a pattern subscribed under two
    // ids is emitted once, and both callbacks hear it by its event name.
    QStringList matchingPatterns(const QHash<QString, QString>& subscriptions);
    // Emits the event in a page as "event:" + pattern with {channel, event}.
    QString script(const QString& pattern);

private:
    QString m_channel;
    // The JSON literal of {channel, event}.
    QString m_payload;
    QHash<QString, bool> m_matches;
    QHash<QString, QString> m_scripts;
};
