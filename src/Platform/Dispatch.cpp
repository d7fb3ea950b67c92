#include "Dispatch.h"
#include "ThreadHandOff.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Dispatch {

namespace {
// What ThreadHandOff orders work by: the main queue and the global pool.
const char mainQueue = 0;
const char pool = 0;
const char objectQueues = 0;

// Work posted to another thread's event loop. A loop that ends with it still
// queued destroys it there without running it, so its destruction takes the
// hand-off as its run does: what it holds was written on the posting thread.
struct PostedWork {
    const void* channel;
    std::function<void()> work;
    void operator()()
    {
        ThreadHandOff::receive(channel);
        work();
    }
    ~PostedWork() { ThreadHandOff::receive(channel); }
};
} // namespace

bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void mainAsync(std::function<void()> work)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    ThreadHandOff::publish(&mainQueue);
    const ThreadHandOff::UnrecordedWrites wrapping;
    QMetaObject::invokeMethod(app, PostedWork{&mainQueue, std::move(work)}, Qt::QueuedConnection);
}

void async(QObject* context, std::function<void()> work)
{
    if (!context)
        return;
    ThreadHandOff::publish(&objectQueues);
    const ThreadHandOff::UnrecordedWrites wrapping;
    QMetaObject::invokeMethod(context, PostedWork{&objectQueues, std::move(work)}, Qt::QueuedConnection);
}

void mainSync(const std::function<void()>& work)
{
    auto* app = QCoreApplication::instance();
    if (!app || isMainThread()) {
        work();
        return;
    }
    static const char done = 0;
    ThreadHandOff::publish(&mainQueue);
    {
        const ThreadHandOff::UnrecordedWrites wrapping;
        QMetaObject::invokeMethod(
            app,
            [&work] {
                ThreadHandOff::receive(&mainQueue);
                work();
                ThreadHandOff::publish(&done);
            },
            Qt::BlockingQueuedConnection);
    }
    ThreadHandOff::receive(&done);
}

// Work on the global pool often blocks on the network or the disk (four blob
// downloads at once, say); capped at the core count, two cores would run two
// of them and queue the rest behind. Machines with more cores keep their
// count: with a larger pool there, a recording lost the end of its system
// track under ThreadSanitizer, a cause not yet found.
constexpr int kMinGlobalThreads = 4;

void globalAsync(std::function<void()> work)
{
    static const bool sized = [] {
        QThreadPool* global = QThreadPool::globalInstance();
        global->setMaxThreadCount(std::max(global->maxThreadCount(), kMinGlobalThreads));
        return true;
    }();
    (void)sized;
    std::function<void()> task = [work = std::move(work)] {
        ThreadHandOff::receive(&pool);
        work();
    };
    ThreadHandOff::publish(&pool);
    const ThreadHandOff::UnrecordedWrites wrapping;
    QThreadPool::globalInstance()->start(std::move(task));
}

bool waitForGlobalWork(int timeoutMs)
{
    return QThreadPool::globalInstance()->waitForDone(timeoutMs);
}

} // namespace Dispatch

// The worker thread holds its own reference to this state, so a queue
// destroyed from one of its own work items (the worker cannot join itself)
// leaves the worker running on state that is still alive.
struct SerialQueue::Impl {
    QString label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    std::thread::id workerId;

    static void run(const std::shared_ptr<Impl>& self)
    {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(self->mutex);
                self->wake.wait(lock, [&] { return self->stopping || !self->items.empty(); });
                if (self->items.empty())
                    return;
                item = std::move(self->items.front());
                self->items.pop_front();
            }
            item();
        }
    }
};

SerialQueue::SerialQueue(const QString& label) : d(std::make_shared<Impl>())
{
    d->label = label;
    std::thread worker([impl = d] { Impl::run(impl); });
    d->workerId = worker.get_id();
    m_worker = std::move(worker);
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    if (!m_worker.joinable())
        return;
    // The queue's own work item is destroying it: the worker finishes what is
    // queued on its shared state and then ends by itself.
    if (std::this_thread::get_id() == m_worker.get_id())
        m_worker.detach();
    else
        m_worker.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(d->mutex);
        d->items.push_back(std::move(work));
    }
    d->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        doneWake.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

void SerialQueue::drain()
{
    sync([] {});
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == d->workerId;
}

QString SerialQueue::label() const
{
    return d->label;
}
