#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <utility>

// An account-page action's way back to its page: the page function and its
// JSON arguments, handed to `send` on the main thread and only while `page`
// still exists. A page closed while a service call runs simply hears
// nothing. Cheap to copy into continuations; holds the page weakly.
class PageReply {
public:
    using Send = std::function<void(const QString& function, const QJsonArray& arguments)>;

    // Made on the main thread, where `page` lives.
    PageReply(QObject* page, Send send) : m_page(page), m_send(std::move(send)) {}

    // Main thread.
    bool pageExists() const { return !m_page.isNull(); }

    // Now, on the main thread.
    void now(const QString& function, const QJsonArray& arguments = {}) const
    {
        if (m_page && m_send)
            m_send(function, arguments);
    }

    // From any thread: queued on the main thread, checked there.
    void later(const QString& function, const QJsonArray& arguments = {}) const;

    // Runs `done(finished)` on the main thread once `future` has finished,
    // whatever became of the page meanwhile: for work due either way (a
    // re-push after the service switched the vault on).
    template <typename T, typename Done>
    static void onMainThread(QFuture<T> future, Done done)
    {
        future.then(QCoreApplication::instance(), std::move(done));
    }

    // As onMainThread, but only while the page still exists.
    template <typename T, typename Done>
    void whenFinished(QFuture<T> future, Done done) const
    {
        onMainThread(std::move(future), [page = m_page, done = std::move(done)](QFuture<T> finished) mutable {
            if (page)
                done(finished);
        });
    }

private:
    QPointer<QObject> m_page;
    Send m_send;
};
