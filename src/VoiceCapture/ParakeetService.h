#pragma once

#include <QString>
#include <functional>
#include <mutex>
#include <vector>

// The Parakeet on-device recogniser, loaded once and shared. This build has
// no Parakeet model, so every load fails and the service stays empty; a
// later call tries again.
class ParakeetService {
public:
    static ParakeetService& shared();

    // Whether a recogniser is loaded; never in this build.
    bool hasManager() const;
    // Whether a load is under way.
    bool isLoading() const;

    // Loads the recogniser unless it is loaded; callers that come while a
    // load runs wait for that same load. The completion gets whether the
    // recogniser is ready, on the thread that ran the load.
    void ensureReady(std::function<void(bool ready)> completion = {});

private:
    ParakeetService() = default;
    void load();

    mutable std::mutex m_mutex;
    bool m_hasManager = false;
    bool m_loading = false;
    std::vector<std::function<void(bool)>> m_waiting;
};
