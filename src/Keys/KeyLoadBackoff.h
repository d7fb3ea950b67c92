#pragma once

#include "KeyLoadError.h"

#include <QDateTime>
#include <mutex>
#include <optional>

// The failure back-off of a key holder: after a load fails, requests within
// `interval` seconds fail at once with the same error, so a locked or
// failing keychain is not asked (and the log not written) again and again.
// Its lock is the holder's `failureLock`: taken after the holder's own lock,
// never held while the keychain is asked.
class KeyLoadBackoff {
public:
    static constexpr double backoffSeconds = 300.0;

    // Throws the recorded error when it was recorded less than `interval`
    // seconds ago (by Clock::now()).
    void throwIfBackingOff() const;
    // Records `error` as the last failure, stamped now. True when it differs
    // from the failure recorded before (so it is worth a log line).
    bool record(const KeyLoadError& error);
    // After a success: no failure, no stamp.
    void clear();
    // Forgets the stamp only: the next request asks the keychain at once,
    // and the same failure again is still not new.
    void resetStamp();

    std::optional<KeyLoadError> lastFailure() const;

private:
    mutable std::mutex m_failureLock;
    std::optional<KeyLoadError> m_lastFailure;
    std::optional<QDateTime> m_lastFailureAt;
};
