/*
 * Keeps the settings of the first start() in one process-wide object and logs them. Every access
 * to the fields takes the same mutex, so readers on other threads see either the defaults or the
 * full set.
 */
#include "CrashReportClient.h"

#include "PlatformLog.h"

CrashReportClient& CrashReportClient::shared()
{
    // Never deleted, so it stays usable while other static objects are being destroyed.
    static auto* instance = new CrashReportClient;
    return *instance;
}

void CrashReportClient::start(const QString& address, bool sendDefaultPii, double tracesSampleRate)
{
    {
        std::lock_guard lock(m_mutex);
        // Test and set share one lock, so of two threads starting at once only one records and
        // logs.
        if (m_started)
            return;
        m_started = true;
        m_address = address;
        m_sendDefaultPii = sendDefaultPii;
        m_tracesSampleRate = tracesSampleRate;
    }
    PLATFORM_LOG(QStringLiteral("[CrashReportClient] Started for %1 (default PII %2, trace sample rate %3); "
                                "reports are not sent from this build")
                     .arg(address, sendDefaultPii ? QStringLiteral("on") : QStringLiteral("off"))
                     .arg(tracesSampleRate));
}

bool CrashReportClient::isStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

QString CrashReportClient::address() const
{
    std::lock_guard lock(m_mutex);
    return m_address;
}

bool CrashReportClient::sendDefaultPii() const
{
    std::lock_guard lock(m_mutex);
    return m_sendDefaultPii;
}

double CrashReportClient::tracesSampleRate() const
{
    std::lock_guard lock(m_mutex);
    return m_tracesSampleRate;
}
