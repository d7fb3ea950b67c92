/*
 * Builds the overlay and turns the button and Return into one `submitted` signal with the texts of
 * both fields. It judges nothing itself: the receiver checks the entry and reports an error
 * through showMessage. The action is fixed at construction and decides the title, the button text,
 * whether the confirmation field shows and whether Tab stops there.
 */
#include "ClipboardView/PasswordOverlay.h"
#include "Kit/ClipboardViewFonts.h"

#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLineEdit* secureField(const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFont(ClipboardViewFonts::system(13));
    field->setFixedWidth(200);
    return field;
}

} // namespace

PasswordOverlay::PasswordOverlay(PasswordFlow::Action action, QWidget* parent) : QWidget(parent), m_action(action)
{
    // Opaque, so nothing of the preview beneath shows through.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    // Auto-fill paints with the palette's Window colour.
    palette.setColor(QPalette::Window, SystemColors::windowBackground());
    setPalette(palette);

    auto* icon = new QLabel;
    icon->setPixmap(IconProvider::icon(QStringLiteral("lock.fill"), SystemColors::tertiaryLabel(), 28, QFont::Light)
                        .pixmap(28, 28));
    icon->setAlignment(Qt::AlignCenter);

    titleLabel = new QLabel(PasswordFlow::title(action));
    titleLabel->setFont(ClipboardViewFonts::system(15, QFont::DemiBold));
    titleLabel->setAlignment(Qt::AlignCenter);

    passwordField = secureField(QStringLiteral("Password"));
    passwordConfirmField = secureField(QStringLiteral("Confirm password"));
    // Hidden but keeping its place, so the message and buttons sit alike in
    // both actions.
    QSizePolicy keepPlace = passwordConfirmField->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    passwordConfirmField->setSizePolicy(keepPlace);
    passwordConfirmField->setVisible(action == PasswordFlow::Action::set);

    passwordLabel = new QLabel;
    passwordLabel->setFont(ClipboardViewFonts::system(12));
    passwordLabel->setAlignment(Qt::AlignCenter);
    QPalette red = passwordLabel->palette();
    red.setColor(QPalette::WindowText, SystemColors::systemRed());
    passwordLabel->setPalette(red);

    primaryButton = new QPushButton(PasswordFlow::buttonTitle(action));
    // In a dialog, an auto-default button takes over as default while it has the focus; with that
    // turned off for Cancel, the primary button keeps the role.
    primaryButton->setDefault(true);
    cancelButton = new QPushButton(QStringLiteral("Cancel"));
    cancelButton->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    buttons->addWidget(primaryButton);
    buttons->addWidget(cancelButton);
    buttons->addStretch();

    auto* column = new QVBoxLayout(this);
    // No general spacing, as the gaps differ and are added one by one; the stretches at both ends
    // centre the column vertically.
    column->setSpacing(0);
    column->addStretch();
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(titleLabel, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(passwordField, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(passwordConfirmField, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(passwordLabel, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addLayout(buttons);
    column->addStretch();

    connect(passwordField, &QLineEdit::returnPressed, this, &PasswordOverlay::submit);
    connect(passwordConfirmField, &QLineEdit::returnPressed, this, &PasswordOverlay::submit);
    connect(primaryButton, &QPushButton::clicked, this, &PasswordOverlay::submit);
    connect(cancelButton, &QPushButton::clicked, this, &PasswordOverlay::cancelled);

    // Strong focus lets a click as well as Tab move the focus here, on the buttons too.
    for (QWidget* widget : std::initializer_list<QWidget*>{passwordField, passwordConfirmField, primaryButton,
                                                           cancelButton})
        widget->setFocusPolicy(Qt::StrongFocus);
    // Focus given to the overlay lands in the password field.
    setFocusProxy(passwordField);
}

void PasswordOverlay::showMessage(const QString& message)
{
    // Replaces the previous text, and an empty message clears the line. Submitting again does not
    // clear it, so a message stays until the next call.
    passwordLabel->setText(message);
}

QString PasswordOverlay::message() const
{
    return passwordLabel->text();
}

void PasswordOverlay::keyPressEvent(QKeyEvent* event)
{
    // Return is the primary button's key equivalent, wherever the focus is
    // in the overlay; Escape goes on to the window, which hides.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        submit();
        return;
    }
    // QWidget ignores the key, which sends it on to the parent.
    QWidget::keyPressEvent(event);
}

bool PasswordOverlay::focusNextPrevChild(bool next)
{
    // A closed loop: Tab never leaves the overlay for the list or the
    // toolbar behind it.
    QList<QWidget*> loop{passwordField};
    // The field is hidden for "unlock", and a stop there would put the focus where nobody sees it.
    if (m_action == PasswordFlow::Action::set)
        loop << passwordConfirmField;
    loop << primaryButton << cancelButton;
    const qsizetype at = loop.indexOf(focusWidget());
    const qsizetype count = loop.size();
    // Adding count - 1 steps back without going negative: with the four stops of "set", Shift+Tab
    // at index 0 gives (0 + 3) % 4 = 3, which is Cancel. When none of the stops has the focus, at
    // is -1 and either direction starts at the password field.
    const qsizetype target = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
    // Given a Tab reason, QLineEdit selects its text as in ordinary tabbing.
    loop.at(target)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Tells Qt that the focus was moved, so it looks no further.
    return true;
}

void PasswordOverlay::submit()
{
    // The confirmation goes along for "unlock" too; PasswordFlow::submit reads it only for "set".
    emit submitted(passwordField->text(), passwordConfirmField->text());
}
