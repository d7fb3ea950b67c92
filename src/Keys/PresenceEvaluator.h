#pragma once

#include <QString>
#include <functional>
#include <optional>

// Something that can ask the computer's owner to confirm an action: the
// device-owner check in the application, a scripted one in tests.
class PresenceEvaluator {
public:
    // `success`, or else the failure's error code when there is one.
    using Reply = std::function<void(bool success, std::optional<int> errorCode)>;

    virtual ~PresenceEvaluator() = default;

    // Whether the owner can be asked at all here.
    virtual bool canEvaluate() = 0;
    // Asks with `reason`; calls `reply` once, on any thread. A prompt of its
    // own closes after `timeoutMs`.
    virtual void evaluate(const QString& reason, int timeoutMs, Reply reply) = 0;
};
