#pragma once

#include "AtomicFlag.h"
#include "PresenceProbe.h"

// The user's presence as logind tells it for this process's session: the
// session is the active one of its seat and not locked. Where no logind
// answers (no system bus, a container, offscreen tests), whether the
// application is the active one stands in. Asks on every call; may block
// briefly, so it is asked off the main thread.
class SessionPresence : public PresenceProbe {
public:
    bool isPresent() const override;

    // Whether the application is the active application; false until the
    // first activation. Set by whoever follows the application's state.
    static AtomicFlag& appActive();
};
