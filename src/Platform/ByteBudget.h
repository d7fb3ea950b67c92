#pragma once

#include <QtGlobal>
#include <condition_variable>
#include <mutex>

// Memory that several threads take from one amount, served first come,
// first served, so nothing waits for ever and nothing that fits is turned
// away: a request waits until its bytes fit beside those held, after every
// request made before it. One larger than the whole amount goes once
// nothing is held.
class ByteBudget {
public:
    // Bytes held until the permit ends or is released. Movable.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        qint64 bytes() const { return m_bytes; }

    private:
        friend class ByteBudget;
        ByteBudget* m_budget = nullptr;
        qint64 m_bytes = 0;
    };

    // Waits until `bytes` fit within `capacity` beside what is held, after
    // every request made before.
    Permit acquire(qint64 bytes, qint64 capacity);

    // Bytes held now.
    qint64 heldBytes() const;
    // Requests waiting for their bytes now.
    int waiting() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    qint64 m_held = 0;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
    int m_waiting = 0;

    void give(qint64 bytes);
};
