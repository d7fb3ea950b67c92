#pragma once

#include "Clipboard/ImageDecodeBudget.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Holds the decode budget's whole large lane from a thread of its own, as
// another device's picture holds it through its decode and re-encode, until
// released (or gone), or for at most `limit`: far longer than a decode
// waiting behind it on the GUI thread may pass unseen. Meanwhile every
// decode counts as large, however small the test's picture.
class LargeLaneHolder {
public:
    explicit LargeLaneHolder(std::chrono::seconds limit = std::chrono::seconds(15))
        : m_smallBefore(ImageDecodeBudget::shared().smallDecodeBytes.load())
    {
        ImageDecodeBudget::shared().smallDecodeBytes = 1;
        m_thread = std::thread([this, limit] {
            ImageDecodeBudget& budget = ImageDecodeBudget::shared();
            ImageDecodeBudget::Permit permit = budget.acquire(budget.largeLaneBytes.load());
            std::unique_lock guard(m_lock);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(guard, limit, [this] { return m_letGo; });
        });
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this] { return m_held; });
    }
    ~LargeLaneHolder() { release(); }
    LargeLaneHolder(const LargeLaneHolder&) = delete;
    LargeLaneHolder& operator=(const LargeLaneHolder&) = delete;

    void release()
    {
        {
            std::lock_guard guard(m_lock);
            m_letGo = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        ImageDecodeBudget::shared().smallDecodeBytes = m_smallBefore;
    }

private:
    const qint64 m_smallBefore;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_letGo = false;
    std::thread m_thread;
};
