#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

// One-shot debounce: each call() replaces the pending work and starts the
// wait again; the last work runs once, intervalMs after the last call, on
// the thread the debouncer lives on.
class Debouncer : public QObject {
    Q_OBJECT
public:
    explicit Debouncer(int intervalMs, QObject* parent = nullptr);

    void call(std::function<void()> work);
    void cancel();
    bool isPending() const;

    int intervalMs; // read at each call(); tests may shorten it

private:
    void fire();

    QTimer m_timer;
    std::function<void()> m_work;
};
