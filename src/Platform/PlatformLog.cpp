/*
 * Routes log lines through one atomic sink pointer, so installing and logging may happen on
 * different threads; a null sink restores Qt's output.
 */
#include "PlatformLog.h"

#include <QDebug>
#include <atomic>

namespace {
std::atomic<PlatformLog::Sink> installedSink{nullptr};
}

void PlatformLog::setSink(Sink sink)
{
    installedSink.store(sink);
}

void PlatformLog::write(const QString& message, const char* file, const char* function, int line)
{
    if (const Sink sink = installedSink.load()) {
        sink(message, file, function, line);
        return;
    }
    qWarning().noquote() << message;
}
