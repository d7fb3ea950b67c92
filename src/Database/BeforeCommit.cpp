#include "BeforeCommit.h"

#include <QHash>
#include <QSet>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Queue = std::vector<std::pair<QString, std::function<void(Database&)>>>;

// Keyed by connection: one writer runs one write at a time, and readers never
// ask.
std::mutex queuesMutex;
QHash<const Database*, Queue> queues;

Queue take(const Database& db)
{
    std::lock_guard lock(queuesMutex);
    return queues.take(&db);
}

} // namespace

void BeforeCommit::add(Database& db, const QString& key, std::function<void(Database&)> work)
{
    std::lock_guard lock(queuesMutex);
    Queue& queue = queues[&db];
    for (const auto& queued : queue)
        if (queued.first == key)
            return;
    queue.emplace_back(key, std::move(work));
}

void BeforeCommit::run(Database& db)
{
    // Work may ask for more work; each key still runs once.
    QSet<QString> done;
    for (Queue queue = take(db); !queue.empty(); queue = take(db)) {
        for (auto& [key, work] : queue) {
            if (done.contains(key))
                continue;
            done.insert(key);
            work(db);
        }
    }
}

void BeforeCommit::drop(Database& db)
{
    take(db);
}
