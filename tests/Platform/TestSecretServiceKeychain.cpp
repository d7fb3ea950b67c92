/*
 * Runs the keychain stores against a live Secret Service and checks each result twice: through the
 * store's own answer, and through a D-Bus search that bypasses the stores. Setup points the
 * process at the private bus, opens the test's own connection to it and installs the real stores;
 * later tests rely on all three. The raw stores come first, then the wrappers over them, then
 * separate probe processes that share only the keyring and a settings directory. All tests use one
 * keyring, so each removes what it added, and the test that locks the collection has to come last.
 */
#include "BuildTree.h"
#include "KeychainOutput.h"
#include "Keys/KeyLoader.h"
#include "Keys/KeyVault.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/LegacyKeychain.h"
#include "Keys/VaultKeychain.h"
#include "TestMain.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QCryptographicHash>
#include <QDBusReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

// The keychain stores over a real Secret Service: gnome-keyring on a private
// session bus (tests/support/with-secret-service.sh), read independently of
// libsecret over D-Bus. Both stores keep the raw contract; they are kept
// apart; the vault records its access group and each item's class; and a
// locked collection answers as unavailable, never as an absent item, so
// nothing above overwrites a key it could not read.
namespace {

using Attributes = QMap<QString, QString>;

// Two services because the vault files items of the first as shared and items of the second as
// device-bound, which itemsRecordTheirStore checks.
const QString kService = QStringLiteral("pro.korvinta.Quarvelline.sync");
const QString kDeviceService = QStringLiteral("pro.korvinta.Quarvelline.identity");
// The length is passed because the data has zero bytes in it: measured as a C string, this value
// would end at its first byte and be empty. The 10 are two control bytes, the six letters and two
// bytes that are not valid UTF-8, so a store that treats secrets as text would not return them
// intact.
const QByteArray kBytes("\x00\x01secret\xff\xfe", 10);
const QByteArray kOtherBytes("\x7f other bytes \x00", 15);

// The well-known bus name, object path and interface of the Secret Service API. ReadAlias,
// SearchItems and Lock are all methods of this one interface.
const char* const kSecrets = "org.freedesktop.secrets";
const char* const kServicePath = "/org/freedesktop/secrets";
const char* const kServiceInterface = "org.freedesktop.Secret.Service";

} // namespace

// Qt Test runs the private slots in the order they are declared, and the last test depends on
// that. A failed QCOMPARE or QVERIFY returns from its function at once, so cleanup that must
// happen either way sits in scope guards.
class TestSecretServiceKeychain : public QObject {
    Q_OBJECT

    QDBusConnection m_bus{QString()};

    // Blocks until the service answers. A failed call comes back as an error message, not an
    // exception, so callers check the reply type before they use its arguments.
    QDBusMessage callService(const QString& method, const QVariantList& arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kSecrets, kServicePath, kServiceInterface, method);
        call.setArguments(arguments);
        return m_bus.call(call);
    }

    // The items the service finds for the attributes: unlocked, then locked.
    std::pair<int, int> countItems(Attributes attributes)
    {
        // The search matches items that carry at least the given attributes. The schema name keeps
        // the count to items written under the vault's schema.
        attributes.insert(QStringLiteral("xdg:schema"), KeyVault::schemaName);
        const QDBusMessage reply = callService(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
        // A failed search gives -1 for both counts, which no test expects, so it cannot pass for
        // "no items found".
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return {-1, -1};
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
        const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
        return {int(unlocked.size()), int(locked.size())};
    }

    // Gives a reference to the raw store itself, beneath VaultKeychain and LegacyKeychain. Any
    // name other than "login" selects the vault, so a misspelt row name would test the vault
    // without notice.
    static RawKeychain& storeNamed(const QString& name)
    {
        return name == QLatin1String("login") ? KeyVault::loginStore() : KeyVault::vaultStore();
    }

    // Deletes the service's items of these accounts from both stores.
    static void removeItems(const QString& service, const QStringList& accounts)
    {
        for (const QString& account : accounts) {
            // The results are ignored because a test that failed early may have left either store
            // without the item.
            const VaultItem item = KeyVault::item(service, account);
            VaultKeychain().remove(item);
            LegacyKeychain().remove(item);
        }
    }

    // Runs zx_identity_probe as a fresh process over this Secret Service,
    // with its own empty settings under `home`. Its standard output,
    // trimmed; `exitCode` -1 when it did not finish normally.
    static QByteArray runProbe(const QTemporaryDir& home, const QStringList& arguments, int* exitCode)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child is told the private bus explicitly, so it reaches the same keyring as this
        // process. Both XDG directories lie under `home`, so runs given the same `home` share
        // their settings and runs given another do not.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("ZX_SECRET_SERVICE_BUS"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(BuildTree::built(QStringLiteral("tests/Platform/zx_identity_probe")), arguments);
        *exitCode = -1;
        // False both when the probe could not be started and when it is still running after 60
        // seconds. A crash is caught by the exit status, and `exitCode` keeps its -1 in each of
        // these cases.
        if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit)
            return QByteArray();
        *exitCode = probe.exitCode();
        return probe.readAllStandardOutput().trimmed();
    }

private slots:
    void initTestCase()
    {
        // Skipping here skips every test of the class, so none of them runs against an unconnected
        // bus.
        const QByteArray address = qgetenv("ZX_SECRET_SERVICE_BUS");
        if (address.isEmpty())
            QSKIP("needs the private Secret Service of tests/support/with-secret-service.sh (run through ctest)");
        // The test environment pointed the session bus at nothing.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        // A connection of its own, opened by address. Until this line m_bus is only an unconnected
        // placeholder.
        m_bus = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("secrets"));
        QVERIFY(m_bus.isConnected());
        // QtDBus can send the attribute map inside a QVariant only once the type is registered;
        // countItems depends on it.
        qDBusRegisterMetaType<Attributes>();
        // The Secret Service stores, not the in-memory ones tests use.
        KeyVault::install(nullptr, nullptr);
    }

    // Each row name is also the value of the "store" attribute that the raw store writes, so the
    // test can use it in its search.
    void rawContract_data()
    {
        QTest::addColumn<QString>("store");
        QTest::newRow("login") << QStringLiteral("login");
        QTest::newRow("vault") << QStringLiteral("vault");
    }
    void rawContract()
    {
        QFETCH(QString, store);
        RawKeychain& keychain = storeNamed(store);
        // The store's name is part of the account, so the two rows use different items.
        const VaultItem item = KeyVault::item(kService, "contract-" + store);

        // With nothing stored, all three operations report the absence. In particular the raw
        // update does not create the item, unlike LegacyKeychain's update in updateOfAbsentItem.
        QCOMPARE(keychain.read(item), KeychainRead::notFound());
        QCOMPARE(keychain.update(kBytes, item), KeychainStatus::itemNotFound);
        QCOMPARE(keychain.remove(item), KeychainStatus::itemNotFound);

        QCOMPARE(keychain.add(kBytes, item), KeychainStatus::success);
        QCOMPARE(keychain.read(item), KeychainRead::found(kBytes));
        // An add looks up first: no second item, the first one unchanged.
        QCOMPARE(keychain.add(kOtherBytes, item), KeychainStatus::duplicateItem);
        QCOMPARE(keychain.read(item), KeychainRead::found(kBytes));
        QCOMPARE(countItems({{"service", kService}, {"account", item.account}, {"store", store}}),
                 std::make_pair(1, 0));
        QVERIFY(keychain.list(kService).contains(item.account));

        QCOMPARE(keychain.update(kOtherBytes, item), KeychainStatus::success);
        QCOMPARE(keychain.read(item), KeychainRead::found(kOtherBytes));

        QCOMPARE(keychain.remove(item), KeychainStatus::success);
        QCOMPARE(keychain.read(item), KeychainRead::notFound());
        QVERIFY(!keychain.list(kService).contains(item.account));
    }

    void storesAreKeptApart()
    {
        // One item, the same service and account, goes into both stores with different bytes. A
        // store that searched without its own "store" attribute would find the other's copy,
        // refuse the second add as a duplicate, or remove the wrong one.
        const VaultItem item = KeyVault::item(kService, QStringLiteral("apart"));
        QCOMPARE(KeyVault::loginStore().add(kBytes, item), KeychainStatus::success);
        QCOMPARE(KeyVault::vaultStore().read(item), KeychainRead::notFound());
        QCOMPARE(KeyVault::vaultStore().add(kOtherBytes, item), KeychainStatus::success);
        QCOMPARE(KeyVault::loginStore().read(item), KeychainRead::found(kBytes));
        QCOMPARE(KeyVault::vaultStore().read(item), KeychainRead::found(kOtherBytes));
        QCOMPARE(KeyVault::vaultStore().remove(item), KeychainStatus::success);
        QCOMPARE(KeyVault::loginStore().read(item), KeychainRead::found(kBytes));
        QCOMPARE(KeyVault::loginStore().remove(item), KeychainStatus::success);
    }

    // The wrappers differ here although the raw stores agree: LegacyKeychain turns an update of a
    // missing item into an add, while VaultKeychain passes on itemNotFound.
    void updateOfAbsentItem_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<OSStatus>("status");
        QTest::addColumn<bool>("created");
        QTest::newRow("login kind adds") << true << KeychainStatus::success << true;
        QTest::newRow("vault kind refuses") << false << KeychainStatus::itemNotFound << false;
    }
    void updateOfAbsentItem()
    {
        QFETCH(bool, login);
        QFETCH(OSStatus, status);
        QFETCH(bool, created);
        LegacyKeychain legacy;
        VaultKeychain vault;
        // The cast gives both branches a common type. The two wrappers are different classes, and
        // the conditional needs one reference type to bind to either without a copy.
        RawKeychain& kind = login ? static_cast<RawKeychain&>(legacy) : vault;
        const VaultItem item = KeyVault::item(kService, QStringLiteral("absent-update"));
        QCOMPARE(kind.update(kBytes, item), status);
        QCOMPARE(kind.read(item), created ? KeychainRead::found(kBytes) : KeychainRead::notFound());
        // Unchecked, because in the vault row there is nothing to remove.
        kind.remove(item);
    }

    void itemsRecordTheirStore_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("cls");
        QTest::newRow("device-bound") << kDeviceService << QStringLiteral("deviceBound");
        QTest::newRow("shared") << kService << QStringLiteral("shared");
    }
    void itemsRecordTheirStore()
    {
        QFETCH(QString, service);
        QFETCH(QString, cls);
        // No class is passed in: KeyVault::item derives it from the service, and the rows hold the
        // expected outcome.
        const VaultItem item = KeyVault::item(service, QStringLiteral("recorded"));
        QCOMPARE(VaultKeychain().add(kBytes, item), KeychainStatus::success);
        QCOMPARE(LegacyKeychain().add(kBytes, item), KeychainStatus::success);

        // Since a search matches on a subset of attributes, adding one and still finding the item
        // proves that it is recorded, and dropping from 1 to 0 proves that it is not.
        const Attributes base{{"service", service}, {"account", item.account}};
        Attributes vault = base;
        vault.insert("store", "vault");
        vault.insert("accessGroup", KeyVault::accessGroup);
        vault.insert("class", cls);
        QCOMPARE(countItems(vault), std::make_pair(1, 0));
        // The login store ignores the class and has no access group.
        Attributes login = base;
        login.insert("store", "login");
        QCOMPARE(countItems(login), std::make_pair(1, 0));
        login.insert("class", cls);
        QCOMPARE(countItems(login), std::make_pair(0, 0));
        // The class goes out again before the access group goes in, so the zero below is due to
        // the access group alone.
        login.remove("class");
        login.insert("accessGroup", KeyVault::accessGroup);
        QCOMPARE(countItems(login), std::make_pair(0, 0));

        QCOMPARE(VaultKeychain().remove(item), KeychainStatus::success);
        QCOMPARE(LegacyKeychain().remove(item), KeychainStatus::success);
    }

    // The identity is made once: a second process finds the first one's
    // keys in the keychain and has the same fingerprint.
    void identityOutlivesTheProcess()
    {
        // Also needed by lockedCollectionIsUnavailable, which adds "ed25519-seed" and expects
        // success, and later counts exactly one item of this service. A leftover key would break
        // both.
        const auto removeIdentity = qScopeGuard([] {
            removeItems(kDeviceService, {QStringLiteral("ed25519-seed"), QStringLiteral("x25519-private")});
        });
        // One directory for both runs, so the second process starts with the settings of the first
        // as well as its keys.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const auto fingerprint = [&] {
            int exitCode = -1;
            const QByteArray output = runProbe(home, {}, &exitCode);
            return exitCode == 0 ? output : QByteArray();
        };

        const QByteArray first = fingerprint();
        QVERIFY(!first.isEmpty());
        // One item for each of the two key accounts. The same count after the second run shows
        // that it loaded the keys and added none.
        QCOMPARE(countItems({{"service", kDeviceService}}).first, 2);
        QCOMPARE(fingerprint(), first);
        QCOMPARE(countItems({{"service", kDeviceService}}).first, 2);
    }

    // The account session's tokens stored by one process restore the
    // session in the next; the probe prints the user id and each token's
    // hash, never a token.
    void sessionOutlivesTheProcess()
    {
        // Runs on failure too. A leftover "accessToken" would make the add in
        // lockedCollectionIsUnavailable answer duplicateItem.
        const auto removeTokens = qScopeGuard([] {
            removeItems(kService, {QStringLiteral("accessToken"), QStringLiteral("refreshToken")});
        });
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const auto probe = [&](const QStringList& arguments, int* exitCode) {
            return runProbe(home, arguments, exitCode);
        };
        const auto sha256 = [](const QByteArray& text) {
            return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
        };
        // A JWT whose payload is {"user_id":4242,"exp":1800000000}.
        const QByteArray access("eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo0MjQyLCJleHAiOjE4MDAwMDAwMDB9.c2ln");
        // The accented letter is two bytes in UTF-8, so the hash comparison also covers text
        // outside ASCII on its way through the arguments and the keyring.
        const QByteArray refresh("refresh-\xc3\xa9-4242");

        int exitCode = -1;
        // With no tokens stored the probe prints nothing and exits with 1, which differs from the
        // -1 of a probe that did not finish.
        QCOMPARE(probe({QStringLiteral("session-restore")}, &exitCode), QByteArray());
        QCOMPARE(exitCode, 1);
        probe({QStringLiteral("session-store"), QString::fromUtf8(access), QString::fromUtf8(refresh)}, &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(countItems({{"service", kService}, {"account", QStringLiteral("accessToken")}}).first, 1);
        QCOMPARE(countItems({{"service", kService}, {"account", QStringLiteral("refreshToken")}}).first, 1);

        const QByteArray restored = probe({QStringLiteral("session-restore")}, &exitCode);
        QCOMPARE(exitCode, 0);
        // The expected line is the user id taken from the JWT's payload, 4242, then the hex
        // SHA-256 of each token, separated by single spaces.
        QCOMPARE(restored, "4242 " + sha256(access) + ' ' + sha256(refresh));
        QVERIFY(!restored.contains(access) && !restored.contains(refresh));
        // A second store finds the session already there.
        probe({QStringLiteral("session-store"), QStringLiteral("a"), QStringLiteral("b")}, &exitCode);
        // Exit code 2 means the store was refused. The restore after it must still give the first
        // session's line, so neither "a" nor "b" replaced a token.
        QCOMPARE(exitCode, 2);
        QCOMPARE(probe({QStringLiteral("session-restore")}, &exitCode), restored);
    }

    // Last: the collection cannot be unlocked again without a prompt.
    void lockedCollectionIsUnavailable()
    {
        // Everything the test needs is written before the lock: `stored` in both stores, `device`
        // in the vault only, and `absent` in neither.
        const VaultItem stored = KeyVault::item(kService, QStringLiteral("accessToken"));
        const VaultItem absent = KeyVault::item(kService, QStringLiteral("refreshToken"));
        const VaultItem device = KeyVault::item(kDeviceService, QStringLiteral("ed25519-seed"));
        QCOMPARE(KeyVault::vaultStore().add(kBytes, stored), KeychainStatus::success);
        QCOMPARE(KeyVault::loginStore().add(kBytes, stored), KeychainStatus::success);
        QCOMPARE(KeyVault::vaultStore().add(kBytes, device), KeychainStatus::success);

        const QDBusMessage alias = callService(QStringLiteral("ReadAlias"), {QStringLiteral("default")});
        QCOMPARE(alias.type(), QDBusMessage::ReplyMessage);
        const auto collection = alias.arguments().value(0).value<QDBusObjectPath>();
        // The service answers "/" when the alias names no collection. Locking that would lock
        // nothing.
        QVERIFY(!collection.path().isEmpty() && collection.path() != QLatin1String("/"));
        const QDBusMessage lock =
            callService(QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{collection})});
        QCOMPARE(lock.type(), QDBusMessage::ReplyMessage);
        // A reply to Lock does not by itself show that the collection is locked, so the search
        // confirms that the item just added is no longer among the unlocked ones. A failed search
        // would give -1 and fail here too.
        QCOMPARE(countItems({{"service", kService}, {"account", stored.account}, {"store", "vault"}}).first, 0);

        const KeychainRead locked = KeychainRead::unavailable(KeychainStatus::interactionNotAllowed);
        for (const QString& name : {QStringLiteral("login"), QStringLiteral("vault")}) {
            RawKeychain& keychain = storeNamed(name);
            // The stored and the absent item must give the same answer. If the absent one were
            // reported as not found, a caller would take that as leave to create it.
            QCOMPARE(keychain.read(stored), locked);
            QCOMPARE(keychain.read(absent), locked);
            QCOMPARE(keychain.add(kOtherBytes, absent), KeychainStatus::interactionNotAllowed);
            QCOMPARE(keychain.update(kOtherBytes, stored), KeychainStatus::interactionNotAllowed);
            QCOMPARE(keychain.remove(stored), KeychainStatus::interactionNotAllowed);
        }
        // This update adds when the item is missing, so it is the one that could write here if a
        // locked keyring were taken for an absent item.
        QCOMPARE(LegacyKeychain().update(kOtherBytes, absent), KeychainStatus::interactionNotAllowed);

        // Above the stores: the router passes it on and a key is neither
        // made nor written over.
        KeychainItemStore identity(kDeviceService);
        QCOMPARE(identity.read(device.account), locked);
        QCOMPARE(identity.read(QStringLiteral("x25519-private")), locked);
        try {
            // The callbacks accept any bytes, and the maker would supply 32 bytes of 'k'. Nothing
            // in them can fail, so the error can only come from the keychain.
            KeyLoader::loadOrCreate<QByteArray>(
                identity, QStringLiteral("x25519-private"), [](const QByteArray& b) { return std::optional(b); },
                [] { return QByteArray(32, 'k'); }, [](const QByteArray& key) { return key; });
            QFAIL("a key was made while the keychain was locked");
        } catch (const KeyLoadError& error) {
            QCOMPARE(error, KeyLoadError::unavailable(KeychainStatus::interactionNotAllowed));
        }
        // Just the seed added above, now counted as locked. A key made by loadOrCreate would have
        // raised the second number to 2.
        QCOMPARE(countItems({{"service", kDeviceService}}), std::make_pair(0, 1));
    }
};

ZX_TEST_MAIN(TestSecretServiceKeychain)
#include "TestSecretServiceKeychain.moc"
