#pragma once

#include <QtGlobal>
#include <optional>

// When the log page reads the file again: a burst of "LogUpdated" posts
// starts at most one read per interval, never two at once, and a post that
// arrives during a read is answered by one more read after it. Pure (times
// are given), so the rule is tested without waiting.
class LogReloadThrottle {
public:
    static constexpr qint64 reloadInterval = 100; // ms between the starts of two reads
    qint64 interval = reloadInterval;            // tests shorten it

    // A reload is asked for at `nowMs`: the delay after which to start it,
    // or nothing when one is already due or running.
    std::optional<qint64> requested(qint64 nowMs);
    // The read starts now (the scheduled one, or an immediate one).
    void started(qint64 nowMs);
    // The read's result is in; true when another was asked for meanwhile.
    bool finished();

    bool isRunning() const { return m_running; }

private:
    bool m_scheduled = false;
    bool m_running = false;
    bool m_askedWhileRunning = false;
    std::optional<qint64> m_lastStart;
};
