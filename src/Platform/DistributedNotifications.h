#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// Notifications between processes of the same user, by name: the observer
// listens on a private local socket named after the notification (in
// $XDG_RUNTIME_DIR, else the temporary folder, owner-only); a post connects
// and writes the name. One observer per name and user.
class DistributedNotifications : public QObject {
    Q_OBJECT
public:
    static DistributedNotifications& shared();
    ~DistributedNotifications() override;

    // Starts listening for `name`; `handler` runs on the main thread for
    // each post. A socket left by a process that is gone is taken over.
    // Returns false when the socket cannot be set up.
    bool observe(const QString& name, std::function<void()> handler);
    // Delivers `name` to its observer without waiting for an answer; false
    // when nobody listens. Never blocks for long.
    static bool post(const QString& name);
    static QString socketPath(const QString& name);

private:
    DistributedNotifications();
    struct Impl;
    std::unique_ptr<Impl> d;
};
