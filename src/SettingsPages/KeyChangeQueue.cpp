/*
 * Runs each piece of work on one serial queue and hands its reply, or its exception, back through
 * a QFuture.
 */
#include "KeyChangeQueue.h"

#include "Platform/ThreadHandOff.h"

#include <QPromise>
#include <memory>

namespace {
// What a run publishes as it finishes and the reader of its reply receives.
const int resultChannel = 0;
} // namespace

KeyChangeQueue& KeyChangeQueue::shared()
{
    // Never deleted, so no static destructor ends the queue at exit.
    static auto* instance = new KeyChangeQueue;
    return *instance;
}

KeyChangeQueue::KeyChangeQueue() : m_queue(QStringLiteral("pro.korvinta.Quarvelline.keyChanges")) {}

QFuture<QJsonArray> KeyChangeQueue::run(std::function<QJsonArray()> work)
{
    auto promise = std::make_shared<QPromise<QJsonArray>>();
    promise->start();
    QFuture<QJsonArray> future = promise->future();
    m_queue.async([promise, work = std::move(work)] {
        try {
            promise->addResult(work());
        } catch (...) {
            // Kept in the future, so finished.result() rethrows it to the reader.
            promise->setException(std::current_exception());
        }
        // Must come before finish(), which may let the reader of result() run at once.
        ThreadHandOff::publish(&resultChannel);
        promise->finish();
    });
    return future;
}

QJsonArray KeyChangeQueue::result(const QFuture<QJsonArray>& finished)
{
    ThreadHandOff::receive(&resultChannel);
    return finished.result();
}

void KeyChangeQueue::drain()
{
    m_queue.drain();
}
