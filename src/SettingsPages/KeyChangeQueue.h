#pragma once

#include "Platform/Dispatch.h"

#include <QFuture>
#include <QJsonArray>
#include <functional>

// Password changes and moves to a device key, one at a time in the order
// asked: two runs at once (a double click) would each activate a key of
// their own and re-seal the history under one of them only. Each run does
// its slow work (requests awaited, key derivation, the database write) on
// the queue's thread, never on the GUI thread.
class KeyChangeQueue {
public:
    static KeyChangeQueue& shared();

    KeyChangeQueue();
    KeyChangeQueue(const KeyChangeQueue&) = delete;
    KeyChangeQueue& operator=(const KeyChangeQueue&) = delete;

    // Runs `work` after every run queued before; the future finishes on the
    // queue's thread with the page reply's arguments `work` returns.
    QFuture<QJsonArray> run(std::function<QJsonArray()> work);
    // The reply of a finished run, read on another thread than the queue's
    // (the main thread's continuation).
    static QJsonArray result(const QFuture<QJsonArray>& finished);
    // Waits until every run queued so far has ended.
    void drain();

private:
    SerialQueue m_queue;
};
