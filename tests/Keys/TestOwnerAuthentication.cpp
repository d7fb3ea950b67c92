/*
 * Drives the owner's password prompt and the PAM check beneath it against a scripted PAM setup.
 * passwordCheck() calls PamPasswordCheck directly; the dialog tests open a request with ask(),
 * type through enter() or raw key events, and read the outcome from a shared Answer that the
 * callback fills. The check runs in the background, so its results are awaited with the event loop
 * turning, while cancelling or destroying the prompt is expected to answer before the call
 * returns. init() makes a new OwnerAuthentication for each test, and cleanup() destroys it before
 * draining queued work.
 */
#include "Platform/Dispatch.h"
#include "Platform/OwnerAuthentication.h"
#include "Platform/PamPasswordCheck.h"
#include "Platform/SecureBytes.h"
#include "LogMark.h"
#include "TestMain.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QDialogButtonBox>
#include <QThread>
#include <memory>
#include <optional>

// Runs under tests/support/with-pam-wrapper.sh: PAM is pam_wrapper's, with
// the services it writes ("zephraxis" checks the current user against
// ZX_PAM_OWNER_PASSWORD).

using Result = PamPasswordCheck::Result;
using OptionalCode = std::optional<int>;

namespace {

// Stands for the real password in the data rows; passwordCheck() swaps it for ownerPassword()
// before the check.
const QString ownerMark = QStringLiteral("<owner>");

QString ownerPassword()
{
    return qEnvironmentVariable("ZX_PAM_OWNER_PASSWORD");
}

// Long enough never to fire unless a test shortens it.
constexpr int neverMs = 3'600'000;

// The single reply of one request, and where it came.
struct Answer {
    // A counter and not a flag, so that a second reply to the same request shows up as 2.
    int replies = 0;
    // Empty means success, but also that nothing has come yet, so the tests compare replies before
    // they read this.
    OptionalCode error;
    QThread* thread = nullptr;
};

} // namespace

class TestOwnerAuthentication : public QObject {
    Q_OBJECT

    std::unique_ptr<OwnerAuthentication> m_auth;
    std::shared_ptr<Answer> m_answer;

    // Starts a request and returns with the dialog still open. The callback holds its own
    // reference to the Answer, so a reply that comes after the test function has returned, for
    // instance from cleanup(), still writes to live memory.
    std::shared_ptr<Answer> ask(OwnerAuthentication& auth, int timeoutMs = neverMs)
    {
        auto answer = std::make_shared<Answer>();
        auth.evaluate(QStringLiteral("replace this computer's encryption key"), timeoutMs, [answer](OptionalCode error) {
            ++answer->replies;
            answer->error = error;
            answer->thread = QThread::currentThread();
        });
        return answer;
    }

    // Types into the open dialog and presses Enter, as the owner would.
    void enter(const QString& password)
    {
        QLineEdit* field = m_auth->passwordField();
        // A failed QVERIFY returns from enter() alone; the calling test goes on with the failure
        // recorded.
        QVERIFY(field);
        QVERIFY(!field->isReadOnly());
        QTest::keyClicks(field, password);
        QTest::keyClick(field, Qt::Key_Return);
    }

private slots:
    void initTestCase()
    {
        // A failure here stops the run before the first test. Without the wrapper the variable is
        // unset, and the accepted row would be tried with an empty password.
        QVERIFY2(!ownerPassword().isEmpty(), "run through with-pam-wrapper.sh");
        QVERIFY(!PamPasswordCheck::currentUserName().isEmpty());
    }

    void init()
    {
        // Runs before each test and each data row, so wrong entries counted by one prompt cannot
        // carry over to the next.
        m_auth = std::make_unique<OwnerAuthentication>(QStringLiteral("zephraxis"));
    }

    void cleanup()
    {
        // The prompt goes first: destroying it can answer an open request, and what is then queued
        // for the main thread runs here and not during the next test.
        m_auth.reset();
        TestEnvironment::drainMainQueue();
    }

    void passwordCheck_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<Result>("result");
        const QString me = PamPasswordCheck::currentUserName();
        QTest::newRow("right") << "zephraxis" << me << ownerMark << Result::accepted;
        QTest::newRow("wrong") << "zephraxis" << me << "not-the-password" << Result::rejected;
        QTest::newRow("empty") << "zephraxis" << me << "" << Result::rejected;
        QTest::newRow("right one, another user") << "zephraxis" << "zx-someone-else" << ownerMark << Result::rejected;
        // pam_unix knows no such account.
        QTest::newRow("unknown user") << "zephraxis-unix" << "zx-no-such-user" << "x" << Result::unavailable;
        // pam_matrix cannot read its password file.
        QTest::newRow("no password data") << "zephraxis-nopassdb" << me << ownerMark << Result::unavailable;
        // Neither the service nor "other" has a stack.
        QTest::newRow("no service") << "zephraxis-absent" << me << ownerMark << Result::unavailable;
    }

    void passwordCheck()
    {
        QFETCH(QString, service);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(Result, result);
        if (password == ownerMark)
            password = ownerPassword();
        QByteArray bytes = password.toUtf8();
        const SecureBytes secret = SecureBytes::takeAndWipe(bytes);
        QString detail;
        QCOMPARE(PamPasswordCheck::check(service, user, secret, &detail), result);
        // Holds both ways: an accepted check leaves the detail empty, and a rejected or
        // unavailable one has to explain itself.
        QCOMPARE(detail.isEmpty(), result == Result::accepted);
    }

    // Offscreen there is nothing to show a dialog on.
    void cannotAskOffscreen()
    {
        QString error;
        // The other tests call evaluate() without asking here first, which is why they can still
        // work the dialog offscreen.
        QVERIFY(!m_auth->canEvaluate(&error));
        QCOMPARE(error, QStringLiteral("no display (Qt platform \"offscreen\")"));
    }

    void dialogShowsReason()
    {
        auto answer = ask(*m_auth);
        // No event loop runs in between: evaluate() must have the dialog open by the time it
        // returns.
        QDialog* dialog = m_auth->dialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QStringList texts;
        // Searches the joined text of the labels, so it does not matter which one carries the
        // sentence. The reason passed by ask() has no full stop; the dialog is expected to add it.
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.join('\n').contains(QStringLiteral("is trying to replace this computer's encryption key.")),
                 qPrintable(texts.join('\n')));
        QCOMPARE(m_auth->passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(answer->replies, 0);
    }

    // The right password closes the dialog with success, on the GUI thread,
    // and leaves nothing in the field.
    void rightPassword()
    {
        auto answer = ask(*m_auth);
        QPointer<QDialog> dialog = m_auth->dialog();
        QLineEdit* field = m_auth->passwordField();
        QTest::keyClicks(field, ownerPassword());
        // Shares the field's own buffer, which must be overwritten in place.
        const QString typed = field->text();
        // Rules out an empty text, for which the comparison with zero characters below would hold
        // without any wipe.
        QCOMPARE(typed.size(), ownerPassword().size());
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), QString());
        // For an eight-character password this expects eight U+0000 characters. A wipe that
        // detached first would zero a private copy and leave the typed text readable here.
        QCOMPARE(typed, QString(typed.size(), QChar(0)));
        // The key press has only started the check; its reply needs the event loop, which the QTRY
        // macro turns.
        QVERIFY(m_auth->isChecking());
        QTRY_COMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode());
        QCOMPARE(answer->thread, QThread::currentThread());
        QVERIFY(!m_auth->dialog());
        // The QPointer turns null when the dialog object is destroyed, which may take more turns
        // of the event loop than dialog() returning null.
        QTRY_VERIFY(dialog.isNull());
    }

    // Two wrong entries say so and let the owner try again; a right third
    // one still passes.
    void wrongThenRight()
    {
        auto answer = ask(*m_auth);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            enter(QStringLiteral("wrong-%1").arg(attempt));
            // The field has to be editable again before the next enter(), which refuses a
            // read-only one.
            QTRY_VERIFY(!m_auth->isChecking());
            QCOMPARE(answer->replies, 0);
            QVERIFY(m_auth->messageLabel()->isVisible());
            QCOMPARE(m_auth->messageLabel()->text(), QStringLiteral("Wrong password. Try again."));
            QCOMPARE(m_auth->passwordField()->text(), QString());
        }
        enter(ownerPassword());
        QTRY_COMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode());
    }

    void threeWrongEntries()
    {
        auto answer = ask(*m_auth);
        for (int attempt = 1; attempt <= OwnerAuthentication::maxWrongEntries; ++attempt) {
            // The dialog must survive the entries before the last; after entry number
            // maxWrongEntries it closes, with a single failure reply for the whole request.
            QVERIFY(m_auth->dialog());
            enter(QStringLiteral("wrong"));
            QTRY_VERIFY(!m_auth->isChecking());
        }
        QTRY_COMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::authenticationFailed));
        QVERIFY(!m_auth->dialog());
    }

    void cancels_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Escape") << true;
        QTest::newRow("Cancel button") << false;
    }

    void cancels()
    {
        QFETCH(bool, escape);
        auto answer = ask(*m_auth);
        QTest::keyClicks(m_auth->passwordField(), QStringLiteral("half"));
        if (escape)
            QTest::keyClick(m_auth->passwordField(), Qt::Key_Escape);
        else
            m_auth->dialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        // Compared without waiting: the reply is expected during the key press or click itself.
        QCOMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::userCancel));
        QVERIFY(!m_auth->dialog());
    }

    // Cancelled while PAM is still checking: the check's later answer is
    // dropped.
    void cancelWhileChecking()
    {
        auto answer = ask(*m_auth);
        enter(ownerPassword());
        QVERIFY(m_auth->isChecking());
        QTest::keyClick(m_auth->dialog(), Qt::Key_Escape);
        QCOMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::userCancel));
        // First the background check ends and queues its answer, then the main queue runs it. The
        // other way round, the late answer could still be waiting and the count of 1 would prove
        // nothing.
        QVERIFY(Dispatch::waitForGlobalWork(10'000));
        TestEnvironment::drainMainQueue();
        QCOMPARE(answer->replies, 1);
    }

    void timesOut()
    {
        // Nothing is typed, so the 20 ms limit ends the request. It reports systemCancel, as
        // destroying the prompt does, and not userCancel.
        auto answer = ask(*m_auth, 20);
        QTRY_COMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::systemCancel));
        QVERIFY(!m_auth->dialog());
    }

    void droppedUnanswered()
    {
        auto answer = ask(*m_auth);
        // An open request is answered before the destructor returns, so no caller is left waiting.
        // The later reset in cleanup() finds an empty pointer and does nothing.
        m_auth.reset();
        QCOMPARE(answer->replies, 1);
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::systemCancel));
    }

    // PAM that cannot check the account ends the request at once.
    void cannotCheck()
    {
        // Same service and user as the "unknown user" row of passwordCheck_data(), which gives
        // Result::unavailable.
        m_auth = std::make_unique<OwnerAuthentication>(QStringLiteral("zephraxis-unix"));
        m_auth->userName = QStringLiteral("zx-no-such-user");
        // Taken before the request so that messages() covers what the check logs.
        LogMark log;
        auto answer = ask(*m_auth);
        enter(QStringLiteral("anything"));
        QTRY_COMPARE(answer->replies, 1);
        // One entry ends the request: an unavailable check is not treated as a wrong password, so
        // there is no second try.
        QCOMPARE(answer->error, OptionalCode(OwnerAuthentication::passcodeNotSet));
        QVERIFY(!m_auth->dialog());
        const QStringList lines = log.messages();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Owner check: PAM cannot check the password of zx-no-such-user: ")),
                 qPrintable(lines.first()));
        QVERIFY(!lines.first().contains(QStringLiteral("anything")));
    }
};

ZX_TEST_MAIN(TestOwnerAuthentication)
#include "TestOwnerAuthentication.moc"
