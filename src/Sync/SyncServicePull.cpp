#include "SyncService.h"

#include "Platform/Dispatch.h"

void SyncService::performIncrementalSync(std::function<void()> completion)
{
    if (completion)
        Dispatch::mainAsync(std::move(completion));
}

bool SyncService::isServerUnreachable(const std::exception_ptr&)
{
    return false;
}
