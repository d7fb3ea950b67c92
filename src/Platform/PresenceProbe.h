#pragma once

// Whether the user sits at this machine, logged in and unlocked.
class PresenceProbe {
public:
    virtual ~PresenceProbe() = default;
    virtual bool isPresent() const = 0;
};
