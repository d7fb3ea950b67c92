#pragma once

#include "ClipboardView/PasswordFlow.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

// The password entry that covers the preview text: title, password field,
// confirmation field (shown for "set" only, its place kept for "unlock"),
// the red message line, the primary button and Cancel. Return in a field or
// the primary button submits; Tab runs password, confirmation (when shown),
// primary button, Cancel and back. Escape is left to the window.
class PasswordOverlay : public QWidget {
    Q_OBJECT
public:
    PasswordOverlay(PasswordFlow::Action action, QWidget* parent = nullptr);

    PasswordFlow::Action action() const { return m_action; }
    void showMessage(const QString& message);
    QString message() const;

    QLineEdit* passwordField = nullptr;
    QLineEdit* passwordConfirmField = nullptr;
    QLabel* passwordLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* cancelButton = nullptr;

signals:
    void submitted(const QString& password, const QString& confirmation);
    void cancelled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void submit();

    PasswordFlow::Action m_action;
};
