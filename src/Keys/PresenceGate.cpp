/*
 * Runs an action's closure once an owner check lets it through, and otherwise its refusal closure.
 * gate() obtains an evaluator and, when it can ask, moves both closures into a shared GateCall.
 * The evaluator's reply and a timer then compete through finish(), which hops to the main thread;
 * the first to arrive there decides, and handle() runs the matching closure. The evaluator factory
 * and replyTimeoutMs are shared by the whole process.
 */
#include "PresenceGate.h"

#include "Keys/DeviceOwnerEvaluator.h"
#include "Keys/PresenceEvaluator.h"
#include "Kit/SystemDialogGuard.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

PresenceGate::EvaluatorFactory& evaluatorFactory()
{
    // Built on first use, so it does not depend on the initialization order of other files; the
    // reference lets setEvaluatorFactory() replace it in place.
    static PresenceGate::EvaluatorFactory factory;
    return factory;
}

// One gate call: the first decision goes through, later ones are dropped.
// Read and written on the main thread only.
struct GateCall {
    PresenceGate::Action action;
    std::function<void()> denied;
    std::function<void()> body;
    bool decided = false;
};

// Both closures are moved out, including the one that does not run, because the pending timer
// keeps the GateCall itself alive until it fires.
void handle(GateCall& call, PresenceGate::Outcome outcome)
{
    // Let go of the closures' captures once one has run.
    auto denied = std::exchange(call.denied, nullptr);
    auto body = std::exchange(call.body, nullptr);
    if (outcome == PresenceGate::Outcome::notConfirmed) {
        LOG(QStringLiteral("[PresenceGate] ") + PresenceGate::logName(call.action) + QStringLiteral(": not confirmed"));
        if (denied)
            denied();
    } else if (body) {
        // Reached for confirmed and for proceed alike.
        body();
    }
}

void finish(const std::shared_ptr<GateCall>& call, PresenceGate::Outcome outcome)
{
    Dispatch::mainAsync([call, outcome] {
        if (call->decided)
            return;
        // Set before handle(): a closure that spins a nested event loop could let the timer's
        // decision in, which must find the call already decided.
        call->decided = true;
        handle(*call, outcome);
    });
}

} // namespace

QString PresenceGate::logName(Action action)
{
    switch (action) {
    case Action::pairingQR:
        return QStringLiteral("pairingQR");
    case Action::recoveryCode:
        return QStringLiteral("recoveryCode");
    case Action::logout:
        return QStringLiteral("logout");
    case Action::vaultOff:
        return QStringLiteral("vaultOff");
    case Action::deleteAccount:
        return QStringLiteral("deleteAccount");
    case Action::restoreKey:
        return QStringLiteral("restoreKey");
    }
    return {};
}

QString PresenceGate::reasonText(Action action)
{
    switch (action) {
    case Action::pairingQR:
        return QStringLiteral("show a pairing code that carries this computer's keys");
    case Action::recoveryCode:
        return QStringLiteral("show the recovery code for your encryption key");
    case Action::logout:
        return QStringLiteral("sign out and erase this computer's encryption key");
    case Action::vaultOff:
        return QStringLiteral("delete the encrypted copy kept on the server");
    case Action::deleteAccount:
        return QStringLiteral("delete your account and erase this computer's encryption key");
    case Action::restoreKey:
        return QStringLiteral("replace this computer's encryption key");
    }
    return {};
}

void PresenceGate::setEvaluatorFactory(EvaluatorFactory factory)
{
    evaluatorFactory() = std::move(factory);
}

void PresenceGate::gate(Action action, std::function<void()> denied, std::function<void()> body)
{
    const EvaluatorFactory& factory = evaluatorFactory();
    std::shared_ptr<PresenceEvaluator> evaluator =
        factory ? factory() : std::make_shared<DeviceOwnerEvaluator>();

    // With no way to ask, `denied` is dropped uncalled, and neither the guard nor the timer is
    // started.
    if (!evaluator->canEvaluate()) {
        if (body)
            body();
        return;
    }

    auto call = std::make_shared<GateCall>(GateCall{action, std::move(denied), std::move(body)});

    // Begun before the prompt can appear; the evaluator's reply ends it, even a reply that comes
    // too late to decide.
    SystemDialogGuard::shared().begin(guardReason);

    // The reply holds the call but not the evaluator (which holds the reply);
    // the timer keeps the evaluator, and its prompt, alive until it fires.
    const int timeoutMs = replyTimeoutMs;
    auto ask = [evaluator, call, action, timeoutMs] {
        evaluator->evaluate(reasonText(action), timeoutMs, [call](bool success, std::optional<int> errorCode) {
            SystemDialogGuard::shared().end(guardReason);
            finish(call, success ? Outcome::confirmed : outcome(errorCode));
        });
        // Never cancelled: after a reply it finds the call decided. It does
        // not end the guard.
        QTimer::singleShot(timeoutMs, QCoreApplication::instance(),
                           [evaluator, call] { finish(call, Outcome::notConfirmed); });
    };
    // From another thread, gate() returns without waiting for the prompt to be started.
    if (Dispatch::isMainThread())
        ask();
    else
        Dispatch::mainAsync(ask);
}

PresenceGate::Outcome PresenceGate::outcome(std::optional<int> errorCode)
{
    if (!errorCode)
        return Outcome::notConfirmed;
    // Codes listed here mean the question could not be put, so -5 gives proceed and `body` runs.
    // Any other code, such as -2, falls to the default and `denied` runs.
    switch (*errorCode) {
    case -5: // passcodeNotSet
    case -6: // biometryNotAvailable
    case -7: // biometryNotEnrolled
    case -10: // invalidContext
    case -1004: // notInteractive
        LOG(QStringLiteral("[PresenceGate] no way to ask (%1); the action proceeds").arg(*errorCode));
        return Outcome::proceed;
    default:
        return Outcome::notConfirmed;
    }
}
