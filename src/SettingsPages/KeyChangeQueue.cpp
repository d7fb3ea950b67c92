#include "KeyChangeQueue.h"

#include <QPromise>
#include <memory>

KeyChangeQueue& KeyChangeQueue::shared()
{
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
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

void KeyChangeQueue::drain()
{
    m_queue.drain();
}
