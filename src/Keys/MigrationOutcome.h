#pragma once

#include "Platform/KeychainStatus.h"

#include <QString>

// What moving one item into the vault came to: `failed` (not moved; a later
// pass tries again), `verified` (the vault holds the item's bytes),
// `carriedForward` (the stores differed; the login store's bytes now sit in
// the vault, the vault's old ones were saved aside) or `entitlementMissing`
// (the vault refuses this process; the pass stops).
class MigrationOutcome {
public:
    enum class Kind { failed, verified, carriedForward, entitlementMissing };

    static MigrationOutcome failed(OSStatus status) { return MigrationOutcome(Kind::failed, status); }
    static MigrationOutcome verified() { return MigrationOutcome(Kind::verified, 0); }
    static MigrationOutcome carriedForward() { return MigrationOutcome(Kind::carriedForward, 0); }
    static MigrationOutcome entitlementMissing() { return MigrationOutcome(Kind::entitlementMissing, 0); }

    Kind kind() const { return m_kind; }
    // The status of a failure, else 0.
    OSStatus status() const { return m_status; }

    friend bool operator==(const MigrationOutcome&, const MigrationOutcome&) = default;

    // For test failures.
    QString description() const
    {
        switch (m_kind) {
        case Kind::failed:
            return QStringLiteral("failed(%1)").arg(m_status);
        case Kind::verified:
            return QStringLiteral("verified");
        case Kind::carriedForward:
            return QStringLiteral("carriedForward");
        case Kind::entitlementMissing:
            return QStringLiteral("entitlementMissing");
        }
        return {};
    }

private:
    MigrationOutcome(Kind kind, OSStatus status) : m_kind(kind), m_status(status) {}

    Kind m_kind;
    OSStatus m_status;
};
