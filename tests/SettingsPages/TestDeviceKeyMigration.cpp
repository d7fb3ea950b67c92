#include "KeyChangeFixture.h"
#include "SettingsPages/DeviceKeyMigration.h"
#include "TestMain.h"

// The move to a device key over the real key manager and a real history
// file: what a completed move leaves, the fixed refusals, a keychain that
// refuses the legacy key, a re-sealing that fails after the new key is
// active (the recovery code still reaches the page), two moves asked at
// once, and the rotation's one reply.
class TestDeviceKeyMigration : public QObject, private KeyChangeFixture {
    Q_OBJECT

    QJsonArray migrate() { return replyOf(DeviceKeyMigration::start(services(), *queue)); }

    // The page's result object; its recovery code must be the content key.
    void checkResult(const QJsonValue& result, qint64 reencrypted, qint64 total, qint64 skipped)
    {
        const QJsonObject object = result.toObject();
        QCOMPARE(object.keys(), (QStringList{"recovery", "reencrypted", "skipped", "total"}));
        QCOMPARE(object.value("reencrypted").toInteger(), reencrypted);
        QCOMPARE(object.value("total").toInteger(), total);
        QCOMPARE(object.value("skipped").toInteger(), skipped);
        const QString recovery = object.value("recovery").toString();
        QCOMPARE(recovery.size(), 44);
        QCOMPARE(Base64::decode(recovery), storedKey());
        QCOMPARE(Base64::decode(recovery), bytesOf(keys->loadContentKey()));
    }

private slots:
    void initTestCase() { prepareProcess(); }
    void init() { startTest(); }
    void cleanup() { endTest(); }

    // Texts of the password key in both sealed forms move to the new key;
    // the old key stays as the legacy key, so nothing is lost.
    void completedMove()
    {
        signedInWithPassword("pass-one");
        const QByteArray oldKey = passwordKey("pass-one");
        insertRow("A", *keys->encryptString("alpha"), *keys->encryptString("alpha meta"));
        insertRow("B", sealed("e2ee:v2:", "beta", oldKey));
        insertRow("C", sealed("e2ee:v1:", "lost", QByteArray(32, 'x')));
        insertRow("D", "plain");
        LogMark log;

        const QJsonArray reply = migrate();

        QCOMPARE(reply.size(), 3);
        QCOMPARE(reply.at(0), QJsonValue(true));
        QCOMPARE(reply.at(1), QJsonValue());
        checkResult(reply.at(2), 2, 4, 1);
        QCOMPARE(keys->keyVersion(), qint64(2));
        QCOMPARE(bytesOf(keys->legacyKey()), std::optional<QByteArray>(oldKey));
        QCOMPARE(storedKey("encryptionKeyLegacy"), std::optional<QByteArray>(oldKey));
        QCOMPARE(openedTexts(), (QStringList{"alpha", "alpha meta", "beta", "<locked>", "plain"}));
        keys = makeKeys();
        QCOMPARE(openedTexts(), (QStringList{"alpha", "alpha meta", "beta", "<locked>", "plain"}));
        QTRY_COMPARE(syncStarts.load(), 1);

        const QStringList messages = log.messages();
        QVERIFY(messages.contains("[CloudSync] Migrated: reencrypted 2/4, skipped 1"));
        QVERIFY(!messages.join('\n').contains(reply.at(2).toObject().value("recovery").toString()));
        QVERIFY(service->requests().isEmpty());

        // Done once: the next request changes nothing.
        QCOMPARE(migrate(), (QJsonArray{false, DeviceKeyMigration::alreadyDeviceKeyText(), QJsonValue()}));
    }

    void emptyHistory()
    {
        signedInWithPassword("pass-one");
        const QJsonArray reply = migrate();
        QCOMPARE(reply.at(0), QJsonValue(true));
        checkResult(reply.at(2), 0, 0, 0);
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("passwordKey");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("device key") << true << qint64(2) << DeviceKeyMigration::alreadyDeviceKeyText();
        QTest::newRow("later key") << true << qint64(3) << DeviceKeyMigration::alreadyDeviceKeyText();
        QTest::newRow("no key") << false << qint64(1) << DeviceKeyMigration::noKeyText();
        QTest::newRow("no key, no version") << false << qint64(0) << DeviceKeyMigration::noKeyText();
    }
    void refusals()
    {
        QFETCH(bool, passwordKey);
        QFETCH(qint64, version);
        QFETCH(QString, text);
        if (passwordKey)
            signedInWithPassword("pass-one");
        UserDefaults::shared().set(keyVersionDefault, version);
        const std::optional<QByteArray> before = storedKey();
        LogMark log;

        QCOMPARE(migrate(), (QJsonArray{false, text, QJsonValue()}));
        QCOMPARE(storedKey(), before);
        QCOMPARE(storedKey("encryptionKeyLegacy"), std::nullopt);
        QCOMPARE(keys->keyVersion(), version);
        QVERIFY(log.messages().filter("[CloudSync]").isEmpty());
    }

    void refusedLegacyWriteChangesNothing()
    {
        const QStringList before = passwordAccountHolding({"alpha"});
        refuseKeychainWrites();
        LogMark log;

        QCOMPARE(migrate(), (QJsonArray{false, DeviceKeyMigration::legacyNotStoredText(), QJsonValue()}));
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-one")));
        QCOMPARE(keys->keyVersion(), qint64(1));
        QCOMPARE(storedTexts(), before);
        QCOMPARE(bytesOf(keys->legacyKey()), std::optional<QByteArray>(passwordKey("pass-one")));
        QVERIFY(log.messages().contains("[CloudSync] Migration failed: " + DeviceKeyMigration::legacyNotStoredText()));
    }

    // Once the new key is active the user needs its code, whatever follows.
    void failedResealingStillHandsOverTheCode()
    {
        const QStringList before = passwordAccountHolding({"alpha", "beta"});
        refuseUpdatesOf("B");

        const QJsonArray reply = migrate();

        QCOMPARE(reply.size(), 3);
        QCOMPARE(reply.at(0), QJsonValue(false));
        QVERIFY2(reply.at(1).toString().startsWith("SQLite error"), qPrintable(reply.at(1).toString()));
        checkResult(reply.at(2), 0, 0, 0);
        QCOMPARE(keys->keyVersion(), qint64(2));
        QCOMPARE(storedTexts(), before);
        // The rows stay under the old key, now the legacy key.
        QCOMPARE(openedTexts(), (QStringList{"alpha", "beta"}));
        QCOMPARE(syncStarts.load(), 0);
    }

    // A double click: the second move finds the first one's device key.
    void twoMovesAtOnceActivateOneKey()
    {
        passwordAccountHolding({"alpha"});

        QFuture<QJsonArray> one = DeviceKeyMigration::start(services(), *queue);
        QFuture<QJsonArray> two = DeviceKeyMigration::start(services(), *queue);

        const QJsonArray first = replyOf(one);
        QCOMPARE(first.at(0), QJsonValue(true));
        QCOMPARE(replyOf(two), (QJsonArray{false, DeviceKeyMigration::alreadyDeviceKeyText(), QJsonValue()}));
        checkResult(first.at(2), 1, 1, 0);
        QCOMPARE(openedTexts(), QStringList{"alpha"});
    }
};

ZX_TEST_MAIN(TestDeviceKeyMigration)
#include "TestDeviceKeyMigration.moc"
