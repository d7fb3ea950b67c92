#pragma once

#include "Platform/KeychainStatus.h"

#include <QString>

// Why a key could not be loaded or created. `unavailable`: the stored key
// could not be read (or a new key could not be confirmed against another
// writer's), and nothing was overwritten. `notPersisted`: a new key was
// made but could not be stored or did not read back. No user-facing text.
class KeyLoadError {
public:
    enum class Kind { unavailable, notPersisted };

    static KeyLoadError unavailable(OSStatus status) { return KeyLoadError(Kind::unavailable, status); }
    static KeyLoadError notPersisted(OSStatus status) { return KeyLoadError(Kind::notPersisted, status); }

    Kind kind() const { return m_kind; }
    OSStatus status() const { return m_status; }
    friend bool operator==(const KeyLoadError&, const KeyLoadError&) = default;

    QString description() const;

private:
    KeyLoadError(Kind kind, OSStatus status) : m_kind(kind), m_status(status) {}
    Kind m_kind;
    OSStatus m_status;
};
