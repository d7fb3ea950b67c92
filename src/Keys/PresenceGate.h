#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class PresenceEvaluator;

// Asks the computer's owner before an action that exposes or destroys key
// material, and runs the action only when they confirm (or when there is no
// way to ask at all).
class PresenceGate {
public:
    enum class Action {
        pairingQR = 0,
        recoveryCode = 1,
        logout = 2,
        vaultOff = 3,
        deleteAccount = 4,
        restoreKey = 5,
    };

    enum class Outcome {
        // The owner authenticated.
        confirmed = 0,
        // Refused, failed, cancelled or timed out.
        notConfirmed = 1,
        // No way to ask here; the action goes ahead.
        proceed = 2,
    };

    static QString logName(Action action);
    // Shown in the prompt.
    static QString reasonText(Action action);

    // Runs `body` once the owner confirms, `denied` when they refuse, fail or
    // do not answer in time; at most one of them, at most once, on the main
    // thread. When the owner cannot be asked at all, `body` runs at once on
    // the calling thread, before this returns.
    static void gate(Action action, std::function<void()> denied, std::function<void()> body);

    // What a failed check's error code means for the action; no code is a
    // plain refusal.
    static Outcome outcome(std::optional<int> errorCode);

    // How long the owner has to answer; tests shorten it.
    static constexpr int replyTimeoutDefaultMs = 120'000;
    static inline int replyTimeoutMs = replyTimeoutDefaultMs;

    // Makes the evaluator of each gate call; tests install a scripted one.
    // An empty factory restores the device-owner check.
    using EvaluatorFactory = std::function<std::shared_ptr<PresenceEvaluator>()>;
    static void setEvaluatorFactory(EvaluatorFactory factory);

    // The reason handed to the system-dialog guard.
    static inline const QString guardReason = QStringLiteral("Touch ID");

private:
    PresenceGate() = delete;
};
