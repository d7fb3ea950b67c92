#pragma once

#include "Database/DatabasePool.h"

#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A move of a pool to another file held open, as a salvage holds one for
// seconds: on a thread of its own the pool closes its file and stays closed
// until release(), then opens the same file again. Released at the latest by
// the destructor, or by the watchdog once `watchdogMs` have passed: that
// tells of a test whose main thread waited for the move instead of going on.
class HeldMove {
public:
    explicit HeldMove(DatabasePool& pool, int watchdogMs = 60000)
    {
        m_mover = std::thread([this, &pool, watchdogMs] {
            pool.moveTo([this, watchdogMs](const QString& previous) {
                std::unique_lock lock(m_mutex);
                m_held = true;
                if (!m_released.wait_for(lock, std::chrono::milliseconds(watchdogMs), [this] { return m_release; }))
                    m_watchdogReleased = true;
                return previous;
            });
            m_ended = true;
        });
    }
    ~HeldMove() { release(); }
    HeldMove(const HeldMove&) = delete;
    HeldMove& operator=(const HeldMove&) = delete;

    // Waits, turning the main loop, until the pool's file is closed.
    bool waitUntilHeld()
    {
        return QTest::qWaitFor(
            [this] {
                std::lock_guard lock(m_mutex);
                return m_held;
            },
            ZX_TRY_TIMEOUT_MS);
    }
    // Lets the move end and waits until it has.
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
        if (m_mover.joinable())
            m_mover.join();
    }
    bool ended() const { return m_ended; }
    bool releasedByWatchdog() const
    {
        std::lock_guard lock(m_mutex);
        return m_watchdogReleased;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    bool m_release = false;
    bool m_watchdogReleased = false;
    std::atomic_bool m_ended = false;
    std::thread m_mover;
};
