#pragma once

#include <QString>
#include <exception>

// Why an operation of the older queue could not be prepared for sending.
// No user-facing text: the description is the case name.
class SyncQueueError : public std::exception {
public:
    enum class Kind {
        // The account seals, but this device cannot read its content key.
        contentKeyLocked,
        // Something that must go sealed could not be sealed.
        sealFailed,
    };

    explicit SyncQueueError(Kind kind) : m_kind(kind) {}

    Kind kind() const { return m_kind; }
    QString description() const;
    const char* what() const noexcept override;

private:
    Kind m_kind;
};
