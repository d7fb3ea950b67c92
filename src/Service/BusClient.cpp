#include "BusClient.h"

BusClient& BusClient::shared()
{
    static auto* instance = new BusClient;
    return *instance;
}

void BusClient::publish(const QJsonObject& message)
{
    std::lock_guard guard(m_lock);
    m_outbox.append(message);
}

QList<QJsonObject> BusClient::outbox() const
{
    std::lock_guard guard(m_lock);
    return m_outbox;
}
