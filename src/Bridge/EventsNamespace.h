#pragma once

#include "Bridge/PluginBridge.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class Database;

// The event table as plug-ins see it, one channel at a time: post, update,
// get, search, query, delete, subscribe and emit. Every channel is decided
// for the calling bridge (its own namespace, the free names, its grants; the
// assistant's dial first). Posted, updated and emitted events go on to the
// subscribed pages. Each call is answered exactly once through the reply it
// is given; database work runs on the calling thread, on the application's
// pool, every value bound.
class EventsNamespace {
public:
    // `subscriptions` is the bridge's own map of subscription id to pattern.
    EventsNamespace(PluginBridge& bridge, QHash<QString, QString>& subscriptions)
        : m_bridge(bridge), m_subscriptions(subscriptions)
    {
    }

    void handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply);

    // What "query" selects; absent parts select everything.
    struct Query {
        std::optional<QString> channel;
        std::optional<QString> type;
        std::optional<QString> author;
        int limit = 100;
        int offset = 0;
        bool descending = false;
        bool byUpdatedAt = false;
        std::optional<QDateTime> after;
        std::optional<QDateTime> before;
    };
    // Live events by the query. Throws DatabaseError.
    static std::vector<EventRecord> queryEvents(Database& db, const Query& query);
    // Live events whose content holds every word as a prefix, newest first,
    // at most min(limit, 200); full-text syntax errors throw DatabaseError.
    static std::vector<EventRecord> searchEvents(Database& db, const QString& text, const QStringList& channels,
                                                 const std::optional<QDateTime>& since, int limit);
    // The session id of a channel "claude.session-<id>.messages".
    static std::optional<QString> messagesSessionId(const QString& channel);
    // An event in the form every reply and delivery hands out.
    static QJsonObject dictionary(const EventRecord& event);

private:
    void post(const QJsonObject& args, const PluginBridge::Completion& reply);
    void update(const QJsonObject& args, const PluginBridge::Completion& reply);
    void get(const QJsonObject& args, const PluginBridge::Completion& reply);
    void search(const QJsonObject& args, const PluginBridge::Completion& reply);
    void query(const QJsonObject& args, const PluginBridge::Completion& reply);
    void remove(const QJsonObject& args, const PluginBridge::Completion& reply);
    void subscribe(const QJsonObject& args, const PluginBridge::Completion& reply);
    void emitEvent(const QJsonObject& args, const PluginBridge::Completion& reply);

    // The assistant's dial, then the channel rule; nothing when allowed.
    std::optional<QString> channelDenial(const QString& channel, ScopeMode mode);
    // Into `event`: the live event with that id, which the bridge may
    // write; none when there is no live event. False after replying
    // `failure` + a database error or the write denial of its channel.
    bool writableEvent(const QString& id, const QString& failure, std::optional<EventRecord>& event,
                       const PluginBridge::Completion& reply);
    // The rows whose channels the bridge may read, each channel decided once.
    QJsonArray readableRows(const std::vector<EventRecord>& rows);
    static QJsonArray allRows(const std::vector<EventRecord>& rows);

    PluginBridge& m_bridge;
    QHash<QString, QString>& m_subscriptions;
};
