/*
 * Checks how DeviceIdentity and DeviceWrapKey load, create, cache and replace their keys, and the
 * byte encodings next to them. The tests share static state: the login and vault keychains, the
 * user defaults, and g_now, which drives the Clock. init() resets all of it before each test and
 * data row, so holders made within one test see the same items while nothing carries over to the
 * next. A test typically prepares stored items or a read status, asks a holder for keys, then
 * compares the keychain's record of reads, writes and deletes and the holder's log lines.
 */
#include "Keys/DeviceIdentity.h"
#include "Keys/DeviceWrapKey.h"
#include "Platform/FieldEncoding.h"
#include "Keys/KeyVault.h"
#include "Keys/KeychainItemStore.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "Service/ServiceConstants.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QTimeZone>
#include <stdexcept>
#include <thread>

// The device's wrap key and identity keys over the keychain layer (in-memory
// keychains): made once and reloaded, bytes that do not parse kept aside,
// a locked keychain creating nothing, the failure back-off, the lost-identity
// hook, and the byte strings signatures and fingerprints are built from.
namespace {

// Fixed start time, so names and intervals derived from the clock can be predicted exactly.
const QDateTime kStart(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());
QDateTime g_now = kStart;

// Statuses for simulated read failures. Their numbers appear in the error texts that backoff_data
// expects: -25308 for kLocked and -25291 for kNoService.
constexpr OSStatus kLocked = KeychainStatus::interactionNotAllowed;
constexpr OSStatus kNoService = KeychainStatus::notAvailable;

// RFC 8032 test 1 seed and public key; RFC 7748 Alice's X25519 key.
const QByteArray kSeed =
    QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QByteArray kSeedPublic =
    QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray kAgreementPrivate =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray kAgreementPublic =
    QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
// A 32-byte P-256 scalar; the stored-key test parses it with Crypto::P256Key to obtain the public
// key it expects.
const QByteArray kScalar =
    QByteArray::fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

VaultItem item(const QString& service, const QString& account)
{
    return KeyVault::item(service, account);
}

// Makes reads of both keychains fail with the given status; std::nullopt lets them answer again.
// Both are set together so that neither can answer while the other is failing.
void lockKeychain(std::optional<OSStatus> status)
{
    TestKeychains::login().setReadStatus(status);
    TestKeychains::vault().setReadStatus(status);
}

// Sums both keychains, so a read counts whichever of them is asked. Tests compare two totals to
// learn whether a request reached the keychain or was answered from memory.
int keychainReads()
{
    return TestKeychains::login().reads() + TestKeychains::vault().reads();
}

// Keeps only the lines of the two key holders, so messages logged by other layers cannot upset an
// exact comparison.
QStringList holderLines(const LogMark& mark)
{
    QStringList lines;
    for (const QString& message : mark.messages())
        if (message.startsWith("[DeviceKeys]") || message.startsWith("[Identity]"))
            lines << message;
    return lines;
}

// Each call gives a new holder with its own item store over the shared keychains and defaults,
// which is how a test plays the next launch. The hook keeps the raw pointer, so the counter must
// outlive the returned identity; with null the hook does nothing.
std::unique_ptr<DeviceIdentity> makeIdentity(int* replacements = nullptr)
{
    return std::make_unique<DeviceIdentity>(std::make_unique<KeychainItemStore>(DeviceIdentity::service),
                                            UserDefaults::shared(), [replacements] {
                                                if (replacements)
                                                    ++*replacements;
                                            });
}

std::unique_ptr<DeviceWrapKey> makeWrapKey()
{
    return std::make_unique<DeviceWrapKey>(std::make_unique<KeychainItemStore>(DeviceWrapKey::service));
}

// One request in a back-off sequence.
struct Step {
    qint64 advanceSeconds = 0;
    bool resetStamp = false;
    // None: the keychain answers; else every read fails with this status.
    std::optional<OSStatus> readStatus;
    // "wrap", "signing" or "agreement".
    QString key;
    // "key", or the error's textual form.
    QString result;
    bool askedKeychain = false;
    QStringList logLines;
};
using Steps = QList<Step>;

// Puts the rarely used arguments last so that the tables stay short. The order differs from the
// fields of Step: reset comes last here but second in the struct.
Step step(qint64 advance, std::optional<OSStatus> status, QString key, QString result, bool asked,
          QStringList lines = {}, bool reset = false)
{
    return Step{advance, reset, status, std::move(key), std::move(result), asked, std::move(lines)};
}

} // namespace

// QTest columns hold their values as metatypes, and the macro has to stand at global scope, hence
// its place after the unnamed namespace.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Steps)

class TestDeviceKeys : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        g_now = kStart;
        // The provider reads g_now at every call, so a test moves time forward just by assigning
        // to it. cleanup() takes the provider out again.
        Clock::setNowProvider([] { return g_now; });
    }
    void cleanup() { Clock::reset(); }

    void encodings_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        // The prefix is the byte count as four big-endian bytes: "42" has two bytes, giving
        // 00000002 followed by 3432. Empty input still gets its prefix, and the 256-byte row gives
        // 00000100, which would expose a wrong byte order.
        QTest::newRow("length-prefixed nothing") << "lengthPrefixed" << QByteArray() << QByteArray::fromHex("00000000");
        QTest::newRow("length-prefixed \"42\"") << "lengthPrefixed" << QByteArray("42") << QByteArray::fromHex("000000023432");
        QTest::newRow("length-prefixed 256 bytes")
            << "lengthPrefixed" << QByteArray(256, 'x') << QByteArray::fromHex("00000100") + QByteArray(256, 'x');
        // The input column holds bytes, so numbers are passed as decimal text and parsed in the
        // test: "258" is 0x0102 and becomes 00000102.
        QTest::newRow("big-endian 258") << "bigEndianUInt32Data" << QByteArray("258") << QByteArray::fromHex("00000102");
        QTest::newRow("big-endian 0") << "bigEndianUInt32Data" << QByteArray("0") << QByteArray::fromHex("00000000");
        QTest::newRow("big-endian max")
            << "bigEndianUInt32Data" << QByteArray("4294967295") << QByteArray::fromHex("ffffffff");
        QTest::newRow("big-endian high byte")
            << "bigEndianUInt32Data" << QByteArray("2864434397") << QByteArray::fromHex("aabbccdd");
        // Each byte takes two lowercase digits, so 0x0f must keep its leading zero.
        QTest::newRow("hex strings") << "hexByteStrings" << QByteArray::fromHex("000fa0ff7c") << QByteArray("00 0f a0 ff 7c");
        QTest::newRow("hex strings of nothing") << "hexByteStrings" << QByteArray() << QByteArray();
        // The fingerprint is the first five bytes of the SHA-256 digest, written as hex pairs: the
        // digest of "abc" starts with ba7816bf8f.
        QTest::newRow("fingerprint of abc") << "keyFingerprint" << QByteArray("abc") << QByteArray("ba 78 16 bf 8f");
        QTest::newRow("fingerprint of a public key")
            << "keyFingerprint" << kSeedPublic << QByteArray("21 fe 31 df a1");
    }
    void encodings()
    {
        QFETCH(QString, encoding);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Any encoding name not matched by the first three branches is treated as keyFingerprint,
        // so a new encoding needs its own branch before the last one.
        if (encoding == "lengthPrefixed")
            QCOMPARE(FieldEncoding::lengthPrefixed(input), expected);
        else if (encoding == "bigEndianUInt32Data")
            QCOMPARE(FieldEncoding::bigEndianUInt32Data(input.toUInt()), expected);
        else if (encoding == "hexByteStrings")
            QCOMPARE(FieldEncoding::hexByteStrings(input).join(u' ').toLatin1(), expected);
        else
            QCOMPARE(FieldEncoding::keyFingerprint(input).toLatin1(), expected);
    }

    void signatureContextLabelIsSixteenAsciiBytes()
    {
        const QByteArray label = ServiceConstants::signatureContextLabel;
        QCOMPARE(label.size(), 16);
        // The range 0x20 to 0x7e is printable ASCII. A byte of 0x80 or more fails whether char is
        // signed or not: it is then either negative or above the upper limit.
        for (const char byte : label)
            QVERIFY2(byte >= 0x20 && byte < 0x7f, label.constData());
    }

    // A key is made once: a second holder over the same keychain (the next
    // launch) loads the same key and makes nothing.
    void keysAreMadeOnceAndReloaded()
    {
        UserDefaults::shared().set("SyncDeviceID", QStringLiteral("mac-AAAAAAAA"));
        LogMark mark;
        int replacements = 0;
        auto identity = makeIdentity(&replacements);
        const auto signing = identity->signingKey();
        const auto agreement = identity->agreementKey();
        const auto wrap = makeWrapKey()->privateKey();
        // Creating the two identity keys logs nothing; only the wrap key announces itself.
        QCOMPARE(holderLines(mark), QStringList{"[DeviceKeys] created the wrap key"});
        // Making the identity records that one existed here, which is what later lets a missing
        // key be told from a first launch.
        QCOMPARE(UserDefaults::shared().optionalBool(DeviceIdentity::existedKey), std::optional<bool>(true));
        QCOMPARE(replacements, 0);
        QCOMPARE(UserDefaults::shared().string("SyncDeviceID"), std::optional<QString>("mac-AAAAAAAA"));
        // All three keys are stored as 32 raw bytes in the vault keychain. A missing item is read
        // as an empty array, so it fails the size check with 0 instead of dereferencing an empty
        // optional.
        for (const auto& [service, account] :
             {std::pair{DeviceIdentity::service, DeviceIdentity::signingAccount},
              std::pair{DeviceIdentity::service, DeviceIdentity::agreementAccount},
              std::pair{DeviceWrapKey::service, DeviceWrapKey::account}})
            QCOMPARE(TestKeychains::vault().stored(item(service, account)).value_or(QByteArray()).size(), 32);

        // Starts a new log window, so the creation line above is not counted against the second
        // set of holders.
        mark.mark();
        const int readsBefore = keychainReads();
        auto nextIdentity = makeIdentity(&replacements);
        QCOMPARE(nextIdentity->signingKey().publicKey(), signing.publicKey());
        QCOMPARE(nextIdentity->agreementKey().publicKey(), agreement.publicKey());
        QCOMPARE(makeWrapKey()->privateKey().publicKey(), wrap.publicKey());
        QCOMPARE(holderLines(mark), QStringList());
        QCOMPARE(replacements, 0);
        QVERIFY(TestKeychains::vault().deletes().isEmpty());

        // Cached: no further keychain reads.
        const int readsAfterLoad = keychainReads();
        // Shows that the new holders really went to the keychain; without this, the equality below
        // would prove nothing about caching.
        QVERIFY(readsAfterLoad > readsBefore);
        nextIdentity->signingKey();
        nextIdentity->agreementKey();
        QCOMPARE(keychainReads(), readsAfterLoad);
    }

    // Concurrent first requests wait for one load: one key is written, and
    // every caller gets it.
    void concurrentFirstRequestsMakeOneKey()
    {
        auto identity = makeIdentity();
        auto wrap = makeWrapKey();
        constexpr int kThreads = 8;
        // Sized before the threads start, so each thread writes only its own elements and the
        // vectors need no lock.
        std::vector<QByteArray> signing(kThreads), agreement(kThreads), wrapped(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                wrapped[i] = wrap->privateKey().publicKey();
                // Odd and even threads ask for the identity keys in opposite order, so first
                // requests for both keys overlap and a lock order that depends on the key could
                // show up as a deadlock.
                if (i % 2) {
                    signing[i] = identity->signingKey().publicKey();
                    agreement[i] = identity->agreementKey().publicKey();
                } else {
                    agreement[i] = identity->agreementKey().publicKey();
                    signing[i] = identity->signingKey().publicKey();
                }
            });
        // All threads are joined before the first comparison. A failing QCOMPARE returns at once,
        // and destroying a thread that is still joinable would end the process.
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 1; i < kThreads; ++i) {
            QCOMPARE(signing[i], signing[0]);
            QCOMPARE(agreement[i], agreement[0]);
            QCOMPARE(wrapped[i], wrapped[0]);
        }
        // One write per account is expected, so a second key made by a racing thread would
        // lengthen the list. Both lists are sorted because the order of the writes depends on
        // scheduling.
        QStringList expected{DeviceIdentity::signingAccount, DeviceIdentity::agreementAccount, DeviceWrapKey::account};
        QStringList written = TestKeychains::vault().writes();
        expected.sort();
        written.sort();
        QCOMPARE(written, expected);
    }

    // Stored keys are used as they stand: the public keys, the identity
    // document and the fingerprint come from the stored bytes.
    void storedKeysGiveTheDocumentAndFingerprint()
    {
        TestKeychains::vault().store(kSeed, item(DeviceIdentity::service, DeviceIdentity::signingAccount));
        TestKeychains::vault().store(kAgreementPrivate, item(DeviceIdentity::service, DeviceIdentity::agreementAccount));
        TestKeychains::vault().store(kScalar, item(DeviceWrapKey::service, DeviceWrapKey::account));
        auto identity = makeIdentity();
        // The same value as the public key row in encodings_data: the fingerprint is taken from
        // the public half of the signing key, not from the stored seed.
        QCOMPARE(identity->fingerprint(), std::optional<QString>("21 fe 31 df a1"));
        // The whole map is compared, so an added, missing or renamed field fails as well as a
        // wrong value.
        const QVariantMap expected{{"ed25519_pk", Base64::encode(kSeedPublic)},
                                   {"x25519_pk", Base64::encode(kAgreementPublic)},
                                   {"identity_v", 1},
                                   {"proto", 3}};
        QCOMPARE(identity->identityDocument(), expected);
        QCOMPARE(makeWrapKey()->privateKey().publicKey(), Crypto::P256Key::fromRaw(kScalar)->publicKey());
    }

    // Bytes that are no valid key are kept aside (never deleted) and a new
    // key takes the account.
    void unreadableBytesAreSetAside_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("bytes");
        // Each row breaks a different condition. "junk" has the wrong length; 32 bytes of 0xff
        // have the right length but exceed the P-256 group order, so a length check alone would
        // accept them; the other two are one byte short and one byte long.
        QTest::newRow("wrap key, short") << DeviceWrapKey::service << DeviceWrapKey::account << QByteArray("junk");
        QTest::newRow("wrap key, scalar beyond the order")
            << DeviceWrapKey::service << DeviceWrapKey::account << QByteArray(32, '\xff');
        QTest::newRow("signing seed, 31 bytes")
            << DeviceIdentity::service << DeviceIdentity::signingAccount << kSeed.left(31);
        QTest::newRow("agreement key, 33 bytes")
            << DeviceIdentity::service << DeviceIdentity::agreementAccount << kAgreementPrivate + 'x';
    }
    void unreadableBytesAreSetAside()
    {
        QFETCH(QString, service);
        QFETCH(QString, account);
        QFETCH(QByteArray, bytes);
        TestKeychains::vault().store(bytes, item(service, account));
        auto identity = makeIdentity();
        QByteArray publicKey;
        if (service == DeviceWrapKey::service)
            publicKey = makeWrapKey()->privateKey().publicKey();
        else if (account == DeviceIdentity::signingAccount)
            publicKey = identity->signingKey().publicKey();
        else
            publicKey = identity->agreementKey().publicKey();
        QVERIFY(!publicKey.isEmpty());
        // The name kept aside is the account, ".unreadable-" and the clock in seconds since the
        // epoch. With the clock at kStart the suffix is 1777622400.
        const QString aside = account + ".unreadable-" + QString::number(kStart.toSecsSinceEpoch());
        QCOMPARE(TestKeychains::vault().stored(item(service, aside)), std::optional<QByteArray>(bytes));
        const auto replaced = TestKeychains::vault().stored(item(service, account));
        // The presence test comes first because the checks after it dereference the optional. The
        // account must hold a full 32-byte key that differs from the rejected bytes.
        QVERIFY(replaced && replaced->size() == 32 && *replaced != bytes);
        QVERIFY(TestKeychains::vault().deletes().isEmpty());
    }

    // A keychain that cannot be read creates nothing, writes nothing and
    // replaces nothing; the document and fingerprint are empty.
    void lockedKeychainCreatesNothing()
    {
        // With an earlier identity on record, a holder that mistook the failed read for a missing
        // key would run the replacement hook, and the counter below would show it.
        UserDefaults::shared().set(DeviceIdentity::existedKey, true);
        UserDefaults::shared().set("SyncDeviceID", QStringLiteral("mac-AAAAAAAA"));
        lockKeychain(kLocked);
        int replacements = 0;
        auto identity = makeIdentity(&replacements);
        auto wrap = makeWrapKey();
        // The two identity queries report a failed load as an empty value, while privateKey()
        // throws KeyLoadError.
        QVERIFY(!identity->fingerprint());
        QCOMPARE(identity->identityDocument(), QVariantMap());
        QVERIFY_THROWS_EXCEPTION(KeyLoadError, wrap->privateKey());
        QVERIFY(TestKeychains::vault().writes().isEmpty());
        QVERIFY(TestKeychains::login().writes().isEmpty());
        QVERIFY(TestKeychains::vault().storedItems().isEmpty());
        QCOMPARE(replacements, 0);
        QCOMPARE(UserDefaults::shared().string("SyncDeviceID"), std::optional<QString>("mac-AAAAAAAA"));
    }

    // The document is all or nothing: one key unreadable empties it.
    void documentWithOneKeyMissingIsEmpty()
    {
        TestKeychains::vault().store(kSeed, item(DeviceIdentity::service, DeviceIdentity::signingAccount));
        auto identity = makeIdentity();
        // Loads the signing key into the holder before the keychain is locked. The agreement key
        // has not been read yet, so only that one fails afterwards, and the fingerprint still
        // comes from the cached signing key.
        QVERIFY(identity->fingerprint());
        lockKeychain(kLocked);
        QCOMPARE(identity->identityDocument(), QVariantMap());
        QCOMPARE(identity->fingerprint(), std::optional<QString>("21 fe 31 df a1"));
    }

    void backoff_data()
    {
        QTest::addColumn<Steps>("steps");
        const QString locked = QStringLiteral("unavailable(-25308)");
        const QString noService = QStringLiteral("unavailable(-25291)");
        const QString wrapLocked = "[DeviceKeys] wrap key unavailable (" + locked + "); the stored key is untouched";
        const QString wrapNoService =
            "[DeviceKeys] wrap key unavailable (" + noService + "); the stored key is untouched";
        const QString seedLocked = "[Identity] ed25519-seed unavailable (" + locked + "); the stored key is untouched";
        const QString created = QStringLiteral("[DeviceKeys] created the wrap key");

        // Each advance counts from the step before it. The failure at 0 s blocks requests up to
        // 299 s, even once the keychain answers again; at 300 s it is asked, and the unchanged
        // status is not logged. At 600 s and 900 s the status differs from the last one, so each
        // is logged. At 1200 s the key is made, and the final step gets it from memory although
        // the keychain is locked.
        QTest::newRow("locked: one attempt per 300 s, a repeat not logged, a new status logged")
            << Steps{step(0, kLocked, "wrap", locked, true, {wrapLocked}),
                     step(299, kLocked, "wrap", locked, false),
                     step(0, std::nullopt, "wrap", locked, false),
                     step(1, kLocked, "wrap", locked, true),
                     step(300, kNoService, "wrap", noService, true, {wrapNoService}),
                     step(300, kLocked, "wrap", locked, true, {wrapLocked}),
                     step(300, std::nullopt, "wrap", "key", true, {created}),
                     step(0, kLocked, "wrap", "key", false)};
        QTest::newRow("a success clears the recorded failure")
            << Steps{step(0, kLocked, "wrap", locked, true, {wrapLocked}),
                     step(300, std::nullopt, "wrap", "key", true, {created})};
        // The attempt at 10 s sets a new stamp, so the request at 20 s is refused without a read.
        // Resetting the stamp does not forget the last status, which is why the repeated failure
        // stays out of the log.
        QTest::newRow("reset stamp: asked at once, the same failure not logged again")
            << Steps{step(0, kLocked, "wrap", locked, true, {wrapLocked}),
                     step(10, kLocked, "wrap", locked, true, {}, true),
                     step(10, kLocked, "wrap", locked, false),
                     step(10, std::nullopt, "wrap", "key", true, {created}, true)};
        // A failed signing request holds back the agreement key too, until 300 s have passed. The
        // agreement key's success then clears the shared failure, so the next signing request is
        // asked at once and its failure is logged anew.
        QTest::newRow("identity keys share one stamp")
            << Steps{step(0, kLocked, "signing", locked, true, {seedLocked}),
                     step(0, std::nullopt, "agreement", locked, false),
                     step(299, std::nullopt, "agreement", locked, false),
                     step(1, std::nullopt, "agreement", "key", true),
                     step(0, kLocked, "signing", locked, true, {seedLocked}),
                     step(0, std::nullopt, "signing", locked, false),
                     step(0, std::nullopt, "signing", "key", true, {}, true)};
        // The last logged status is shared as well: the signing key fails with the status already
        // logged for the agreement key, so no line naming the signing key appears.
        QTest::newRow("identity reset stamp")
            << Steps{step(0, kLocked, "agreement", locked, true,
                          {"[Identity] x25519-private unavailable (" + locked + "); the stored key is untouched"}),
                     step(1, kLocked, "signing", locked, true, {}, true),
                     step(1, std::nullopt, "signing", locked, false)};
        QTest::newRow("wrap key and identity back off apart")
            << Steps{step(0, kLocked, "wrap", locked, true, {wrapLocked}),
                     step(0, std::nullopt, "signing", "key", true)};
    }
    void backoff()
    {
        QFETCH(Steps, steps);
        auto identity = makeIdentity();
        auto wrap = makeWrapKey();
        int index = 0;
        // Both holders live through the whole sequence, because stamps, recorded failures and
        // cached keys carry over from step to step. Time, stamp and read status are set before the
        // counts are taken, so the checks cover only the request itself.
        for (const Step& s : steps) {
            const QByteArray where = "step " + QByteArray::number(index++);
            g_now = g_now.addSecs(s.advanceSeconds);
            if (s.resetStamp) {
                identity->resetBackoffStamp();
                wrap->resetBackoffStamp();
            }
            lockKeychain(s.readStatus);
            LogMark mark;
            const int readsBefore = keychainReads();
            // Stands unless the request throws, in which case the error's text replaces it.
            QString result = QStringLiteral("key");
            try {
                if (s.key == "wrap")
                    wrap->privateKey();
                else if (s.key == "signing")
                    identity->signingKey();
                else
                    identity->agreementKey();
            } catch (const KeyLoadError& error) {
                result = error.description();
            }
            QVERIFY2(result == s.result, (where + ": " + result.toUtf8()).constData());
            QVERIFY2((keychainReads() > readsBefore) == s.askedKeychain, where.constData());
            QVERIFY2(holderLines(mark) == s.logLines, (where + ": " + holderLines(mark).join(" | ").toUtf8()).constData());
        }
        QVERIFY(TestKeychains::vault().deletes().isEmpty());
    }

    // The identity existed here before and its signing key is gone: a new
    // one is made, and the replacement (one log line, the hook) happens
    // once per process, not again for the agreement key made next.
    void lostIdentityIsReplacedOnce_data()
    {
        QTest::addColumn<bool>("existedAtLaunch");
        QTest::addColumn<bool>("signingStored");
        QTest::addColumn<int>("replacements");
        QTest::newRow("existed, signing key missing") << true << false << 1;
        // A stored signing key does not prevent the replacement: the missing agreement key alone
        // is enough to count the identity as lost.
        QTest::newRow("existed, signing key stored, agreement key missing") << true << true << 1;
        QTest::newRow("first launch") << false << false << 0;
    }
    void lostIdentityIsReplacedOnce()
    {
        QFETCH(bool, existedAtLaunch);
        QFETCH(bool, signingStored);
        QFETCH(int, replacements);
        if (existedAtLaunch)
            UserDefaults::shared().set(DeviceIdentity::existedKey, true);
        if (signingStored)
            TestKeychains::vault().store(kSeed, item(DeviceIdentity::service, DeviceIdentity::signingAccount));
        LogMark mark;
        int ran = 0;
        auto identity = makeIdentity(&ran);
        identity->signingKey();
        identity->agreementKey();
        // Asks for the signing key again to show that a later request does not run the hook a
        // second time.
        identity->signingKey();
        QCOMPARE(ran, replacements);
        const QStringList expected =
            replacements ? QStringList{"[Identity] the identity key was not found although one existed on this computer"}
                         : QStringList{};
        QCOMPARE(holderLines(mark), expected);
        // Holds in every row: on a first launch the mark was not set beforehand, so making the
        // keys must have set it.
        QCOMPARE(UserDefaults::shared().optionalBool(DeviceIdentity::existedKey), std::optional<bool>(true));
    }

    // A stored key that does not parse is lost as well.
    void unparsableSigningKeyCountsAsLost()
    {
        UserDefaults::shared().set(DeviceIdentity::existedKey, true);
        TestKeychains::vault().store("junk", item(DeviceIdentity::service, DeviceIdentity::signingAccount));
        int ran = 0;
        makeIdentity(&ran)->signingKey();
        QCOMPARE(ran, 1);
    }

    void oversizedLengthPrefixThrows()
    {
        // A 32-bit qsizetype cannot hold 2^32, so the view below could not be described there.
        if constexpr (sizeof(qsizetype) <= 4)
            QSKIP("no such input on a 32-bit build");
        // A view of 2^32 bytes over a small buffer: only its size is read.
        const char byte = 0;
        // 2^32 is one more than 4294967295, the largest count a four-byte prefix can carry. The
        // length has to be checked before any byte is copied, since only one byte really exists
        // behind the view.
        const QByteArrayView huge(&byte, qsizetype(1) << 32);
        QVERIFY_THROWS_EXCEPTION(std::length_error, FieldEncoding::lengthPrefixed(huge));
    }
};

ZX_TEST_MAIN(TestDeviceKeys)
#include "TestDeviceKeys.moc"
