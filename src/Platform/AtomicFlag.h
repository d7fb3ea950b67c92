#pragma once

#include <mutex>

// A Bool shared between threads, read and written only under its lock.
class AtomicFlag {
public:
    bool get() const;
    void set(bool value);

private:
    mutable std::mutex m_lock;
    bool m_flag = false;
};
