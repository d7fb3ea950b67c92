#include "Keys/PresenceEvaluator.h"
#include "Keys/PresenceGate.h"
#include "Kit/SystemDialogGuard.h"
#include "LogMark.h"
#include "RecordingWindowLevel.h"
#include "TestMain.h"

#include <QThread>
#include <QWidget>
#include <memory>
#include <optional>
#include <thread>

using Action = PresenceGate::Action;
using Outcome = PresenceGate::Outcome;
using OptionalCode = std::optional<int>;
Q_DECLARE_METATYPE(OptionalCode)

namespace {

// Answers only when the test says so, and remembers how it was asked.
class ScriptedEvaluator : public PresenceEvaluator {
public:
    bool canAsk = true;
    int evaluations = 0;
    QString reason;
    int timeoutMs = 0;
    Reply pending;

    bool canEvaluate() override { return canAsk; }
    void evaluate(const QString& reasonText, int timeout, Reply reply) override
    {
        ++evaluations;
        reason = reasonText;
        timeoutMs = timeout;
        pending = std::move(reply);
    }
    void answer(bool success, std::optional<int> code = std::nullopt) { pending(success, code); }
};

// Long enough never to fire unless a test shortens it.
constexpr int neverMs = 3'600'000;
const QString lowered = QStringLiteral("[Permissions] window lowered for system dialog (Touch ID)");
const QString restored = QStringLiteral("[Permissions] window level restored (Touch ID)");

} // namespace

class TestPresenceGate : public QObject {
    Q_OBJECT

    std::shared_ptr<ScriptedEvaluator> m_evaluator;
    std::optional<RecordingWindowLevel> m_levels;
    std::unique_ptr<QWidget> m_window;
    LogMark m_log;

    // What one gate call did.
    struct Run {
        int bodies = 0;
        int denials = 0;
        QThread* thread = nullptr;
    };
    std::shared_ptr<Run> m_run;

    SystemDialogGuard& guard() { return SystemDialogGuard::shared(); }
    static void drain() { TestEnvironment::drainMainQueue(); }

    void gate(Action action)
    {
        auto run = m_run;
        PresenceGate::gate(
            action,
            [run] {
                ++run->denials;
                run->thread = QThread::currentThread();
            },
            [run] {
                ++run->bodies;
                run->thread = QThread::currentThread();
            });
    }

    QStringList gateLines() const
    {
        QStringList lines = m_log.messages();
        lines.removeIf([](const QString& line) {
            return !line.startsWith(QStringLiteral("[PresenceGate] ")) && !line.startsWith(QStringLiteral("[Permissions] "));
        });
        return lines;
    }

private slots:
    void init()
    {
        m_evaluator = std::make_shared<ScriptedEvaluator>();
        PresenceGate::setEvaluatorFactory([this] { return m_evaluator; });
        PresenceGate::replyTimeoutMs = neverMs;
        guard().watchdogIntervalMs = neverMs;
        m_levels.emplace();
        // A main window for the guard to step down, so its reason shows.
        m_window = std::make_unique<QWidget>();
        m_window->show();
        m_run = std::make_shared<Run>();
        m_log.mark();
    }

    void cleanup()
    {
        if (m_evaluator && m_evaluator->pending)
            m_evaluator->answer(false, -4);
        m_evaluator.reset();
        PresenceGate::setEvaluatorFactory({});
        PresenceGate::replyTimeoutMs = PresenceGate::replyTimeoutDefaultMs;
        guard().forceRestore(QStringLiteral("cleanup"));
        drain();
        m_window.reset();
        m_levels.reset();
    }

    void actions_data()
    {
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("logName");
        QTest::addColumn<QString>("reason");
        QTest::newRow("pairingQR") << Action::pairingQR << 0 << "pairingQR"
                                   << "show a pairing code that carries this computer's keys";
        QTest::newRow("recoveryCode") << Action::recoveryCode << 1 << "recoveryCode"
                                      << "show the recovery code for your encryption key";
        QTest::newRow("logout") << Action::logout << 2 << "logout" << "sign out and erase this computer's encryption key";
        QTest::newRow("vaultOff") << Action::vaultOff << 3 << "vaultOff" << "delete the encrypted copy kept on the server";
        QTest::newRow("deleteAccount") << Action::deleteAccount << 4 << "deleteAccount"
                                       << "delete your account and erase this computer's encryption key";
        QTest::newRow("restoreKey") << Action::restoreKey << 5 << "restoreKey" << "replace this computer's encryption key";
    }

    // Each action is asked with its own reason, and a refusal names it.
    void actions()
    {
        QFETCH(Action, action);
        QFETCH(int, value);
        QFETCH(QString, logName);
        QFETCH(QString, reason);
        QCOMPARE(static_cast<int>(action), value);
        QCOMPARE(PresenceGate::logName(action), logName);
        QCOMPARE(PresenceGate::reasonText(action), reason);

        gate(action);
        QCOMPARE(m_evaluator->evaluations, 1);
        QCOMPARE(m_evaluator->reason, reason);
        QCOMPARE(m_evaluator->timeoutMs, PresenceGate::replyTimeoutMs);
        m_evaluator->answer(false, -2);
        drain();
        QCOMPARE(m_run->denials, 1);
        QCOMPARE(gateLines(), QStringList({lowered, restored, "[PresenceGate] " + logName + ": not confirmed"}));
    }

    void outcomes_data()
    {
        QTest::addColumn<OptionalCode>("code");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("no error") << OptionalCode() << Outcome::notConfirmed;
        QTest::newRow("authenticationFailed") << OptionalCode(-1) << Outcome::notConfirmed;
        QTest::newRow("userCancel") << OptionalCode(-2) << Outcome::notConfirmed;
        QTest::newRow("userFallback") << OptionalCode(-3) << Outcome::notConfirmed;
        QTest::newRow("systemCancel") << OptionalCode(-4) << Outcome::notConfirmed;
        QTest::newRow("passcodeNotSet") << OptionalCode(-5) << Outcome::proceed;
        QTest::newRow("biometryNotAvailable") << OptionalCode(-6) << Outcome::proceed;
        QTest::newRow("biometryNotEnrolled") << OptionalCode(-7) << Outcome::proceed;
        QTest::newRow("biometryLockout") << OptionalCode(-8) << Outcome::notConfirmed;
        QTest::newRow("appCancel") << OptionalCode(-9) << Outcome::notConfirmed;
        QTest::newRow("invalidContext") << OptionalCode(-10) << Outcome::proceed;
        QTest::newRow("notInteractive") << OptionalCode(-1004) << Outcome::proceed;
        QTest::newRow("-1003") << OptionalCode(-1003) << Outcome::notConfirmed;
        QTest::newRow("positive 5") << OptionalCode(5) << Outcome::notConfirmed;
        QTest::newRow("zero") << OptionalCode(0) << Outcome::notConfirmed;
    }

    // Only the five "no way to ask" codes let the action through, with
    // their line; every other failure is a refusal, without one.
    void outcomes()
    {
        QFETCH(OptionalCode, code);
        QFETCH(Outcome, outcome);
        QCOMPARE(PresenceGate::outcome(code), outcome);
        const QStringList expected = outcome == Outcome::proceed
            ? QStringList{QStringLiteral("[PresenceGate] no way to ask (%1); the action proceeds").arg(*code)}
            : QStringList{};
        QCOMPARE(gateLines(), expected);
    }

    void replies_data()
    {
        const QString refused = QStringLiteral("[PresenceGate] logout: not confirmed");
        QTest::addColumn<bool>("success");
        QTest::addColumn<OptionalCode>("code");
        QTest::addColumn<int>("bodies");
        // The "no way to ask" line is written where the reply arrives, before
        // the guard's own work reaches the main thread; the refusal's on the
        // main thread, after it.
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("confirmed") << true << OptionalCode() << 1 << QStringList{lowered, restored};
        QTest::newRow("cancelled") << false << OptionalCode(-2) << 0 << QStringList{lowered, restored, refused};
        QTest::newRow("failed") << false << OptionalCode(-1) << 0 << QStringList{lowered, restored, refused};
        QTest::newRow("failed without error")
            << false << OptionalCode() << 0 << QStringList{lowered, restored, refused};
        QTest::newRow("notInteractive")
            << false << OptionalCode(-1004) << 1
            << QStringList{lowered, "[PresenceGate] no way to ask (-1004); the action proceeds", restored};
        QTest::newRow("passcodeNotSet")
            << false << OptionalCode(-5) << 1
            << QStringList{lowered, "[PresenceGate] no way to ask (-5); the action proceeds", restored};
    }

    // One reply, from a thread of the evaluator's own: the guard is up while
    // the owner is asked and comes down with the reply, and exactly one
    // closure runs once, on the main thread, the later timer changing
    // nothing.
    void replies()
    {
        QFETCH(bool, success);
        QFETCH(OptionalCode, code);
        QFETCH(int, bodies);
        QFETCH(QStringList, lines);
        // Short enough to wait for, long enough to answer first.
        PresenceGate::replyTimeoutMs = 1000;

        gate(Action::logout);
        QCOMPARE(m_run->bodies + m_run->denials, 0);
        QTRY_COMPARE(guard().depth(), 1);

        std::weak_ptr<ScriptedEvaluator> asked = m_evaluator;
        std::thread([evaluator = m_evaluator, success, code] { evaluator->answer(success, code); }).join();
        m_evaluator->pending = nullptr;
        m_evaluator.reset();
        QTRY_COMPARE(m_run->bodies + m_run->denials, 1);
        QCOMPARE(m_run->bodies, bodies);
        QCOMPARE(m_run->thread, QThread::currentThread());
        QCOMPARE(guard().depth(), 0);
        // Released once the timer has fired.
        QTRY_VERIFY(asked.expired());
        drain();
        QCOMPARE(m_run->bodies, bodies);
        QCOMPARE(m_run->denials, 1 - bodies);
        QCOMPARE(gateLines(), lines);
        m_evaluator = std::make_shared<ScriptedEvaluator>();
    }

    // Silence until the time-out refuses; an answer after it still ends the
    // guard but runs nothing.
    void timeout()
    {
        PresenceGate::replyTimeoutMs = 20;
        gate(Action::vaultOff);
        QTRY_COMPARE(m_run->denials, 1);
        QCOMPARE(m_run->bodies, 0);
        QCOMPARE(guard().depth(), 1);

        m_evaluator->answer(true);
        drain();
        QCOMPARE(m_run->bodies, 0);
        QCOMPARE(m_run->denials, 1);
        QCOMPARE(guard().depth(), 0);
        QCOMPARE(gateLines(), QStringList({lowered, "[PresenceGate] vaultOff: not confirmed", restored}));
    }

    // A second reply (an evaluator answering twice) is dropped like a late one.
    void secondReplyDropped()
    {
        gate(Action::restoreKey);
        auto reply = m_evaluator->pending;
        reply(true, std::nullopt);
        reply(false, -2);
        drain();
        QCOMPARE(m_run->bodies, 1);
        QCOMPARE(m_run->denials, 0);
    }

    // The device-owner check itself, offscreen: no dialog can be shown, so
    // the action goes ahead at once, with the reason in the log.
    void deviceOwnerOffscreen()
    {
        PresenceGate::setEvaluatorFactory({});
        gate(Action::recoveryCode);
        QCOMPARE(m_run->bodies, 1);
        drain();
        QCOMPARE(m_run->denials, 0);
        QCOMPARE(guard().depth(), 0);
        QCOMPARE(gateLines(),
                 QStringList{"[PresenceGate] cannot ask on this computer: no display (Qt platform \"offscreen\")"});
    }

    // No way to ask: the body runs before the gate returns, on the caller's
    // thread, with no prompt, no guard and no timer.
    void cannotAsk()
    {
        m_evaluator->canAsk = false;
        PresenceGate::replyTimeoutMs = 1;
        gate(Action::deleteAccount);
        QCOMPARE(m_run->bodies, 1);
        QCOMPARE(m_run->denials, 0);
        QCOMPARE(m_evaluator->evaluations, 0);
        drain();
        QCOMPARE(guard().depth(), 0);
        QCOMPARE(m_run->bodies, 1);
        QCOMPARE(m_run->denials, 0);
        QCOMPARE(gateLines(), QStringList());

        // The same from a worker thread: the body runs there.
        auto run = m_run = std::make_shared<Run>();
        QThread* worker = nullptr;
        std::thread([this, &worker] {
            worker = QThread::currentThread();
            gate(Action::pairingQR);
        }).join();
        QCOMPARE(run->bodies, 1);
        QCOMPARE(run->thread, worker);
    }
};

ZX_TEST_MAIN(TestPresenceGate)
#include "TestPresenceGate.moc"
