#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

// Modal alerts on the main thread. Tests install a responder that answers
// instead of a dialog and records what was asked.
class AlertPresenter {
public:
    enum class Style { Informational, Warning, Critical };

    struct Alert {
        QString title;
        QString informativeText;
        Style style = Style::Informational;
        QStringList buttons;
        // The button that Escape and closing the alert's window answer with:
        // the choice that destroys and changes nothing. Without one they end
        // the alert with `dismissed`, never with a button's action.
        std::optional<int> cancelButton = std::nullopt;
    };

    // What runModal returns when the alert ended without a button.
    static constexpr int dismissed = -1;

    // Returns the index of the button chosen, or `dismissed`. The first
    // button is the default one.
    using Responder = std::function<int(const Alert&)>;

    // Shows the alert modally; must run on the main thread. `beforeRun` gets
    // the alert's window once it is built, right before its modal run
    // (callers place or raise it); a responder answers without a window.
    static int runModal(const Alert& alert, const std::function<void(QWidget* window)>& beforeRun = {});
    static void setResponder(Responder responder);

private:
    static Responder& responder();
};
