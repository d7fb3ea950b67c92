/*
 * Runs one password request at a time, driven by the GUI thread. evaluate() builds the dialog and
 * starts the timer, submit() sends the typed password to PAM on a worker, and checked() either
 * lets the user try again or ends the request. Success, refusal, cancel, time-out, replacement and
 * destruction all end in finish(), which takes the dialog down and then answers the reply. A
 * worker's answer carries its request's number, so one that comes too late is dropped.
 */
#include "OwnerAuthentication.h"

#include "Platform/Dispatch.h"
#include "Platform/PamPasswordCheck.h"
#include "Platform/PlatformLog.h"
#include "Platform/SecureBytes.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace {

// Takes the field's text as bytes and leaves neither the field nor a copy of
// ours holding it. QLineEdit has no wiping mode: its text() shares the
// field's own buffer, so overwriting that buffer in place wipes the field's
// copy before it is let go.
SecureBytes takePassword(QLineEdit* field)
{
    QString text = field->text();
    QByteArray utf8 = text.toUtf8();
    SecureBytes password = SecureBytes::takeAndWipe(utf8);
    // Text without an allocated buffer of its own, such as a static literal, may lie in read-only
    // memory and is not written to.
    if (!text.isEmpty() && text.data_ptr()->isMutable()) {
        // constData() does not detach. data() would, since the field shares the buffer, and the
        // zeros would land in a fresh copy.
        auto* chars = const_cast<QChar*>(text.constData());
        for (qsizetype i = 0; i < text.size(); ++i)
            chars[i] = QChar(0);
    }
    field->clear();
    return password;
}

} // namespace

OwnerAuthentication::OwnerAuthentication(QString pamService, QObject* parent)
    : QObject(parent)
    , userName(PamPasswordCheck::currentUserName())
    , m_service(std::move(pamService))
{
}

OwnerAuthentication::~OwnerAuthentication()
{
    finish(systemCancel);
}

QDialog* OwnerAuthentication::dialog() const
{
    return m_dialog.data();
}

bool OwnerAuthentication::canEvaluate(QString* error) const
{
    QString why;
    // The cast gives null both when there is no application object and when it is one without
    // widgets.
    const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        why = QStringLiteral("no windows can be shown");
    } else {
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            why = QStringLiteral("no display (Qt platform \"%1\")").arg(platform);
        else if (!QGuiApplication::primaryScreen())
            why = QStringLiteral("no screen");
    }
    if (error)
        *error = why;
    return why.isEmpty();
}

void OwnerAuthentication::evaluate(const QString& reason, int timeoutMs, Reply reply)
{
    // A request still open is answered here, before its reply and counters are overwritten.
    finish(systemCancel);
    m_reply = std::move(reply);
    m_wrongEntries = 0;
    m_checking = false;
    // From here on, a check still running for an earlier request no longer matches and its answer
    // is ignored.
    ++m_request;

    auto* dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(QGuiApplication::applicationDisplayName());

    auto* heading = new QLabel(QStringLiteral("%1 is trying to %2.")
                                   .arg(QGuiApplication::applicationDisplayName(), reason));
    // Keeps markup in the reason or the names from being shown as rich text, which the label's
    // automatic detection would allow.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);

    auto* prompt = new QLabel(QStringLiteral("Enter the password of \u201c%1\u201d to allow this.").arg(userName));
    prompt->setTextFormat(Qt::PlainText);
    prompt->setWordWrap(true);

    m_password = new QLineEdit;
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Password"));
    m_password->setAccessibleName(QStringLiteral("Password"));

    m_message = new QLabel;
    m_message->setWordWrap(true);
    m_message->hide();

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Enter means OK wherever the focus is; a button that had the focus must
    // not take that over.
    m_buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    m_buttons->button(QDialogButtonBox::Cancel)->setAutoDefault(false);

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(heading);
    layout->addWidget(prompt);
    layout->addWidget(m_password);
    layout->addWidget(m_message);
    layout->addWidget(m_buttons);
    // The dialog follows its size hint, so it grows when the hidden message appears.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Wide enough for the longest reason on two lines at any font size.
    dialog->setMinimumWidth(dialog->fontMetrics().averageCharWidth() * 48);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &OwnerAuthentication::submit);
    connect(m_buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Cancel, Escape and closing the window all arrive through this one signal.
    connect(dialog, &QDialog::rejected, this, [this] { finish(userCancel); });

    m_timeout = new QTimer(this);
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] { finish(systemCancel); });
    // Started once and not restarted after a wrong entry, so it bounds the whole request, not a
    // single try.
    m_timeout->start(timeoutMs);

    m_dialog = dialog;
    // Not open(): that makes the dialog modal to a parent it does not have.
    dialog->show();
    m_password->setFocus();
}

void OwnerAuthentication::submit()
{
    if (!m_dialog || m_checking)
        return;
    m_checking = true;
    // Read-only rather than disabled, so the focus stays in the field.
    m_password->setReadOnly(true);
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(false);

    // Shared, so copying the closure copies a pointer and not the password.
    auto password = std::make_shared<SecureBytes>(takePassword(m_password));
    // The object may be deleted while PAM blocks; the pointer is tested only back on the main
    // thread.
    QPointer<OwnerAuthentication> self(this);
    const quint64 request = m_request;
    const QString service = m_service;
    const QString user = userName;
    // A wrong password is answered only after PAM's fail delay: off the GUI
    // thread.
    Dispatch::globalAsync([self, request, service, user, password] {
        QString detail;
        const PamPasswordCheck::Result result = PamPasswordCheck::check(service, user, *password, &detail);
        password->reset();
        Dispatch::mainAsync([self, request, result, detail, user] {
            // Drops the answer when the object is gone, a newer request has begun, or this one has
            // already ended by cancel or time-out.
            if (!self || self->m_request != request || !self->m_reply)
                return;
            if (result == PamPasswordCheck::Result::unavailable)
                PLATFORM_LOG(QStringLiteral("Owner check: PAM cannot check the password of %1: %2").arg(user, detail));
            self->checked(static_cast<int>(result));
        });
    });
}

void OwnerAuthentication::checked(int result)
{
    m_checking = false;
    switch (static_cast<PamPasswordCheck::Result>(result)) {
    case PamPasswordCheck::Result::accepted:
        finish(std::nullopt);
        return;
    case PamPasswordCheck::Result::unavailable:
        // Another try could not succeed, so this ends the request at the first answer.
        finish(passcodeNotSet);
        return;
    case PamPasswordCheck::Result::rejected:
        break;
    }
    // With a limit of 3, the first two wrong entries bring the count to 1 and 2 and reopen the
    // field; the third ends the request.
    if (++m_wrongEntries >= maxWrongEntries) {
        finish(authenticationFailed);
        return;
    }
    m_message->setText(QStringLiteral("Wrong password. Try again."));
    m_message->show();
    m_password->setReadOnly(false);
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(true);
    m_password->setFocus();
}

// Each part is cleared as it is handled, so a further call finds nothing left to close or answer.
void OwnerAuthentication::finish(std::optional<int> error)
{
    if (m_timeout) {
        m_timeout->stop();
        // Not deleted at once, because this may be running inside the timer's own timeout signal.
        m_timeout->deleteLater();
        m_timeout = nullptr;
    }
    if (QDialog* dialog = m_dialog) {
        m_dialog = nullptr;
        // Closing would report a cancel through rejected().
        dialog->disconnect(this);
        m_buttons->disconnect(this);
        // A password typed but not submitted is wiped too; the returned bytes are discarded.
        if (!m_password->text().isEmpty())
            takePassword(m_password);
        dialog->hide();
        // Deferred, as the call may come from a signal of this dialog. The field, label and
        // buttons are its children and go with it, hence the cleared pointers below.
        dialog->deleteLater();
        m_password = nullptr;
        m_message = nullptr;
        m_buttons = nullptr;
    }
    m_checking = false;
    // Comes last and empties m_reply first, so a reply that starts a new evaluate() finds the old
    // request fully gone and its own reply is kept.
    if (Reply reply = std::exchange(m_reply, nullptr))
        reply(error);
}
