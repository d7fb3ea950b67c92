/*
 * Runs a sync engine through starting, stopping, opening sealed rows, re-pushing and polling, and
 * judges it by announced states, log lines, stored rows and what the fake service's channel
 * received. Small helpers set and read the event table through the shared pool, find the poll
 * timer by its object name and record state changes. The tests work on process-wide singletons
 * (settings, clock, keys, notification center, database), so init resets state before a test and
 * cleanup lets background work finish before the service and keys go away. The event table is not
 * cleared between tests; those that depend on its contents call replaceRows first.
 */
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "LogMark.h"
#include "Keys/E2EEManager.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/StayReachable.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncService.h"
#include "TestKeychains.h"
#include "SettledEngine.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>
#include <thread>

// The engine's life cycle: start and stop, the pass that opens rows stored
// sealed, the full re-push, and the poll timer with its back-off. Real
// SQLite file (the application's database of the test host), the fake
// service on loopback with its channel, the real content key manager over
// the in-memory keychains. Poll timers are fired by the test (restarted
// with no wait), never waited out.
using Kind = SyncService::State::Kind;
// The rows column of rePushMarksLiveRows_data needs this: QTest stores column values by meta type,
// and QFETCH asks for the same type back.
Q_DECLARE_METATYPE(std::vector<EventRecord>)

namespace {

const QString kStateChanged = QString::fromLatin1(SyncService::stateDidChangeNotification);
// Compared as a whole line in startSignedOutOnlyLogs, so rewording the engine's message means
// changing it here too.
const QString kNotConfigured = QStringLiteral("SyncService: not configured, skipping start");

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

// Every state the engine announces, as read when the notification arrives.
class StateLog {
public:
    // The observer captures this log and the engine by reference, so the engine has to outlive the
    // log. The tests get that by declaring the log after the engine: locals are destroyed in
    // reverse order.
    explicit StateLog(const SyncService& engine)
        : m_token(NotificationCenter::shared().addObserver(kStateChanged, [this, &engine](const QVariantMap&) {
              states << engine.state();
          }))
    {
    }
    // The notification center outlives every test, so an observer left behind would write into a
    // destroyed log on the next state change.
    ~StateLog() { NotificationCenter::shared().removeObserver(m_token); }
    // Declared before m_token because members are built in declaration order: the list exists by
    // the time the observer is registered.
    QList<SyncService::State> states;

private:
    NotificationCenter::Token m_token;
};

// Builds a text row of the clipboard channel that is live and unsynced unless told otherwise. The
// content is derived from the id, so "sealed-1" holds "text of sealed-1" until a test overwrites
// it.
EventRecord row(const QString& id, bool deleted = false, bool synced = false)
{
    EventRecord event;
    event.id = id;
    event.channel = EventRecord::clipboardChannel;
    event.type = QStringLiteral("text");
    event.sourcePlugin = QStringLiteral("clipboard");
    // The same id that init stores as SyncDeviceID, so the rows carry this device's own id.
    event.sourceDevice = QStringLiteral("mac-LIFE0001");
    event.content = QStringLiteral("text of ") + id;
    event.createdAt = QDateTime::currentDateTimeUtc();
    event.updatedAt = event.createdAt;
    // Derived from createdAt rather than read from the clock again, so the two forms of the
    // creation time cannot differ.
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    event.isDeleted = deleted;
    event.synced = synced;
    return event;
}

// Deletes and inserts within one pool write. An empty vector just leaves the table empty, which
// the "no rows" case uses.
void replaceRows(const std::vector<EventRecord>& rows)
{
    pool().write([&](Database& db) {
        db.execute(QStringLiteral("DELETE FROM event"));
        for (const EventRecord& event : rows)
            Records::insert(db, event);
    });
}

// Ids of the rows whose synced flag is 0.
QStringList unsyncedIds()
{
    // Deleted rows are not filtered out, so an unsynced tombstone is listed too. The order by id
    // lets callers compare the result directly with a sorted list.
    return pool().read([](Database& db) {
        QStringList ids;
        for (const Row& found : db.fetchAll(QStringLiteral("SELECT id FROM event WHERE synced = 0 ORDER BY id")))
            ids << found.text(QStringLiteral("id"));
        return ids;
    });
}

// Gives null when the engine has no poll timer, so callers that dereference it must have scheduled
// a poll first. Look the timer up again after a re-arm instead of keeping the pointer, as the
// engine may have replaced the object.
QTimer* pollTimerOf(SyncService& engine)
{
    return engine.findChild<QTimer*>(QStringLiteral("pollTimer"));
}

} // namespace

// Qt Test runs init before and cleanup after every data row, not just every test method, so a case
// never inherits settings or keys from the row before it.
class TestSyncLifeCycle : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;

    // Signed in to the fake service: its token pair, its address.
    void signIn()
    {
        // Has to run before engine.start(), which only logs while signed out. The service belongs
        // to m_service until cleanup hands it to stopService.
        m_service = ServiceTestSetup::startSignedIn(7);
    }

private slots:
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        // Set after the reset, which would otherwise wipe it. The rejoin test later swaps it for
        // another id to see the channel follow.
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-LIFE0001"));
        Clock::reset();
    }

    void cleanup()
    {
        // Work the engine handed to the pool ends before the next test; it
        // may hand steps back to the main thread meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(Dispatch::waitForGlobalWork(0), 10'000);
        // Finished work may have left calls queued for the main thread; they run here, while the
        // service and the keys still exist.
        TestEnvironment::drainMainQueue(100);
        ServiceTestSetup::stopService(m_service);
        // The key manager is shared by the whole process, so a key activated by an unlock test
        // would otherwise still be active in the next one.
        E2EEManager::shared().forgetAccountKeys();
        // Undoes the fixed time of rePushMarksLiveRows. It belongs here rather than in that test
        // because a failed check returns from the test at once, while cleanup still runs.
        Clock::reset();
    }

    void startSignedOutOnlyLogs_data()
    {
        // The server address always has the built-in default, so only the
        // session is ever missing.
        QTest::addColumn<bool>("hasServer");
        QTest::newRow("built-in server, signed out") << false;
        QTest::newRow("own server, signed out") << true;
    }
    void startSignedOutOnlyLogs()
    {
        QFETCH(bool, hasServer);
        // Built directly instead of through signIn, so the service is listening but there are no
        // tokens.
        m_service = std::make_unique<FakeService>();
        if (hasServer)
            ServiceTestSetup::serveFrom(m_service->baseURL().toString());

        SettledEngine engine;
        // Published before the log is attached, so the log starts empty. Beginning from offline
        // rather than idle also makes it visible if start touched the state.
        engine.publishState({Kind::offline, {}});
        StateLog log(engine);
        const LogMark mark;
        engine.start();
        // Gives queued notifications or a connection attempt time to show up; without it the
        // checks for nothing having happened could pass too early.
        TestEnvironment::drainMainQueue(100);

        // Compares the whole list, so one extra log line from start fails the test as well.
        QCOMPARE(mark.messages(), QStringList{kNotConfigured});
        QCOMPARE(engine.state().kind, Kind::offline);
        QVERIFY(log.states.isEmpty());
        QVERIFY(!engine.isPollTimerArmed());
        QCOMPARE(engine.unlockPassCount(), 0);
        QCOMPARE(m_service->channel().connectionCount(), 0);
    }

    void startConnectsPollsAndObservesOnce()
    {
        signIn();
        SettledEngine engine;
        const LogMark mark;
        engine.start();
        QVERIFY(mark.messages().contains(QStringLiteral("SyncService: starting...")));
        QVERIFY(engine.isPollTimerArmed());
        QVERIFY(!engine.isPollTimerRepeating());
        // The delay constants are in seconds and QTimer intervals in milliseconds, hence the
        // factor 1000 here and in the back-off test.
        QCOMPARE(pollTimerOf(engine)->interval(), int(SyncService::initialPollDelay * 1000));
        QVERIFY(StayReachable::shared().isStarted());
        QTRY_COMPARE(engine.webSocket().state(), WebSocketClient::State::connected);
        QCOMPARE(m_service->channel().connectionCount(), 1);

        // Started again (the account page after sign-in): every step runs
        // again but the ring observer is not added twice.
        engine.start();
        // One pass for each start. The connection count below stays at 1 because a second start
        // does not open another socket.
        QCOMPARE(engine.unlockPassCount(), 2);
        QCOMPARE(m_service->channel().connectionCount(), 1);
        // Each post must add exactly one pass: 2 becomes 3, then 4. With the observer registered
        // twice the posts would lead to 4 and then 6.
        NotificationCenter::shared().post(QStringLiteral("E2EERingGrew"));
        QCOMPARE(engine.unlockPassCount(), 3);
        NotificationCenter::shared().post(QStringLiteral("E2EERingGrew"));
        QCOMPARE(engine.unlockPassCount(), 4);

        // The device status words go out on the channel.
        engine.sendDeviceStatus(StayReachable::awakeStatus);
        // Both quoted words must occur in the same message, but the rest of its JSON and the order
        // of its fields are left open. It is polled because the message crosses a real socket.
        const auto statusSent = [&] {
            const QList<FakeServiceChannel::Message> messages = m_service->channel().messages();
            return std::any_of(messages.cbegin(), messages.cend(), [](const FakeServiceChannel::Message& message) {
                return message.text.contains(R"("device_status")") && message.text.contains(R"("awake")");
            });
        };
        QTRY_VERIFY(statusSent());

        engine.stop();
        // The service notices the closed socket only once the event loop has run, so this has to
        // be waited for.
        QTRY_COMPARE(m_service->channel().openCount(), 0);
    }

    void stopLeavesIdleWithoutTimer_data()
    {
        QTest::addColumn<bool>("repeating");
        QTest::addColumn<bool>("fromOtherThread");
        QTest::newRow("one-shot poll, main thread") << false << false;
        QTest::newRow("one-shot poll, other thread") << false << true;
        QTest::newRow("connected poll, other thread") << true << true;
    }
    void stopLeavesIdleWithoutTimer()
    {
        QFETCH(bool, repeating);
        QFETCH(bool, fromOtherThread);
        SettledEngine engine;
        // Arms one of the two poll kinds, as stop has to remove the repeating timer as well as the
        // one-shot one.
        repeating ? engine.scheduleConnectedPollTimer() : engine.schedulePollTimer();
        // Gives stop something to change (the state) and something to keep (the progress text). It
        // comes before the log, so only what stop announces is recorded.
        engine.publishState({Kind::connected, {}}, QStringLiteral("3 events queued"));
        StateLog log(engine);

        if (fromOtherThread) {
            // A QTimer may only be stopped in the thread it lives in, so this call has to reach
            // the main thread. The join does not run the event loop; the wait after it does, and
            // lets the idle state arrive.
            std::thread other([&] { engine.stop(); });
            other.join();
            QTRY_COMPARE(log.states.size(), 1);
        } else {
            // No wait follows: called on the main thread, stop must have announced idle and
            // removed the timer by the time it returns.
            engine.stop();
        }
        QCOMPARE(log.states, (QList<SyncService::State>{{Kind::idle, {}}}));
        QVERIFY(!engine.isPollTimerArmed());
        // Stronger than the check above: the timer object itself is gone, not merely inactive.
        QVERIFY(!pollTimerOf(engine));
        // The re-push's progress text stays for the account page.
        QCOMPARE(engine.syncProgress(), QStringLiteral("3 events queued"));
    }

    void unlockPassOpensRowsWhoseKeyIsHeld()
    {
        E2EEManager& keys = E2EEManager::shared();
        const std::optional<SecureBytes> held = keys.generateRandomKey();
        QVERIFY(held);
        // Comes before any sealing, because encryptString and sealJSON below take no key argument
        // and work with the manager's active one.
        QVERIFY(keys.activateRandomKey(*held));
        QVERIFY(keys.isEnabled());

        const QString openedText = QStringLiteral("opened after the key arrived");
        EventRecord sealedContent = row(QUuid::createUuid().toString(QUuid::WithoutBraces));
        sealedContent.content = *keys.encryptString(openedText);
        sealedContent.encrypted = true;

        EventRecord sealedMetadata = row(QUuid::createUuid().toString(QUuid::WithoutBraces));
        // Sealed metadata is still a JSON object, with the ciphertext under the single key
        // _encrypted. The row's content stays plain, so the encrypted flag alone does not tell
        // which of the two fields is sealed.
        sealedMetadata.metadata = QJsonDocument(QJsonObject{{"_encrypted", *keys.sealJSON({{"name", "Label"}})}})
                                      .toJson(QJsonDocument::Compact);
        sealedMetadata.encrypted = true;

        // Sealed under a key this device does not hold.
        EventRecord foreign = row(QUuid::createUuid().toString(QUuid::WithoutBraces));
        const SecureBytes other = SecureBytes::copyOf(QByteArray(32, 'x'));
        // Puts prefix and Base64 together by hand because encryptString offers no choice of key.
        // The row looks sealed like the others but cannot be opened with the active key.
        foreign.content = keys.ciphertextPrefix() + Base64::encode(*E2EEManager::encrypt("not for us", other));
        foreign.encrypted = true;
        // Three rows flagged as encrypted, of which two can be opened; that is the 2 expected in
        // the log line below.
        replaceRows({sealedContent, sealedMetadata, foreign});

        ClipboardManager& history = ClipboardManager::shared();
        history.loadFromDatabase();
        const LogMark mark;
        SettledEngine engine;
        engine.unlockLockedRows();

        // The history is reloaded on the main thread once the rows are open.
        const auto shows = [&](const QString& text) {
            // The snapshot is kept in a local so that both iterators belong to the same vector
            // while the search runs.
            const std::vector<ClipboardItemPtr> items = history.historySnapshot();
            return std::any_of(items.cbegin(), items.cend(),
                               [&](const ClipboardItemPtr& item) { return item->content().toString() == text; });
        };
        QTRY_VERIFY(shows(openedText));
        QVERIFY(mark.messages().contains(QStringLiteral("[E2EE] unlock pass opened 2 locked row(s)")));

        const auto stored = [](const QString& id) {
            // Reads the table again rather than the history, to check what was really stored. The
            // dereference relies on the id having just been inserted.
            return *pool().read([&](Database& db) { return EventRecord::fetchById(db, id); });
        };
        const EventRecord content = stored(sealedContent.id);
        QCOMPARE(content.content, openedText);
        QVERIFY(!content.encrypted);
        const EventRecord metadata = stored(sealedMetadata.id);
        QCOMPARE(metadata.metadata, QStringLiteral(R"({"name":"Label"})"));
        QVERIFY(!metadata.encrypted);
        // Only the sealed field is rewritten; the plain content beside it stays as it was.
        QCOMPARE(metadata.content, sealedMetadata.content);
        const EventRecord kept = stored(foreign.id);
        // A row that cannot be opened keeps its ciphertext and its flag, so it can still be opened
        // if its key arrives later.
        QCOMPARE(kept.content, foreign.content);
        QVERIFY(kept.encrypted);
        // Opening is no reason to push again.
        QVERIFY(!content.synced && !metadata.synced);
        // row() created all three as unsynced, and the pass leaves that flag alone for opened and
        // unopened rows alike.
        QCOMPARE(unsyncedIds().size(), 3);
    }

    void unlockPassEndsAtAFailedWrite()
    {
        E2EEManager& keys = E2EEManager::shared();
        QVERIFY(keys.activateRandomKey(*keys.generateRandomKey()));
        std::vector<EventRecord> rows{row(QStringLiteral("sealed-1")), row(QStringLiteral("sealed-2"))};
        for (EventRecord& event : rows) {
            event.content = *keys.encryptString(QStringLiteral("plain of ") + event.id);
            event.encrypted = true;
        }
        replaceRows(rows);
        pool().write([](Database& db) {
            // The trigger fires only for updates that name the encrypted column, which opening a
            // row does. RAISE(ABORT) fails that statement with the given text, which must then
            // turn up in the log line.
            db.execute(QStringLiteral("CREATE TRIGGER refuse_open BEFORE UPDATE OF encrypted ON event "
                                      "BEGIN SELECT RAISE(ABORT, 'opening refused'); END"));
        });

        const LogMark mark;
        SettledEngine engine;
        engine.unlockLockedRows();
        // The pass must be over before the trigger is dropped, or it could still open rows
        // unhindered.
        QVERIFY(Dispatch::waitForGlobalWork(10'000));
        // The trigger is stored in the database file that later tests share. It is dropped before
        // the checks on the result because a failed check leaves the method at once.
        pool().write([](Database& db) { db.execute(QStringLiteral("DROP TRIGGER refuse_open")); });

        // The first failure ends the pass: one line, nothing opened.
        const QStringList unlockLines = mark.messages().filter(QStringLiteral("[E2EE] unlock pass"));
        // Both rows would be refused, so a pass that carried on after the first failure would log
        // two lines.
        QCOMPARE(unlockLines.size(), 1);
        QVERIFY2(unlockLines.first().startsWith(QStringLiteral("[E2EE] unlock pass failed: ")) &&
                     unlockLines.first().contains(u"opening refused"),
                 qPrintable(unlockLines.first()));
        const qint64 stillSealed = pool().read([](Database& db) {
            return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE encrypted = 1")).toLongLong();
        });
        QCOMPARE(stillSealed, 2);
    }

    void rePushMarksLiveRows_data()
    {
        QTest::addColumn<std::vector<EventRecord>>("rows");
        QTest::addColumn<QStringList>("unsyncedAfter");
        QTest::newRow("no rows") << std::vector<EventRecord>{} << QStringList{};
        // Only a-live-synced changes. b and d were already waiting and stay so, while c, deleted
        // and already synced, is left alone and so is missing from the expected list.
        QTest::newRow("live and deleted")
            << std::vector<EventRecord>{row("a-live-synced", false, true), row("b-live-unsynced", false, false),
                                        row("c-deleted-synced", true, true), row("d-deleted-unsynced", true, false)}
            << QStringList{"a-live-synced", "b-live-unsynced", "d-deleted-unsynced"};
    }
    void rePushMarksLiveRows()
    {
        QFETCH(std::vector<EventRecord>, rows);
        QFETCH(QStringList, unsyncedAfter);
        replaceRows(rows);
        // The 750 ms are there to be lost: the stored last-sync time is expected to end in whole
        // seconds, 09:30:00Z.
        const QDateTime now(QDate(2026, 3, 1), QTime(9, 30, 0, 750), Qt::UTC);
        Clock::setNowProvider([now] { return now; });

        SettledEngine engine;
        StateLog log(engine);
        const LogMark mark;
        engine.performInitialSync();
        // Checked without running the event loop, so the syncing state must be set before
        // performInitialSync returns. That is what lets the second call below be turned away.
        QCOMPARE(engine.state().kind, Kind::syncing);
        QVERIFY(engine.isSyncing());
        // A second request while the first runs does nothing.
        engine.performInitialSync();

        QTRY_COMPARE(log.states.size(), 2);
        // Exactly one syncing and one connected state; a second run would have announced another
        // pair.
        QCOMPARE(log.states, (QList<SyncService::State>{{Kind::syncing, {}}, {Kind::connected, {}}}));
        QVERIFY(!engine.isSyncing());
        // The reported count covers everything now waiting, not just the rows that were changed: 3
        // in the mixed case, although only one flag was flipped.
        const QString count = QString::number(unsyncedAfter.size());
        QCOMPARE(unsyncedIds(), unsyncedAfter);
        QCOMPARE(engine.syncProgress(), count + QStringLiteral(" events queued"));
        // The elapsed time varies from run to run, so the pattern fixes only its form: digits, a
        // point, one decimal and an s, as in "Queued 3 events in 0.1s".
        QVERIFY2(QRegularExpression(QStringLiteral("^Queued %1 events in \\d+\\.\\ds$").arg(count))
                     .match(engine.syncCompletionSummary())
                     .hasMatch(),
                 qPrintable(engine.syncCompletionSummary()));
        QCOMPARE(UserDefaults::shared().string(QString::fromLatin1(SyncService::lastSyncKey)),
                 QStringLiteral("2026-03-01T09:30:00Z"));
        QVERIFY(mark.messages().contains(QStringLiteral("Re-push queued: ") + count + QStringLiteral(" events")));
    }

    void rePushWriteFailureLeavesRowsAndReportsError()
    {
        replaceRows({row("a-live-synced", false, true), row("b-live-unsynced", false, false)});
        pool().write([](Database& db) {
            // Refuses any update that names the synced column, so marking fails at the live row
            // that was already synced.
            db.execute(QStringLiteral("CREATE TRIGGER refuse_mark BEFORE UPDATE OF synced ON event "
                                      "BEGIN SELECT RAISE(ABORT, 'marking refused'); END"));
        });

        SettledEngine engine;
        StateLog log(engine);
        const LogMark mark;
        engine.performInitialSync();
        QTRY_COMPARE(log.states.size(), 2);
        // Dropped before the checks for the same reason as in the unlock test: a failing check
        // would leave it in the shared database.
        pool().write([](Database& db) { db.execute(QStringLiteral("DROP TRIGGER refuse_mark")); });

        QCOMPARE(log.states.first().kind, Kind::syncing);
        QCOMPARE(log.states.last().kind, Kind::error);
        QVERIFY2(log.states.last().message.contains(QStringLiteral("marking refused")),
                 qPrintable(log.states.last().message));
        QVERIFY(!engine.isSyncing());
        // The row that was synced keeps its flag, so only the one that was already waiting is
        // listed.
        QCOMPARE(unsyncedIds(), QStringList{"b-live-unsynced"});
        // init cleared the settings, so the key could only exist if the failed run had written it.
        // The last-sync time is recorded for a successful run only.
        QVERIFY(!UserDefaults::shared().contains(QString::fromLatin1(SyncService::lastSyncKey)));
        const QStringList messages = mark.messages();
        QVERIFY(std::any_of(messages.cbegin(), messages.cend(), [](const QString& message) {
            return message.startsWith(QStringLiteral("Re-push failed: ")) && message.contains(u"marking refused");
        }));
    }

    // Each pull the one-shot poll starts either finds the service
    // unreachable ('u': the engine offline, the server refusing) or answered
    // ('a'); the delay armed after each is listed.
    void pollDelayBacksOffWhileUnreachable_data()
    {
        // One letter per pull, and the delay at the same index is the one expected after it, so
        // both columns must have the same length.
        QTest::addColumn<QString>("outcomes");
        QTest::addColumn<QList<double>>("delays");
        // The delay doubles from 60 to 120 to 240; the next doubling would give 480 and is capped
        // at 300, where it stays.
        QTest::newRow("unreachable throughout") << "uuuuuu" << QList<double>{60, 120, 240, 300, 300, 300};
        // A single answer brings the delay straight back to 30, however far it had grown.
        QTest::newRow("answered again") << "uuua" << QList<double>{60, 120, 240, 30};
        // After answers the back-off starts afresh: the first failure doubles 30 to 60.
        QTest::newRow("answered, then gone") << "aau" << QList<double>{30, 30, 60};
    }
    void pollDelayBacksOffWhileUnreachable()
    {
        QFETCH(QString, outcomes);
        QFETCH(QList<double>, delays);
        signIn();
        const QString answering = m_service->baseURL().toString();
        const QString refusing = FakeService::refusingURL().toString();

        SettledEngine engine;
        engine.schedulePollTimer();
        QCOMPARE(engine.pollDelay(), SyncService::initialPollDelay);
        for (qsizetype step = 0; step < outcomes.size(); ++step) {
            const bool unreachable = outcomes[step] == u'u';
            // The address and the published state change together before the poll fires, so the
            // pull meets one consistent situation.
            ServiceTestSetup::serveFrom(unreachable ? refusing : answering);
            engine.publishState({unreachable ? Kind::offline : Kind::connected, {}});

            // Fetched anew in every round, because re-arming may have put another timer object in
            // place.
            QTimer* timer = pollTimerOf(engine);
            QVERIFY(timer && timer->isActive());
            timer->start(0); // fire now
            // The pull it started re-arms the one-shot poll after its end
            // (the fired one waits no more: its interval is 0).
            QTRY_VERIFY(engine.isPollTimerArmed() && pollTimerOf(engine)->interval() > 0);
            // Re-armed as a one-shot poll again, so the next pull is only timed after this one has
            // ended.
            QVERIFY(!engine.isPollTimerRepeating());
            QCOMPARE(engine.pollDelay(), delays[step]);
            QCOMPARE(pollTimerOf(engine)->interval(), int(delays[step] * 1000));
        }
    }

    void pollTimeScaleShortensEveryPoll()
    {
        SettledEngine engine;
        // Seconds times 1000 times 0.001 leaves the same number in milliseconds, so the intervals
        // below equal the constants given in seconds.
        engine.pollTimeScale = 0.001;
        engine.schedulePollTimer();
        QCOMPARE(pollTimerOf(engine)->interval(), int(SyncService::initialPollDelay));
        engine.scheduleConnectedPollTimer();
        QCOMPARE(pollTimerOf(engine)->interval(), int(SyncService::connectedPollInterval));
    }

    // At most one poll is armed: each kind replaces the other, and a lost
    // socket leaves the connected one in place without back-off.
    void connectedPollReplacesAndSurvivesADisconnect()
    {
        SettledEngine engine;
        engine.schedulePollTimer();
        engine.scheduleConnectedPollTimer();
        QVERIFY(engine.isPollTimerRepeating());
        // Counts the children by name, because a leftover first timer would go unnoticed if only
        // the engine's own view were asked.
        QCOMPARE(engine.findChildren<QTimer*>(QStringLiteral("pollTimer")).size(), 1);

        // Called directly, without a real socket, so the engine's reaction to a lost connection is
        // tested on its own.
        engine.webSocketDidDisconnect(QStringLiteral("lost"));
        TestEnvironment::drainMainQueue(100);
        QVERIFY(engine.isPollTimerRepeating());
        QCOMPARE(engine.pollDelay(), SyncService::initialPollDelay);

        // A firing of the connected poll starts a pull and stays armed.
        QTimer* timer = pollTimerOf(engine);
        // Emits the timer's signal through the meta-object. Unlike start(0) this leaves interval
        // and running state untouched, so the checks below see what the engine itself does with
        // the timer.
        QMetaObject::invokeMethod(timer, "timeout");
        TestEnvironment::drainMainQueue(100);
        QVERIFY(engine.isPollTimerRepeating());
        // The same object as before the firing: a repeating poll goes on by itself and is not
        // re-armed after each pull.
        QCOMPARE(pollTimerOf(engine), timer);

        engine.schedulePollTimer();
        QVERIFY(engine.isPollTimerArmed());
        QVERIFY(!engine.isPollTimerRepeating());
        QCOMPARE(engine.findChildren<QTimer*>(QStringLiteral("pollTimer")).size(), 1);
        engine.cancelPollTimer();
        QVERIFY(!engine.isPollTimerArmed());
    }

    void rejoinUnderNewDeviceIdWhenSignedIn()
    {
        signIn();
        SettledEngine engine;
        // Connects the socket alone instead of calling start, so no poll or unlock pass runs
        // alongside.
        engine.webSocket().connect();
        QTRY_COMPARE(m_service->channel().openCount(), 1);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-LIFE0002"));

        const LogMark mark;
        engine.reconnectForNewDeviceId();
        QVERIFY(mark.messages().contains(QStringLiteral("SyncService: reconnecting under the new device id")));
        // connectionCount adds up every connection made, while openCount holds those open now.
        // Together 2 and 1 mean that a new socket was opened and the old one closed.
        QTRY_COMPARE(m_service->channel().connectionCount(), 2);
        QTRY_COMPARE(m_service->channel().openCount(), 1);
        // The device id travels in the query of the connection address, so a changed id only takes
        // effect with a new connection.
        QCOMPARE(m_service->channel().queries().last().queryItemValue(QStringLiteral("device_id")),
                 QStringLiteral("mac-LIFE0002"));

        // Signed out it does nothing at all.
        AuthManager::shared().clearTokens();
        // A fresh mark, so the reconnect line logged above does not count against the silence
        // expected here.
        const LogMark quiet;
        engine.reconnectForNewDeviceId();
        QVERIFY(quiet.messages().isEmpty());
        engine.webSocket().disconnect();
    }

    void pendingBlobEnvelopesReadFromSettings_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("expected"); // key=value pairs
        QTest::newRow("absent") << QVariant() << QStringList{};
        QTest::newRow("texts") << QVariant(QVariantMap{{"ev-1", "env-1"}, {"ev-2", "env-2"}})
                               << QStringList{"ev-1=env-1", "ev-2=env-2"};
        QTest::newRow("empty dictionary") << QVariant(QVariantMap{}) << QStringList{};
        // All or nothing: one value that is not a text discards the whole dictionary, the valid
        // ev-1 included. The 7 is not turned into "7", although QVariant could convert it.
        QTest::newRow("one value a number") << QVariant(QVariantMap{{"ev-1", "env-1"}, {"ev-2", 7}}) << QStringList{};
        QTest::newRow("a number") << QVariant(qint64(7)) << QStringList{};
        QTest::newRow("a text") << QVariant(QStringLiteral("ev-1")) << QStringList{};
        QTest::newRow("a list of texts") << QVariant(QVariantList{"ev-1", "env-1"}) << QStringList{};
    }
    void pendingBlobEnvelopesReadFromSettings()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, expected);
        // The invalid variant stands for a key that was never written, so nothing is stored in
        // that case.
        if (stored.isValid())
            UserDefaults::shared().set(QString::fromLatin1(SyncService::pendingBlobEnvelopesKey), stored);
        // Created after the setting is written, since the test never asks the engine to load it
        // again.
        SettledEngine engine;
        QStringList loaded;
        const QHash<QString, QString>& envelopes = engine.pendingBlobEnvelopes();
        for (auto entry = envelopes.cbegin(); entry != envelopes.cend(); ++entry)
            loaded << entry.key() + u'=' + entry.value();
        // QHash iterates in no fixed order, so the pairs are sorted before being compared with the
        // expected list.
        loaded.sort();
        QCOMPARE(loaded, expected);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file;
// it has to come after the class definition.
ZX_TEST_MAIN(TestSyncLifeCycle)
#include "TestSyncLifeCycle.moc"
