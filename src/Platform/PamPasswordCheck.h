#pragma once

#include <QString>

class SecureBytes;

// Checks a user's login password through PAM, the way a screen locker does.
// The call blocks (a wrong password is answered only after the stack's fail
// delay), so it belongs on a worker thread, never the GUI thread.
class PamPasswordCheck {
public:
    enum class Result {
        accepted,
        // The password was wrong.
        rejected,
        // PAM could not check it at all: no stack for the service (nor
        // "other"), no such user for the modules, or their data cannot be
        // reached.
        unavailable,
    };

    // Runs the `service` stack's authentication for `user`, answering its
    // hidden prompts with `password`. Any other prompt fails the
    // conversation. `detail`, when given, receives PAM's own text for a
    // result other than accepted (never anything of the password).
    static Result check(const QString& service, const QString& user, const SecureBytes& password,
                        QString* detail = nullptr);

    // The name of the account this process runs as; empty when the system
    // has no entry for it.
    static QString currentUserName();
};
