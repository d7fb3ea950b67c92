/*
 * Carries a call's answer and its way between threads: work is either run in place or queued with
 * a copy of the call, which checks the bridge before starting.
 */
#include "Bridge/NamespaceCall.h"

#include "Database/DatabaseError.h"
#include "Platform/Dispatch.h"


NamespaceCall::NamespaceCall(const std::shared_ptr<PluginBridge>& bridge, ClipboardManager& manager,
                             DatabasePool& pool, Reply reply)
    : m_bridge(bridge), m_manager(&manager), m_pool(&pool), m_reply(std::move(reply))
{
}

bool NamespaceCall::readableEvent(const QString& id, std::optional<EventRecord>& event) const
{
    try {
        // With the bridge gone, `event` stays as it was and the result is still true, so callers
        // must test the event as well.
        if (const auto caller = bridge())
            event = caller->readableEvent(id);
        return true;
    } catch (const DatabaseError& error) {
        fail(QStringLiteral("Failed: ") + error.localizedDescription());
        return false;
    }
}

void NamespaceCall::offGuiThread(std::function<void(const NamespaceCall&)> work) const
{
    if (Dispatch::isMainThread())
        onWorker(std::move(work));
    else
        work(*this);
}

void NamespaceCall::onWorker(std::function<void(const NamespaceCall&)> work) const
{
    // Copied because this object may be gone before the pool runs the work.
    Dispatch::globalAsync([call = *this, work = std::move(work)] {
        if (call.bridge())
            work(call);
    });
}

QString NamespaceCall::timestamp(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}
