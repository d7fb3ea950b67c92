/*
 * Drives the in-memory keychain directly and compares its answers with the status codes and read
 * results expected of a keychain. Items are put in place either through add, which is recorded and
 * can be refused, or through store, which bypasses both. Reads take a scripted answer first, then
 * a set read status, then the stored item. The tests build a new keychain each time, so counts
 * start from zero.
 */
#include "KeychainOutput.h"
#include "Platform/MemoryRawKeychain.h"
#include "TestMain.h"

#include <thread>

// The in-memory keychain the layers above are tested over: its answers,
// scripts and failure statuses, and the calls it counts, as the keychain
// kinds over it rely on them.
namespace {

const VaultItem kItem{QStringLiteral("svc"), QStringLiteral("acct"), KeyClass::shared};
// The length is given because the bytes contain a zero, at which a plain C string would end after
// one byte.
const QByteArray kBytes("\x01\x00\x02", 3);

} // namespace

// Lets QTest carry the optional status in a data column. It has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<OSStatus>)

class TestMemoryRawKeychain : public QObject {
    Q_OBJECT

private slots:
    // Each row differs from kItem in exactly one part of the name, so a part left out of the
    // lookup makes its row fail.
    void storesItemsUnderTheWholeName_data()
    {
        QTest::addColumn<VaultItem>("other");
        QTest::newRow("other service") << VaultItem{"svc2", "acct", KeyClass::shared};
        QTest::newRow("other account") << VaultItem{"svc", "acct2", KeyClass::shared};
        QTest::newRow("other class") << VaultItem{"svc", "acct", KeyClass::deviceBound};
    }
    void storesItemsUnderTheWholeName()
    {
        QFETCH(VaultItem, other);
        MemoryRawKeychain keychain;
        QCOMPARE(keychain.read(kItem), KeychainRead::notFound());
        QCOMPARE(keychain.add(kBytes, kItem), KeychainStatus::success);
        QCOMPARE(keychain.read(kItem), KeychainRead::found(kBytes));
        QCOMPARE(keychain.read(other), KeychainRead::notFound());
        QCOMPARE(keychain.update("x", other), KeychainStatus::itemNotFound);
        // Adding under the other name succeeds instead of reporting a duplicate, and the first
        // item keeps its bytes.
        QCOMPARE(keychain.add("y", other), KeychainStatus::success);
        QCOMPARE(keychain.read(kItem), KeychainRead::found(kBytes));
    }

    void addUpdateRemove()
    {
        MemoryRawKeychain keychain;
        QCOMPARE(keychain.update(kBytes, kItem), KeychainStatus::itemNotFound);
        QCOMPARE(keychain.add(kBytes, kItem), KeychainStatus::success);
        QCOMPARE(keychain.add("other", kItem), KeychainStatus::duplicateItem);
        QCOMPARE(keychain.stored(kItem), std::optional(kBytes));
        QCOMPARE(keychain.update("new", kItem), KeychainStatus::success);
        QCOMPARE(keychain.read(kItem), KeychainRead::found("new"));
        QCOMPARE(keychain.remove(kItem), KeychainStatus::success);
        // Removing an absent item also counts as success, unlike updating one.
        QCOMPARE(keychain.remove(kItem), KeychainStatus::success);
        QCOMPARE(keychain.read(kItem), KeychainRead::notFound());
        // Four entries for two successful writes: the update of the absent item and the duplicate
        // add are recorded too.
        QCOMPARE(keychain.writes(), (QStringList{"acct", "acct", "acct", "acct"}));
        QCOMPARE(keychain.deletes(), (QStringList{"acct", "acct"}));
        // Only the two read calls count; looking with stored() does not.
        QCOMPARE(keychain.reads(), 2);
    }

    void scriptedAnswersComeFirst_data()
    {
        QTest::addColumn<std::optional<OSStatus>>("readStatus");
        QTest::addColumn<KeychainRead>("afterScript");
        QTest::newRow("then the stored item") << std::optional<OSStatus>() << KeychainRead::found(kBytes);
        QTest::newRow("then the read status")
            << std::optional<OSStatus>(-25308) << KeychainRead::unavailable(-25308);
    }
    void scriptedAnswersComeFirst()
    {
        QFETCH(std::optional<OSStatus>, readStatus);
        QFETCH(KeychainRead, afterScript);
        MemoryRawKeychain keychain;
        keychain.store(kBytes, kItem);
        keychain.setReadStatus(readStatus);
        // The two scripted answers are used up in order, one per read. The third and fourth reads
        // both get afterScript, so a read status, unlike a script, stays in force, and it hides
        // the stored item.
        keychain.script("acct", {KeychainRead::unavailable(-34018), KeychainRead::found("scripted")});
        // Scripts are kept by account only: any service, any class.
        QCOMPARE(keychain.read(VaultItem{"elsewhere", "acct", KeyClass::deviceBound}),
                 KeychainRead::unavailable(-34018));
        QCOMPARE(keychain.read(kItem), KeychainRead::found("scripted"));
        QCOMPARE(keychain.read(kItem), afterScript);
        QCOMPARE(keychain.read(kItem), afterScript);
        // Scripted answers count as reads as well.
        QCOMPARE(keychain.reads(), 4);
    }

    void addStatusRefusesWritesButRecordsThem_data()
    {
        QTest::addColumn<bool>("present");
        QTest::newRow("absent item") << false;
        QTest::newRow("present item") << true;
    }
    void addStatusRefusesWritesButRecordsThem()
    {
        QFETCH(bool, present);
        MemoryRawKeychain keychain;
        if (present)
            keychain.store(kBytes, kItem);
        keychain.setAddStatus(-34018);
        // The set status comes before the usual checks: without it, the present item would give a
        // duplicate on add and the absent one itemNotFound on update.
        QCOMPARE(keychain.add("new", kItem), -34018);
        QCOMPARE(keychain.update("new", kItem), -34018);
        // Only add and update appear here; the store call of the second row is not recorded.
        QCOMPARE(keychain.writes(), (QStringList{"acct", "acct"}));
        QCOMPARE(keychain.stored(kItem), present ? std::optional(kBytes) : std::nullopt);
        // Removing is not refused.
        QCOMPARE(keychain.remove(kItem), KeychainStatus::success);
        QCOMPARE(keychain.storedItems(), QList<VaultItem>());
    }

    void listsTheServiceSorted()
    {
        MemoryRawKeychain keychain;
        QCOMPARE(keychain.list("svc"), QStringList());
        for (const char* account : {"b", "a.vault-1", "c", "a"})
            keychain.store("x", VaultItem{"svc", account, KeyClass::shared});
        // Account "0" would sort before "a", so it would show up first if the list were not
        // limited to the service.
        keychain.store("x", VaultItem{"other", "0", KeyClass::shared});
        QCOMPARE(keychain.list("svc"), (QStringList{"a", "a.vault-1", "b", "c"}));
    }

    void oneOperationAtATime()
    {
        MemoryRawKeychain keychain;
        constexpr int perThread = 500;
        // The keychain is captured by reference, so both threads must be joined before it goes out
        // of scope. The prefixes keep the names apart: a0 to a499 and b0 to b499.
        auto adder = [&](QString prefix) {
            for (int i = 0; i < perThread; ++i)
                keychain.add("v", VaultItem{"svc", prefix + QString::number(i), KeyClass::shared});
        };
        std::thread first(adder, QStringLiteral("a"));
        std::thread second(adder, QStringLiteral("b"));
        for (int i = 0; i < perThread; ++i)
            keychain.read(kItem);
        first.join();
        second.join();
        // With 500 adds per thread, 1000 items and 1000 recorded writes must remain; a smaller
        // number would mean that simultaneous calls lost an update.
        QCOMPARE(keychain.list("svc").size(), 2 * perThread);
        QCOMPARE(keychain.writes().size(), 2 * perThread);
        QCOMPARE(keychain.reads(), perThread);
    }
};

ZX_TEST_MAIN(TestMemoryRawKeychain)
#include "TestMemoryRawKeychain.moc"
