#pragma once

#include "Keys/PresenceEvaluator.h"
#include "Platform/OwnerAuthentication.h"

// The owner check of this computer: the user's login password, checked by
// PAM under the application's own service name.
class DeviceOwnerEvaluator : public PresenceEvaluator {
public:
    static constexpr const char* pamService = "zephraxis";

    DeviceOwnerEvaluator();

    // Logs why when a prompt cannot be shown.
    bool canEvaluate() override;
    void evaluate(const QString& reason, int timeoutMs, Reply reply) override;

    OwnerAuthentication context;
};
