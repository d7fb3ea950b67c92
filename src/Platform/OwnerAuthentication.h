#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QDialog;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTimer;

// Asks the person at the computer to prove they are its owner: a modal
// dialog showing why, taking the user's own login password, which PAM checks
// under the given service (as a screen locker does). The check runs on a
// worker; its answer comes back to the GUI thread. The answer codes are the
// other platform's owner-check error codes, so callers can treat both alike.
class OwnerAuthentication : public QObject {
    Q_OBJECT

public:
    enum Error {
        // Three wrong passwords in a row.
        authenticationFailed = -1,
        // Cancel, Escape or the window closed.
        userCancel = -2,
        // The dialog closed at its time-out, or was dropped unanswered.
        systemCancel = -4,
        // PAM cannot check this account's password at all.
        passcodeNotSet = -5,
    };

    // Nothing on success, else one of the codes above.
    using Reply = std::function<void(std::optional<int> error)>;

    static constexpr int maxWrongEntries = 3;

    explicit OwnerAuthentication(QString pamService, QObject* parent = nullptr);
    // An unanswered request is answered with systemCancel.
    ~OwnerAuthentication() override;

    // Whether a dialog can be shown: not without a widget application, not on
    // the offscreen or minimal platforms, not without a screen. `error`
    // receives the reason when not.
    bool canEvaluate(QString* error = nullptr) const;

    // Shows the dialog with `reason` (what the application is about to do,
    // phrased to follow "is trying to") and answers once through `reply` on
    // the GUI thread. The dialog closes by itself after `timeoutMs`. One
    // request at a time; GUI thread only.
    void evaluate(const QString& reason, int timeoutMs, Reply reply);

    // The account whose password is asked for; the process's own by default.
    QString userName;

    // For tests: the open dialog and its parts (null when none is open).
    QDialog* dialog() const;
    QLineEdit* passwordField() const { return m_password; }
    QLabel* messageLabel() const { return m_message; }
    bool isChecking() const { return m_checking; }

private:
    void submit();
    void checked(int result);
    void finish(std::optional<int> error);

    QString m_service;
    Reply m_reply;
    QPointer<QDialog> m_dialog;
    QLineEdit* m_password = nullptr;
    QLabel* m_message = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    QTimer* m_timeout = nullptr;
    int m_wrongEntries = 0;
    bool m_checking = false;
    // Tells a check's answer from one of an earlier request.
    quint64 m_request = 0;
};
