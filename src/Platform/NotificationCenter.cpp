/*
 * Keeps observers in one mutex-guarded map and hands a post to the handlers registered under its
 * name, on the main thread. A post from another thread travels as a copy of its name and map, and
 * who receives it is decided when that copy is delivered.
 */
#include "NotificationCenter.h"

#include "Dispatch.h"

#include <map>
#include <mutex>
#include <vector>

struct NotificationCenter::Impl {
    std::mutex mutex;
    Token nextToken = 1;
    struct Observer {
        QString name;
        // Shared, so a handler that deliver() has copied out outlives its own removal while it
        // runs.
        std::shared_ptr<Handler> handler;
    };
    // Tokens only rise, so walking the map calls handlers in the order they were added.
    std::map<Token, Observer> observers;
};

NotificationCenter::NotificationCenter() : d(std::make_unique<Impl>()) {}

NotificationCenter& NotificationCenter::shared()
{
    // Never deleted, so the `this` captured by a queued delivery stays valid.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Handler handler)
{
    std::lock_guard lock(d->mutex);
    const Token token = d->nextToken++;
    d->observers[token] = {name, std::make_shared<Handler>(std::move(handler))};
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(d->mutex);
    d->observers.erase(token);
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    if (Dispatch::isMainThread())
        deliver(name, userInfo);
    else
        Dispatch::mainAsync([this, name, userInfo] { deliver(name, userInfo); });
}

void NotificationCenter::deliver(const QString& name, const QVariantMap& userInfo)
{
    // Handlers run outside the lock, so they may add or remove observers.
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(d->mutex);
        for (const auto& [token, observer] : d->observers)
            if (observer.name == name)
                handlers.push_back(observer.handler);
    }
    // An observer removed by an earlier handler of this round is still called.
    for (const auto& handler : handlers)
        (*handler)(userInfo);
}
