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

    // How long a title may be as shown: a title is one line, whatever it
    // quotes (a plug-in's name, a file's).
    static constexpr qsizetype maximumTitleLength = 120;
    // The text on one line, as shown: line breaks, tabs and other control
    // and separator characters become spaces, and a text longer than
    // `maximumLength` keeps its start and end around an ellipsis.
    static QString oneLine(const QString& text, qsizetype maximumLength);

private:
    static Responder& responder();
};
