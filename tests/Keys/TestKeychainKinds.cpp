/*
 * Drives LegacyKeychain and VaultKeychain through the RawKeychain operations and checks the status
 * returned, the bytes left in the store and the messages logged. Most tests use the in-memory
 * stores that TestKeychains installs, one for each kind; the update table instead passes both
 * kinds a local store that records its calls. Statuses are planted in a store first, then a
 * keychain kind is called, then the store, the log or KeyVault's entitlement flag is inspected.
 * Stores and flag are shared by the whole process, so each test depends on the reset that runs
 * before it.
 */
#include "KeychainOutput.h"
#include "Keys/KeyVault.h"
#include "Keys/LegacyKeychain.h"
#include "Keys/VaultKeychain.h"
#include "LogMark.h"
#include "Platform/MemoryRawKeychain.h"
#include "TestKeychains.h"
#include "TestMain.h"

// The two keychain kinds over a raw store: the login kind turns an update
// of an absent item into an add, the vault kind does not; the vault's
// refusal of this process is noted once and passed on; which class each
// service's items have; and that both kinds use the installed stores.
namespace {

// Compared with the logged text in full, so a change to the wording has to be made here too.
const QString kWarning =
    QStringLiteral("[KeyVault] the data protection keychain is unreachable (-34018); staying on the login keychain");
// The class given here agrees with what KeyVault::keyClass answers for this service in the
// "tokens" row below.
const VaultItem kItem{QStringLiteral("pro.korvinta.Quarvelline.sync"), QStringLiteral("accessToken"),
                      KeyClass::shared};

// A store whose update and add answer from a script, to reach the login
// kind's fallback paths (another writer creating the item in between).
class ScriptedWrites : public MemoryRawKeychain {
public:
    // Each call takes one status from the front of its list. Once the list is empty, calls reach
    // the real in-memory operation, so an empty script means ordinary behaviour. A scripted answer
    // leaves the stored bytes untouched.
    QList<OSStatus> updates;
    QList<OSStatus> adds;
    // Records scripted and unscripted calls alike, in order, so a test can also prove that no
    // extra add was tried.
    QStringList calls;
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override
    {
        calls << "update";
        return updates.isEmpty() ? MemoryRawKeychain::update(bytes, item) : updates.takeFirst();
    }
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override
    {
        calls << "add";
        return adds.isEmpty() ? MemoryRawKeychain::add(bytes, item) : adds.takeFirst();
    }
};

} // namespace

class TestKeychainKinds : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again before every data row. Without it,
    // the entitlement flag set by one row would make the next row's opening check fail.
    void init() { TestKeychains::reset(); }

    // The last three rows pin an exact, case-sensitive match: a shortened, lengthened or
    // differently cased "identity" is shared, not deviceBound.
    void keyClassFollowsTheService_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<KeyClass>("cls");
        QTest::newRow("identity") << "pro.korvinta.Quarvelline.identity" << KeyClass::deviceBound;
        QTest::newRow("device key") << "pro.korvinta.Quarvelline.devicekey" << KeyClass::deviceBound;
        QTest::newRow("content key") << "pro.korvinta.Quarvelline.e2ee" << KeyClass::shared;
        QTest::newRow("tokens") << "pro.korvinta.Quarvelline.sync" << KeyClass::shared;
        QTest::newRow("speech key") << "pro.korvinta.Quarvelline.groq" << KeyClass::shared;
        QTest::newRow("prefix of identity") << "pro.korvinta.Quarvelline.ident" << KeyClass::shared;
        QTest::newRow("identity with suffix") << "pro.korvinta.Quarvelline.identity2" << KeyClass::shared;
        QTest::newRow("other case") << "pro.korvinta.Quarvelline.Identity" << KeyClass::shared;
    }
    void keyClassFollowsTheService()
    {
        QFETCH(QString, service);
        QFETCH(KeyClass, cls);
        QCOMPARE(KeyVault::keyClass(service), cls);
        QCOMPARE(KeyVault::item(service, "a"), (VaultItem{service, "a", cls}));
    }

    // The scripts use the Security framework's codes: -25300 for an item not found, -25299 for one
    // that already exists. The other failures must come back to the caller unchanged.
    void updateOfAnAbsentItem_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<QList<OSStatus>>("updates");
        QTest::addColumn<QList<OSStatus>>("adds");
        QTest::addColumn<OSStatus>("status");
        QTest::addColumn<QStringList>("calls");
        const QList<OSStatus> none;
        QTest::newRow("login: present item") << true << none << none << 0 << QStringList{"update"};
        QTest::newRow("login: absent item is added")
            << true << QList<OSStatus>{-25300} << QList<OSStatus>{0} << 0 << QStringList{"update", "add"};
        // Traced: update gives -25300, so add is tried; add gives -25299 because the item now
        // exists; the second update gives 0, which is the result.
        QTest::newRow("login: created in between, updated again")
            << true << QList<OSStatus>{-25300, 0} << QList<OSStatus>{-25299} << 0
            << QStringList{"update", "add", "update"};
        // The retry happens once. Its -25308 is returned, not the earlier -25299, and no further
        // add follows.
        QTest::newRow("login: second update's status")
            << true << QList<OSStatus>{-25300, -25308} << QList<OSStatus>{-25299} << -25308
            << QStringList{"update", "add", "update"};
        QTest::newRow("login: add's failure")
            << true << QList<OSStatus>{-25300} << QList<OSStatus>{-25291} << -25291 << QStringList{"update", "add"};
        // Only -25300 leads to an add; any other status ends the update at once.
        QTest::newRow("login: other update failure, no add")
            << true << QList<OSStatus>{-25308} << none << -25308 << QStringList{"update"};
        QTest::newRow("vault: present item") << false << none << none << 0 << QStringList{"update"};
        QTest::newRow("vault: absent item is not added")
            << false << QList<OSStatus>{-25300} << none << -25300 << QStringList{"update"};
    }
    void updateOfAnAbsentItem()
    {
        QFETCH(bool, login);
        QFETCH(QList<OSStatus>, updates);
        QFETCH(QList<OSStatus>, adds);
        QFETCH(OSStatus, status);
        QFETCH(QStringList, calls);
        ScriptedWrites store;
        // Gives the unscripted "present item" rows something to update; with an empty store they
        // would not return 0.
        store.store("old", kItem);
        store.updates = updates;
        store.adds = adds;
        LegacyKeychain legacy(store);
        VaultKeychain vault(store);
        // The cast gives both branches a common type, since the two classes are siblings and the
        // conditional could not otherwise yield one reference.
        RawKeychain& kind = login ? static_cast<RawKeychain&>(legacy) : vault;
        QCOMPARE(kind.update("new", kItem), status);
        QCOMPARE(store.calls, calls);
    }

    void realAbsentItems()
    {
        // Over the installed in-memory stores, without scripts.
        QCOMPARE(LegacyKeychain().update("bytes", kItem), KeychainStatus::success);
        QCOMPARE(TestKeychains::login().stored(kItem), std::optional<QByteArray>("bytes"));
        QCOMPARE(VaultKeychain().update("bytes", kItem), KeychainStatus::itemNotFound);
        // A refused update must leave nothing behind, so the add that follows starts from an empty
        // store.
        QCOMPARE(TestKeychains::vault().storedItems(), QList<VaultItem>());
        QCOMPARE(VaultKeychain().add("bytes", kItem), KeychainStatus::success);
        QCOMPARE(VaultKeychain().read(kItem), KeychainRead::found("bytes"));
        // The single read went to the vault store alone. Looking at a store through stored() or
        // storedItems() does not count as a read.
        QCOMPARE(TestKeychains::vault().reads(), 1);
        QCOMPARE(TestKeychains::login().reads(), 0);
    }

    void kindsFollowTheInstalledStores()
    {
        // Both objects are built before the second reset and used after it, so they have to find
        // the current store at each call and not keep the one from construction.
        LegacyKeychain legacy;
        VaultKeychain vault;
        QCOMPARE(legacy.add("login", kItem), KeychainStatus::success);
        QCOMPARE(vault.add("vault", kItem), KeychainStatus::success);
        QCOMPARE(TestKeychains::login().stored(kItem), std::optional<QByteArray>("login"));
        QCOMPARE(TestKeychains::vault().stored(kItem), std::optional<QByteArray>("vault"));
        // Stores installed later are the ones the same objects use.
        TestKeychains::reset();
        QCOMPARE(legacy.read(kItem), KeychainRead::notFound());
        QCOMPARE(vault.read(kItem), KeychainRead::notFound());
        QCOMPARE(legacy.list(kItem.service), QStringList());
    }

    void vaultRefusalIsNotedOnce_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("read") << "read";
        QTest::newRow("add") << "add";
        QTest::newRow("update") << "update";
    }
    void vaultRefusalIsNotedOnce()
    {
        QFETCH(QString, operation);
        // The store stays empty. Only a read and an add status are set, so the update row relies
        // on one of them governing update() as well.
        MemoryRawKeychain& store = TestKeychains::vault();
        store.setReadStatus(KeychainStatus::missingEntitlement);
        store.setAddStatus(KeychainStatus::missingEntitlement);
        VaultKeychain vault;
        // Created before the first call so that the one expected message falls within what it
        // collects.
        LogMark log;
        // Reduces the three operations to one status. A read counts as 0 unless its answer is
        // unavailable, so a plain "not found" would not pass for a refusal.
        auto run = [&]() -> OSStatus {
            if (operation == "read") {
                const KeychainRead answer = vault.read(kItem);
                return answer.isUnavailable() ? answer.status() : 0;
            }
            return operation == "add" ? vault.add("x", kItem) : vault.update("x", kItem);
        };
        QVERIFY(!KeyVault::entitlementMissing());
        QCOMPARE(run(), KeychainStatus::missingEntitlement);
        QVERIFY(KeyVault::entitlementMissing());
        // The second call must still return the refusal to the caller; only the log message is
        // held back.
        QCOMPARE(run(), KeychainStatus::missingEntitlement);
        QCOMPARE(log.messages(), QStringList{kWarning});
    }

    void onlyTheVaultNotesRefusals()
    {
        TestKeychains::login().setReadStatus(KeychainStatus::missingEntitlement);
        TestKeychains::login().setAddStatus(KeychainStatus::missingEntitlement);
        LogMark log;
        QCOMPARE(LegacyKeychain().read(kItem), KeychainRead::unavailable(KeychainStatus::missingEntitlement));
        QCOMPARE(LegacyKeychain().add("x", kItem), KeychainStatus::missingEntitlement);
        // Other vault failures are no refusal.
        TestKeychains::vault().setReadStatus(-25308);
        TestKeychains::vault().setAddStatus(-25291);
        QCOMPARE(VaultKeychain().read(kItem), KeychainRead::unavailable(-25308));
        QCOMPARE(VaultKeychain().add("x", kItem), -25291);
        // Nothing was stored, as the add failed, so this also shows that removing an absent item
        // counts as success.
        QCOMPARE(VaultKeychain().remove(kItem), KeychainStatus::success);
        QVERIFY(!KeyVault::entitlementMissing());
        QCOMPARE(log.messages(), QStringList());
    }

    void scriptedRefusalOfAVaultRead()
    {
        // The script is keyed by account and holds one answer. The next read of the same item uses
        // the empty store and gives notFound.
        TestKeychains::vault().script(kItem.account, {KeychainRead::unavailable(KeychainStatus::missingEntitlement)});
        QCOMPARE(VaultKeychain().read(kItem), KeychainRead::unavailable(KeychainStatus::missingEntitlement));
        QVERIFY(KeyVault::entitlementMissing());
        // The flag stays set when the vault answers again.
        QCOMPARE(VaultKeychain().read(kItem), KeychainRead::notFound());
        QVERIFY(KeyVault::entitlementMissing());
    }
};

ZX_TEST_MAIN(TestKeychainKinds)
#include "TestKeychainKinds.moc"
