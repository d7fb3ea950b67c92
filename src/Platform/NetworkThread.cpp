#include "Platform/NetworkThread.h"

#include "Platform/Dispatch.h"

#include <QObject>
#include <QThread>
#include <utility>

NetworkThread::NetworkThread(QString name)
    : m_name(std::move(name))
{
}

NetworkThread::~NetworkThread()
{
    end();
}

bool NetworkThread::run(std::function<void()> work)
{
    // Posted under the lock: the context cannot go between the check and
    // the post.
    std::lock_guard lock(m_lock);
    if (m_ended)
        return false;
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(m_name);
        m_worker = new QObject;
        m_worker->moveToThread(m_thread);
        m_thread->start();
    }
    Dispatch::async(m_worker, std::move(work));
    return true;
}

void NetworkThread::end()
{
    QThread* thread = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (std::exchange(m_ended, true) || !m_thread)
            return;
        thread = std::exchange(m_thread, nullptr);
        // Deleted on the thread as it finishes, with its children (the
        // network manager and its transfers) and the work still queued.
        m_worker->deleteLater();
        thread->quit();
    }
    thread->wait();
    delete thread;
    // m_worker is left as it is: nothing reads it once the thread has
    // ended, and the thread that read it is ordered before this one only by
    // QThread::wait, which the thread sanitizer cannot see.
}
