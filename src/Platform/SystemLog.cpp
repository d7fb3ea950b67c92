/*
 * Sends text to syslog at notice level, opening the log once before the first message.
 */
#include "SystemLog.h"

#include <mutex>
#include <syslog.h>

void SystemLog::write(const QString& text)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("zephraxis", LOG_PID, LOG_USER); });
    const QByteArray bytes = text.toUtf8();
    syslog(LOG_NOTICE, "%s", bytes.constData());
}
