#pragma once

#include <QString>
#include <mutex>

// The crash-report client: started once at launch with its reporting
// address and sampling settings. This build records what it was started with
// and sends nothing; the crash files themselves are the crash reporter's.
class CrashReportClient {
public:
    static CrashReportClient& shared();

    // The first call records the settings and logs them; later calls are
    // ignored.
    void start(const QString& address, bool sendDefaultPii, double tracesSampleRate);

    bool isStarted() const;
    QString address() const;
    bool sendDefaultPii() const;
    double tracesSampleRate() const;

private:
    CrashReportClient() = default;

    mutable std::mutex m_mutex;
    bool m_started = false;
    QString m_address;
    bool m_sendDefaultPii = false;
    double m_tracesSampleRate = 0;
};
