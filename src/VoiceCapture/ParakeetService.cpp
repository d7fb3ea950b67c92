#include "ParakeetService.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

ParakeetService& ParakeetService::shared()
{
    static auto* instance = new ParakeetService;
    return *instance;
}

bool ParakeetService::hasManager() const
{
    std::lock_guard lock(m_mutex);
    return m_hasManager;
}

bool ParakeetService::isLoading() const
{
    std::lock_guard lock(m_mutex);
    return m_loading;
}

void ParakeetService::ensureReady(std::function<void(bool ready)> completion)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_hasManager) {
            if (completion)
                m_waiting.push_back(std::move(completion));
            if (m_loading)
                return;
            m_loading = true;
            // The shared service is never destroyed, so the task may hold it.
            Dispatch::globalAsync([this] { load(); });
            return;
        }
    }
    if (completion)
        completion(true);
}

void ParakeetService::load()
{
    // Nothing to download or load the models with yet: the load fails, and
    // every caller that waited for it hears so.
    LOG("ParakeetService: could not load: no Parakeet model is available in this build");
    std::vector<std::function<void(bool)>> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_loading = false;
        waiting.swap(m_waiting);
    }
    for (auto& completion : waiting)
        completion(false);
}
