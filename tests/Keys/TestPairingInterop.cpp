/*
 * Checks that pairings made by the C++ side can be opened by an independent implementation in
 * Python. For three token sets the test activates a fresh content key, lets the fake service hand
 * out the pairing token, runs createPairingLink() and takes the deposit from the recorded request.
 * Each link and ciphertext is written to a JSON file beside the values it was made from, and the
 * script runs once over that file; its exit code and its count decide the test.
 */
#include "BuildTree.h"
#include "FakeService.h"
#include "Keys/E2EEManager.h"
#include "Keys/PairingService.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// Pairings made here against the loopback service must open in Python's
// `cryptography` package (check_pairing_interop.py) the way a phone opens
// them: key from the link, box from the deposit.

class TestPairingInterop : public QObject {
    Q_OBJECT
private slots:
    void pythonOpensWhatWePaired();
};

void TestPairingInterop::pythonOpensWhatWePaired()
{
    FakeService service;
    UserDefaults::shared().set(QStringLiteral("SyncServerURL"), service.baseURL().toString());
    QJsonArray rows;
    // Texts that need care on the way: quotes, a newline, a backslash, a control character and
    // non-ASCII in the JSON payload, and &, =, % and a space in the link's query.
    const struct {
        const char* access;
        const char* refresh;
        const char* token;
    } pairings[] = {{"access-a", "refresh-a", "pt-1"},
                    {"zugang-ä \"q\"", "a\nb\\c\x01", "pt 2&x=y%"},
                    {"a/b+c=", "🔑", "Zq-_~."}};
    for (const auto& pairing : pairings) {
        const std::optional<SecureBytes> contentKey = Crypto::randomSecret(32);
        QVERIFY(E2EEManager::shared().activateRandomKey(*contentKey));
        AuthManager::shared().setTokens(QString::fromUtf8(pairing.access), QString::fromUtf8(pairing.refresh));
        service.setJSON(QStringLiteral("/api/auth/pairing/init/"),
                        QJsonDocument(QJsonObject{{"token", QString::fromUtf8(pairing.token)}}).toJson());
        // The service keeps its requests over the three rounds, so the count must grow by exactly
        // one, as from 1 to 2 in the second round, for last() to be this round's deposit.
        const qsizetype before = service.requests().size();

        const QFuture<PairingService::Link> link = PairingService::shared().createPairingLink();
        QVERIFY(QTest::qWaitFor([&] { return link.isFinished(); }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(service.requests().size(), before + 1);
        const QJsonObject deposit = QJsonDocument::fromJson(service.requests().last().body).object();
        // link and ciphertext are results of the run; the other entries are the inputs they were
        // made from.
        rows.append(QJsonObject{
            {"link", link.result().url.toString(QUrl::FullyEncoded)},
            {"token", QString::fromUtf8(pairing.token)},
            {"ciphertext", deposit.value("ciphertext")},
            {"contentKey", QString::fromLatin1(contentKey->view().toByteArray().toHex())},
            {"payload", QJsonObject{{"v", 1},
                                    {"server", service.baseURL().toString()},
                                    {"access", QString::fromUtf8(pairing.access)},
                                    {"refresh", QString::fromUtf8(pairing.refresh)},
                                    {"e2ee_key", Base64::encode(contentKey->view())},
                                    {"key_version", 2}}}});
    }

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pairings.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(rows).toJson());
    // Closing flushes the rows to the file before Python opens it.
    file.close();

    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!python.isEmpty(), "python3 not found");
    QProcess process;
    // Puts a Python traceback, which goes to stderr, into the output shown on failure.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(python, {BuildTree::source(QStringLiteral("tests/Keys/check_pairing_interop.py")), path});
    QVERIFY(process.waitForFinished(120'000));
    const QString output = QString::fromUtf8(process.readAll());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(output));
    // The count shows that every pairing was opened, not just that nothing failed.
    QCOMPARE(output.trimmed(), QStringLiteral("opened 3"));
}

ZX_TEST_MAIN(TestPairingInterop)
#include "TestPairingInterop.moc"
