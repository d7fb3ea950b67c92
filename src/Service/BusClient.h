#pragma once

#include <QJsonObject>
#include <QList>
#include <mutex>

// Publish side of the plug-in message bus. Messages go out on the user's bus
// topic once the channel has joined it; until then they wait in the outbox,
// which is sent when the topic is joined. No channel joins the topic yet, so
// every message waits there.
class BusClient {
public:
    static BusClient& shared();

    BusClient() = default;
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Never reports a failure to the caller; safe from any thread.
    void publish(const QJsonObject& message);

    // The messages waiting for the bus topic, oldest first.
    QList<QJsonObject> outbox() const;

private:
    mutable std::mutex m_lock;
    QList<QJsonObject> m_outbox;
};
