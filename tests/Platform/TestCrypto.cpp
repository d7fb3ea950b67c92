/*
 * Tests the `Crypto` functions and key types in three ways: against stored answers, against input
 * they have to refuse, and against their own output. For the stored answers, a slot ending in
 * `_data` reads one kind of row from the JSON file, decodes its hex fields into a Qt Test table,
 * and the slot of the same name without the suffix then runs once per row. The refusal tests
 * damage a valid value or give a wrong length or range, then compare the `CryptoError` code as
 * well as the failed result. The remaining tests use fresh random keys and nonces, so they check
 * sizes, round trips and inequality instead of fixed bytes. The tests share no changing state,
 * just the constant `kKey`.
 */
#include "BuildTree.h"
#include "Platform/Crypto.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Known answers come from vectors/crypto_vectors.json, which
// vectors/crypto_vectors.py writes with Python's `cryptography` package.

Q_DECLARE_METATYPE(CryptoError::Code)

namespace {

// Returns the rows stored under one top-level name of the JSON file. It is called while a data
// table is being built, where it has a value to return, so it reports trouble with `qFatal`
// instead of a Qt Test macro.
QJsonArray vectors(const char* kind)
{
    QFile file(BuildTree::source(QStringLiteral("tests/Platform/vectors/crypto_vectors.json")));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    // A parse error, a missing name and a value that is not an array all come out as an empty
    // array here, so the one check below covers the three of them.
    const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(kind)).toArray();
    // Without this stop a misspelt or renamed kind would leave a data table with no rows.
    if (rows.isEmpty())
        qFatal("no \"%s\" vectors", kind);
    return rows;
}

// Decodes one hex field. A field the row lacks reads as an undefined value, which becomes an empty
// string and so empty bytes; the vectors can hold empty input as an empty string, and the two look
// the same here.
QByteArray hex(const QJsonValue& value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// A readable row name: the vector's own name, or its kind and index.
QByteArray rowName(const char* kind, int index, const QJsonObject& row)
{
    // The index is counted for named rows too, so the number in a fallback name is the row's
    // zero-based position in the array: the third unnamed `hkdf` row is "hkdf 2".
    const QString name = row.value(QLatin1String("name")).toString();
    return name.isEmpty() ? QByteArray(kind) + ' ' + QByteArray::number(index) : name.toUtf8();
}

// 32 bytes counting up from 0x00 to 0x1f. The same value serves as AES key, Ed25519 seed, X25519
// private key and HKDF input, which works because each of them accepts 32 arbitrary bytes.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Returns a copy with the lowest bit of one byte inverted. The argument is taken by value, so the
// caller's bytes stay as they were, and XOR with 1 can't leave the byte unchanged: 'G' (0x47)
// becomes 'F' (0x46). `index` has to be within the array.
QByteArray flipped(QByteArray bytes, qsizetype index)
{
    bytes[index] = static_cast<char>(bytes.at(index) ^ 0x01);
    return bytes;
}

} // namespace

// Qt Test finds the slots through the meta-object and pairs a test with its table by name, so
// renaming a test means renaming its `_data` slot too.
class TestCrypto : public QObject {
    Q_OBJECT
private slots:
    void sha256MatchesVectors_data();
    void sha256MatchesVectors();
    void pbkdf2MatchesVectors_data();
    void pbkdf2MatchesVectors();
    void hkdfMatchesVectors_data();
    void hkdfMatchesVectors();
    void passwordContentKeyMatchesVectors_data();
    void passwordContentKeyMatchesVectors();
    void derivationRefusesBadArguments();

    void aesGcmMatchesVectors_data();
    void aesGcmMatchesVectors();
    void aesGcmSealsWithAFreshNonce();
    void aesGcmOpensASeparateNonceAndBody();
    void aesGcmRefusesDamage_data();
    void aesGcmRefusesDamage();

    void ed25519MatchesVectors_data();
    void ed25519MatchesVectors();
    void ed25519VerifyRefuses_data();
    void ed25519VerifyRefuses();
    void x25519MatchesVectors_data();
    void x25519MatchesVectors();
    void x25519RefusesBadPeers_data();
    void x25519RefusesBadPeers();
    void p256MatchesVectors_data();
    void p256MatchesVectors();
    void p256RefusesScalars_data();
    void p256RefusesScalars();
    void curve25519RefusesBadLengths();
    void generatedKeysReloadFromTheirRawForm();

    void randomBytesAreFreshEachTime();
};

// --- hashing and derivation ----------------------------------------------

void TestCrypto::sha256MatchesVectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    int index = 0;
    for (const QJsonValue value : vectors("sha256")) {
        const QJsonObject row = value.toObject();
        // The row is const, so indexing it by a name it lacks gives an undefined value and adds
        // nothing to the object.
        QTest::newRow(rowName("sha256", index++, row)) << hex(row["input"]) << hex(row["digest"]);
    }
}

void TestCrypto::sha256MatchesVectors()
{
    // `QFETCH` looks a column up by the variable's name and checks its type, so both have to match
    // the `addColumn` call in the data slot.
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    // Comparing optionals makes a failed hash an ordinary mismatch, with no dereference of an
    // empty result.
    QCOMPARE(Crypto::sha256(input), std::optional<QByteArray>(digest));
}

void TestCrypto::pbkdf2MatchesVectors_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<quint32>("iterations");
    QTest::addColumn<QByteArray>("output");
    int index = 0;
    for (const QJsonValue value : vectors("pbkdf2")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("pbkdf2", index++, row))
            << row["password"].toString() << hex(row["salt"]) << quint32(row["iterations"].toInt())
            << hex(row["output"]);
    }
}

void TestCrypto::pbkdf2MatchesVectors()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, salt);
    QFETCH(quint32, iterations);
    QFETCH(QByteArray, output);

    // The password is kept as text in the vectors and hashed as its UTF-8 bytes. The length asked
    // for is that of the expected output, so a vector can test any output size.
    const auto key = Crypto::pbkdf2HmacSha256(password.toUtf8(), salt, iterations, std::size_t(output.size()));
    // `QVERIFY` returns from the slot when it fails, which keeps the dereference on the next line
    // from touching an empty optional.
    QVERIFY(key);
    // Both sides are turned into hex so that a mismatch prints as plain digits.
    QCOMPARE(key->toByteArray().toHex(), output.toHex());
}

void TestCrypto::hkdfMatchesVectors_data()
{
    QTest::addColumn<QByteArray>("ikm");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("okm");
    int index = 0;
    for (const QJsonValue value : vectors("hkdf")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("hkdf", index++, row))
            << hex(row["ikm"]) << hex(row["salt"]) << hex(row["info"]) << hex(row["okm"]);
    }
}

void TestCrypto::hkdfMatchesVectors()
{
    QFETCH(QByteArray, ikm);
    QFETCH(QByteArray, salt);
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, okm);

    // As with PBKDF2, the length of the expected `okm` sets how many bytes are requested.
    const auto key = Crypto::hkdfSha256(ikm, salt, info, std::size_t(okm.size()));
    QVERIFY(key);
    QCOMPARE(key->toByteArray().toHex(), okm.toHex());
}

// key = HKDF-SHA256(PBKDF2-HMAC-SHA256(password, salt, iterations, 32), no
// salt, info, 32). The first vector runs the full 600,000 iterations; it is
// the only place in the suite that does.
void TestCrypto::passwordContentKeyMatchesVectors_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<quint32>("iterations");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("key");
    int index = 0;
    for (const QJsonValue value : vectors("contentKey")) {
        const QJsonObject row = value.toObject();
        const quint32 iterations = quint32(row["iterations"].toInt());
        // The vector number keeps row names distinct when two vectors use the same iteration
        // count.
        QTest::addRow("%d iterations, vector %d", iterations, index++)
            << row["password"].toString() << hex(row["salt"]) << iterations << row["info"].toString().toUtf8()
            << hex(row["key"]);
    }
}

void TestCrypto::passwordContentKeyMatchesVectors()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, salt);
    QFETCH(quint32, iterations);
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, key);

    const auto material = Crypto::pbkdf2HmacSha256(password.toUtf8(), salt, iterations, 32);
    QVERIFY(material);
    // The 32 bytes from PBKDF2 go in as a view into `material`, so `material` has to outlive this
    // call.
    const auto derived = Crypto::hkdfSha256(material->view(), {}, info, 32);
    QVERIFY(derived);
    QCOMPARE(derived->toByteArray().toHex(), key.toHex());
}

// Covers the limits of the numeric arguments: zero iterations, zero output length, and the longest
// output HKDF can give.
void TestCrypto::derivationRefusesBadArguments()
{
    CryptoError error;
    QVERIFY(!Crypto::pbkdf2HmacSha256("password", "salt", 0, 32, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
    QVERIFY(!error.description.isEmpty());
    QVERIFY(!Crypto::pbkdf2HmacSha256("password", "salt", 1, 0, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);

    QVERIFY(!Crypto::hkdfSha256(kKey, {}, "info", 0, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
    // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 blocks of
    // 32 bytes. That is 8160 bytes: 8161 is refused here, and 8160 itself has to succeed two lines
    // down.
    QVERIFY(!Crypto::hkdfSha256(kKey, {}, "info", 255 * 32 + 1, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
    QVERIFY(Crypto::hkdfSha256(kKey, {}, "info", 255 * 32));
}

// --- AES-GCM --------------------------------------------------------------

void TestCrypto::aesGcmMatchesVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("aad");
    QTest::addColumn<QByteArray>("box");
    int index = 0;
    for (const QJsonValue value : vectors("aesGcm")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("aesGcm", index++, row)) << hex(row["key"]) << hex(row["nonce"])
                                                       << hex(row["plaintext"]) << hex(row["aad"]) << hex(row["box"]);
    }
}

void TestCrypto::aesGcmMatchesVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, aad);
    QFETCH(QByteArray, box);

    // Passing the nonce in makes sealing repeatable, which a comparison with a stored box needs.
    // `aesGcmSeal` picks its own nonce and could not be tested this way.
    const auto sealed = Crypto::aesGcmSealWithNonce(key, nonce, plaintext, aad);
    QVERIFY(sealed);
    QCOMPARE(sealed->toHex(), box.toHex());
    QCOMPARE(sealed->size(), plaintext.size() + Crypto::kAesGcmOverhead);

    // Opens the stored box, not the one just sealed, so opening is checked independently of
    // sealing.
    const auto opened = Crypto::aesGcmOpen(key, box, aad);
    QVERIFY(opened);
    QCOMPARE(*opened, plaintext);
}

// Seals the same text twice under one key. The boxes have to differ in their nonce, because
// reusing a nonce with the same key breaks both the secrecy and the authentication of GCM.
void TestCrypto::aesGcmSealsWithAFreshNonce()
{
    const QByteArray plaintext("the same text twice");
    const auto first = Crypto::aesGcmSeal(kKey, plaintext);
    const auto second = Crypto::aesGcmSeal(kKey, plaintext);
    QVERIFY(first && second);
    // 28 is the 12-byte nonce in front plus the 16-byte tag at the end; the ciphertext between
    // them is as long as the plaintext.
    QCOMPARE(first->size(), plaintext.size() + 28);
    QVERIFY(first->left(12) != second->left(12));
    QCOMPARE(Crypto::aesGcmOpen(kKey, *first), std::optional<QByteArray>(plaintext));
    QCOMPARE(Crypto::aesGcmOpen(kKey, *second), std::optional<QByteArray>(plaintext));

    // An empty plaintext makes a 28-byte box, and it opens.
    const auto empty = Crypto::aesGcmSeal(kKey, {}, "header");
    QVERIFY(empty);
    QCOMPARE(empty->size(), 28);
    const auto opened = Crypto::aesGcmOpen(kKey, *empty, "header");
    QVERIFY(opened);
    QVERIFY(opened->isEmpty());
}

// Opens a box whose nonce is handed over apart from the rest. The body is the ciphertext followed
// by the tag, that is, the whole box from byte 12 on.
void TestCrypto::aesGcmOpensASeparateNonceAndBody()
{
    // The length is given explicitly because the header contains zero bytes; without it the array
    // would end after "ZPX1", at 4 bytes instead of 9.
    const QByteArray header("ZPX1\x00\x00\x00\x07\x01", 9);
    const auto box = Crypto::aesGcmSeal(kKey, "blob bytes", header);
    QVERIFY(box);
    const auto opened = Crypto::aesGcmOpenBody(kKey, box->left(12), box->mid(12), header);
    QCOMPARE(opened, std::optional<QByteArray>("blob bytes"));

    CryptoError error;
    // The box has 12 + 10 + 16 = 38 bytes, and both pieces together still hold all of them. Just
    // the split has moved, to 11 and 27, so the nonce length alone is the reason to refuse.
    QVERIFY(!Crypto::aesGcmOpenBody(kKey, box->left(11), box->mid(11), header, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
    // A body of 15 bytes can't even hold the 16-byte tag, so it is a bad argument and not a failed
    // authentication.
    QVERIFY(!Crypto::aesGcmOpenBody(kKey, box->left(12), box->mid(12, 15), header, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
}

// Builds one sound box and spoils one thing per row. Wrong content has to give
// `authenticationFailed`, a box too short to take apart `invalidArgument`, and a key of the wrong
// length `invalidKey`.
void TestCrypto::aesGcmRefusesDamage_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QByteArray>("aad");
    QTest::addColumn<CryptoError::Code>("code");

    const QByteArray aad("authenticated header");
    // The fixed nonce keeps the box the same from run to run. It has 37 bytes: the nonce at 0 to
    // 11, the ciphertext of "plaintext" at 12 to 20 and the tag at 21 to 36. The indexes in the
    // rows below rely on this layout.
    const QByteArray box = *Crypto::aesGcmSealWithNonce(kKey, QByteArray(12, 'n'), "plaintext", aad);
    const auto refused = CryptoError::Code::authenticationFailed;

    QTest::newRow("nonce changed") << kKey << flipped(box, 0) << aad << refused;
    QTest::newRow("ciphertext changed") << kKey << flipped(box, 12) << aad << refused;
    QTest::newRow("tag changed") << kKey << flipped(box, box.size() - 1) << aad << refused;
    // The tag is the last 16 bytes of whatever is passed in, so one extra byte shifts the tag and
    // lengthens the ciphertext to 10 bytes.
    QTest::newRow("byte appended") << kKey << box + 'x' << aad << refused;
    QTest::newRow("last ciphertext byte cut") << kKey << box.left(12) + box.mid(13) << aad << refused;
    QTest::newRow("additional data changed") << kKey << box << flipped(aad, 3) << refused;
    QTest::newRow("additional data missing") << kKey << box << QByteArray() << refused;
    QTest::newRow("other key") << flipped(kKey, 31) << box << aad << refused;
    // One byte below the 28 that a box with empty plaintext takes.
    QTest::newRow("27 bytes") << kKey << box.left(27) << aad << CryptoError::Code::invalidArgument;
    QTest::newRow("empty box") << kKey << QByteArray() << aad << CryptoError::Code::invalidArgument;
    QTest::newRow("31-byte key") << kKey.left(31) << box << aad << CryptoError::Code::invalidKey;
    QTest::newRow("33-byte key") << kKey + 'k' << box << aad << CryptoError::Code::invalidKey;
    // 16 bytes would be a proper AES-128 key, but this interface takes 32-byte keys and must not
    // switch to the weaker cipher by itself.
    QTest::newRow("16-byte key") << kKey.left(16) << box << aad << CryptoError::Code::invalidKey;
}

void TestCrypto::aesGcmRefusesDamage()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, box);
    QFETCH(QByteArray, aad);
    QFETCH(CryptoError::Code, code);

    CryptoError error;
    QVERIFY(!Crypto::aesGcmOpen(key, box, aad, &error));
    QCOMPARE(error.code, code);
    QVERIFY(!error.description.isEmpty());
    // Error text can end up in logs, so it must not carry the key in hex.
    QVERIFY(!error.description.contains(QString::fromLatin1(key.toHex())));
}

// --- Ed25519 --------------------------------------------------------------

void TestCrypto::ed25519MatchesVectors_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    int index = 0;
    for (const QJsonValue value : vectors("ed25519")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("ed25519", index++, row)) << hex(row["seed"]) << hex(row["publicKey"])
                                                        << hex(row["message"]) << hex(row["signature"]);
    }
}

// Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so the
// signature can be compared with a stored one and not just verified.
void TestCrypto::ed25519MatchesVectors()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);

    const auto key = Crypto::Ed25519Key::fromRaw(seed);
    QVERIFY(key);
    QCOMPARE(key->publicKey().toHex(), publicKey.toHex());
    const auto raw = key->rawRepresentation();
    QVERIFY(raw);
    // The raw form has to be the seed that went in, not a value expanded from it, or a stored key
    // would not reload as the same key.
    QCOMPARE(raw->view(), QByteArrayView(seed));

    const auto signed_ = key->sign(message);
    QVERIFY(signed_);
    QCOMPARE(signed_->toHex(), signature.toHex());
    QVERIFY(Crypto::ed25519Verify(publicKey, message, signature));
}

// Starts from one valid signature and changes one input per row. The valid triple itself is not a
// row; acceptance is covered by the vectors.
void TestCrypto::ed25519VerifyRefuses_data()
{
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");

    const auto key = Crypto::Ed25519Key::fromRaw(kKey);
    const QByteArray message("GET /api/events/ 1700000000");
    const QByteArray signature = *key->sign(message);
    const QByteArray publicKey = key->publicKey();

    QTest::newRow("message changed") << publicKey << flipped(message, 0) << signature;
    QTest::newRow("message extended") << publicKey << message + ' ' << signature;
    // The first 32 bytes of a signature are R and the last 32 are S, so index 0 falls in the one
    // and index 40 in the other.
    QTest::newRow("signature R changed") << publicKey << message << flipped(signature, 0);
    QTest::newRow("signature S changed") << publicKey << message << flipped(signature, 40);
    QTest::newRow("other public key") << Crypto::Ed25519Key::fromRaw(flipped(kKey, 0))->publicKey() << message
                                      << signature;
    QTest::newRow("short signature") << publicKey << message << signature.left(63);
    // The first 64 bytes are still a valid signature, so this row passes only if the length itself
    // is checked. The short rows likewise probe 63 bytes for the signature and 31 for the public
    // key.
    QTest::newRow("long signature") << publicKey << message << signature + '\0';
    QTest::newRow("short public key") << publicKey.left(31) << message << signature;
    QTest::newRow("empty signature") << publicKey << message << QByteArray();
}

void TestCrypto::ed25519VerifyRefuses()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QVERIFY(!Crypto::ed25519Verify(publicKey, message, signature));
}

// --- X25519 ---------------------------------------------------------------

void TestCrypto::x25519MatchesVectors_data()
{
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("peerPublicKey");
    QTest::addColumn<QByteArray>("sharedSecret");
    int index = 0;
    for (const QJsonValue value : vectors("x25519")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("x25519", index++, row)) << hex(row["private"]) << hex(row["publicKey"])
                                                       << hex(row["peerPublicKey"]) << hex(row["sharedSecret"]);
    }
}

void TestCrypto::x25519MatchesVectors()
{
    QFETCH(QByteArray, privateKey);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, peerPublicKey);
    QFETCH(QByteArray, sharedSecret);

    const auto key = Crypto::X25519Key::fromRaw(privateKey);
    QVERIFY(key);
    QCOMPARE(key->publicKey().toHex(), publicKey.toHex());
    const auto raw = key->rawRepresentation();
    QVERIFY(raw);
    // X25519 clamps some bits of the private key when it is used. The raw form still has to return
    // the bytes as they were given.
    QCOMPARE(raw->view(), QByteArrayView(privateKey));
    const auto shared = key->sharedSecret(peerPublicKey);
    QVERIFY(shared);
    QCOMPARE(shared->toByteArray().toHex(), sharedSecret.toHex());
}

// Peer keys that must not lead to a shared secret, either because of the point they encode or
// because they are not 32 bytes long.
void TestCrypto::x25519RefusesBadPeers_data()
{
    QTest::addColumn<QByteArray>("peerPublicKey");
    QTest::addColumn<CryptoError::Code>("code");

    // Points of small order give an all-zero secret.
    QTest::newRow("zero point") << QByteArray(32, '\0') << CryptoError::Code::invalidKey;
    // Coordinates are little-endian, so the leading 01 encodes the number 1.
    QTest::newRow("point of order 1")
        << QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000000")
        << CryptoError::Code::invalidKey;
    QTest::newRow("point of order 8")
        << QByteArray::fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")
        << CryptoError::Code::invalidKey;
    QTest::newRow("31 bytes") << QByteArray(31, 'p') << CryptoError::Code::invalidKey;
    QTest::newRow("33 bytes") << QByteArray(33, 'p') << CryptoError::Code::invalidKey;
}

void TestCrypto::x25519RefusesBadPeers()
{
    QFETCH(QByteArray, peerPublicKey);
    QFETCH(CryptoError::Code, code);

    CryptoError error;
    // The private key doesn't matter for the small-order rows: clamping makes the scalar a
    // multiple of 8, which sends a point whose order divides 8 to the identity.
    QVERIFY(!Crypto::X25519Key::fromRaw(kKey)->sharedSecret(peerPublicKey, &error));
    QCOMPARE(error.code, code);
}

// --- P-256 ----------------------------------------------------------------

void TestCrypto::p256MatchesVectors_data()
{
    QTest::addColumn<QByteArray>("scalar");
    QTest::addColumn<QByteArray>("publicKey");
    int index = 0;
    for (const QJsonValue value : vectors("p256")) {
        const QJsonObject row = value.toObject();
        QTest::newRow(rowName("p256", index++, row)) << hex(row["scalar"]) << hex(row["publicKey"]);
    }
}

void TestCrypto::p256MatchesVectors()
{
    QFETCH(QByteArray, scalar);
    QFETCH(QByteArray, publicKey);

    const auto key = Crypto::P256Key::fromRaw(scalar);
    QVERIFY(key);
    QCOMPARE(key->publicKey().size(), Crypto::kP256PublicKeySize);
    QCOMPARE(key->publicKey().toHex(), publicKey.toHex());
    const auto raw = key->rawRepresentation();
    QVERIFY(raw);
    // The scalar has to come back at its full 32 bytes, with leading zeros kept, for the hex
    // strings to match.
    QCOMPARE(raw->toByteArray().toHex(), scalar.toHex());
}

// A private scalar has to be a big-endian number from 1 to the group order minus 1, in exactly 32
// bytes. The rows probe both ends of that range and the length.
void TestCrypto::p256RefusesScalars_data()
{
    QTest::addColumn<QByteArray>("scalar");

    const QByteArray order =
        QByteArray::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    QTest::newRow("zero") << QByteArray(32, '\0');
    QTest::newRow("the group order") << order;
    QTest::newRow("order plus one") << QByteArray::fromHex(
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552");
    // Here a middle byte is fb where the order has fa, while the last byte is 00 against 51. The
    // number is above the order, so a comparison that let a later, smaller byte overrule an
    // earlier one would wrongly accept it.
    QTest::newRow("order with a higher middle byte") << QByteArray::fromHex(
        "ffffffff00000000ffffffffffffffffbce6fbada7179e84f3b9cac2fc632500");
    QTest::newRow("all bits set") << QByteArray(32, '\xff');
    // This row and the next both encode the number 1, which is in range, so the length alone is
    // what has to be refused.
    QTest::newRow("31 bytes") << QByteArray(30, '\0') + '\x01';
    QTest::newRow("33 bytes") << QByteArray(32, '\0') + '\x01';
    QTest::newRow("empty") << QByteArray();
}

void TestCrypto::p256RefusesScalars()
{
    QFETCH(QByteArray, scalar);
    CryptoError error;
    QVERIFY(!Crypto::P256Key::fromRaw(scalar, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidKey);
}

void TestCrypto::curve25519RefusesBadLengths()
{
    // Both key types take exactly 32 bytes. The lengths are none at all, one to either side, and
    // double.
    for (const qsizetype length : {0, 31, 33, 64}) {
        CryptoError error;
        QVERIFY(!Crypto::Ed25519Key::fromRaw(QByteArray(length, 's'), &error));
        QCOMPARE(error.code, CryptoError::Code::invalidKey);
        QVERIFY(!Crypto::X25519Key::fromRaw(QByteArray(length, 's'), &error));
        QCOMPARE(error.code, CryptoError::Code::invalidKey);
    }
}

// Generates a key of each type, exports it and loads it again. The public key is computed from the
// private one, so equal public keys show that the reloaded key is the same.
void TestCrypto::generatedKeysReloadFromTheirRawForm()
{
    const auto signing = Crypto::Ed25519Key::generate();
    QVERIFY(signing);
    const auto signingRaw = signing->rawRepresentation();
    QVERIFY(signingRaw && signingRaw->size() == 32);
    QCOMPARE(Crypto::Ed25519Key::fromRaw(signingRaw->view())->publicKey(), signing->publicKey());
    QVERIFY(Crypto::ed25519Verify(signing->publicKey(), "message", *signing->sign("message")));

    const auto agreement = Crypto::X25519Key::generate();
    const auto peer = Crypto::X25519Key::generate();
    QVERIFY(agreement && peer);
    QVERIFY(agreement->publicKey() != peer->publicKey());
    const auto agreementRaw = agreement->rawRepresentation();
    QVERIFY(agreementRaw && agreementRaw->size() == 32);
    QCOMPARE(Crypto::X25519Key::fromRaw(agreementRaw->view())->publicKey(), agreement->publicKey());
    const auto ours = agreement->sharedSecret(peer->publicKey());
    const auto theirs = peer->sharedSecret(agreement->publicKey());
    QVERIFY(ours && theirs);
    // Each side combines its own private key with the other's public key, and X25519 gives both
    // the same secret.
    QVERIFY(*ours == *theirs);

    const auto wrap = Crypto::P256Key::generate();
    QVERIFY(wrap);
    const auto wrapRaw = wrap->rawRepresentation();
    QVERIFY(wrapRaw && wrapRaw->size() == 32);
    QCOMPARE(Crypto::P256Key::fromRaw(wrapRaw->view())->publicKey(), wrap->publicKey());
    // 0x04 marks an uncompressed point, with both coordinates written out after it.
    QCOMPARE(wrap->publicKey().at(0), '\x04');
}

void TestCrypto::randomBytesAreFreshEachTime()
{
    const auto first = Crypto::randomBytes(32);
    const auto second = Crypto::randomBytes(32);
    QVERIFY(first && second);
    QCOMPARE(first->size(), 32);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so a match means the
    // generator repeats itself.
    QVERIFY(*first != *second);

    const auto secret = Crypto::randomSecret(32);
    QVERIFY(secret);
    QCOMPARE(secret->size(), std::size_t(32));
    // An all-zero result would point to a buffer that was allocated but not filled.
    QVERIFY(!secret->equals(QByteArray(32, '\0')));

    // Asking for nothing succeeds with an empty array, which is different from the empty optional
    // that a negative size gives.
    QCOMPARE(Crypto::randomBytes(0), std::optional<QByteArray>(QByteArray()));
    CryptoError error;
    QVERIFY(!Crypto::randomBytes(-1, &error));
    QCOMPARE(error.code, CryptoError::Code::invalidArgument);
}

ZX_TEST_MAIN(TestCrypto)
#include "TestCrypto.moc"
