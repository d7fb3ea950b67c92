/*
 * Runs KeyLoader::loadOrCreate() with a tiny four-byte key type, mostly over a KeychainItemStore
 * whose login and vault stores can be given false answers. A load reads the login store first and
 * then the vault, and only when both report nothing does it make a key, add it to the vault and
 * read it back. Scripted answers, used up one per read, stage what is hard to time for real, such
 * as another writer getting in between the read and the add. The last test uses real threads over
 * a MemoryItemStore instead.
 */
#include "KeychainOutput.h"
#include "Keys/KeyLoader.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/MemoryItemStore.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QTimeZone>
#include <thread>

// Loading a key or making it on first use, over the keychain item store:
// a key that cannot be read is never replaced, bytes that do not parse are
// kept aside before the account is overwritten, a new key counts only when
// it reads back, and losing the add to another writer returns that key.
namespace {

using Reads = QList<KeychainRead>;

const QString kService = QStringLiteral("pro.korvinta.Quarvelline.identity");
const QString kAccount = QStringLiteral("ed25519-seed");
const QDateTime kNow(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc());
// Where unparsable bytes are moved. The suffix is the frozen clock's time in seconds, so the name
// can be known in advance.
const QString kAside = kAccount + ".unreadable-" + QString::number(kNow.toSecsSinceEpoch());

// Service, account and key class together identify an item, so tests that look into the stores
// directly must use the same three values as the loader's store.
VaultItem itemFor(const QString& account)
{
    return VaultItem{kService, account, KeyClass::deviceBound};
}

// Keys of this test: four bytes beginning with "K".
struct TestKey {
    QByteArray bytes;
};

// Returning nothing marks the bytes as "found but not a key", which leads the loader to keep them
// aside. "junk" has the right length but fails on its first letter.
std::optional<TestKey> parseKey(const QByteArray& bytes)
{
    if (bytes.size() == 4 && bytes.startsWith('K'))
        return TestKey{bytes};
    return std::nullopt;
}

// Always makes the same key, "Knew", so a result can be told at once from a stored "Kold" or
// another writer's "Koth". The counter shows whether the loader made a key at all.
KeyLoader::Loaded<TestKey> load(KeyItemStore& store, int* made = nullptr)
{
    return KeyLoader::loadOrCreate<TestKey>(
        store, kAccount, parseKey,
        [made] {
            if (made)
                ++*made;
            return TestKey{"Knew"};
        },
        [](const TestKey& key) { return key.bytes; });
}

} // namespace

class TestKeyLoader : public QObject {
    Q_OBJECT

private slots:
    // Each row seeds the same accounts, so leftovers from the row before would change which path
    // the loader takes.
    void init()
    {
        TestKeychains::resetAt(kNow);
    }
    void cleanup() { Clock::reset(); }

    void loadOrCreate_data()
    {
        QTest::addColumn<QByteArray>("inLogin");
        QTest::addColumn<QByteArray>("inVault");
        QTest::addColumn<Reads>("loginScript");
        QTest::addColumn<Reads>("vaultScript");
        QTest::addColumn<OSStatus>("vaultAddStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QByteArray>("vaultAfter");
        QTest::addColumn<QByteArray>("asideAfter");
        // A null array means "no item". It is tested with isNull(), not isEmpty(), so an item that
        // exists with no bytes would still count as present.
        const QByteArray none;
        const KeychainRead absent = KeychainRead::notFound();
        const KeychainRead locked = KeychainRead::unavailable(-25308);

        QTest::newRow("nothing stored: made and stored")
            << none << none << Reads{} << Reads{} << 0 << QString() << QByteArray("Knew") << true
            << QByteArray("Knew") << none;
        QTest::newRow("login store's key: loaded")
            << QByteArray("Kold") << none << Reads{} << Reads{} << 0 << QString() << QByteArray("Kold") << false
            << none << none;
        QTest::newRow("vault's key: loaded")
            << none << QByteArray("Kold") << Reads{} << Reads{} << 0 << QString() << QByteArray("Kold") << false
            << QByteArray("Kold") << none;
        // The login store cannot be read, so a key may be there. Making a new one would replace an
        // identity that is only locked away, so the load fails and writes nothing.
        QTest::newRow("unreadable: nothing written")
            << none << none << Reads{locked} << Reads{} << 0 << QString("unavailable(-25308)") << none << false
            << none << none;
        QTest::newRow("vault unreadable: nothing written")
            << none << QByteArray("Kold") << Reads{} << Reads{locked} << 0 << QString("unavailable(-25308)")
            << none << false << QByteArray("Kold") << none;
        QTest::newRow("bytes that do not parse: kept aside, replaced")
            << none << QByteArray("junk") << Reads{} << Reads{} << 0 << QString() << QByteArray("Knew") << true
            << QByteArray("Knew") << QByteArray("junk");
        // The new key goes to the vault, and so does the copy of the bad bytes; the login item
        // itself stays where it is.
        QTest::newRow("unparsable login bytes: kept aside in the vault")
            << QByteArray("junk") << none << Reads{} << Reads{} << 0 << QString() << QByteArray("Knew") << true
            << QByteArray("Knew") << QByteArray("junk");
        // The copy is the first write, so its refusal ends the load while "junk" is still in
        // place.
        QTest::newRow("copy aside refused: nothing overwritten")
            << none << QByteArray("junk") << Reads{} << Reads{} << -25291 << QString("unavailable(-25291)") << none
            << false << QByteArray("junk") << none;
        QTest::newRow("new key refused")
            << none << none << Reads{} << Reads{} << -25308 << QString("notPersisted(-25308)") << none << false
            << none << none;
        // The vault really holds "Koth" but its first read says absent. The loader makes "Knew",
        // the add finds the account taken, and a second read returns "Koth". The caller gets that
        // key with created false, and "Knew" is dropped.
        QTest::newRow("lost the add: the other writer's key")
            << none << QByteArray("Koth") << Reads{} << Reads{absent} << 0 << QString() << QByteArray("Koth")
            << false << QByteArray("Koth") << none;
        // After a lost add, unparsable bytes are neither kept aside nor replaced, since another
        // writer has just put them there. The error carries -25299, the status of the failed add.
        QTest::newRow("lost the add to bytes that do not parse")
            << none << QByteArray("junk") << Reads{} << Reads{absent} << 0 << QString("unavailable(-25299)")
            << none << false << QByteArray("junk") << none;
        // Here the login store answers absent on the first round and locked on the second, so the
        // winner's key cannot be fetched. The add's status is reported, not the lock's.
        QTest::newRow("lost the add, other key unreadable")
            << none << QByteArray("Koth") << Reads{absent, locked} << Reads{absent} << 0
            << QString("unavailable(-25299)") << none << false << QByteArray("Koth") << none;
        // The first answer lets the loader make a key; the next two falsify both checks after the
        // add. The load fails although "Knew" did reach the vault, because a key that was not
        // confirmed must not be used.
        QTest::newRow("other bytes read back")
            << none << none << Reads{} << Reads{absent, KeychainRead::found("Kxxx"), KeychainRead::found("Kxxx")}
            << 0 << QString("notPersisted(-36)") << none << false << QByteArray("Knew") << none;
        QTest::newRow("unreadable after storing")
            << none << none << Reads{} << Reads{absent, locked, locked} << 0 << QString("notPersisted(-36)")
            << none << false << QByteArray("Knew") << none;
    }
    void loadOrCreate()
    {
        QFETCH(QByteArray, inLogin);
        QFETCH(QByteArray, inVault);
        QFETCH(Reads, loginScript);
        QFETCH(Reads, vaultScript);
        QFETCH(OSStatus, vaultAddStatus);
        QFETCH(QString, error);
        QFETCH(QByteArray, key);
        QFETCH(bool, created);
        QFETCH(QByteArray, vaultAfter);
        QFETCH(QByteArray, asideAfter);
        // Seeds the fake store directly. Unlike a write by the loader, this is not counted in
        // writes(), which the check further down relies on.
        if (!inLogin.isNull())
            TestKeychains::login().store(inLogin, itemFor(kAccount));
        if (!inVault.isNull())
            TestKeychains::vault().store(inVault, itemFor(kAccount));
        TestKeychains::login().script(kAccount, loginScript);
        TestKeychains::vault().script(kAccount, vaultScript);
        TestKeychains::vault().setAddStatus(vaultAddStatus);
        // Created after seeding and scripting, so its first read already meets the arranged state.
        KeychainItemStore store(kService);
        LogMark log;

        try {
            const auto loaded = load(store);
            QVERIFY2(error.isEmpty(), qPrintable("loaded where expected " + error));
            QCOMPARE(loaded.key.bytes, key);
            QCOMPARE(loaded.created, created);
        } catch (const KeyLoadError& thrown) {
            // Covers both mistakes: a row expecting success has an empty error, so an unexpected
            // throw fails here, while a missing throw fails at the QVERIFY2 above.
            QCOMPARE(thrown.description(), error);
        }

        auto orNone = [](const QByteArray& bytes) { return bytes.isNull() ? std::nullopt : std::optional(bytes); };
        QCOMPARE(TestKeychains::vault().stored(itemFor(kAccount)), orNone(vaultAfter));
        QCOMPARE(TestKeychains::vault().stored(itemFor(kAside)), orNone(asideAfter));
        // The login store is never written, whatever happens.
        QVERIFY(TestKeychains::login().writes().isEmpty());
        // Even unparsable login bytes have to survive unchanged, besides the copy made in the
        // vault.
        QCOMPARE(TestKeychains::login().stored(itemFor(kAccount)), orNone(inLogin));
        const QStringList expectedLog{"[Keychain] " + kAccount + ": stored bytes do not parse; kept as " + kAside};
        // Moving bytes aside is the one event that logs; in all other rows, failures included, the
        // log must stay empty, as the error already tells the caller.
        QCOMPARE(log.messages(), asideAfter.isNull() ? QStringList() : expectedLog);
    }

    void secondLoadFindsTheFirstKey()
    {
        KeychainItemStore store(kService);
        int made = 0;
        QVERIFY(load(store, &made).created);
        const auto again = load(store, &made);
        QVERIFY(!again.created);
        QCOMPARE(again.key.bytes, QByteArray("Knew"));
        // Still one after two loads: a key that is found must not cause another to be made and
        // thrown away.
        QCOMPARE(made, 1);
        // Routed to the vault now: the login store is not asked again.
        const int loginReads = TestKeychains::login().reads();
        load(store);
        QCOMPARE(TestKeychains::login().reads(), loginReads);
    }

    void concurrentCreatorsAgree()
    {
        MemoryItemStore store;
        constexpr int creators = 8;
        // Sized in advance so that each thread writes only its own slot and no lock is needed. The
        // lists must not be copied or resized while the threads run.
        QList<QByteArray> keys(creators);
        QList<bool> createdFlags(creators);
        std::vector<std::thread> threads;
        for (int i = 0; i < creators; ++i) {
            threads.emplace_back([&, i] {
                // Each thread offers a different key, "K100" to "K107". Starting at 100 keeps them
                // at the four bytes parseKey() demands; "K" with a single digit would be rejected
                // when read back.
                const auto loaded = KeyLoader::loadOrCreate<TestKey>(
                    store, kAccount, parseKey, [i] { return TestKey{"K" + QByteArray::number(100 + i)}; },
                    [](const TestKey& key) { return key.bytes; });
                keys[i] = loaded.key.bytes;
                createdFlags[i] = loaded.created;
            });
        }
        // All threads must be finished before the lists are read, and before the store they refer
        // to goes out of scope.
        for (std::thread& thread : threads)
            thread.join();
        // One thread wins the add; the other seven must report the winner's key as loaded, not as
        // created. The checks that follow confirm that all eight hold the key that is really
        // stored.
        QCOMPARE(createdFlags.count(true), 1);
        QCOMPARE(keys.count(keys.first()), creators);
        QCOMPARE(store.read(kAccount), KeychainRead::found(keys.first()));
    }
};

ZX_TEST_MAIN(TestKeyLoader)
#include "TestKeyLoader.moc"
