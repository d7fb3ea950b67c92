#include "KeychainOutput.h"
#include "Platform/SecretServiceKeychain.h"
#include "TestMain.h"

// Without a Secret Service (the test environment's session bus address
// leads nowhere) no answer may look like an absent item: reads are
// unavailable, changes fail, lists are empty.
class TestSecretServiceUnreachable : public QObject {
    Q_OBJECT

private slots:
    void everyAnswerIsAFailure_data()
    {
        QTest::addColumn<QString>("accessGroup");
        QTest::newRow("store without access group") << QString();
        QTest::newRow("store with access group") << QStringLiteral("GROUP.example");
    }
    void everyAnswerIsAFailure()
    {
        QFETCH(QString, accessGroup);
        SecretServiceKeychain keychain({QStringLiteral("org.example.Test"), QStringLiteral("login"), accessGroup,
                                        !accessGroup.isEmpty()});
        const VaultItem item{QStringLiteral("svc"), QStringLiteral("acct"), KeyClass::deviceBound};
        const OSStatus none = KeychainStatus::notAvailable;
        QCOMPARE(keychain.read(item), KeychainRead::unavailable(none));
        QCOMPARE(keychain.add("bytes", item), none);
        QCOMPARE(keychain.update("bytes", item), none);
        QCOMPARE(keychain.remove(item), none);
        QCOMPARE(keychain.list(QStringLiteral("svc")), QStringList());
    }
};

ZX_TEST_MAIN(TestSecretServiceUnreachable)
#include "TestSecretServiceUnreachable.moc"
