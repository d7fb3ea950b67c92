/*
 * Drives KeychainItemStore against in-memory login and vault keychains and checks the answer and
 * its side effects: which store was read, how often, what was written, and whether the marker in
 * UserDefaults survived. The tables script the answers a keychain gives, so a row can stage a
 * locked or changed item without a real keychain. The keychains and the defaults are shared by the
 * tests, so each test sets them up first and then builds its store. The remaining cases cover the
 * marker keys, the key class chosen for a service, and MemoryItemStore.
 */
#include "KeychainOutput.h"
#include "Keys/KeyVault.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/LegacyKeychain.h"
#include "Keys/MemoryItemStore.h"
#include "Keys/VaultKeychain.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "TestKeychains.h"
#include "TestMain.h"

// Where an item is read from and written to: the login store until the
// vault's copy was proven by a read-back (the marker), the vault after; a
// read that cannot be answered is passed on and never leads elsewhere; and
// the in-memory item store.
namespace {

const QString kService = QStringLiteral("pro.korvinta.Quarvelline.sync");
const QString kAccount = QStringLiteral("accessToken");
const VaultItem kItem{kService, kAccount, KeyClass::shared};
// Spelled out in full instead of built with VerificationMarkers::key, so markerKey compares the
// key format with an independent value. The service and the account follow the prefix, joined by a
// dot.
const QString kMarker = QStringLiteral("pro.korvinta.Quarvelline.vault.verified.pro.korvinta.Quarvelline.sync.accessToken");

using Reads = QList<KeychainRead>;

KeychainRead found(const char* bytes)
{
    return KeychainRead::found(QByteArray(bytes));
}

// A missing marker counts as false here. Tests that must know the key itself is gone ask
// contains() instead.
bool marked()
{
    return UserDefaults::shared().optionalBool(kMarker).value_or(false);
}

// A store whose removals answer a given status.
class RemovalStatus : public MemoryRawKeychain {
public:
    OSStatus status = 0;
    OSStatus remove(const VaultItem& item) override
    {
        // The base removal still runs, so deletes() lists the account, but its result is dropped
        // in favour of the chosen status.
        MemoryRawKeychain::remove(item);
        return status;
    }
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestVaultRouter : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each table row. Without it, a marker or
    // scripted answer left by one row would steer the next.
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
    }

    void markerKey()
    {
        QCOMPARE(VerificationMarkers::key(kService, kAccount), kMarker);
        VerificationMarkers markers;
        QVERIFY(!markers.isVerified(kService, kAccount));
        markers.setVerified(kService, kAccount);
        QCOMPARE(UserDefaults::shared().optionalBool(kMarker), std::optional(true));
        QVERIFY(markers.isVerified(kService, kAccount));
        markers.remove(kService, kAccount);
        QVERIFY(!UserDefaults::shared().contains(kMarker));
        // Another type counts as absent.
        UserDefaults::shared().set(kMarker, 1);
        QVERIFY(!markers.isVerified(kService, kAccount));
        UserDefaults::shared().set(kMarker, QStringLiteral("true"));
        QVERIFY(!markers.isVerified(kService, kAccount));
    }

    void read_data()
    {
        QTest::addColumn<bool>("marker");
        // Answers are handed out in order, one per read. The read counts below show that a store
        // was skipped, which the returned bytes alone would not.
        QTest::addColumn<Reads>("loginAnswers");
        QTest::addColumn<Reads>("vaultAnswers");
        QTest::addColumn<KeychainRead>("expected");
        QTest::addColumn<int>("loginReads");
        QTest::addColumn<int>("vaultReads");
        QTest::addColumn<bool>("markerAfter");
        const KeychainRead none = KeychainRead::notFound();
        // Unavailable is a third outcome beside found and not found. It ends the search with that
        // answer, while not found lets the search go on.
        const KeychainRead locked = KeychainRead::unavailable(-25308);
        const KeychainRead refused = KeychainRead::unavailable(-34018);

        QTest::newRow("marked: the vault's copy") << true << Reads{} << Reads{found("v")} << found("v") << 0 << 1 << true;
        // The marker stays, because a vault that cannot be read has not shown that the item is
        // gone.
        QTest::newRow("marked: vault unreadable, login not asked")
            << true << Reads{} << Reads{locked} << locked << 0 << 1 << true;
        QTest::newRow("marked: gone from the vault, the login copy")
            << true << Reads{found("l")} << Reads{none} << found("l") << 1 << 1 << false;
        // The vault's first answer is not found, which costs the marker; the login store has
        // nothing either, so the vault is asked again as for an unmarked item. That gives one
        // login read, two vault reads and the second answer, v2.
        QTest::newRow("marked: gone from both, the vault once more")
            << true << Reads{none} << Reads{none, found("v2")} << found("v2") << 1 << 2 << false;
        QTest::newRow("marked: gone from both") << true << Reads{none} << Reads{none, none} << none << 1 << 2 << false;
        // The marker falls because the vault lacks the item, even though the login store then
        // fails to answer.
        QTest::newRow("marked: gone from the vault, login unreadable")
            << true << Reads{locked} << Reads{none} << locked << 1 << 1 << false;
        // The vault's differing copy is never looked at, and reading alone does not set a marker.
        QTest::newRow("unmarked: the login copy first")
            << false << Reads{found("l")} << Reads{found("v")} << found("l") << 1 << 0 << false;
        QTest::newRow("unmarked: login unreadable, vault not asked")
            << false << Reads{locked} << Reads{found("v")} << locked << 1 << 0 << false;
        QTest::newRow("unmarked: only in the vault")
            << false << Reads{none} << Reads{found("v")} << found("v") << 1 << 1 << false;
        QTest::newRow("unmarked: in neither") << false << Reads{none} << Reads{none} << none << 1 << 1 << false;
        // The refusal must come through as it is. Reported as not found, it would tell the caller
        // that no item exists.
        QTest::newRow("unmarked: vault refused, not absent")
            << false << Reads{none} << Reads{refused} << refused << 1 << 1 << false;
    }
    void read()
    {
        QFETCH(bool, marker);
        QFETCH(Reads, loginAnswers);
        QFETCH(Reads, vaultAnswers);
        QFETCH(KeychainRead, expected);
        QFETCH(int, loginReads);
        QFETCH(int, vaultReads);
        QFETCH(bool, markerAfter);
        // For unmarked rows the key is left out entirely, not set to false.
        if (marker)
            UserDefaults::shared().set(kMarker, true);
        TestKeychains::login().script(kAccount, loginAnswers);
        TestKeychains::vault().script(kAccount, vaultAnswers);
        KeychainItemStore store(kService);
        QCOMPARE(store.read(kAccount), expected);
        QCOMPARE(TestKeychains::login().reads(), loginReads);
        QCOMPARE(TestKeychains::vault().reads(), vaultReads);
        QCOMPARE(marked(), markerAfter);
        // Reading must not copy an item from one store to the other.
        QVERIFY(TestKeychains::login().writes().isEmpty() && TestKeychains::vault().writes().isEmpty());
    }

    void markedItemDeletedBehindOurBack()
    {
        TestKeychains::login().store("login copy", kItem);
        UserDefaults::shared().set(kMarker, true);
        KeychainItemStore store(kService);
        QCOMPARE(store.read(kAccount), found("login copy"));
        QVERIFY(!marked());
        // Unmarked now: the login store is read first again.
        TestKeychains::vault().store("vault copy", kItem);
        QCOMPARE(store.read(kAccount), found("login copy"));
        // The one vault read belongs to the first call, which found nothing there. The second call
        // was answered by the login store, although the vault now holds a copy.
        QCOMPARE(TestKeychains::vault().reads(), 1);
    }

    void write_data()
    {
        QTest::addColumn<QByteArray>("inLogin");
        QTest::addColumn<QByteArray>("inVault");
        // Scripted answers for the read that follows the write. With an empty list the vault
        // answers from what it really holds, so the bytes match and the item is marked.
        QTest::addColumn<Reads>("readBack");
        QTest::addColumn<OSStatus>("addStatus");
        QTest::addColumn<OSStatus>("status");
        // The account appears once per write the vault recorded: twice for an item it lacked, once
        // for a replaced one, and once when adding is refused.
        QTest::addColumn<QStringList>("vaultWrites");
        QTest::addColumn<bool>("markerAfter");
        // A null array means the store is not seeded; write() tests isNull() for this.
        const QByteArray none;
        QTest::newRow("new item: added, read back, marked")
            << none << none << Reads{} << 0 << 0 << QStringList{kAccount, kAccount} << true;
        QTest::newRow("only in the login store: now in the vault too")
            << QByteArray("old") << none << Reads{} << 0 << 0 << QStringList{kAccount, kAccount} << true;
        QTest::newRow("in the vault: replaced")
            << none << QByteArray("old") << Reads{} << 0 << 0 << QStringList{kAccount} << true;
        // A failed read-back does not fail the write: the status stays 0 and only the marker is
        // withheld, so later reads still begin with the login store.
        QTest::newRow("other bytes read back: not marked")
            << none << none << Reads{found("other")} << 0 << 0 << QStringList{kAccount, kAccount} << false;
        QTest::newRow("unreadable after writing: not marked")
            << none << none << Reads{KeychainRead::unavailable(-25308)} << 0 << 0
            << QStringList{kAccount, kAccount} << false;
        // The caller gets the refusal, and the old login copy stays in place and readable because
        // no marker points to the vault.
        QTest::newRow("vault refuses: nothing marked")
            << QByteArray("old") << none << Reads{} << -34018 << -34018 << QStringList{kAccount} << false;
    }
    void write()
    {
        QFETCH(QByteArray, inLogin);
        QFETCH(QByteArray, inVault);
        QFETCH(Reads, readBack);
        QFETCH(OSStatus, addStatus);
        QFETCH(OSStatus, status);
        QFETCH(QStringList, vaultWrites);
        QFETCH(bool, markerAfter);
        if (!inLogin.isNull())
            TestKeychains::login().store(inLogin, kItem);
        if (!inVault.isNull())
            TestKeychains::vault().store(inVault, kItem);
        TestKeychains::vault().setAddStatus(addStatus);
        TestKeychains::vault().script(kAccount, readBack);
        KeychainItemStore store(kService);
        QCOMPARE(store.write("new", kAccount), status);
        QCOMPARE(TestKeychains::vault().writes(), vaultWrites);
        QCOMPARE(marked(), markerAfter);
        // Holds for the rows with a bad read-back too, since the script changes only what a read
        // answers, not what is stored.
        if (status == KeychainStatus::success)
            QCOMPARE(TestKeychains::vault().stored(kItem), std::optional<QByteArray>("new"));
        // The login store is never written.
        QVERIFY(TestKeychains::login().writes().isEmpty());
        QCOMPARE(TestKeychains::login().stored(kItem), inLogin.isNull() ? std::nullopt : std::optional(inLogin));
        // Once marked, the new bytes come from the vault alone. The zero also covers the write
        // before it, which must not read the login store.
        if (markerAfter) {
            QCOMPARE(store.read(kAccount), found("new"));
            QCOMPARE(TestKeychains::login().reads(), 0);
        }
    }

    void add_data()
    {
        QTest::addColumn<bool>("inVault");
        QTest::addColumn<Reads>("readBack");
        QTest::addColumn<OSStatus>("status");
        QTest::addColumn<bool>("markerAfter");
        QTest::newRow("new item: marked") << false << Reads{} << 0 << true;
        // A duplicate is left unmarked although the vault holds the item, because the bytes there
        // are not the ones passed to add().
        QTest::newRow("present: duplicate, unchanged") << true << Reads{} << -25299 << false;
        QTest::newRow("other bytes read back") << false << Reads{found("other")} << 0 << false;
    }
    void add()
    {
        QFETCH(bool, inVault);
        QFETCH(Reads, readBack);
        QFETCH(OSStatus, status);
        QFETCH(bool, markerAfter);
        if (inVault)
            TestKeychains::vault().store("old", kItem);
        TestKeychains::vault().script(kAccount, readBack);
        KeychainItemStore store(kService);
        QCOMPARE(store.add("new", kAccount), status);
        QCOMPARE(marked(), markerAfter);
        QCOMPARE(TestKeychains::vault().stored(kItem), std::optional<QByteArray>(inVault ? "old" : "new"));
        // The refused duplicate is recorded as a write as well, so one entry is right for each
        // row.
        QCOMPARE(TestKeychains::vault().writes(), QStringList{kAccount});
        QVERIFY(TestKeychains::login().writes().isEmpty());
    }

    void remove_data()
    {
        QTest::addColumn<OSStatus>("vaultStatus");
        QTest::addColumn<OSStatus>("loginStatus");
        QTest::addColumn<OSStatus>("status");
        // Success in either store makes the whole removal a success, even when the other is locked
        // or has no such item. With -25308 from the vault and 0 from the login store the result is
        // 0.
        QTest::newRow("deleted from the vault") << 0 << -25300 << 0;
        QTest::newRow("only in the login store") << -25300 << 0 << 0;
        QTest::newRow("in neither") << -25300 << -25300 << -25300;
        QTest::newRow("vault locked, login deleted") << -25308 << 0 << 0;
        QTest::newRow("both locked") << -25308 << -25308 << -25308;
    }
    void remove()
    {
        QFETCH(OSStatus, vaultStatus);
        QFETCH(OSStatus, loginStatus);
        QFETCH(OSStatus, status);
        RemovalStatus vaultStore;
        RemovalStatus loginStore;
        vaultStore.status = vaultStatus;
        loginStore.status = loginStatus;
        vaultStore.store("v", kItem);
        loginStore.store("l", kItem);
        UserDefaults::shared().set(kMarker, true);
        // The router is built by hand to use the two local stores. They are declared before it and
        // so outlive it, and their deletes() are read afterwards.
        KeychainItemStore store(VaultRouter(kService, std::make_shared<VaultKeychain>(vaultStore),
                                            std::make_shared<LegacyKeychain>(loginStore), VerificationMarkers()));
        QCOMPARE(store.remove(kAccount), status);
        // The marker goes whatever the status, also when both stores are locked.
        QVERIFY(!UserDefaults::shared().contains(kMarker));
        QCOMPARE(vaultStore.deletes(), QStringList{kAccount});
        // Both stores are asked even if the first removal succeeded. A login copy left behind
        // would be returned by the next read, since the item is now unmarked.
        QCOMPARE(loginStore.deletes(), QStringList{kAccount});
    }

    void vaultRefusingThisProcess()
    {
        TestKeychains::vault().setReadStatus(KeychainStatus::missingEntitlement);
        TestKeychains::vault().setAddStatus(KeychainStatus::missingEntitlement);
        TestKeychains::login().store("login copy", kItem);
        KeychainItemStore store(kService);
        QCOMPARE(store.write("new", kAccount), KeychainStatus::missingEntitlement);
        QCOMPARE(store.add("new", QStringLiteral("refreshToken")), KeychainStatus::missingEntitlement);
        QVERIFY(KeyVault::entitlementMissing());
        // Neither refused call may leave anything in the defaults, not just no marker for
        // kAccount.
        QVERIFY(UserDefaults::shared().dictionaryRepresentation().isEmpty());
        // Unmarked items are still read from the login store; an item in
        // neither is unavailable, not absent.
        QCOMPARE(store.read(kAccount), found("login copy"));
        // The login store has no such item, so the vault's answer decides, and its refusal is
        // passed on with its status.
        QCOMPARE(store.read(QStringLiteral("refreshToken")), KeychainRead::unavailable(-34018));
    }

    void itemsOfADeviceBoundService()
    {
        const QString service = QStringLiteral("pro.korvinta.Quarvelline.identity");
        KeychainItemStore store(service);
        QCOMPARE(store.write("seed", QStringLiteral("ed25519-seed")), KeychainStatus::success);
        // The store was given only the service name, yet the item is expected as deviceBound,
        // whereas kService yields shared. The class therefore follows from the service.
        const VaultItem item{service, QStringLiteral("ed25519-seed"), KeyClass::deviceBound};
        QCOMPARE(TestKeychains::vault().storedItems(), QList<VaultItem>{item});
        // A fresh VerificationMarkers sees the mark because the state lives in UserDefaults, not
        // in the object.
        QVERIFY(VerificationMarkers().isVerified(service, QStringLiteral("ed25519-seed")));
    }

    void memoryItemStore()
    {
        MemoryItemStore store;
        QCOMPARE(store.read(kAccount), KeychainRead::notFound());
        QCOMPARE(store.add("a", kAccount), KeychainStatus::success);
        // add() never replaces, so "a" is still read back; write() replaces.
        QCOMPARE(store.add("b", kAccount), KeychainStatus::duplicateItem);
        QCOMPARE(store.read(kAccount), found("a"));
        QCOMPARE(store.write("c", kAccount), KeychainStatus::success);
        QCOMPARE(store.write("d", QStringLiteral("other")), KeychainStatus::success);
        QCOMPARE(store.read(kAccount), found("c"));
        QCOMPARE(store.remove(kAccount), KeychainStatus::success);
        // Removing an absent account succeeds here, unlike KeychainItemStore, which reports -25300
        // when neither store has the item.
        QCOMPARE(store.remove(kAccount), KeychainStatus::success);
        QCOMPARE(store.read(kAccount), KeychainRead::notFound());
        QCOMPARE(store.accounts(), QStringList{"other"});
    }
};

// The test class with Q_OBJECT is declared in a source file, so its moc output has to be included
// after it; without that the meta-object code would be missing at link time.
ZX_TEST_MAIN(TestVaultRouter)
#include "TestVaultRouter.moc"
