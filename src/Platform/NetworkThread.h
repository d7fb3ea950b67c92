#pragma once

#include <QString>
#include <functional>
#include <mutex>

class QObject;
class QThread;

// A thread of a service's own for its network work, started on first use
// and ended once, as the application object goes (the service's post
// routine calls end()): left running past that object, an event reaching
// its connections (a kept-alive connection closing) crashed the process on
// its way out. After that, nothing more runs on it.
class NetworkThread {
public:
    explicit NetworkThread(QString name);
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Runs `work` later on the thread. False, and nothing run, once the
    // thread has ended; work still queued as it ends is dropped unrun. Any
    // thread.
    bool run(std::function<void()> work);
    // The object that lives on the thread: the parent of what the work
    // makes there (a network manager), deleted with it as the thread ends.
    // On the thread only.
    QObject* context() const { return m_worker; }
    // Ends the thread and everything of its context; waits for it. Later
    // calls do nothing.
    void end();

private:
    const QString m_name;
    // Guards starting the thread, posting to it and ending it.
    std::mutex m_lock;
    bool m_ended = false;
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
};
