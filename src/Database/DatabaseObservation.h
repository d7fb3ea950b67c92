#pragma once

#include "DatabasePool.h"
#include "Platform/Dispatch.h"

#include <atomic>
#include <mutex>

// One value observation of a pool (DatabasePool::observe). Fetches run one at
// a time on the pool's observation queue; values are compared there and only
// changed ones travel to the main thread.
template <class T>
class DatabaseObservation : public DatabaseObservationBase, public std::enable_shared_from_this<DatabaseObservation<T>> {
public:
    DatabaseObservation(DatabasePool* pool, std::function<T(Database&)> fetch, std::function<void(const T&)> onChange,
                        std::function<void(const DatabaseError&)> onError)
        : m_pool(pool), m_fetch(std::move(fetch)), m_onChange(std::move(onChange)), m_onError(std::move(onError))
    {
    }

    void start() { scheduleFetch(); }

    // The owner's handle is gone (main thread). A fetch under way may still
    // hold the observation, so deliveries check this on the main thread
    // rather than rely on the observation being gone.
    void cancel() { m_cancelled = true; }

    void databaseDidCommit(const QSet<QString>& changedTables) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_region.intersects(changedTables))
                return;
        }
        scheduleFetch();
    }

    void databaseDidMove() override { scheduleFetch(); }

private:
    void scheduleFetch()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_fetchPending)
                return; // one pending fetch sees every commit before it runs
            m_fetchPending = true;
        }
        std::weak_ptr<DatabaseObservation<T>> weak = this->shared_from_this();
        m_pool->scheduleObservation([weak] {
            if (auto self = weak.lock())
                self->fetchNow();
        });
    }

    void fetchNow()
    {
        if (m_cancelled)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_fetchPending = false;
        }
        std::weak_ptr<DatabaseObservation<T>> weak = this->shared_from_this();
        try {
            QSet<QString> region;
            std::optional<T> value;
            m_pool->run(
                DatabasePool::AccessKind::Read, [&](Database& db) { value.emplace(m_fetch(db)); }, &region);
            {
                std::lock_guard lock(m_mutex);
                m_region = region;
                if (m_last && *m_last == *value)
                    return;
                m_last = value;
            }
            Dispatch::mainAsync([weak, value = std::move(*value)] {
                if (auto self = weak.lock(); self && !self->m_cancelled)
                    self->m_onChange(value);
            });
        } catch (const DatabaseError& error) {
            Dispatch::mainAsync([weak, error] {
                if (auto self = weak.lock(); self && !self->m_cancelled && self->m_onError)
                    self->m_onError(error);
            });
        }
    }

    DatabasePool* m_pool;
    std::function<T(Database&)> m_fetch;
    std::function<void(const T&)> m_onChange;
    std::function<void(const DatabaseError&)> m_onError;
    std::mutex m_mutex;
    std::atomic<bool> m_cancelled = false;
    bool m_fetchPending = false;
    QSet<QString> m_region;
    std::optional<T> m_last;
};
