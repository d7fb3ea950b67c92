/*
 * Drives a real E2EEManager against in-memory login and vault stores, preferences reset for the
 * test and a clock held at a known moment. Tests mostly follow one path: seed items with put(),
 * build a manager, then make the stores refuse or misreport, call one method, and compare its
 * answer, the log, the items left behind and the recorded version. The order matters, because a
 * manager reads stored keys early and remembers what it found, so faults set before makeManager()
 * test loading and faults set after it test the later call. Faults must be lifted again before
 * stored() is asked.
 */
#include "BuildTree.h"
#include "KeychainOutput.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainKeyStore.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

// The content key manager over the keychain layer's in-memory stores: key
// state and version, derivation, random keys, recovery codes, loading with
// its back-off, read-back of every write, and that a key never replaces a
// different stored key without keeping it, nor anything it could not read.
namespace {

using Bytes = std::optional<QByteArray>;

// The clock stands at this moment in each test unless the test moves it, so names and waiting
// times built from it can be predicted exactly.
const QDateTime kNow(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());
// The account where a replaced key is kept. Its suffix is the clock's time in whole seconds, so
// lookups match only while the clock still stands at kNow.
const QString kReplaced = QStringLiteral("encryptionKey.replaced-") + QString::number(kNow.toSecsSinceEpoch());
// The preference holding the key version. It is a second record beside the keyState item, and
// keyVersion() answers with the higher of the two.
const QString kVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");
// The status of a locked keychain. It appears as -25308 in the expected log lines, and it must be
// told apart from "not found", which says that no key exists.
constexpr OSStatus kLocked = KeychainStatus::interactionNotAllowed;

// Gives a key of the one length the manager accepts, 32 bytes, all the same character, so that
// keys differ visibly: key('a') is never equal to key('o').
QByteArray key(char fill)
{
    return QByteArray(32, fill);
}

// Each call builds a new router, so the helpers share no routing memory with the manager under
// test; they meet only in the stores below.
VaultRouter router()
{
    return VaultRouter(E2EEManager::keychainService);
}

// Seeds through the router, as the manager itself would write. A failed comparison marks the test
// as failed but returns only from this helper, so the calling test carries on.
void put(const QString& account, const QByteArray& bytes)
{
    QCOMPARE(router().write(bytes, account), KeychainStatus::success);
}

// Folds "absent" and "unreadable" into one empty answer. Tests that lock the keychain therefore
// unlock it before calling this, or a surviving item would look deleted.
Bytes stored(const QString& account)
{
    const KeychainRead answer = router().read(account);
    return answer.isFound() ? Bytes(answer.bytes()) : std::nullopt;
}

// Adds up both stores, so a check that nothing was read holds whichever store the router would
// have asked first.
int reads()
{
    return TestKeychains::login().reads() + TestKeychains::vault().reads();
}

// Affects reads only; writes are refused separately through setAddStatus(). So a locked row in
// which nothing was overwritten shows that the manager held back by itself, not that the store
// stopped it.
void lockKeychain(bool locked)
{
    const std::optional<OSStatus> status = locked ? std::optional<OSStatus>(kLocked) : std::nullopt;
    TestKeychains::login().setReadStatus(status);
    TestKeychains::vault().setReadStatus(status);
}

// Managers made here share the stores and preferences but not their cached keys. Ten iterations
// keep derivation fast; tests that need another count set it after this call.
std::unique_ptr<E2EEManager> makeManager()
{
    auto manager = std::make_unique<E2EEManager>(std::make_unique<KeychainKeyStore>(router()), UserDefaults::shared());
    manager->pbkdf2Iterations = 10;
    return manager;
}

// Turns a held key into plain bytes, so that QCOMPARE can set it against stored items and print
// both on a mismatch. No key stays an empty optional.
Bytes bytesOf(const std::optional<SecureBytes>& key)
{
    return key ? Bytes(key->toByteArray()) : std::nullopt;
}

// Computes the expected key with a separate manager, so the one under test gets no help from it.
// Rows match this value only at the same ten iterations. The result is dereferenced unchecked,
// which needs a derivation that succeeds.
QByteArray derived(const QString& password, const QByteArray& salt)
{
    return makeManager()->deriveKey(password, salt)->toByteArray();
}

// Keeps only the manager's own lines, in order. Other layers log to the same place, and their
// lines would break the exact list comparisons.
QStringList e2eeLines(const QStringList& messages)
{
    QStringList kept;
    for (const QString& message : messages)
        if (message.startsWith(QStringLiteral("E2EE: ")))
            kept << message;
    return kept;
}

} // namespace

// Qt Test runs init() before and cleanup() after each data row, while a _data function runs once,
// ahead of the first init() of its test. Data functions must therefore not count on freshly reset
// stores.
class TestE2EEManager : public QObject {
    Q_OBJECT

private slots:
    // Rows reuse the same account names, so each has to start from a reset state. The reset also
    // puts the clock at kNow, which kReplaced depends on.
    void init()
    {
        TestKeychains::resetAt(kNow);
    }
    // Some tests install their own time provider; dropping it here keeps a moved clock from
    // reaching the next test.
    void cleanup() { Clock::reset(); }

    // ---- key state and version ------------------------------------------------

    void keyVersion_data()
    {
        QTest::addColumn<std::optional<qint64>>("recorded");
        QTest::addColumn<Bytes>("state");
        // A stateVersion of -1 stands for "no key state at all", which differs from 0, a state
        // that is present but has no usable version.
        QTest::addColumn<qint64>("stateVersion");
        QTest::addColumn<std::optional<qint64>>("owner");
        QTest::addColumn<qint64>("version");

        const std::optional<qint64> none;
        QTest::newRow("nothing") << none << Bytes() << qint64(-1) << none << qint64(0);
        QTest::newRow("default only") << std::optional<qint64>(2) << Bytes() << qint64(-1) << none << qint64(2);
        // The higher record wins in both directions: a default of 2 over a state of 1 gives 2, and
        // in the next row a state of 3 over a default of 0 gives 3. A record that lags behind
        // cannot lower the version.
        QTest::newRow("default above state") << std::optional<qint64>(2) << Bytes(R"({"keyVersion":1})") << qint64(1)
                                             << none << qint64(2);
        QTest::newRow("state above default") << std::optional<qint64>(0) << Bytes(R"({"keyVersion":3})") << qint64(3)
                                             << none << qint64(3);
        QTest::newRow("owner") << none << Bytes(R"({"keyVersion":1,"owner":42})") << qint64(1)
                               << std::optional<qint64>(42) << qint64(1);
        // From here on the item exists but is malformed in some way. It still counts as a state,
        // with version 0 and no owner, rather than as a missing one.
        QTest::newRow("empty object") << none << Bytes("{}") << qint64(0) << none << qint64(0);
        QTest::newRow("not JSON") << none << Bytes("key state?") << qint64(0) << none << qint64(0);
        QTest::newRow("array") << none << Bytes("[2]") << qint64(0) << none << qint64(0);
        // Numbers written as text are not converted: "2" gives version 0 and "7" gives no owner.
        QTest::newRow("texts") << none << Bytes(R"({"keyVersion":"2","owner":"7"})") << qint64(0) << none << qint64(0);
        // A fraction is not rounded: 2.5 gives 0, not 2 or 3. Fields are judged one by one, so the
        // valid owner 7 survives beside the bad version.
        QTest::newRow("fraction") << none << Bytes(R"({"keyVersion":2.5,"owner":7})") << qint64(0)
                                  << std::optional<qint64>(7) << qint64(0);
    }
    void keyVersion()
    {
        QFETCH(std::optional<qint64>, recorded);
        QFETCH(Bytes, state);
        QFETCH(qint64, stateVersion);
        QFETCH(std::optional<qint64>, owner);
        QFETCH(qint64, version);

        if (recorded)
            UserDefaults::shared().set(kVersionDefault, *recorded);
        if (state)
            put(QStringLiteral("keyState"), *state);
        // Both records have to be in place before the manager exists, as it may remember the first
        // answer it gets.
        auto manager = makeManager();
        QCOMPARE(manager->keyVersion(), version);
        const auto expected = stateVersion < 0 ? std::nullopt
                                               : std::optional<E2EEManager::KeyState>({stateVersion, owner});
        QVERIFY(manager->keyState() == expected);

        // Cached, found or absent: a later change of the item is not seen.
        put(QStringLiteral("keyState"), R"({"keyVersion":9})");
        // Counted after put(), since only reads made by the next keyState() call matter. The 9
        // just written would show up if the cache were bypassed.
        const int before = reads();
        QVERIFY(manager->keyState() == expected);
        QCOMPARE(reads(), before);
    }

    // A failed read must not be cached like an absence. While locked, the version falls back to 0
    // because no preference was set; after unlocking, the same manager finds version 3 and owner
    // 5.
    void unreadableKeyStateIsAskedAgain()
    {
        put(QStringLiteral("keyState"), R"({"keyVersion":3,"owner":5})");
        auto manager = makeManager();
        lockKeychain(true);
        QVERIFY(!manager->keyState());
        QCOMPARE(manager->keyVersion(), qint64(0));
        lockKeychain(false);
        QVERIFY(manager->keyState() == E2EEManager::KeyState({3, 5}));
    }

    void writeKeyState_data()
    {
        QTest::addColumn<OSStatus>("writeStatus");
        // Answers the vault gives in place of its real content, used up one per read. An empty
        // list leaves the store answering truthfully.
        QTest::addColumn<QList<KeychainRead>>("readBack");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QStringList>("log");

        QTest::newRow("stored") << KeychainStatus::success << QList<KeychainRead>() << true << QStringList();
        // A refused write logs twice, first from the store with the status and then from the
        // manager with the consequence. The cached state must stay as it was.
        QTest::newRow("refused") << KeychainStatus::io << QList<KeychainRead>() << false
                                 << QStringList{"E2EE: Keychain store failed (keyState): -36",
                                                "E2EE: key state did not persist (-36); preferences still hold it"};
        // The router's own check reads the vault once, then the manager does.
        const QList<KeychainRead> other{KeychainRead::found("{}"), KeychainRead::found("{}")};
        // The write reports success, hence the 0 in the log, yet the bytes that come back are not
        // those written. Only the comparison after the write can notice this.
        QTest::newRow("read back differs")
            << KeychainStatus::success << other << false
            << QStringList{"E2EE: key state did not persist (0); preferences still hold it"};
    }
    void writeKeyState()
    {
        QFETCH(OSStatus, writeStatus);
        QFETCH(QList<KeychainRead>, readBack);
        QFETCH(bool, cached);
        QFETCH(QStringList, log);

        put(QStringLiteral("keyState"), R"({"keyVersion":1,"owner":3})");
        auto manager = makeManager();
        // Fills the cache with {1, 3} before any fault is set. It also keeps this read from using
        // up a scripted answer meant for the read-back.
        QVERIFY(manager->keyState() == E2EEManager::KeyState({1, 3}));
        TestKeychains::vault().setAddStatus(writeStatus);
        TestKeychains::vault().script(QStringLiteral("keyState"), readBack);
        LogMark mark;
        manager->writeKeyState(2, 9);
        QCOMPARE(e2eeLines(mark.messages()), log);
        // The new state is taken over only once it is proven stored. Otherwise the manager goes on
        // answering {1, 3}, even where the write itself reported success.
        const E2EEManager::KeyState expected = cached ? E2EEManager::KeyState{2, 9} : E2EEManager::KeyState{1, 3};
        QVERIFY(manager->keyState() == expected);
        if (cached)
            QCOMPARE(stored(QStringLiteral("keyState")), Bytes(R"({"keyVersion":2,"owner":9})"));

        // Writing without an owner drops the field from the JSON instead of keeping the old 9 or
        // writing a null. The version may also go down here, from 2 to 1: this method does not
        // enforce the higher-wins rule.
        manager->writeKeyState(1, std::nullopt);
        if (cached)
            QCOMPARE(stored(QStringLiteral("keyState")), Bytes(R"({"keyVersion":1})"));
    }

    // ---- loading ------------------------------------------------------------

    void creationLoadsTheStoredKeys()
    {
        // The content key and the legacy key live in separate accounts. Different fill characters
        // would expose one being returned for the other.
        put(QStringLiteral("encryptionKey"), key('a'));
        put(QStringLiteral("encryptionKeyLegacy"), key('l'));
        auto manager = makeManager();
        QVERIFY(manager->isEnabled());
        QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(key('a')));
        QCOMPARE(bytesOf(manager->legacyKey()), Bytes(key('l')));
    }

    void loadBacksOffAfterAMiss_data()
    {
        QTest::addColumn<Bytes>("first");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QStringList>("log");

        QTest::newRow("absent") << Bytes() << false << QStringList();
        // One byte short of a key. It is treated as a miss without a log line, and it starts the
        // same waiting time as an absent item.
        QTest::newRow("wrong length") << Bytes(QByteArray(31, 'x')) << false << QStringList();
        // A locked keychain is logged because a key may well exist there, but it backs off just
        // like a true absence.
        QTest::newRow("locked") << Bytes() << true
                                << QStringList{"E2EE: Keychain read unavailable (encryptionKey): -25308"};
    }
    void loadBacksOffAfterAMiss()
    {
        QFETCH(Bytes, first);
        QFETCH(bool, locked);
        QFETCH(QStringList, log);

        if (first)
            put(QStringLiteral("encryptionKey"), *first);
        // Set before the manager is made, so that its very first look for the key already meets
        // the lock.
        lockKeychain(locked);
        LogMark mark;
        auto manager = makeManager();
        QVERIFY(!manager->isEnabled());
        QCOMPARE(e2eeLines(mark.messages()), log);

        // Within the window nothing asks the keychain, even with a key there.
        lockKeychain(false);
        put(QStringLiteral("encryptionKey"), key('k'));
        const int before = reads();
        // One second before the end of the window: the key is there and readable, yet the read
        // count must not move. This keeps frequent calls from turning into a keychain request each
        // time.
        Clock::setNowProvider([] { return kNow.addSecs(E2EEManager::keyMissRetrySeconds - 1); });
        QVERIFY(!manager->loadContentKey());
        QVERIFY(!manager->isEnabled());
        QCOMPARE(reads(), before);

        // The window's end is exclusive: at exactly keyMissRetrySeconds after the miss the
        // keychain is asked again. Together with the check one second earlier, this pins the
        // comparison to the exact second.
        Clock::setNowProvider([] { return kNow.addSecs(E2EEManager::keyMissRetrySeconds); });
        QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(key('k')));
        QVERIFY(manager->isEnabled());
        // Held for the life of the process.
        const int loaded = reads();
        QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(key('k')));
        QCOMPARE(reads(), loaded);
    }

    void legacyKey_data()
    {
        QTest::addColumn<Bytes>("item");
        QTest::addColumn<bool>("locked");
        // Whether a second look happens after the first answer. Only a clean "not found" is final
        // for this manager; a short or unreadable item may still turn into a key.
        QTest::addColumn<bool>("askedAgain");

        QTest::newRow("absent is remembered") << Bytes() << false << false;
        QTest::newRow("short item is read again") << Bytes(QByteArray(16, 'l')) << false << true;
        QTest::newRow("unreadable is read again") << Bytes() << true << true;
    }
    void legacyKey()
    {
        QFETCH(Bytes, item);
        QFETCH(bool, locked);
        QFETCH(bool, askedAgain);

        if (item)
            put(QStringLiteral("encryptionKeyLegacy"), *item);
        lockKeychain(locked);
        auto manager = makeManager();
        // The manager has had its first look by now. The valid key written next can be returned
        // only if the manager asks again.
        lockKeychain(false);
        put(QStringLiteral("encryptionKeyLegacy"), key('l'));
        QCOMPARE(bytesOf(manager->legacyKey()), askedAgain ? Bytes(key('l')) : Bytes());
        const int before = reads();
        // Whatever the call before returned, key or absence, is settled now, so this one must not
        // reach the stores.
        manager->legacyKey();
        QCOMPARE(reads(), before);
    }

    // ---- derivation ---------------------------------------------------------

    // Known answers from the checked-in vectors, the full iteration count
    // among them.
    void deriveKeyMatchesTheVectors()
    {
        QFile file(BuildTree::source(QStringLiteral("tests/Platform/vectors/crypto_vectors.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).object().value("contentKey").toArray();
        // A missing file section or a renamed field yields an empty array, and the loop would then
        // pass without testing anything.
        QVERIFY(!rows.isEmpty());
        auto manager = makeManager();
        for (const QJsonValue value : rows) {
            const QJsonObject row = value.toObject();
            // Both inputs are settable members of the manager, so one instance can run all rows as
            // long as they are set before each derivation.
            manager->hkdfInfo = row.value("info").toString();
            manager->pbkdf2Iterations = quint32(row.value("iterations").toInteger());
            const auto result = manager->deriveKey(row.value("password").toString(),
                                                   QByteArray::fromHex(row.value("salt").toString().toLatin1()));
            QCOMPARE(bytesOf(result), Bytes(QByteArray::fromHex(row.value("key").toString().toLatin1())));
        }
        // Built without makeManager(), which would replace the default iteration count with 10.
        // This checks the count a manager has when nobody sets it.
        QCOMPARE(E2EEManager(std::make_unique<KeychainKeyStore>(router()), UserDefaults::shared()).pbkdf2Iterations,
                 quint32(600000));
    }

    // A stored key that cannot be kept aside is never overwritten, but the
    // derived key is held for the run all the same: a sign-in on a locked
    // keyring must leave a key to seal with.
    void deriveAndStoreKey_data()
    {
        QTest::addColumn<Bytes>("current");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<qint64>("recorded");
        QTest::addColumn<OSStatus>("writeStatus");
        QTest::addColumn<quint32>("iterations");
        // derives is the return value, true only when the key was stored. held says the key can be
        // used from memory. The two differ in the rows where the stored key could not be read or
        // copied.
        QTest::addColumn<bool>("derives");
        QTest::addColumn<bool>("held");
        QTest::addColumn<Bytes>("keptAside");
        QTest::addColumn<QString>("lastLog");

        // Must come from the same password, salt and iteration count as the rows use, or "same
        // key" would in fact test a different key.
        const QByteArray same = derived(QStringLiteral("pw"), "salt");
        const QString done = QStringLiteral("E2EE: key derived and stored (v1)");
        const OSStatus ok = KeychainStatus::success;
        QTest::newRow("first key") << Bytes() << false << qint64(0) << ok << 10u << true << true << Bytes() << done;
        // The stored key already equals the derived one, so nothing is lost by writing it and no
        // copy is kept aside.
        QTest::newRow("same key") << Bytes(same) << false << qint64(1) << ok << 10u << true << true << Bytes() << done;
        QTest::newRow("other key kept") << Bytes(key('o')) << false << qint64(1) << ok << 10u << true << true
                                        << Bytes(key('o')) << done;
        // Four bytes cannot be a key, but they are still kept unchanged: bytes the manager does
        // not understand are not its to discard.
        QTest::newRow("unparsable item kept") << Bytes("junk") << false << qint64(0) << ok << 10u << true << true
                                              << Bytes("junk") << done;
        // At version 2 the content key is a random one that no password can reproduce. Derivation
        // is refused outright: nothing is stored, and nothing is held in memory either.
        QTest::newRow("device key") << Bytes(key('o')) << false << qint64(2) << ok << 10u << false << false << Bytes()
                                    << "E2EE: refusing to derive a password key over the v2 device key";
        QTest::newRow("unreadable key, held in memory only")
            << Bytes(key('o')) << true << qint64(1) << ok << 10u << false << true << Bytes()
            << "E2EE: password key held for this run only: the current key is unreadable (-25308)";
        // The store is really empty here, but a locked read cannot show that. The manager must
        // assume a key may be there and refrain from writing.
        QTest::newRow("nothing readable at version 0, held in memory only")
            << Bytes() << true << qint64(0) << ok << 10u << false << true << Bytes()
            << "E2EE: password key held for this run only: the current key is unreadable (-25308)";
        // The copy is written before the key is replaced. When the copy is refused, the old key is
        // still the only one, so the replacement is not attempted.
        QTest::newRow("copy refused, held in memory only")
            << Bytes(key('o')) << false << qint64(1) << KeychainStatus::io << 10u << false << true << Bytes()
            << "E2EE: password key held for this run only: the current key could not be kept";
        // Zero iterations make the derivation itself fail. With no key produced, the return value
        // is false and nothing may change, in memory or in the stores.
        QTest::newRow("PBKDF2 fails") << Bytes(key('o')) << false << qint64(1) << ok << 0u << false << false << Bytes()
                                      << "E2EE: PBKDF2 failed with status 0";
    }
    void deriveAndStoreKey()
    {
        QFETCH(Bytes, current);
        QFETCH(bool, locked);
        QFETCH(qint64, recorded);
        QFETCH(OSStatus, writeStatus);
        QFETCH(quint32, iterations);
        QFETCH(bool, derives);
        QFETCH(bool, held);
        QFETCH(Bytes, keptAside);
        QFETCH(QString, lastLog);

        const QByteArray expected = derived(QStringLiteral("pw"), "salt");
        if (current)
            put(QStringLiteral("encryptionKey"), *current);
        // Version 0 here leaves the decision to the recorded preference, since the higher one
        // counts. Owner 7 is there to show whether rewriting the state preserves it.
        put(QStringLiteral("keyState"), R"({"keyVersion":0,"owner":7})");
        UserDefaults::shared().set(kVersionDefault, recorded);
        auto manager = makeManager();
        manager->pbkdf2Iterations = iterations;
        // Taken before the faults are set, as the value that a failed call must leave unchanged.
        const bool wasEnabled = manager->isEnabled();
        lockKeychain(locked);
        TestKeychains::vault().setAddStatus(writeStatus);
        LogMark mark;
        QCOMPARE(manager->deriveAndStoreKey(QStringLiteral("pw"), "salt"), derives);
        if (held) {
            // Still locked: the key answers from memory.
            QVERIFY(manager->isEnabled());
            QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(expected));
            QCOMPARE(bytesOf(manager->sealingKey()), Bytes(expected));
            // The version becomes 1 even when the key lives only in memory, so the version and the
            // key in use agree for this run.
            QCOMPARE(UserDefaults::shared().integer(kVersionDefault), qint64(1));
        }
        const QStringList log = e2eeLines(mark.messages());
        QVERIFY(!log.isEmpty());
        // Only the last line is compared, because rows differ in what is logged on the way, such
        // as a note about a kept copy.
        QCOMPARE(log.last(), lastLog);
        // stored() and keyState() below need truthful answers; under the lock they would report
        // everything as missing.
        lockKeychain(false);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);

        QCOMPARE(stored(kReplaced), keptAside);
        if (derives) {
            QCOMPARE(stored(QStringLiteral("encryptionKey")), Bytes(expected));
            // Version raised from 0 to 1, owner 7 carried over: storing a key must not detach the
            // state from its owner.
            QVERIFY(manager->keyState() == E2EEManager::KeyState({1, 7}));
        } else {
            // Without a stored key the state must not move either. A state naming version 1 beside
            // an older key would describe a key that is not there.
            QCOMPARE(stored(QStringLiteral("encryptionKey")), current);
            QCOMPARE(stored(QStringLiteral("keyState")), Bytes(R"({"keyVersion":0,"owner":7})"));
        }
        // Neither stored nor held means the call had no effect: the same enabled state as before
        // and the same recorded version.
        if (!held) {
            QCOMPARE(manager->isEnabled(), wasEnabled);
            QCOMPARE(UserDefaults::shared().integer(kVersionDefault), recorded);
        }
    }

    // A key the keychain refuses serves this run from memory, and the caller
    // hears that it was not stored.
    void deriveAndStoreKeyReportsARefusedWrite()
    {
        put(QStringLiteral("keyState"), R"({"keyVersion":1,"owner":7})");
        auto manager = makeManager();
        TestKeychains::vault().setAddStatus(KeychainStatus::io);
        LogMark mark;
        const bool kept = manager->deriveAndStoreKey(QStringLiteral("pw"), "salt");
        TestKeychains::vault().setAddStatus(KeychainStatus::success);
        QVERIFY(!kept);
        QCOMPARE(e2eeLines(mark.messages()).last(),
                 QStringLiteral("E2EE: password key held for this run only: it did not persist"));
        QCOMPARE(stored(QStringLiteral("encryptionKey")), Bytes());
        QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(derived(QStringLiteral("pw"), "salt")));
    }

    // ---- random keys and recovery codes ---------------------------------------

    void randomKeysAreFreshAndStoreNothing()
    {
        auto manager = makeManager();
        const auto first = manager->generateRandomKey();
        const auto second = manager->generateRandomKey();
        QVERIFY(first && second);
        QCOMPARE(first->size(), size_t(32));
        // Two random 32-byte keys coincide with negligible chance, so equality would point to a
        // fixed or reused value.
        QVERIFY(!(*first == *second));
        // Generating is separate from activating: the caller gets the key, while the manager
        // neither holds nor stores it until activateRandomKey() is called.
        QVERIFY(!manager->isEnabled());
        QCOMPARE(stored(QStringLiteral("encryptionKey")), Bytes());
    }

    void activateRandomKey_data()
    {
        QTest::addColumn<OSStatus>("writeStatus");
        QTest::addColumn<QList<KeychainRead>>("readBack");
        QTest::addColumn<bool>("activated");
        QTest::addColumn<QStringList>("log");

        const QString refused = QStringLiteral("E2EE: random DEK not activated: it did not persist");
        QTest::newRow("stored") << KeychainStatus::success << QList<KeychainRead>() << true
                                << QStringList{"E2EE: random DEK activated (keyVersion=2)"};
        QTest::newRow("refused") << KeychainStatus::io << QList<KeychainRead>() << false
                                 << QStringList{"E2EE: Keychain store failed (encryptionKey): -36",
                                                "E2EE: key for encryptionKey did not persist (-36)", refused};
        // Two wrong answers are needed, one for the router's own check and one for the manager's.
        // With a single one, the second read would find the real bytes.
        const QList<KeychainRead> other{KeychainRead::found(key('x')), KeychainRead::found(key('x'))};
        QTest::newRow("read back differs") << KeychainStatus::success << other << false
                                           << QStringList{"E2EE: key for encryptionKey did not persist (0)", refused};
    }
    void activateRandomKey()
    {
        QFETCH(OSStatus, writeStatus);
        QFETCH(QList<KeychainRead>, readBack);
        QFETCH(bool, activated);
        QFETCH(QStringList, log);

        put(QStringLiteral("encryptionKey"), key('1'));
        put(QStringLiteral("keyState"), R"({"keyVersion":1,"owner":4})");
        UserDefaults::shared().set(kVersionDefault, 1);
        auto manager = makeManager();
        TestKeychains::vault().setAddStatus(writeStatus);
        // Scripted only after the manager was made, so that loading key('1') does not use up the
        // answers meant for the read-back.
        TestKeychains::vault().script(QStringLiteral("encryptionKey"), readBack);
        LogMark mark;
        QCOMPARE(manager->activateRandomKey(SecureBytes::copyOf(key('r'))), activated);
        QCOMPARE(e2eeLines(mark.messages()), log);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);

        // Key and version move together or not at all. Failure leaves key('1') at version 1; a new
        // version with the old key, or the reverse, would label content with the wrong key.
        QCOMPARE(bytesOf(manager->loadContentKey()), Bytes(activated ? key('r') : key('1')));
        QCOMPARE(UserDefaults::shared().integer(kVersionDefault), activated ? 2 : 1);
        QVERIFY(manager->keyState() == E2EEManager::KeyState({activated ? 2 : 1, 4}));
    }

    void importRecoveryCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<Bytes>("current");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<OSStatus>("writeStatus");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<Bytes>("keptAside");
        QTest::addColumn<QStringList>("log");

        // 32 bytes encode to 44 characters ending in one "=". The 31-byte and 33-byte codes below
        // are also 44 characters long, so the text length cannot tell them apart and the decoded
        // length has to be checked.
        const QString code = Base64::encode(key('r'));
        const OSStatus ok = KeychainStatus::success;
        const QStringList activated{"E2EE: random DEK activated (keyVersion=2)"};
        QTest::newRow("no key yet") << code << Bytes() << false << ok << true << Bytes() << activated;
        // White space around a code is tolerated, as it easily comes along when pasting. Inside
        // the code it is refused, as the "inner space" row shows.
        QTest::newRow("spaces and line break") << "  " + code + "\n" << Bytes() << false << ok << true << Bytes()
                                               << activated;
        QTest::newRow("same key") << code << Bytes(key('r')) << false << ok << true << Bytes() << activated;
        // The copy is logged before the activation, which reflects the order that matters: the old
        // key is safe in its own account before it is overwritten.
        QTest::newRow("other key kept")
            << code << Bytes(key('o')) << false << ok << true << Bytes(key('o'))
            << QStringList{"E2EE: kept the replaced device key as " + kReplaced, activated.first()};
        QTest::newRow("31 bytes") << Base64::encode(QByteArray(31, 'r')) << Bytes(key('o')) << false << ok << false
                                  << Bytes() << QStringList();
        QTest::newRow("33 bytes") << Base64::encode(QByteArray(33, 'r')) << Bytes(key('o')) << false << ok << false
                                  << Bytes() << QStringList();
        // Drops the single "=" at the end. The remaining characters still carry all 32 bytes, but
        // decoding is strict and refuses them.
        QTest::newRow("unpadded") << Base64::encode(key('r')).chopped(1) << Bytes() << false << ok << false
                                  << Bytes() << QStringList();
        QTest::newRow("inner space") << code.left(8) + " " + code.mid(8) << Bytes() << false << ok << false
                                     << Bytes() << QStringList();
        // The code is valid, but what it would replace cannot be read and so cannot be kept. The
        // import stops before writing anything.
        QTest::newRow("unreadable key")
            << code << Bytes(key('o')) << true << ok << false << Bytes()
            << QStringList{"E2EE: recovery code not applied: the current key is unreadable (-25308)"};
        // The only line is the failed copy. No line about activation follows, because the import
        // ends there with the old key in place.
        QTest::newRow("copy refused")
            << code << Bytes(key('o')) << false << KeychainStatus::io << false << Bytes()
            << QStringList{"E2EE: Keychain store failed (" + kReplaced + "): -36"};
    }
    void importRecoveryCode()
    {
        QFETCH(QString, code);
        QFETCH(Bytes, current);
        QFETCH(bool, locked);
        QFETCH(OSStatus, writeStatus);
        QFETCH(bool, applied);
        QFETCH(Bytes, keptAside);
        QFETCH(QStringList, log);

        if (current)
            put(QStringLiteral("encryptionKey"), *current);
        // Made before the lock, so it already holds the current key. The later failures then
        // concern the import, not the loading.
        auto manager = makeManager();
        lockKeychain(locked);
        TestKeychains::vault().setAddStatus(writeStatus);
        LogMark mark;
        QCOMPARE(manager->importRecoveryCode(code), applied);
        QCOMPARE(e2eeLines(mark.messages()), log);
        lockKeychain(false);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);

        QCOMPARE(stored(kReplaced), keptAside);
        QCOMPARE(stored(QStringLiteral("encryptionKey")), applied ? Bytes(key('r')) : current);
        // A refused import must not take away a key that was already working, so a manager that
        // had one stays enabled.
        QCOMPARE(manager->isEnabled(), applied || current.has_value());
        // No version was recorded beforehand. A refused import leaves it at 0, and an applied one
        // sets 2, the version of a random key.
        QCOMPARE(manager->keyVersion(), applied ? 2 : 0);
    }

    // ---- clearing and sending -------------------------------------------------

    void clearKeyLeavesTheRestAlone()
    {
        put(QStringLiteral("encryptionKey"), key('a'));
        put(QStringLiteral("encryptionKeyLegacy"), key('l'));
        put(QStringLiteral("keyState"), R"({"keyVersion":2})");
        UserDefaults::shared().set(kVersionDefault, 2);
        auto manager = makeManager();
        LogMark mark;
        manager->clearKey();
        QCOMPARE(e2eeLines(mark.messages()), QStringList{"E2EE: key cleared"});
        QVERIFY(!manager->isEnabled());
        QCOMPARE(stored(QStringLiteral("encryptionKey")), Bytes());
        QCOMPARE(stored(QStringLiteral("encryptionKeyLegacy")), Bytes(key('l')));
        QCOMPARE(stored(QStringLiteral("keyState")), Bytes(R"({"keyVersion":2})"));
        // The version outlives the key on purpose of the next rule: with no key and version 2,
        // encryptString() returns nothing instead of passing plain text through.
        QCOMPARE(manager->keyVersion(), qint64(2));
        QCOMPARE(bytesOf(manager->legacyKey()), Bytes(key('l')));
    }

    void plainTextLeavesOnlyBeforeALaterKey_data()
    {
        QTest::addColumn<qint64>("recorded");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<std::optional<QString>>("sent");

        QTest::newRow("no key, version 0") << qint64(0) << false << std::optional<QString>("text");
        QTest::newRow("no key, version 1") << qint64(1) << false << std::optional<QString>("text");
        // Version 2 with no key means that a random key exists somewhere but is not at hand.
        // Returning nothing makes the caller stop, where returning the text would send it
        // unsealed.
        QTest::newRow("no key, version 2") << qint64(2) << false << std::optional<QString>();
        // Sealed, never sent as it is.
        QTest::newRow("key held") << qint64(1) << true << std::optional<QString>();
    }
    void plainTextLeavesOnlyBeforeALaterKey()
    {
        QFETCH(qint64, recorded);
        QFETCH(bool, withKey);
        QFETCH(std::optional<QString>, sent);

        if (withKey)
            put(QStringLiteral("encryptionKey"), key('a'));
        UserDefaults::shared().set(kVersionDefault, recorded);
        auto manager = makeManager();
        const std::optional<QString> result = manager->encryptString(QStringLiteral("text"));
        if (withKey) {
            // The sealed text is checked by its prefix and by opening it again, not against a
            // fixed string.
            QVERIFY(result && result->startsWith(QStringLiteral("e2ee:v1:")));
            QCOMPARE(manager->decryptString(*result), std::optional<QString>("text"));
        } else {
            QCOMPARE(result, sent);
        }
    }

    void boxesOpenOnlyWhole_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<int>("change");  // -1: none; else the byte flipped
        QTest::addColumn<int>("cut");     // bytes dropped from the end
        QTest::addColumn<bool>("opens");

        QTest::newRow("text") << QByteArray("hello") << -1 << 0 << true;
        QTest::newRow("empty text, a 28-byte box") << QByteArray() << -1 << 0 << true;
        QTest::newRow("nonce changed") << QByteArray("hello") << 0 << 0 << false;
        // "hello" gives a box of 5 + 28 = 33 bytes, so index 32 is the last byte, within the tag
        // at the end. Index 0 in the row above lies in the nonce at the front.
        QTest::newRow("tag changed") << QByteArray("hello") << 32 << 0 << false;
        // An empty text makes a box of exactly 28 bytes. Cutting one leaves 27, less than the
        // fixed part alone, which must be refused before any of it is taken apart.
        QTest::newRow("27 bytes") << QByteArray() << -1 << 1 << false;
    }
    void boxesOpenOnlyWhole()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(int, change);
        QFETCH(int, cut);
        QFETCH(bool, opens);

        const SecureBytes k = SecureBytes::copyOf(key('a'));
        QByteArray box = E2EEManager::encrypt(plaintext, k).value();
        // Sealing adds 28 bytes whatever the length of the text. The indexes in the data rows rest
        // on this.
        QCOMPARE(box.size(), plaintext.size() + 28);
        if (change >= 0)
            box[change] = char(box[change] ^ 1);
        box.chop(cut);
        const Bytes opened = E2EEManager::decrypt(box, k);
        QCOMPARE(opened.has_value(), opens);
        if (opens)
            QCOMPARE(*opened, plaintext);
        // Another key never opens it.
        QVERIFY(!E2EEManager::decrypt(box, SecureBytes::copyOf(key('b'))));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated meta-object code has to be
// included here, after the class.
ZX_TEST_MAIN(TestE2EEManager)
#include "TestE2EEManager.moc"
