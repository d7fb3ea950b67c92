#include "DistributedNotifications.h"

// Placeholder until the local-socket notifications land.
struct DistributedNotifications::Impl {};

DistributedNotifications& DistributedNotifications::shared()
{
    static DistributedNotifications notifications;
    return notifications;
}

DistributedNotifications::DistributedNotifications() : d(std::make_unique<Impl>()) {}
DistributedNotifications::~DistributedNotifications() = default;

bool DistributedNotifications::observe(const QString&, std::function<void()>)
{
    return false;
}

bool DistributedNotifications::post(const QString&)
{
    return false;
}

QString DistributedNotifications::socketPath(const QString& name)
{
    return name;
}
