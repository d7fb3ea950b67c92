#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

// In-process named notifications with a user-info map. Observers are always
// called on the main thread: a post from the main thread delivers at once, a
// post from any other thread is handed to the main thread.
class NotificationCenter {
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;
    using Token = quint64;

    static NotificationCenter& shared();

    Token addObserver(const QString& name, Handler handler);
    void removeObserver(Token token);
    void post(const QString& name, const QVariantMap& userInfo = {});

private:
    NotificationCenter();
    void deliver(const QString& name, const QVariantMap& userInfo);
    struct Impl;
    std::unique_ptr<Impl> d;
};
