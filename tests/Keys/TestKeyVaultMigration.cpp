/*
 * Drives KeyVaultMigration over in-memory stores, first one item at a time through migrate(), then
 * as whole passes through runIfNeeded() and through system events. A test seeds items, markers,
 * scripted answers and failures, runs the move, and compares bytes, markers, writes and log lines.
 * Passes run on a worker thread because the main thread is turned away. Time is m_now, read
 * through Clock, so the interval and the aside names change just when a test moves it. Stores,
 * clock and presence outlive a test: init() resets them, and cleanup() waits for background passes
 * before the clock's provider goes.
 */
#include "Keys/KeyVault.h"
#include "Keys/KeyVaultMigration.h"
#include "Keys/LegacyKeychain.h"
#include "Keys/VaultKeychain.h"
#include "LogMark.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/PresenceProbe.h"
#include "Platform/SessionPresence.h"
#include "Platform/SystemEvents.h"
#include "Platform/UserDefaults.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QGuiApplication>
#include <QTimeZone>
#include <atomic>
#include <thread>

// Moving items from the login store into the vault, over the two in-memory
// stores under the real login and vault kinds: each branch of one item's
// move, when a pass may run (never on the main thread, at most once per
// interval by the injected clock, only while the user is present, one at a
// time, not after the migration finished or the vault refused), what a pass
// walks and counts, and the events that start passes in the background.
namespace {

const QDateTime kStart(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());
const QString kE2ee = QStringLiteral("pro.korvinta.Quarvelline.e2ee");
const QString kIdentity = QStringLiteral("pro.korvinta.Quarvelline.identity");
const QString kSync = QStringLiteral("pro.korvinta.Quarvelline.sync");
const QString kGroq = QStringLiteral("pro.korvinta.Quarvelline.groq");
const QString kAccount = QStringLiteral("encryptionKey");
// Where a pass starting at kStart saves the vault's bytes aside.
const QString kAside = kAccount + QStringLiteral(".vault-") + QString::number(kStart.toSecsSinceEpoch());

// The user's presence as the test sets it. `whilePresentAsked` runs inside
// the pass, with the pass's lock held.
class ScriptedPresence : public PresenceProbe {
public:
    // The hook runs before the flag is read, so whatever it does happens before the pass learns
    // whether the user is present.
    bool isPresent() const override
    {
        if (whilePresentAsked)
            whilePresentAsked();
        return present.load();
    }

    // Atomic because the test sets it on the main thread while passes ask from other threads.
    std::atomic_bool present{true};
    std::function<void()> whilePresentAsked;
};

// "service/account=bytes", the service one of the catalogued ones.
struct ItemText {
    VaultItem item;
    QByteArray bytes;
};

// Splits at the first slash and the first equals sign after it, so the bytes may hold further
// equals signs. In "sync/accessToken=a" the slash is at 4 and the sign at 16, which gives an
// account of 11 characters and the bytes "a". Without a sign the rest is the account and the bytes
// are null, as the marked rows use it.
ItemText parseItem(const QString& text)
{
    const qsizetype slash = text.indexOf(u'/');
    const qsizetype equals = text.indexOf(u'=', slash);
    const QString service = text.left(slash);
    const QString account = text.mid(slash + 1, equals < 0 ? -1 : equals - slash - 1);
    return {KeyVault::item(service, account), equals < 0 ? QByteArray() : text.mid(equals + 1).toUtf8()};
}

// Read answers written as "notFound", "found:<bytes>", "unavailable:<status>".
QList<KeychainRead> parseReads(const QStringList& answers)
{
    QList<KeychainRead> reads;
    for (const QString& answer : answers) {
        // "found:" is six characters long, hence mid(6). Whatever matches neither form is taken as
        // unavailable with the number after the first colon, so a misspelt answer turns into a
        // status of 0 and not into an error.
        if (answer == QLatin1String("notFound"))
            reads << KeychainRead::notFound();
        else if (answer.startsWith(QLatin1String("found:")))
            reads << KeychainRead::found(answer.mid(6).toUtf8());
        else
            reads << KeychainRead::unavailable(answer.section(u':', 1).toInt());
    }
    return reads;
}

// Returns what runIfNeeded() answered, that is, whether a pass ran. The join comes before the
// result is read, so the plain bool needs no lock, and the caller sees the stores after the pass
// is over.
bool runOffMainThread(KeyVaultMigration& migration)
{
    bool ran = false;
    std::thread worker([&] { ran = migration.runIfNeeded(); });
    worker.join();
    return ran;
}

// The start of the migration's last pass; invalid when none ran.
QDateTime lastRunOf(const KeyVaultMigration& migration)
{
    // An invalid QDateTime stands for no pass, so one QCOMPARE can cover rows that expect a run
    // and rows that do not.
    return migration.lastRun().value_or(QDateTime());
}

MemoryRawKeychain& loginStore()
{
    return TestKeychains::login();
}

MemoryRawKeychain& vaultStore()
{
    return TestKeychains::vault();
}

} // namespace

// Lets the enum travel through QTest::addColumn and QFETCH. The macro has to stand outside every
// namespace and before the first use of the type.
Q_DECLARE_METATYPE(MigrationOutcome::Kind)

class TestKeyVaultMigration : public QObject {
    Q_OBJECT

    QDateTime m_now;
    // Over whichever stores are installed when they are asked.
    LegacyKeychain m_legacy;
    VaultKeychain m_vault;
    ScriptedPresence m_presence;

    // Shared ownership lets eventsStartPasses hold a weak pointer and see the migration end. Each
    // call gives a new object over the same stores, markers and presence, so state that outlasts
    // one migration shows up in the next.
    std::shared_ptr<KeyVaultMigration> makeMigration()
    {
        return std::make_shared<KeyVaultMigration>(m_legacy, m_vault, VerificationMarkers(), m_presence, &Clock::now);
    }

    // A catalogued item that no pass can settle: the vault cannot be read.
    static void leaveAnItemUnsettled()
    {
        loginStore().store("key", KeyVault::item(kGroq, QStringLiteral("apiKey")));
        // The status holds until the stores are reset, so each later pass fails on the item too.
        // That keeps the migration unfinished, and a pass that does not run can then be put down
        // to the interval or the user's absence.
        vaultStore().setReadStatus(KeychainStatus::interactionNotAllowed);
    }

    static bool isMarked(const QString& service, const QString& account)
    {
        // Asks through an object of its own: a mark set by the migration has to be visible to any
        // other VerificationMarkers.
        return VerificationMarkers().isVerified(service, account);
    }

private slots:
    void init()
    {
        m_now = kStart;
        // Reads m_now at each call, so assigning m_now moves the clock for a migration that
        // already exists. The provider refers to this object and is removed in cleanup().
        Clock::setNowProvider([this] { return m_now; });
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        m_presence.present = true;
        // concurrentCallIsTurnedAway leaves a hook that refers to its own local variables. It has
        // to be dropped before another test runs a pass, or the call would reach variables that
        // are gone.
        m_presence.whilePresentAsked = nullptr;
        SessionPresence::appActive().set(false);
    }

    void cleanup()
    {
        // Passes started by events finish before the clock goes back.
        QVERIFY(Dispatch::waitForGlobalWork(10000));
        TestEnvironment::drainMainQueue();
        Clock::reset();
    }

    void catalogueFollowsTheItemClasses()
    {
        // The moved copy must land where the router reads it: in the class
        // every other user of the service's items names.
        QCOMPARE(KeyVaultMigration::services().size(), KeyVaultMigration::catalogue().size());
        // The loop walks just the listed services and would not notice a catalogue entry that the
        // list lacks; the equal sizes asked for above cover that side.
        for (const QString& service : KeyVaultMigration::services())
            QCOMPARE(KeyVaultMigration::catalogue().value(service).cls, KeyVault::keyClass(service));
        // Named outright, because the loop would also pass if both sources agreed on the wrong
        // class.
        QCOMPARE(KeyVaultMigration::catalogue().value(kIdentity).cls, KeyClass::deviceBound);
    }

    void migrateOneItem_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("login");       // null: not held
        QTest::addColumn<QByteArray>("vault");       // null: not held
        QTest::addColumn<QByteArray>("aside");       // held under the aside account beforehand
        QTest::addColumn<bool>("marked");
        QTest::addColumn<int>("loginReadStatus");    // non-zero: every login read unavailable
        QTest::addColumn<int>("vaultReadStatus");    // non-zero: every unscripted vault read unavailable
        QTest::addColumn<QStringList>("vaultReads"); // scripted answers for the account, first
        QTest::addColumn<int>("vaultWriteStatus");
        QTest::addColumn<MigrationOutcome::Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("vaultAfter");
        QTest::addColumn<QByteArray>("asideAfter");
        QTest::addColumn<bool>("markedAfter");
        QTest::addColumn<QString>("logLine");

        using K = MigrationOutcome::Kind;
        // Null, not merely empty: the test seeds a store when the column is not null, so this is
        // how a row says that an item is absent.
        const QByteArray none;
        const QByteArray L("login bytes");
        const QByteArray V("vault bytes");
        const QByteArray X("someone else's bytes");
        const QString readBackLine = QStringLiteral("[KeyVault] ") + kE2ee +
                                     QStringLiteral("/encryptionKey did not read back; the login keychain item stays in use");
        const QString keptBothLine =
            QStringLiteral("[KeyVault] ") + kE2ee + QStringLiteral("/encryptionKey: the login keychain held other bytes; kept both");

        // The mark alone decides: the login bytes are not copied and the vault stays empty, yet
        // the outcome is verified.
        QTest::newRow("marked: trusted without a look") << kE2ee << kAccount << L << none << none << true << 0 << 0
                                                        << QStringList() << 0 << K::verified << 0 << none << none << true
                                                        << QString();
        // An unreadable vault may hold other bytes, so nothing is copied and the read's status,
        // -25308, is passed on for a later try.
        QTest::newRow("vault locked") << kE2ee << kAccount << L << none << none << false << 0 << -25308 << QStringList()
                                      << 0 << K::failed << -25308 << none << none << false << QString();
        // Status -34018 is told apart from other failures: it gives the entitlementMissing
        // outcome, which refusedVaultEndsEveryPass shows to stop all later passes.
        QTest::newRow("vault read refused") << kE2ee << kAccount << L << none << none << false << 0 << -34018
                                            << QStringList() << 0 << K::entitlementMissing << 0 << none << none << false
                                            << QString();
        // An item in neither store is a failure with -25300, not a success, and gets no mark.
        QTest::newRow("held nowhere") << kE2ee << kAccount << none << none << none << false << 0 << 0 << QStringList() << 0
                                      << K::failed << -25300 << none << none << false << QString();
        QTest::newRow("login locked, vault empty") << kE2ee << kAccount << L << none << none << false << -25308 << 0
                                                   << QStringList() << 0 << K::failed << -25308 << none << none << false
                                                   << QString();
        QTest::newRow("login only: copied and marked") << kE2ee << kAccount << L << none << none << false << 0 << 0
                                                       << QStringList() << 0 << K::verified << 0 << L << none << true
                                                       << QString();
        QTest::newRow("login only, device-bound") << kIdentity << QStringLiteral("ed25519-seed") << L << none << none
                                                  << false << 0 << 0 << QStringList() << 0 << K::verified << 0 << L << none
                                                  << true << QString();
        // The first scripted answer is the look before the copy and the second the check after it.
        // The vault really holds the login bytes by then, but the check saw others, so the item is
        // left unmarked and the copy stays where it is.
        QTest::newRow("copy reads back other bytes")
            << kE2ee << kAccount << L << none << none << false << 0 << 0
            << QStringList{QStringLiteral("notFound"), QStringLiteral("found:") + QString::fromUtf8(X)} << 0 << K::failed
            << -36 << L << none << false << readBackLine;
        QTest::newRow("copy does not read back")
            << kE2ee << kAccount << L << none << none << false << 0 << 0
            << QStringList{QStringLiteral("notFound"), QStringLiteral("unavailable:-25308")} << 0 << K::failed << -36 << L
            << none << false << readBackLine;
        // The vault holds the item while its first answer says notFound, as if another writer came
        // in between. The add then meets an existing item, and reading it shows the same bytes, so
        // the work counts as done.
        QTest::newRow("added meanwhile with the same bytes")
            << kE2ee << kAccount << L << L << none << false << 0 << 0 << QStringList{QStringLiteral("notFound")} << 0
            << K::verified << 0 << L << none << false << QString();
        // The same race with other bytes fails with -25299 and leaves the vault's item alone. It
        // is not carried forward in this call; a later one would find both items and could put the
        // vault's bytes aside.
        QTest::newRow("added meanwhile with other bytes")
            << kE2ee << kAccount << L << V << none << false << 0 << 0 << QStringList{QStringLiteral("notFound")} << 0
            << K::failed << -25299 << V << none << false << QString();
        // A write refused with -34018 gives the same outcome as a refused read, while -25308 in
        // the next row is an ordinary failure.
        QTest::newRow("add refused by the vault") << kE2ee << kAccount << L << none << none << false << 0 << 0
                                                  << QStringList() << -34018 << K::entitlementMissing << 0 << none << none
                                                  << false << QString();
        QTest::newRow("add fails") << kE2ee << kAccount << L << none << none << false << 0 << 0 << QStringList() << -25308
                                   << K::failed << -25308 << none << none << false << QString();
        QTest::newRow("vault only: marked without a write") << kE2ee << kAccount << none << V << none << false << 0 << 0
                                                            << QStringList() << 0 << K::verified << 0 << V << none << true
                                                            << QString();
        QTest::newRow("both hold the same bytes") << kE2ee << kAccount << V << V << none << false << 0 << 0
                                                  << QStringList() << 0 << K::verified << 0 << V << none << true
                                                  << QString();
        // The vault's copy is enough here. With the login store locked no comparison is possible,
        // and the item is still marked.
        QTest::newRow("vault holds it, login locked") << kE2ee << kAccount << L << V << none << false << -25308 << 0
                                                      << QStringList() << 0 << K::verified << 0 << V << none << true
                                                      << QString();
        // The login bytes win: the vault's go to the aside account first, then the login bytes
        // take the item's place. Both versions survive, and the item is marked.
        QTest::newRow("stores differ: carried forward") << kE2ee << kAccount << L << V << none << false << 0 << 0
                                                        << QStringList() << 0 << K::carriedForward << 0 << L << V << true
                                                        << keptBothLine;
        // The state a pass leaves when it stops between the two writes. Equal bytes under the
        // aside account count as already kept, so the move goes on.
        QTest::newRow("aside already holds the vault's bytes") << kE2ee << kAccount << L << V << V << false << 0 << 0
                                                               << QStringList() << 0 << K::carriedForward << 0 << L << V
                                                               << true << keptBothLine;
        // The aside account is not overwritten. With no place to keep the vault's bytes the item
        // itself is not touched, and the duplicate status -25299 is reported.
        QTest::newRow("aside holds other bytes") << kE2ee << kAccount << L << V << X << false << 0 << 0 << QStringList()
                                                 << 0 << K::failed << -25299 << V << X << false << QString();
        // When the vault's bytes cannot be put aside they must not be replaced, so the old bytes
        // stay under the item's account.
        QTest::newRow("aside cannot be written") << kE2ee << kAccount << L << V << none << false << 0 << 0
                                                 << QStringList() << -25308 << K::failed << -25308 << V << none << false
                                                 << QString();
        // The vault's bytes are already aside when the write fails, so they remain under both
        // accounts, unmarked, and a later pass can take the move up again.
        QTest::newRow("aside kept, update fails") << kE2ee << kAccount << L << V << V << false << 0 << 0 << QStringList()
                                                  << -25308 << K::failed << -25308 << V << V << false << QString();
        // The first answer is the comparison and the second the check after the update. As with a
        // plain copy a wrong read-back means no mark, but this branch writes no log line.
        QTest::newRow("carried bytes do not read back")
            << kE2ee << kAccount << L << V << none << false << 0 << 0
            << QStringList{QStringLiteral("found:") + QString::fromUtf8(V), QStringLiteral("found:") + QString::fromUtf8(X)}
            << 0 << K::failed << -36 << L << V << false << QString();
    }
    void migrateOneItem()
    {
        QFETCH(QString, service);
        QFETCH(QString, account);
        QFETCH(QByteArray, login);
        QFETCH(QByteArray, vault);
        QFETCH(QByteArray, aside);
        QFETCH(bool, marked);
        QFETCH(int, loginReadStatus);
        QFETCH(int, vaultReadStatus);
        QFETCH(QStringList, vaultReads);
        QFETCH(int, vaultWriteStatus);
        QFETCH(MigrationOutcome::Kind, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, vaultAfter);
        QFETCH(QByteArray, asideAfter);
        QFETCH(bool, markedAfter);
        QFETCH(QString, logLine);

        const VaultItem item = KeyVault::item(service, account);
        // Built like kAside, but from the row's own service and account, so the device-bound row
        // looks under its own name.
        const VaultItem asideItem = KeyVault::item(service, account + QStringLiteral(".vault-") +
                                                                 QString::number(kStart.toSecsSinceEpoch()));
        if (!login.isNull())
            loginStore().store(login, item);
        if (!vault.isNull())
            vaultStore().store(vault, item);
        if (!aside.isNull())
            vaultStore().store(aside, asideItem);
        if (marked)
            VerificationMarkers().setVerified(service, account);
        // Statuses and scripts come after the seeding. A status of 0 means that no failure is set,
        // so the columns need no separate flag.
        if (loginReadStatus)
            loginStore().setReadStatus(loginReadStatus);
        if (vaultReadStatus)
            vaultStore().setReadStatus(vaultReadStatus);
        // An empty list leaves the store to answer for itself. Once the scripted answers are used
        // up, reads see the stored bytes again, which the rows with a single notFound rely on.
        vaultStore().script(account, parseReads(vaultReads));
        if (vaultWriteStatus)
            vaultStore().setAddStatus(vaultWriteStatus);

        LogMark log;
        // Called on the test's own thread: the main thread is refused by runIfNeeded(), not by the
        // move of a single item.
        const MigrationOutcome outcome = makeMigration()->migrate(service, account);

        // The expected outcome is rebuilt from its kind and compared as text, which takes in the
        // status of a failure. For the other kinds the status column is not used.
        QCOMPARE(outcome.description(),
                 (kind == MigrationOutcome::Kind::failed ? MigrationOutcome::failed(status)
                  : kind == MigrationOutcome::Kind::verified ? MigrationOutcome::verified()
                  : kind == MigrationOutcome::Kind::carriedForward ? MigrationOutcome::carriedForward()
                                                                   : MigrationOutcome::entitlementMissing())
                     .description());
        // Absent and empty compare equal here, since a null QByteArray equals an empty one. No row
        // stores empty bytes, so empty stands for absent.
        QCOMPARE(vaultStore().stored(item).value_or(QByteArray()), vaultAfter);
        QCOMPARE(vaultStore().stored(asideItem).value_or(QByteArray()), asideAfter);
        QCOMPARE(isMarked(service, account), markedAfter);
        // The refusal is recorded on KeyVault itself, not on the migration. Checking it in each
        // row also shows that ordinary failures leave it unset.
        QCOMPARE(KeyVault::entitlementMissing(), kind == MigrationOutcome::Kind::entitlementMissing);
        // The login store is only ever read; a marked item is not even that.
        QVERIFY(loginStore().writes().isEmpty());
        QVERIFY(loginStore().deletes().isEmpty());
        QCOMPARE(loginStore().stored(item).value_or(QByteArray()), login);
        QVERIFY(vaultStore().deletes().isEmpty());
        if (marked)
            QCOMPARE(loginStore().reads() + vaultStore().reads(), 0);
        // Keeps just the lines that go on with a service name. For rows without a log line the
        // list has to be empty, so an unexpected message about an item fails the row as well.
        const QStringList keyVaultLines = log.messages().filter(QStringLiteral("[KeyVault] pro.korvinta"));
        QCOMPARE(keyVaultLines, logLine.isEmpty() ? QStringList() : QStringList{logLine});
    }

    void mainThreadIsRefused()
    {
        // Test slots run on the main thread, so a direct call to runIfNeeded() is the refused
        // case.
        auto migration = makeMigration();
        LogMark log;
        QVERIFY(!migration->runIfNeeded());
        QVERIFY(!migration->lastRun());
        QVERIFY(log.messages().contains(QStringLiteral("[KeyVault] migration asked for on the main thread; skipped")));
        // The refusal does not count as a pass: one off the main thread runs.
        QVERIFY(runOffMainThread(*migration));
        QCOMPARE(lastRunOf(*migration), kStart);
    }

    void freshMachineFinishesInOnePass()
    {
        auto migration = makeMigration();
        LogMark log;
        QVERIFY(runOffMainThread(*migration));
        QVERIFY(migration->isFinished());
        QVERIFY(log.messages().contains(QStringLiteral("[KeyVault] migration pass: 0 verified, 0 carried forward, done=true")));
        // An hour is far beyond the interval, so the second refusal must come from the migration
        // being finished. A finished pass also leaves lastRun() at its own start.
        m_now = kStart.addSecs(3600);
        QVERIFY(!runOffMainThread(*migration));
        QCOMPARE(lastRunOf(*migration), kStart);
    }

    void passesAreSpacedByTheInterval_data()
    {
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("runsAgain");
        QTest::newRow("59 s") << KeyVaultMigration::minimumPassSeconds << qint64(59'000) << false;
        // One millisecond short is still too early: the elapsed time is not rounded up to a whole
        // second.
        QTest::newRow("59.999 s") << KeyVaultMigration::minimumPassSeconds << qint64(59'999) << false;
        QTest::newRow("60 s") << KeyVaultMigration::minimumPassSeconds << qint64(60'000) << true;
        // With the clock two minutes back, the elapsed time is -120 seconds, which is less than
        // the interval. No pass runs until the clock has passed the last start by the full
        // interval.
        QTest::newRow("clock set back") << KeyVaultMigration::minimumPassSeconds << qint64(-120'000) << false;
        QTest::newRow("shortened interval") << qint64(5) << qint64(5'000) << true;
    }
    void passesAreSpacedByTheInterval()
    {
        QFETCH(qint64, interval);
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, runsAgain);
        leaveAnItemUnsettled();
        auto migration = makeMigration();
        // The interval is in seconds while the rows give the elapsed time in milliseconds, so 5
        // and 5000 meet exactly in the last row.
        migration->minimumPassInterval = interval;
        LogMark log;
        QVERIFY(runOffMainThread(*migration));
        QVERIFY(!migration->isFinished());
        QVERIFY(log.messages().contains(QStringLiteral("[KeyVault] migration pass: 0 verified, 0 carried forward, done=false")));

        m_now = kStart.addMSecs(elapsedMs);
        QCOMPARE(runOffMainThread(*migration), runsAgain);
        // A call that is turned away must not move the last start. If it did, frequent asking
        // would push the next pass further and further off.
        QCOMPARE(lastRunOf(*migration), runsAgain ? m_now : kStart);
    }

    void absentUserDoesNotStartTheInterval()
    {
        leaveAnItemUnsettled();
        auto migration = makeMigration();
        m_presence.present = false;
        QVERIFY(!runOffMainThread(*migration));
        QVERIFY(!migration->lastRun());
        // Presence is settled before any store is asked, so an absent user causes no keychain
        // access at all.
        QCOMPARE(loginStore().reads() + vaultStore().reads(), 0);

        m_presence.present = true;
        QVERIFY(runOffMainThread(*migration));
        // Away again when the next pass is due: the last pass stays the
        // last, so the user's return runs one at once.
        m_now = kStart.addSecs(KeyVaultMigration::minimumPassSeconds);
        m_presence.present = false;
        QVERIFY(!runOffMainThread(*migration));
        QCOMPARE(lastRunOf(*migration), kStart);
        m_presence.present = true;
        QVERIFY(runOffMainThread(*migration));
        // The clock has not moved since the refused call, so running now shows that the absence
        // did not use up the turn.
        QCOMPARE(lastRunOf(*migration), m_now);
    }

    void concurrentCallIsTurnedAway()
    {
        loginStore().store("key", KeyVault::item(kE2ee, kAccount));
        auto migration = makeMigration();
        // Asked again from another thread while the first pass holds the
        // lock: the second call returns at once (were it to wait, it would
        // never return, as the first pass waits for it).
        std::optional<bool> secondRan;
        // Runs on the first pass's worker thread and starts a further thread. The guard keeps
        // later questions of the same pass from asking again.
        m_presence.whilePresentAsked = [&] {
            if (!secondRan)
                secondRan = runOffMainThread(*migration);
        };
        QVERIFY(runOffMainThread(*migration));
        // Compared with an optional holding false, because an empty one would mean that the hook
        // was not called and nothing had been tried.
        QCOMPARE(secondRan, std::optional<bool>(false));
        QVERIFY(isMarked(kE2ee, kAccount));
        // One pass moved the item once.
        QCOMPARE(vaultStore().writes(), QStringList{kAccount});
    }

    void refusedVaultEndsEveryPass()
    {
        loginStore().store("key", KeyVault::item(kE2ee, kAccount));
        // An item of a second service that the pass must not reach. With it in place, the read
        // counts below show that the pass stopped, and did not just run out of items.
        loginStore().store("token", KeyVault::item(kSync, QStringLiteral("accessToken")));
        vaultStore().setReadStatus(KeychainStatus::missingEntitlement);
        auto migration = makeMigration();
        LogMark log;
        // The pass counts as having run although the vault refused it, so lastRun() is set. It is
        // neither finished nor summed up in the log.
        QVERIFY(runOffMainThread(*migration));
        QVERIFY(!migration->isFinished());
        QVERIFY(log.messages().filter(QStringLiteral("migration pass")).isEmpty());
        // The first item stopped the pass: the next service was not asked.
        QCOMPARE(loginStore().reads(), 0);
        QCOMPARE(vaultStore().reads(), 1);

        m_now = kStart.addSecs(3600);
        QVERIFY(!runOffMainThread(*migration));
        QCOMPARE(lastRunOf(*migration), kStart);
        // A new migration has no last pass to wait for and still declines, so the refusal holds
        // beyond the object that met it.
        QVERIFY(!runOffMainThread(*makeMigration()));
    }

    void passCountsWhatItMoved_data()
    {
        QTest::addColumn<QStringList>("login");
        QTest::addColumn<QStringList>("vault");
        QTest::addColumn<QStringList>("marked");
        QTest::addColumn<QStringList>("vaultUnreadable"); // accounts whose vault reads are unavailable
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("finished");

        const QString e2ee = kE2ee + u'/';
        const QString sync = kSync + u'/';
        QTest::newRow("nothing anywhere") << QStringList() << QStringList() << QStringList() << QStringList()
                                          << QStringLiteral("0 verified, 0 carried forward, done=true") << true;
        // Two ways to be verified in one pass: the keyring is copied from the login store, and the
        // access token, held in the vault alone, is just marked.
        QTest::newRow("login-only and vault-only items")
            << QStringList{e2ee + QStringLiteral("keyring=k")} << QStringList{sync + QStringLiteral("accessToken=a")}
            << QStringList() << QStringList() << QStringLiteral("2 verified, 0 carried forward, done=true") << true;
        QTest::newRow("conflict") << QStringList{e2ee + QStringLiteral("keyring=new")}
                                  << QStringList{e2ee + QStringLiteral("keyring=old")} << QStringList() << QStringList()
                                  << QStringLiteral("0 verified, 1 carried forward, done=true") << true;
        // The marked item is held in neither store and still counts, since a mark is taken without
        // a look.
        QTest::newRow("marked items count as verified")
            << QStringList() << QStringList() << QStringList{e2ee + QStringLiteral("keyState")} << QStringList()
            << QStringLiteral("1 verified, 0 carried forward, done=true") << true;
        QTest::newRow("listed extra account is moved")
            << QStringList{e2ee + QStringLiteral("keyring.unreadable-100=k")} << QStringList() << QStringList()
            << QStringList() << QStringLiteral("1 verified, 0 carried forward, done=true") << true;
        QTest::newRow("listed extra account left behind does not hold back")
            << QStringList{e2ee + QStringLiteral("keyring.unreadable-100=k")} << QStringList() << QStringList()
            << QStringList{QStringLiteral("keyring.unreadable-100")}
            << QStringLiteral("0 verified, 0 carried forward, done=true") << true;
        // The failed item does not end the pass, as keyring is still moved and counted. Being in
        // the catalogue, it keeps the migration unfinished, unlike the extra account in the row
        // above.
        QTest::newRow("catalogued item left behind holds back")
            << QStringList{kGroq + QStringLiteral("/apiKey=g"), e2ee + QStringLiteral("keyring=k")} << QStringList()
            << QStringList() << QStringList{QStringLiteral("apiKey")}
            << QStringLiteral("1 verified, 0 carried forward, done=false") << false;
    }
    void passCountsWhatItMoved()
    {
        QFETCH(QStringList, login);
        QFETCH(QStringList, vault);
        QFETCH(QStringList, marked);
        QFETCH(QStringList, vaultUnreadable);
        QFETCH(QString, summary);
        QFETCH(bool, finished);
        for (const QString& text : login)
            loginStore().store(parseItem(text).bytes, parseItem(text).item);
        for (const QString& text : vault)
            vaultStore().store(parseItem(text).bytes, parseItem(text).item);
        for (const QString& text : marked)
            VerificationMarkers().setVerified(parseItem(text).item.service, parseItem(text).item.account);
        // Scripted per account, so the vault's other accounts stay readable; a read status would
        // lock the whole store.
        for (const QString& account : vaultUnreadable)
            vaultStore().script(account, QList<KeychainRead>(4, KeychainRead::unavailable(-25308)));

        auto migration = makeMigration();
        LogMark log;
        QVERIFY(runOffMainThread(*migration));
        QCOMPARE(log.messages().filter(QStringLiteral("[KeyVault] migration pass: ")),
                 QStringList{QStringLiteral("[KeyVault] migration pass: ") + summary});
        QCOMPARE(migration->isFinished(), finished);
        // allSettled() is asked afresh and has to agree with what the pass decided about being
        // finished.
        QCOMPARE(migration->allSettled(), finished);
    }

    void passWalksServicesInOrderAndAccountsSorted()
    {
        // Catalogued, listed from the login store and listed from the vault,
        // each once.
        loginStore().store("t", KeyVault::item(kSync, QStringLiteral("refreshToken")));
        // Seeded out of order on purpose: the order of the writes below has to come from the walk,
        // not from the order of adding.
        loginStore().store("g", KeyVault::item(kGroq, QStringLiteral("apiKey")));
        loginStore().store("s", KeyVault::item(kIdentity, QStringLiteral("x25519-private")));
        loginStore().store("k", KeyVault::item(kE2ee, QStringLiteral("keyring")));
        loginStore().store("u", KeyVault::item(kE2ee, QStringLiteral("keyring.unreadable-7")));
        loginStore().store("b", KeyVault::item(kE2ee, QStringLiteral("activeEpoch")));
        // The login store holds other bytes for this account, so one item causes two writes, the
        // aside copy first and then the keyring itself.
        vaultStore().store("old", KeyVault::item(kE2ee, QStringLiteral("keyring")));
        vaultStore().store("a", KeyVault::item(kE2ee, QStringLiteral("aaa-extra")));
        auto migration = makeMigration();
        QVERIFY(runOffMainThread(*migration));
        const QString aside = QStringLiteral("keyring.vault-") + QString::number(kStart.toSecsSinceEpoch());
        // The accounts of one service come sorted, and the services follow one another as e2ee,
        // identity, sync and groq. "aaa-extra" would sort first but is missing here, because an
        // item held by the vault alone is marked without a write.
        QCOMPARE(vaultStore().writes(), (QStringList{QStringLiteral("activeEpoch"), aside, QStringLiteral("keyring"),
                                                     QStringLiteral("keyring.unreadable-7"),
                                                     QStringLiteral("x25519-private"), QStringLiteral("refreshToken"),
                                                     QStringLiteral("apiKey")}));
        QVERIFY(isMarked(kE2ee, QStringLiteral("aaa-extra")));
        QVERIFY(migration->isFinished());
    }

    void allSettled_data()
    {
        QTest::addColumn<QString>("loginItem");
        QTest::addColumn<QString>("vaultItem");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<int>("loginReadStatus");
        QTest::addColumn<bool>("settled");
        const QString keyring = kE2ee + QStringLiteral("/keyring=k");
        const QString extra = kE2ee + QStringLiteral("/keyring.unreadable-1=k");
        QTest::newRow("held nowhere") << QString() << QString() << false << 0 << true;
        QTest::newRow("login only") << keyring << QString() << false << 0 << false;
        // Being in the vault is not enough: until a pass has marked it, the item counts as
        // unsettled.
        QTest::newRow("vault only, unmarked") << QString() << keyring << false << 0 << false;
        QTest::newRow("marked") << keyring << keyring << true << 0 << true;
        // An extra account, found by listing and not in the catalogue, does not count, even when
        // it is unmarked in both stores.
        QTest::newRow("listed extra only") << extra << extra << false << 0 << true;
        // A store that cannot be read may still hold something, so the answer is no, although
        // nothing is there.
        QTest::newRow("login store locked") << QString() << QString() << false << -25308 << false;
    }
    void allSettled()
    {
        QFETCH(QString, loginItem);
        QFETCH(QString, vaultItem);
        QFETCH(bool, marked);
        QFETCH(int, loginReadStatus);
        QFETCH(bool, settled);
        if (!loginItem.isEmpty())
            loginStore().store(parseItem(loginItem).bytes, parseItem(loginItem).item);
        if (!vaultItem.isEmpty())
            vaultStore().store(parseItem(vaultItem).bytes, parseItem(vaultItem).item);
        if (marked)
            VerificationMarkers().setVerified(kE2ee, QStringLiteral("keyring"));
        if (loginReadStatus)
            loginStore().setReadStatus(loginReadStatus);
        QCOMPARE(makeMigration()->allSettled(), settled);
        // The question must be free of side effects: it may read, but it copies nothing into the
        // vault.
        QVERIFY(loginStore().writes().isEmpty());
        QVERIFY(vaultStore().writes().isEmpty());
    }

    void eventsStartPasses_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("startsPass");
        QTest::addColumn<bool>("appActiveAfter");
        QTest::newRow("session became active") << QStringLiteral("session") << true << true;
        QTest::newRow("screens woke") << QStringLiteral("wake") << true << true;
        QTest::newRow("screen unlocked") << QStringLiteral("unlock") << true << true;
        QTest::newRow("application became active") << QStringLiteral("active") << true << true;
        QTest::newRow("application resigned") << QStringLiteral("inactive") << false << false;
    }
    void eventsStartPasses()
    {
        QFETCH(QString, event);
        QFETCH(bool, startsPass);
        QFETCH(bool, appActiveAfter);
        // Emits the signals directly, so the test needs no real sleep, lock or change of focus.
        // Names other than the four tested fall through to the inactive state.
        const auto fire = [&event] {
            SystemEvents& events = SystemEvents::shared();
            if (event == QLatin1String("session"))
                emit events.sessionDidBecomeActive();
            else if (event == QLatin1String("wake"))
                emit events.screensDidWake();
            else if (event == QLatin1String("unlock"))
                emit events.screenDidUnlock();
            else if (event == QLatin1String("active"))
                emit qApp->applicationStateChanged(Qt::ApplicationActive);
            else
                emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        };
        // With an item that cannot settle, the migration stays unfinished after its first pass.
        // Otherwise the second event would start nothing, whatever the observer did.
        leaveAnItemUnsettled();
        auto migration = makeMigration();
        // Nothing runs before observing starts.
        fire();
        QVERIFY(Dispatch::waitForGlobalWork(10000));
        // Waiting for the background work comes first, as a pass that was started wrongly might
        // not yet have shown itself in lastRun().
        QVERIFY(!migration->lastRun());
        QVERIFY(!SessionPresence::appActive().get());

        migration->startObserving();
        // Asking a second time is allowed and leaves the migration observing.
        migration->startObserving();
        QVERIFY(migration->isObserving());
        // The resigning leaves an earlier activation behind it.
        SessionPresence::appActive().set(true);
        fire();
        QVERIFY(Dispatch::waitForGlobalWork(10000));
        // The clock has not moved, so a pass started by the event has kStart as its start. For the
        // resigning application the date stays invalid.
        QCOMPARE(lastRunOf(*migration), startsPass ? kStart : QDateTime());
        QCOMPARE(SessionPresence::appActive().get(), appActiveAfter);

        // Each later event starts its own pass.
        migration->minimumPassInterval = 0;
        // With an interval of 0, one second is enough for another pass, and the new start tells
        // the second pass from the first.
        m_now = kStart.addSecs(1);
        fire();
        QVERIFY(Dispatch::waitForGlobalWork(10000));
        QCOMPARE(lastRunOf(*migration), startsPass ? m_now : QDateTime());

        // A migration that is gone is no longer called.
        std::weak_ptr<KeyVaultMigration> weak = migration;
        migration.reset();
        // Nothing else may keep the migration alive: an observer that held a shared pointer would
        // make this fail, and passes would go on after the owner let go.
        QVERIFY(weak.expired());
        m_now = kStart.addSecs(3600);
        fire();
        QVERIFY(Dispatch::waitForGlobalWork(10000));
    }

    void presenceWithoutLogindIsTheApplications()
    {
        // No logind is reachable here: the application's state answers.
        SessionPresence presence;
        QVERIFY(!presence.isPresent());
        // The same object answers differently as soon as the shared flag changes, so the state is
        // read at each question and not kept from construction.
        SessionPresence::appActive().set(true);
        QVERIFY(presence.isPresent());
        SessionPresence::appActive().set(false);
        QVERIFY(!presence.isPresent());
    }
};

ZX_TEST_MAIN(TestKeyVaultMigration)
#include "TestKeyVaultMigration.moc"
