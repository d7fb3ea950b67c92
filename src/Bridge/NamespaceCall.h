#pragma once

#include "Bridge/PluginBridge.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClipboardManager;
class DatabasePool;

// One call into a data namespace of the bridge: who asked, the store and the
// clipboard history it works on, and how it is answered. A plain value,
// copied into work that continues elsewhere; it holds the bridge weakly, so
// work that outlives the bridge stops without an answer.
class NamespaceCall {
public:
    using Reply = PluginBridge::Completion;

    NamespaceCall(const std::shared_ptr<PluginBridge>& bridge, ClipboardManager& manager, DatabasePool& pool,
                  Reply reply);

    // The bridge, or null once it is gone.
    std::shared_ptr<PluginBridge> bridge() const { return m_bridge.lock(); }
    ClipboardManager& manager() const { return *m_manager; }
    DatabasePool& pool() const { return *m_pool; }

    void fail(const QString& error) const { m_reply(error, std::nullopt); }
    void succeed(const QJsonValue& result) const { m_reply(std::nullopt, result); }
    // Neither an error nor a result.
    void succeedWithNothing() const { m_reply(std::nullopt, std::nullopt); }

    // Into `event`: the live event with that id if the caller may read its
    // channel. A database error is answered "Failed: " + its description and
    // gives false.
    bool readableEvent(const QString& id, std::optional<EventRecord>& event) const;

    // Work that may take long (big lists, files, images) leaves the GUI
    // thread: on it, `work` runs on the global pool, elsewhere in place. Run
    // later, it is dropped when the bridge is gone by then.
    void offGuiThread(std::function<void(const NamespaceCall&)> work) const;
    // `work` on the global pool whichever thread asks; dropped as above.
    void onWorker(std::function<void(const NamespaceCall&)> work) const;

    // The date form of every result: ISO 8601 in UTC, whole seconds, "Z".
    static QString timestamp(const QDateTime& date);

private:
    std::weak_ptr<PluginBridge> m_bridge;
    ClipboardManager* m_manager;
    DatabasePool* m_pool;
    Reply m_reply;
};
