/*
 * Has Python check what the C++ side produces from random input, and confirms that the stored
 * vectors still match their script. Helper functions build JSON rows that hold the keys and inputs
 * next to the results; a test writes them to a temporary folder, runs a script on that file and
 * compares the exit code and the printed row counts. The manager rows come from `E2EEManager`
 * objects set up through keychains and user defaults shared by the whole process, so they are made
 * one version at a time. The tests need `python3` on the search path and fail without it.
 */
#include "BuildTree.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainKeyStore.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// Our side writes what it sealed, signed and derived from fresh random keys;
// Python's `cryptography` package (vectors/check_crypto_interop.py) has to
// open and verify all of it. The fixed vectors cover the other direction.

namespace {

const QString kVectorsDir = BuildTree::source(QStringLiteral("tests/Platform/vectors"));
// Two minutes, in milliseconds, for one whole script run.
constexpr int kPythonTimeoutMs = 120'000;

QString hex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

// Relies on `Crypto::randomBytes` succeeding for the sizes used here, among them 0, which gives
// empty bytes.
QByteArray random(qsizetype size)
{
    return *Crypto::randomBytes(size);
}

// An `exitCode` of -1 stands for a run without a normal exit: no interpreter, a timeout or a
// crash. `output` then holds the reason or whatever was printed.
struct PythonRun {
    int exitCode = -1;
    QString output;
};

PythonRun runPython(const QString& script, const QStringList& arguments)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return {-1, QStringLiteral("python3 not found")};
    QProcess process;
    // Puts Python's tracebacks into the text that a failing test prints. It also means that a
    // warning on the error channel would upset the exact comparison of the output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(python, QStringList{kVectorsDir + QLatin1Char('/') + script} + arguments);
    // This is false both when time runs out and when the process could not start; `errorString`
    // tells them apart. A process still running is killed when `process` goes out of scope.
    if (!process.waitForFinished(kPythonTimeoutMs))
        return {-1, QStringLiteral("python3 did not finish: ") + process.errorString()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QJsonArray sealedBoxes()
{
    QJsonArray rows;
    // Covers empty plaintext with and without additional data, whole 16-byte blocks (2048 is 128
    // of them) and a partial last block (37 is 2 blocks and 5 bytes). The seven cases are the
    // `aesGcm=7` expected from the script.
    const struct {
        qsizetype plaintext;
        qsizetype aad;
    } cases[] = {{0, 0}, {1, 0}, {2048, 0}, {100'000, 0}, {0, 9}, {37, 9}, {2048, 64}};
    for (const auto& c : cases) {
        const QByteArray key = random(32);
        const QByteArray plaintext = random(c.plaintext);
        const QByteArray aad = random(c.aad);
        const auto box = Crypto::aesGcmSeal(key, plaintext, aad);
        if (!box)
            qFatal("sealing failed");
        rows.append(QJsonObject{{"key", hex(key)}, {"plaintext", hex(plaintext)}, {"aad", hex(aad)}, {"box", hex(*box)}});
    }
    return rows;
}

QJsonArray signatures()
{
    QJsonArray rows;
    for (const qsizetype length : {0, 3, 200, 5000}) {
        const auto key = Crypto::Ed25519Key::generate();
        const QByteArray message = random(length);
        // The view points into a temporary that lives until the end of this statement. `hex`
        // copies the bytes before then; keeping the view in a variable would leave it dangling.
        rows.append(QJsonObject{{"seed", hex(key->rawRepresentation()->view())},
                                {"publicKey", hex(key->publicKey())},
                                {"message", hex(message)},
                                {"signature", hex(*key->sign(message))}});
    }
    return rows;
}

QJsonArray agreements()
{
    QJsonArray rows;
    for (int i = 0; i < 4; ++i) {
        const auto key = Crypto::X25519Key::generate();
        const auto peer = Crypto::X25519Key::generate();
        // Both private keys are written, so the secret can be recomputed from either side.
        rows.append(QJsonObject{{"private", hex(key->rawRepresentation()->view())},
                                {"publicKey", hex(key->publicKey())},
                                {"peerPrivate", hex(peer->rawRepresentation()->view())},
                                {"peerPublicKey", hex(peer->publicKey())},
                                {"sharedSecret", hex(key->sharedSecret(peer->publicKey())->view())}});
    }
    return rows;
}

QJsonArray wrapKeys()
{
    QJsonArray rows;
    for (int i = 0; i < 4; ++i) {
        const auto key = Crypto::P256Key::generate();
        rows.append(QJsonObject{{"scalar", hex(key->rawRepresentation()->view())}, {"publicKey", hex(key->publicKey())}});
    }
    return rows;
}

// The password-derived key construction over random inputs, with a small
// iteration count (the full count has its fixed vector).
QJsonArray derivations()
{
    QJsonArray rows;
    for (const int iterations : {1, 7, 1000}) {
        // The password is random bytes and need not be valid UTF-8, so it goes into the row as hex
        // and not as text.
        const QByteArray password = random(12);
        const QByteArray salt = random(16);
        const QByteArray info = random(16);
        const auto material = Crypto::pbkdf2HmacSha256(password, salt, quint32(iterations), 32);
        const auto key = Crypto::hkdfSha256(material->view(), {}, info, 32);
        // The intermediate `material` is written too, so a mismatch can be traced to either the
        // PBKDF2 or the HKDF step.
        rows.append(QJsonObject{{"password", hex(password)}, {"salt", hex(salt)}, {"iterations", iterations},
                                {"info", hex(info)}, {"material", hex(material->view())}, {"key", hex(key->view())}});
    }
    return rows;
}

QJsonArray base64Texts()
{
    QJsonArray rows;
    // 0 to 70 inclusive makes 71 rows and meets each remainder modulo 3, hence zero, one and two
    // padding characters. 70 bytes, for example, encode to 96 characters with two "=", or 94
    // unpadded. The longer ones also pass 76 characters, where MIME encoders break the line.
    for (int length = 0; length <= 70; ++length) {
        const QByteArray bytes = random(length);
        rows.append(QJsonObject{{"bytes", hex(bytes)},
                                {"standard", Base64::encode(bytes)},
                                {"urlUnpadded", Base64::encode(bytes, Base64::Encoding::urlUnpadded)}});
    }
    return rows;
}

// A content key manager at `version` over the in-memory keychains, sealing
// under `sealingKey`: the content key below version 3, the ring's key of
// the version from 3.
std::unique_ptr<E2EEManager> sealingManager(qint64 version, const QByteArray& sealingKey)
{
    // Clears what an earlier call stored. The keychains and the version setting are shared, so
    // finish with one manager before asking for the next.
    TestKeychains::reset();
    UserDefaults::shared().set(QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion"), version);
    const VaultRouter router(E2EEManager::keychainService);
    // From version 3 this entry gets a random key that is not recorded anywhere, so anything
    // sealed under it by mistake could not be opened with the key in the row.
    router.write(version >= 3 ? random(32) : sealingKey, QStringLiteral("encryptionKey"));
    if (version >= 3) {
        // The ring is a JSON object from version number to Base64 key, such as {"12": "..."}.
        const QJsonObject ring{{QString::number(version), Base64::encode(sealingKey)}};
        router.write(QJsonDocument(ring).toJson(QJsonDocument::Compact), QStringLiteral("keyring"));
    }
    return std::make_unique<E2EEManager>(std::make_unique<KeychainKeyStore>(router), UserDefaults::shared());
}

// What the manager seals, at each key version, for Python to open: texts
// (the empty one among them) and JSON objects.
QJsonObject sealedForms()
{
    QJsonArray texts;
    QJsonArray objects;
    const QStringList samples{QString(), QStringLiteral("hello"), QStringLiteral("Grüße 👋 \"quoted\"\n"),
                              QString::fromLatin1(random(1500).toHex())};
    // Mixes a null inside an array, a boolean, a non-ASCII name and a negative fraction, where
    // JSON writers and readers are most likely to disagree.
    const QJsonObject object{{"app", "Terminal"}, {"count", 12}, {"pinned", false}, {"tags", QJsonArray{"a", QJsonValue()}},
                             {"nested", QJsonObject{{"ü", -1.5}}}};
    // 2 and 3 lie on either side of the change from content key to ring, and 12 adds a version
    // with two digits.
    for (const qint64 version : {1, 2, 3, 12}) {
        const QByteArray key = random(32);
        auto manager = sealingManager(version, key);
        const QString prefix = manager->ciphertextPrefix();
        for (const QString& text : samples)
            texts.append(QJsonObject{{"key", hex(key)}, {"prefix", prefix}, {"text", text},
                                     {"sealed", manager->encryptString(text).value_or(QString())}});
        // The empty object is sealed as well. If sealing fails, the row carries an empty string,
        // so the number of rows stays the same.
        for (const QJsonObject& sealedObject : {object, QJsonObject()})
            objects.append(QJsonObject{{"key", hex(key)}, {"prefix", prefix}, {"object", sealedObject},
                                       {"sealed", manager->sealJSON(sealedObject).value_or(QString())}});
    }
    return QJsonObject{{"sealedText", texts}, {"sealedJSON", objects}};
}

} // namespace

class TestCryptoInterop : public QObject {
    Q_OBJECT
private slots:
    void pythonOpensAndVerifiesWhatWeWrote();
    void pythonOpensWhatTheContentKeyManagerSealed();
    void checkedInVectorsAreWhatTheScriptWrites();
};

void TestCryptoInterop::pythonOpensAndVerifiesWhatWeWrote()
{
    const QJsonObject written{{"aesGcm", sealedBoxes()}, {"ed25519", signatures()}, {"x25519", agreements()},
                              {"p256", wrapKeys()},      {"derivation", derivations()}, {"base64", base64Texts()}};
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("written.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(written).toJson(QJsonDocument::Compact));
    // Closing flushes the buffered bytes to disk; the script opens the file by its path and would
    // otherwise see part of it.
    file.close();

    const PythonRun run = runPython(QStringLiteral("check_crypto_interop.py"), {path});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    // The counts show that every row was looked at, not just that nothing failed.
    QCOMPARE(run.output.trimmed(),
             QStringLiteral("checked aesGcm=7 ed25519=4 x25519=4 p256=4 derivation=3 base64=71"));
}

void TestCryptoInterop::pythonOpensWhatTheContentKeyManagerSealed()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("sealed.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(sealedForms()).toJson(QJsonDocument::Compact));
    file.close();

    const PythonRun run = runPython(QStringLiteral("check_crypto_interop.py"), {path});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    // Four versions times four texts make 16, and four versions times two objects make 8. Adding a
    // sample or a version means changing these numbers.
    QCOMPARE(run.output.trimmed(), QStringLiteral("checked sealedText=16 sealedJSON=8"));
}

// Writes the vectors afresh into a temporary folder, leaving the source tree alone, and compares
// the two files byte for byte. Spacing and line endings count too, so the script has to give the
// same output on each run.
void TestCryptoInterop::checkedInVectorsAreWhatTheScriptWrites()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("vectors.json"));
    const PythonRun run = runPython(QStringLiteral("crypto_vectors.py"), {path});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));

    QFile regenerated(path);
    QFile checkedIn(kVectorsDir + QStringLiteral("/crypto_vectors.json"));
    QVERIFY(regenerated.open(QIODevice::ReadOnly));
    QVERIFY(checkedIn.open(QIODevice::ReadOnly));
    QVERIFY2(regenerated.readAll() == checkedIn.readAll(),
             "crypto_vectors.json differs from what crypto_vectors.py writes: run the script again");
}

ZX_TEST_MAIN(TestCryptoInterop)
#include "TestCryptoInterop.moc"
