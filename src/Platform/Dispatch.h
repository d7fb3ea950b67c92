#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// The main queue, serial queues and the global pool.
class QObject;

namespace Dispatch {

bool isMainThread();

// Runs the work later on the main thread (the Qt GUI thread). Without a
// running application object the work is dropped.
void mainAsync(std::function<void()> work);

// Runs the work later on the thread of `context`; dropped when `context` is
// gone by then.
void async(QObject* context, std::function<void()> work);

// Runs the work on the main thread and waits for it; runs it at once when
// already on the main thread.
void mainSync(const std::function<void()>& work);

// Runs the work on the global thread pool.
void globalAsync(std::function<void()> work);

// Waits up to `timeoutMs` for the work of `globalAsync` to finish; false when
// some is still running (stuck in a read, for example) at the end.
bool waitForGlobalWork(int timeoutMs);

// A cancellation flag shared between the one who starts work and the work.
class CancellationToken {
public:
    CancellationToken() : m_cancelled(std::make_shared<std::atomic_bool>(false)) {}
    void cancel() { m_cancelled->store(true); }
    bool isCancelled() const { return m_cancelled->load(); }

private:
    std::shared_ptr<std::atomic_bool> m_cancelled;
};

} // namespace Dispatch

// One worker thread running its work items one after another, in the order
// they were queued.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it. Calling it from the
    // queue's own thread runs the work in place instead of deadlocking.
    void sync(const std::function<void()>& work);
    // Waits until everything queued so far has run.
    void drain();
    bool isCurrent() const;
    QString label() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
    std::thread m_worker;
};
