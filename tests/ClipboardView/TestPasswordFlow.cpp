/*
 * Runs the password flow's set, unlock, lock and remove steps on clipboard items, and checks both
 * the answer and the state left behind. Two facts are followed for an item: isLocked on the item
 * itself, and whether its id is in the manager's unlocked set; an item with a password that is
 * open right now has both. Answers to submit and remove come through a callback, so the static
 * helpers wait for it and hand back a plain outcome. Each test that needs a manager makes its own,
 * after any switch to the broken database.
 */
#include "ClipboardViewFixture.h"
#include "ClipboardView/PasswordFlow.h"
#include "TestMain.h"

using Action = PasswordFlow::Action;
// Lets Action be a column type in the data tables, where values travel through QVariant.
Q_DECLARE_METATYPE(PasswordFlow::Action)

// The lock rules against a real manager on a real SQLite file; the store
// error is a database without its tables, which fails every access.
class TestPasswordFlow : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    // The flow's answer, waited for on the main loop: the store is written
    // and read off the main thread.
    static PasswordFlow::Outcome answer(const std::function<void(PasswordFlow::Finished)>& ask)
    {
        // The callback writes into this local by reference, so the function must not return before
        // it has run. On a timeout of 30 seconds qFatal ends the process, which also means a late
        // answer can't write to a dead variable.
        std::optional<PasswordFlow::Outcome> outcome;
        ask([&outcome](const PasswordFlow::Outcome& given) { outcome = given; });
        if (!QTest::qWaitFor([&outcome] { return outcome.has_value(); }, 30000))
            qFatal("the password flow never answered");
        return *outcome;
    }
    static PasswordFlow::Outcome submitted(PasswordFlow& flow, Action action, const QUuid& itemId,
                                           const QString& password, const QString& confirmation)
    {
        // Capturing by reference is enough here, because answer() calls the lambda before it
        // starts waiting, while the arguments are still alive.
        return answer([&](PasswordFlow::Finished finished) {
            flow.submit(action, itemId, password, confirmation, std::move(finished));
        });
    }
    static PasswordFlow::Outcome removed(PasswordFlow& flow, const QUuid& itemId)
    {
        return answer([&](PasswordFlow::Finished finished) { flow.removePassword(itemId, std::move(finished)); });
    }


private slots:
    // No manager is made here, since a test may first call openDatabase(false) and the manager has
    // to be built after that.
    void init() { startTest(); }

    void cleanup()
    {
        m_manager.reset();
        endTest();
    }

    void submit_data()
    {
        QTest::addColumn<bool>("brokenStore");
        QTest::addColumn<QString>("storedPassword"); // empty: the item has none
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("done");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("lockedAfter");
        QTest::addColumn<bool>("unlockedAfter");

        const QString empty = PasswordFlow::emptyPasswordMessage();
        const QString mismatch = PasswordFlow::mismatchMessage();
        const QString wrong = PasswordFlow::wrongPasswordMessage();
        QTest::newRow("set: both empty") << false << "" << Action::set << "" << "" << false << empty << false << false;
        // The entries differ as well, yet the empty message is expected: emptiness is checked
        // before the comparison.
        QTest::newRow("set: empty, confirmation typed")
            << false << "" << Action::set << "" << "x" << false << empty << false << false;
        QTest::newRow("set: mismatch") << false << "" << Action::set << "one" << "two" << false << mismatch << false
                                       << false;
        QTest::newRow("set: spaces count, untrimmed")
            << false << "" << Action::set << " pw" << "pw" << false << mismatch << false << false;
        // A new password leaves the item locked and in the unlocked set, so the user who just set
        // it isn't asked for it.
        QTest::newRow("set: equal entries lock and unlock at once")
            << false << "" << Action::set << "pw" << "pw" << true << "" << true << true;
        QTest::newRow("set: store error keeps it open")
            << true << "" << Action::set << "pw" << "pw" << false << PasswordFlow::setFailedMessage() << false
            << false;
        // The unlock rows leave the confirmation empty, as only the password counts there.
        QTest::newRow("unlock: empty") << false << "pw" << Action::unlock << "" << "" << false << wrong << true
                                       << false;
        // Differs from the stored password by case alone, so the check must be case-sensitive.
        QTest::newRow("unlock: wrong") << false << "pw" << Action::unlock << "PW" << "" << false << wrong << true
                                       << false;
        QTest::newRow("unlock: right") << false << "pw" << Action::unlock << "pw" << "" << true << "" << true << true;
        // An empty entry must not count as equal to a password that isn't there.
        QTest::newRow("unlock: no password stored")
            << false << "" << Action::unlock << "" << "" << false << wrong << false << false;
        // The entry isn't empty, so the refusal doesn't come from an empty field. The failed
        // access gets no message of its own.
        QTest::newRow("unlock: store error reads as wrong")
            << true << "" << Action::unlock << "pw" << "" << false << wrong << false << false;
    }

    void submit()
    {
        QFETCH(bool, brokenStore);
        QFETCH(QString, storedPassword);
        QFETCH(Action, action);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(bool, done);
        QFETCH(QString, message);
        QFETCH(bool, lockedAfter);
        QFETCH(bool, unlockedAfter);

        if (brokenStore)
            openDatabase(false);
        m_manager = makeManager();
        const ClipboardItemPtr item =
            storedPassword.isEmpty() ? addText(QStringLiteral("item")) : lockedText(QStringLiteral("item"), storedPassword);
        QVERIFY(item);

        PasswordFlow flow(*m_manager, *pool);
        // Both flags are read after this through current(), by id, because the item pointer was
        // obtained before the flow ran.
        const PasswordFlow::Outcome outcome = submitted(flow, action, item->id, password, confirmation);
        QCOMPARE(outcome.done, done);
        QCOMPARE(outcome.message, message);
        QVERIFY(!outcome.needsUnlock);
        QVERIFY(current(item->id));
        QCOMPARE(current(item->id)->isLocked, lockedAfter);
        QCOMPARE(m_manager->isItemUnlocked(item->id), unlockedAfter);
    }

    void setPasswordIsCheckedOnUnlock()
    {
        m_manager = makeManager();
        const ClipboardItemPtr item = addText(QStringLiteral("item"));
        PasswordFlow flow(*m_manager, *pool);
        QVERIFY(submitted(flow, Action::set, item->id, QStringLiteral("pw"), QStringLiteral("pw")).done);
        // Setting the password left the item unlocked, so it is locked again to give the unlock
        // something to do. lock() returns its outcome directly and needs no waiting.
        QVERIFY(flow.lock(item->id).done);
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        QCOMPARE(submitted(flow, Action::unlock, item->id, QStringLiteral("nope"), {}).message,
                 PasswordFlow::wrongPasswordMessage());
        QVERIFY(submitted(flow, Action::unlock, item->id, QStringLiteral("pw"), {}).done);
        QVERIFY(m_manager->isItemUnlocked(item->id));
    }

    void removePassword()
    {
        m_manager = makeManager();
        const ClipboardItemPtr item = lockedText(QStringLiteral("item"), QStringLiteral("pw"));
        PasswordFlow flow(*m_manager, *pool);

        // Locked again since the menu was built: the unlock comes first.
        const PasswordFlow::Outcome early = removed(flow, item->id);
        QVERIFY(!early.done);
        QVERIFY(early.needsUnlock);
        QVERIFY(current(item->id)->isLocked);

        // Opens the item by id alone, without a password, since only the flow's own check for an
        // unlocked item matters here.
        m_manager->unlockItem(item->id);
        QVERIFY(removed(flow, item->id).done);
        QVERIFY(!current(item->id)->isLocked);
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        // Asks the store itself, so clearing only the flags in memory would not pass.
        QVERIFY(!pool->read([&](Database& db) {
            return ClipboardManager::checkPasswordInDatabase(db, item->id, QStringLiteral("pw"));
        }));
    }

    void removePasswordStoreError()
    {
        openDatabase(false);
        m_manager = makeManager();
        const ClipboardItemPtr item = addText(QStringLiteral("item"));
        // Without this the flow could answer needsUnlock, as in removePassword(), and never reach
        // the failing store.
        m_manager->unlockItem(item->id);
        PasswordFlow flow(*m_manager, *pool);
        const PasswordFlow::Outcome outcome = removed(flow, item->id);
        QVERIFY(!outcome.done);
        QCOMPARE(outcome.message, PasswordFlow::removeFailedMessage());
        // Nothing changed: still in the unlocked set, as before.
        QVERIFY(m_manager->isItemUnlocked(item->id));
    }

    void overlayTexts_data()
    {
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");
        QTest::newRow("set") << Action::set << "Set Password" << "Set" << "set";
        QTest::newRow("unlock") << Action::unlock << "Unlock" << "Unlock" << "unlock";
    }

    void overlayTexts()
    {
        QFETCH(Action, action);
        QFETCH(QString, title);
        QFETCH(QString, button);
        QFETCH(QString, name);
        QCOMPARE(PasswordFlow::title(action), title);
        QCOMPARE(PasswordFlow::buttonTitle(action), button);
        QCOMPARE(PasswordFlow::actionName(action), name);
    }
};

ZX_TEST_MAIN(TestPasswordFlow)
#include "TestPasswordFlow.moc"
