#include "Bridge/NamespaceCall.h"

#include "Database/DatabaseError.h"
#include "Platform/Dispatch.h"

#include <climits>
#include <cmath>

NamespaceCall::NamespaceCall(const std::shared_ptr<PluginBridge>& bridge, ClipboardManager& manager,
                             DatabasePool& pool, Reply reply)
    : m_bridge(bridge), m_manager(&manager), m_pool(&pool), m_reply(std::move(reply))
{
}

bool NamespaceCall::readableEvent(const QString& id, std::optional<EventRecord>& event) const
{
    try {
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
    Dispatch::globalAsync([call = *this, work = std::move(work)] {
        if (call.bridge())
            work(call);
    });
}

std::optional<QString> NamespaceCall::text(const QJsonObject& args, const QString& key)
{
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<int> NamespaceCall::integer(const QJsonObject& args, const QString& key)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    if (number >= double(INT_MAX))
        return INT_MAX;
    if (number <= double(INT_MIN))
        return INT_MIN;
    return int(number);
}

QString NamespaceCall::timestamp(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}
