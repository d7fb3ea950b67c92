/*
 * Tests an E2EEManager's key ring against two in-memory keychains, the login store and the vault,
 * with the clock held still. A test seeds the version, content key, legacy key and stored ring
 * through makeManager, calls the manager, then compares the ring it got with the items, reads,
 * writes and log lines left behind. The wider cases are tables: a _data slot lays out the rows and
 * the slot of the same name runs once for each. Stores and clock are shared by the process, so
 * each row starts from init(), and faults are set after the seeding.
 */
#include "KeyRingFixture.h"
#include "KeychainOutput.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/MemoryRawKeychain.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QTimeZone>

// The key ring: its item and loading, the once-per-launch fold of the
// content and legacy keys, the key that answers an epoch, the sealing key,
// and that a stored ring that did not read whole is never overwritten
// without a kept copy.
using namespace KeyRingFixture;

namespace {

const QDateTime kNow(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());
// The account that a kept copy is expected under. It ends in the clock's time in whole seconds,
// here 1777622400, so a test that moves the clock must work out a new name. kNow has to be defined
// above it, since both are initialised in order of definition.
const QString kUnreadable = QStringLiteral("keyring.unreadable-") + QString::number(kNow.toSecsSinceEpoch());
constexpr OSStatus kLocked = KeychainStatus::interactionNotAllowed;

// Counts both stores together, so a test can show that nothing was asked without knowing which
// store would have answered.
int reads()
{
    return TestKeychains::login().reads() + TestKeychains::vault().reads();
}

// The login store's accounts come first, then the vault's. Cutting off an earlier length therefore
// leaves exactly the new entries as long as the writes in between went to the vault.
QStringList writes()
{
    return TestKeychains::login().writes() + TestKeychains::vault().writes();
}

} // namespace

class TestKeyRing : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        TestKeychains::resetAt(kNow);
    }
    // The clock's provider is global and keptRingIsNotKeptTwice replaces it, so it is put back
    // after each row.
    void cleanup() { Clock::reset(); }

    // ---- loading and the fold -------------------------------------------------

    void loadRing_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<Bytes>("legacy");
        QTest::addColumn<Bytes>("item");
        QTest::addColumn<Bytes>("activeBefore");
        QTest::addColumn<Ring>("ring");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<Bytes>("activeAfter");

        // A Bytes without a value means that the item is absent, which differs from an item
        // holding no bytes. The rows use it both for what is seeded and for what is expected
        // afterwards.
        const Bytes none;
        const QByteArray a = key('a'), l = key('l'), c = key('c'), x = key('x');
        QTest::newRow("v2, no item: content key under 1")
            << qint64(2) << Bytes(a) << none << none << none << Ring{{1, a}} << true << Bytes("1");
        QTest::newRow("v2 with legacy key under 0")
            << qint64(2) << Bytes(a) << Bytes(l) << none << none << Ring{{0, l}, {1, a}} << true << Bytes("1");
        // The fold adds the content key under 1 beside the stored 3, and the active epoch becomes
        // 3. At version 2 it becomes 1 instead, the same pairs of version and epoch that
        // sealingKey_data expects of currentEpoch().
        QTest::newRow("v3 ring lacking 1") << qint64(3) << Bytes(a) << none << Bytes(ringItem({{3, c}})) << none
                                           << Ring{{1, a}, {3, c}} << true << Bytes("3");
        // An entry already under 1 wins over the content key, even with other bytes. With nothing
        // added there is no save, and the active epoch is not written either.
        QTest::newRow("v2 ring already holds 1") << qint64(2) << Bytes(a) << none << Bytes(ringItem({{1, x}})) << none
                                                 << Ring{{1, x}} << false << none;
        QTest::newRow("v2 without keys") << qint64(2) << none << none << none << none << Ring() << false << none;
        QTest::newRow("active epoch never rewritten")
            << qint64(2) << Bytes(a) << none << none << Bytes("9") << Ring{{1, a}} << true << Bytes("9");
        // Version 1 folds nothing, although both keys are present and the ring has no entry under
        // 0.
        QTest::newRow("v1: stored ring unchanged") << qint64(1) << Bytes(a) << Bytes(l) << Bytes(ringItem({{1, x}}))
                                                   << none << Ring{{1, x}} << false << none;

        // Parsing, at version 1 so that nothing is folded in.
        const QByteArray sixteen = Base64::encode(QByteArray(16, 's')).toLatin1();
        const QByteArray aText = Base64::encode(a).toLatin1();
        // An entry is judged by itself: a name that is no number and a key of 16 bytes are dropped
        // while 1 survives. Nothing is saved, so the stored item keeps the dropped entries.
        QTest::newRow("bad entries left out")
            << qint64(1) << none << none
            << Bytes("{\"1\":\"" + aText + "\",\"one\":\"" + aText + "\",\"2\":\"" + sixteen + "\"}") << none
            << Ring{{1, a}} << false << none;
        // Epoch names are read as signed numbers, so "+3" lands under 3 and "-2" under -2.
        QTest::newRow("signed epoch names") << qint64(1) << none << none
                                            << Bytes("{\"+3\":\"" + aText + "\",\"-2\":\"" + aText + "\"}") << none
                                            << Ring{{3, a}, {-2, a}} << false << none;
        // A value of another JSON type spoils the whole item: the good entry under 1 is lost too,
        // unlike a string that merely fails to decode to a key.
        QTest::newRow("value not a string") << qint64(1) << none << none
                                            << Bytes("{\"1\":\"" + aText + "\",\"2\":5}") << none << Ring() << false
                                            << none;
        QTest::newRow("unpadded value") << qint64(1) << none << none
                                        << Bytes("{\"1\":\"" + aText.chopped(1) + "\"}") << none << Ring() << false
                                        << none;
        QTest::newRow("array") << qint64(1) << none << none << Bytes("[\"" + aText + "\"]") << none << Ring()
                               << false << none;
        QTest::newRow("not JSON") << qint64(1) << none << none << Bytes("keys!") << none << Ring() << false << none;
    }
    void loadRing()
    {
        QFETCH(qint64, version);
        QFETCH(Bytes, content);
        QFETCH(Bytes, legacy);
        QFETCH(Bytes, item);
        QFETCH(Bytes, activeBefore);
        QFETCH(Ring, ring);
        QFETCH(bool, saved);
        QFETCH(Bytes, activeAfter);

        if (activeBefore)
            put(QStringLiteral("activeEpoch"), *activeBefore);
        auto manager = makeManager({version, content, legacy, item});
        // Taken after makeManager, so that whatever the seeding wrote is not counted as the
        // manager's work.
        const QStringList before = writes();
        QCOMPARE(ringOf(manager->loadRing()), ring);
        const QStringList written = writes().mid(before.size());
        QCOMPARE(written.contains(QStringLiteral("keyring")), saved);
        // A saved ring is compared byte for byte with ringItem's form; an unsaved one must still
        // be the seeded item, bad entries and all.
        if (saved)
            QCOMPARE(stored(QStringLiteral("keyring")), Bytes(ringItem(ring)));
        else
            QCOMPARE(stored(QStringLiteral("keyring")), item);
        QCOMPARE(stored(QStringLiteral("activeEpoch")), activeAfter);
        // Comparing the value alone would miss a rewrite with the same bytes, so the list of
        // writes is checked as well: an epoch that was there beforehand must not be written at
        // all.
        QVERIFY(!written.contains(QStringLiteral("activeEpoch")) || !activeBefore);

        // Cached: a second load asks nothing and writes nothing.
        const int readCount = reads();
        const QStringList writtenBefore = writes();
        QCOMPARE(ringOf(manager->loadRing()), ring);
        QCOMPARE(reads(), readCount);
        QCOMPARE(writes(), writtenBefore);
    }

    void foldRunsOnlyFromTheFirstLoad()
    {
        auto manager = makeManager({1, key('a'), key('l'), std::nullopt});
        QCOMPARE(ringOf(manager->loadRing()), Ring());
        // Raising the version after the first load changes nothing for this manager: its ring is
        // cached, and the fold belongs to the load that fills the cache.
        UserDefaults::shared().set(kVersionDefault, 2);
        QCOMPARE(ringOf(manager->loadRing()), Ring());
        QCOMPARE(stored(QStringLiteral("keyring")), Bytes());

        // Once folded, a later fold in the same process adds nothing.
        auto second = makeManager({2, key('a'), std::nullopt, std::nullopt});
        // The second manager is given no legacy key, yet the ring holds one under 0: the item
        // seeded for the first manager is still in the store.
        QCOMPARE(ringOf(second->loadRing()), Ring({{0, key('l')}, {1, key('a')}}));
        second->saveRing({});
        // Both keys are still stored and the ring is now empty, so a fold that looked only at
        // missing entries would put 0 and 1 back. The empty ring below shows that the fold having
        // run is remembered.
        second->foldKeysIntoRing();
        QCOMPARE(ringOf(second->loadRing()), Ring());
    }

    void unreadableRingIsAskedAgain()
    {
        auto manager = makeManager({2, key('a'), std::nullopt, std::nullopt});
        // Both stores are locked, so that neither can answer in the other's place.
        TestKeychains::login().setReadStatus(kLocked);
        TestKeychains::vault().setReadStatus(kLocked);
        LogMark mark;
        const QStringList before = writes();
        QCOMPARE(ringOf(manager->loadRing()), Ring());
        QCOMPARE(e2eeLines(mark.messages()), QStringList{"E2EE: key ring unreadable (-25308); asked again later"});
        // A failed read must not count as an empty ring. If it did, the fold would save a ring
        // holding just the content key over keys that could not be seen.
        QCOMPARE(writes(), before);

        TestKeychains::login().setReadStatus(std::nullopt);
        TestKeychains::vault().setReadStatus(std::nullopt);
        // The same manager now reads, folds and saves as on a first load, so the failed attempt
        // neither filled the cache nor used up the fold.
        QCOMPARE(ringOf(manager->loadRing()), Ring({{1, key('a')}}));
        QCOMPARE(stored(QStringLiteral("activeEpoch")), Bytes("1"));
    }

    // ---- a stored ring that did not read whole ----------------------------------

    void incompleteRingIsKeptBeforeTheSave_data()
    {
        QTest::addColumn<QByteArray>("item");
        // Answers the vault gives in turn for the ring's account; an empty list leaves the store
        // to answer from what it holds. keptReads does the same for the copy's account.
        QTest::addColumn<QList<KeychainRead>>("ringReads");
        QTest::addColumn<OSStatus>("keepStatus");
        QTest::addColumn<QList<KeychainRead>>("keptReads");
        QTest::addColumn<Bytes>("copy");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QStringList>("log");

        const QByteArray whole = ringItem({{3, key('c')}});
        // The value under 4 is no usable key, so just 3 is loaded. The copy must hold this text as
        // it stands, because the entry that was left out exists nowhere else once the ring is
        // saved.
        const QByteArray partial = "{\"3\":\"" + Base64::encode(key('c')).toLatin1() + "\",\"4\":\"short\"}";
        const QString keptLine = QStringLiteral("E2EE: kept the unreadable key ring as ") + kUnreadable;
        const QString refused = QStringLiteral("E2EE: key ring not saved: its unreadable item could not be kept");
        const OSStatus ok = KeychainStatus::success;
        const QList<KeychainRead> unscripted;

        const Bytes none;
        QTest::newRow("whole item: nothing kept") << whole << unscripted << ok << unscripted << none << true
                                                  << QStringList();
        QTest::newRow("entry left out") << partial << unscripted << ok << unscripted << Bytes(partial) << true
                                        << QStringList{keptLine};
        QTest::newRow("not JSON") << QByteArray("\x01garbled") << unscripted << ok << unscripted
                                  << Bytes("\x01garbled") << true << QStringList{keptLine};
        // The copy is refused: the vault's write fails for the ring too, but
        // nothing is attempted after the refusal.
        QTest::newRow("copy refused") << partial << unscripted << KeychainStatus::io << unscripted << none << false
                                      << QStringList{"E2EE: Keychain store failed (" + kUnreadable + "): -36", refused};
        // The router's check reads the vault once, then the manager does.
        const QList<KeychainRead> other{KeychainRead::found("other"), KeychainRead::found("other")};
        // (The copy is there, but could not be confirmed.)
        QTest::newRow("copy reads back different")
            << partial << unscripted << ok << other << Bytes(partial) << false << QStringList{refused};
        // Loaded fine, then the keychain cannot be read when the copy is made.
        const QList<KeychainRead> thenLocked{KeychainRead::found(partial), KeychainRead::unavailable(kLocked)};
        // The first answer serves the load and the second the reading for the copy. Without the
        // bytes there is nothing to keep, so the save is refused even though the vault would
        // accept writes.
        QTest::newRow("unreadable at the save")
            << partial << thenLocked << ok << unscripted << none << false << QStringList{refused};
    }
    void incompleteRingIsKeptBeforeTheSave()
    {
        QFETCH(QByteArray, item);
        QFETCH(QList<KeychainRead>, ringReads);
        QFETCH(OSStatus, keepStatus);
        QFETCH(QList<KeychainRead>, keptReads);
        QFETCH(Bytes, copy);
        QFETCH(bool, saved);
        QFETCH(QStringList, log);

        auto manager = makeManager({2, key('a'), std::nullopt, item});
        // Scripts and the write status are set after makeManager, so the seeding neither uses up
        // the answers nor fails.
        TestKeychains::vault().script(QStringLiteral("keyring"), ringReads);
        TestKeychains::vault().script(kUnreadable, keptReads);
        TestKeychains::vault().setAddStatus(keepStatus);
        LogMark mark;
        // Version 2 with a content key makes the load fold an entry under 1, which needs a save.
        // That save is what forces the copy to be made first.
        const E2EEManager::KeyRing ring = manager->loadRing();
        QCOMPARE(e2eeLines(mark.messages()), log);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);

        // The keys are in use in this process either way.
        QVERIFY(ringOf(ring).value(1) == key('a'));
        QCOMPARE(stored(kUnreadable), copy);
        if (saved) {
            QCOMPARE(stored(QStringLiteral("keyring")), Bytes(ringItem(ringOf(ring))));
            QCOMPARE(stored(QStringLiteral("activeEpoch")), Bytes("1"));
        } else {
            // A refused save leaves the old item byte for byte and also holds back the active
            // epoch, so the stored state does not move halfway.
            QCOMPARE(stored(QStringLiteral("keyring")), Bytes(item));
            QCOMPARE(stored(QStringLiteral("activeEpoch")), Bytes());
        }
    }

    void keptRingIsNotKeptTwice()
    {
        const QByteArray partial = "{\"3\":\"" + Base64::encode(key('c')).toLatin1() + "\",\"x\":\"y\"}";
        auto manager = makeManager({2, key('a'), key('l'), partial});
        manager->loadRing();
        QCOMPARE(stored(kUnreadable), Bytes(partial));
        // Five seconds on, a second copy would get an account ending in 1777622405. Without the
        // step it would fall on the first copy's name and could go unnoticed.
        Clock::setNowProvider([] { return kNow.addSecs(5); });
        manager->saveRing(keyRing({{1, key('a')}}));
        QCOMPARE(stored(QStringLiteral("keyring.unreadable-") + QString::number(kNow.addSecs(5).toSecsSinceEpoch())),
                 Bytes());
        // saveRing replaces the stored ring and does not merge: the entries under 0 and 3 from the
        // load are gone.
        QCOMPARE(stored(QStringLiteral("keyring")), Bytes(ringItem({{1, key('a')}})));
    }

    // ---- which key answers ------------------------------------------------------

    void keyForEpoch_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<Bytes>("legacy");
        QTest::addColumn<Ring>("ring");
        QTest::addColumn<qint64>("epoch");
        QTest::addColumn<Bytes>("expected");

        const Bytes none;
        const QByteArray a = key('a'), l = key('l'), x = key('x'), s = key('s');
        // Epoch 0 is answered by the legacy key, then the ring, then the content key, the last at
        // version 1 but not at version 2, where the content key belongs to epoch 1.
        QTest::newRow("0 at v2 without legacy or entry") << qint64(2) << Bytes(a) << none << Ring() << qint64(0) << none;
        QTest::newRow("0 at v1 is the content key") << qint64(1) << Bytes(a) << none << Ring() << qint64(0) << Bytes(a);
        QTest::newRow("0 legacy before entry") << qint64(2) << Bytes(a) << Bytes(l) << Ring{{0, x}} << qint64(0)
                                               << Bytes(l);
        QTest::newRow("0 entry before content key")
            << qint64(1) << Bytes(a) << none << Ring{{0, x}} << qint64(0) << Bytes(x);
        // For epoch 1 the order turns round: the content key comes before the ring's entry, which
        // answers when there is no content key.
        QTest::newRow("1 content key before entry")
            << qint64(2) << Bytes(a) << none << Ring{{1, x}} << qint64(1) << Bytes(a);
        QTest::newRow("1 entry without content key")
            << qint64(2) << none << none << Ring{{1, x}} << qint64(1) << Bytes(x);
        QTest::newRow("7 from the ring") << qint64(2) << Bytes(a) << none << Ring{{7, s}} << qint64(7) << Bytes(s);
        QTest::newRow("7 missing") << qint64(7) << Bytes(a) << Bytes(l) << Ring() << qint64(7) << none;
        // Version 2 seals under epoch 1, so epoch 2 has no key of its own, and neither the content
        // key nor the legacy key stands in.
        QTest::newRow("2 never a version's") << qint64(2) << Bytes(a) << Bytes(l) << Ring() << qint64(2) << none;
        QTest::newRow("negative epoch") << qint64(2) << none << none << Ring{{-1, s}} << qint64(-1) << Bytes(s);
    }
    void keyForEpoch()
    {
        QFETCH(qint64, version);
        QFETCH(Bytes, content);
        QFETCH(Bytes, legacy);
        QFETCH(Ring, ring);
        QFETCH(qint64, epoch);
        QFETCH(Bytes, expected);

        auto manager = makeManager({version, content, legacy, ringItem(ring)});
        QCOMPARE(bytesOf(manager->key(epoch)), expected);
    }

    void sealingKey_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<Ring>("ring");
        QTest::addColumn<Bytes>("sealing");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<qint64>("epoch");
        QTest::addColumn<QString>("prefix");

        // "missing": the account seals but this device cannot, a password
        // key account included; the push holds its content then.
        const Bytes none;
        const QByteArray a = key('a'), c = key('c');
        QTest::newRow("no key") << qint64(0) << none << Ring() << none << false << false << qint64(0) << "e2ee:v1:";
        QTest::newRow("v1") << qint64(1) << Bytes(a) << Ring() << Bytes(a) << false << false << qint64(0) << "e2ee:v1:";
        // A missing key at version 1 is reported by isSealingKeyMissing() but not by
        // isContentKeyLocked(); from version 2 on the rows expect both.
        QTest::newRow("v1 without key") << qint64(1) << none << Ring() << none << false << true << qint64(0)
                                        << "e2ee:v1:";
        QTest::newRow("v2") << qint64(2) << Bytes(a) << Ring() << Bytes(a) << false << false << qint64(1) << "e2ee:v2:";
        // The ring's entry under 1 does not stand in for the content key when sealing, although
        // key(1) would answer with it. From version 3 on the sealing key comes from the ring
        // instead.
        QTest::newRow("v2 without key") << qint64(2) << none << Ring{{1, c}} << none << true << true << qint64(1)
                                        << "e2ee:v2:";
        QTest::newRow("v3 ring lacks 3") << qint64(3) << Bytes(a) << Ring{{1, a}} << none << true << true << qint64(3)
                                         << "e2ee:v3:";
        QTest::newRow("v3 ring key") << qint64(3) << Bytes(a) << Ring{{3, c}} << Bytes(c) << false << false
                                     << qint64(3) << "e2ee:v3:";
        QTest::newRow("v12 ring key") << qint64(12) << none << Ring{{12, c}} << Bytes(c) << false << false
                                      << qint64(12) << "e2ee:v12:";
    }
    void sealingKey()
    {
        QFETCH(qint64, version);
        QFETCH(Bytes, content);
        QFETCH(Ring, ring);
        QFETCH(Bytes, sealing);
        QFETCH(bool, locked);
        QFETCH(bool, missing);
        QFETCH(qint64, epoch);
        QFETCH(QString, prefix);

        auto manager = makeManager({version, content, std::nullopt, ringItem(ring)});
        QCOMPARE(bytesOf(manager->sealingKey()), sealing);
        QCOMPARE(manager->isContentKeyLocked(), locked);
        QCOMPARE(manager->isSealingKeyMissing(), missing);
        QCOMPARE(manager->currentEpoch(), epoch);
        QCOMPARE(manager->ciphertextPrefix(), prefix);
    }

    // The key state's version counts as much as the default's.
    void keyStateVersionSelectsTheRingKey()
    {
        put(QStringLiteral("keyState"), R"({"keyVersion":4})");
        // The default says 0, under which the epoch would be 0. The expected 4 and the ring's key
        // can come from the stored key state alone.
        auto manager = makeManager({0, key('a'), std::nullopt, ringItem({{4, key('d')}})});
        QCOMPARE(bytesOf(manager->sealingKey()), Bytes(key('d')));
        QCOMPARE(manager->currentEpoch(), qint64(4));
    }
};

ZX_TEST_MAIN(TestKeyRing)
#include "TestKeyRing.moc"
