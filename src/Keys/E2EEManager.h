#pragma once

#include <QString>
#include <optional>

// The content key and key ring: seals texts before they leave this machine.
// End-to-end encryption is off until the user sets it up, and no key has
// been rotated, so the recorded key version is the first one.
class E2EEManager {
public:
    static E2EEManager& shared();

    E2EEManager() = default;
    E2EEManager(const E2EEManager&) = delete;
    E2EEManager& operator=(const E2EEManager&) = delete;

    // With encryption on: the sealed text, or nothing when no sealing key is
    // available. With encryption off: the text unchanged while the recorded
    // key version is at most 1; nothing otherwise, because devices that have
    // moved to a later key must never send plain text. Main thread.
    std::optional<QString> encryptString(const QString& text) const;

    // The key state this manager works from; key management sets them.
    bool isEnabled = false;
    int recordedKeyVersion = 1;
};
