/*
 * Builds sealed texts, JSON and blobs straight from Crypto under known keys, then checks what
 * E2EEManager and the E2EEFormat parsers make of them. Because the helpers bypass the manager, a
 * wrong choice of key, prefix or authenticated header shows up as a mismatch instead of cancelling
 * out in a round trip. Where the result alone can't tell which keys were tried, the tests count
 * the "decrypt failed" lines logged after a LogMark. The keychain and settings stores are shared,
 * so they are reset before a manager is built with another set of keys.
 */
#include "BuildTree.h"
#include "KeyRingFixture.h"
#include "Keys/E2EEFormat.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/MemoryRawKeychain.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>

// The sealed forms: texts with their version prefix, the epoch text form,
// sealed JSON and "ZPX1" blobs, sealed and opened byte for byte as the
// checked-in vectors (written by an independent implementation) have them,
// the rule order of opening a text and the attempt order of opening media.
using namespace KeyRingFixture;

namespace {

using Text = std::optional<QString>;

// Each key differs from the others, so a box opens under exactly one of them and a successful open
// tells which key the manager picked.
const QByteArray kContent = key('a');
const QByteArray kLegacy = key('l');
const QByteArray kRing3 = key('c');
const QByteArray kRing7 = key('s');
const QByteArray kBeyondSigned = key('b');
// This is 2^31, one above the largest signed 32-bit value, 2147483647. It still fits the unsigned
// 32-bit epoch field of texts and blobs.
constexpr qint64 kFirstUnsignedEpoch = 2147483648;
// Twelve bytes, the GCM nonce size. Being fixed, it makes a box reproducible, so a table may build
// the same box twice and get equal bytes. Repeating a nonce under one key breaks GCM, so this
// belongs in test data alone.
const QByteArray kNonce = QByteArray("nonce-fixed!");

// The result is nonce, ciphertext and 16-byte tag in one array, so "hello" gives 12 + 5 + 16 = 33
// bytes. Other tests cut the first 12 bytes off to get the body alone.
QByteArray box(const QByteArray& sealingKey, const QByteArray& plaintext, const QByteArray& aad = {})
{
    // The result is dereferenced unchecked, so callers have to pass a key that the cipher accepts.
    return *Crypto::aesGcmSealWithNonce(sealingKey, kNonce, plaintext, aad);
}

// Takes its argument by value, so the caller's box stays intact.
QByteArray damaged(QByteArray sealed)
{
    // Flips the lowest bit of the first byte after the nonce. For a box with a plaintext that is
    // ciphertext, for an empty one the tag; either way authentication fails while the length stays
    // valid.
    sealed[Crypto::kAesGcmNonceSize] = char(sealed[Crypto::kAesGcmNonceSize] ^ 1);
    return sealed;
}

// The prefix is not authenticated, as no additional data is passed. The same box can therefore be
// put behind any prefix to see which rule takes it.
QString text(const QString& prefix, const QByteArray& sealingKey, const QByteArray& plaintext)
{
    return prefix + Base64::encode(box(sealingKey, plaintext));
}

// Lays out a 9-byte header (magic, big-endian epoch, flag) followed by a box. An empty plaintext
// gives the smallest blob, 9 + 12 + 0 + 16 = 37 bytes.
QByteArray blob(quint32 epoch, quint8 flag, const QByteArray& sealingKey, const QByteArray& plaintext)
{
    QByteArray header("ZPX1");
    // Highest byte first; the cast to char keeps the low eight bits of each shift. Epoch 7 becomes
    // 00 00 00 07 and epoch 2147483648 becomes 80 00 00 00.
    header.append(char(epoch >> 24)).append(char(epoch >> 16)).append(char(epoch >> 8)).append(char(epoch));
    header.append(char(flag));
    // The header goes in twice, readable in front and as additional data for the tag, so changing
    // any of its bytes afterwards makes the box fail to open.
    return header + box(sealingKey, plaintext, header);
}

// Version 3, a content key, a legacy key, and ring keys for epochs 3, 7 and
// one beyond the signed 32-bit range.
std::unique_ptr<E2EEManager> keyedManager(qint64 version = 3, bool withLegacy = true)
{
    // The fields are version, content key, legacy key and ring item, in that order. Rows about
    // epoch 0 or "e2ee:v1:" turn the legacy key off to see what answers in its place.
    return makeManager({version, kContent, withLegacy ? Bytes(kLegacy) : std::nullopt,
                        ringItem({{3, kRing3}, {7, kRing7}, {kFirstUnsignedEpoch, kBeyondSigned}})});
}

// Counts failed attempts by their log line, which stands in for the number of keys tried in vain.
// Other E2EE lines are left out of the count.
int decryptFailures(const QStringList& messages)
{
    const QStringList lines = e2eeLines(messages);
    return int(std::count_if(lines.begin(), lines.end(),
                             [](const QString& line) { return line.startsWith("E2EE: decrypt failed: "); }));
}

// An unreadable file gives an empty object, hence empty row arrays. The tests check a minimum row
// count before looping for that reason; otherwise a missing file would pass with nothing tested.
QJsonObject vectors()
{
    QFile file(BuildTree::source(QStringLiteral("tests/Platform/vectors/crypto_vectors.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("sealed").toObject();
}

// A missing or misspelt field gives an empty array here rather than an error, so it surfaces later
// as a failed comparison.
QByteArray hexBytes(const QJsonObject& row, const char* name)
{
    return QByteArray::fromHex(row.value(QLatin1String(name)).toString().toLatin1());
}

} // namespace

class TestSealedFormats : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before each test function and again for each row of a data table.
    void init()
    {
        // A key or setting left behind by the previous row could otherwise answer in the next one
        // and hide a failure.
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
    }

    // ---- the vectors ------------------------------------------------------------

    void textVectors()
    {
        // These rows are walked in one test function, so a failing comparison ends the loop and
        // the rows after it are not run.
        const QJsonArray rows = vectors().value("texts").toArray();
        QVERIFY(rows.size() >= 5);
        for (const QJsonValue value : rows) {
            // init() runs once for the whole loop, so the keychain has to be cleared again before
            // each row's manager is built.
            TestKeychains::reset();
            const QJsonObject row = value.toObject();
            const qint64 version = row.value("keyVersion").toInteger();
            const QByteArray rowKey = hexBytes(row, "key");
            const QString sealed = row.value("sealed").toString();
            const QString plain = row.value("text").toString();
            // From version 3 the ring's key of the version seals and opens.
            auto manager = version >= 3 ? makeManager({version, key('z'), std::nullopt, ringItem({{version, rowKey}})})
                                        : makeManager({version, rowKey, std::nullopt, std::nullopt});
            // From version 3 the content key is a decoy, key('z'), so a manager that wrongly used
            // it could not open the text.
            QCOMPARE(manager->decryptString(sealed), Text(plain));
            // encryptString picks its own nonce and can't reproduce a vector. The box is sealed
            // here with the row's nonce instead, and the manager supplies just the prefix it would
            // write.
            QCOMPARE(manager->ciphertextPrefix() + Base64::encode(*Crypto::aesGcmSealWithNonce(
                                                       rowKey, hexBytes(row, "nonce"), plain.toUtf8())),
                     sealed);
        }
    }

    // For epochs other than 0 and 1 the ring alone holds the row's key, the content key being a
    // decoy. The manager's version stays at 2, so an epoch text opens independently of the current
    // version.
    void epochTextVectors()
    {
        const QJsonArray rows = vectors().value("epochTexts").toArray();
        QVERIFY(rows.size() >= 4);
        for (const QJsonValue value : rows) {
            TestKeychains::reset();
            const QJsonObject row = value.toObject();
            const qint64 epoch = row.value("epoch").toInteger();
            const QByteArray rowKey = hexBytes(row, "key");
            const QString sealed = row.value("sealed").toString();
            // Epochs 0 and 1 are answered by the legacy and content keys.
            auto manager = makeManager({2, epoch == 1 ? Bytes(rowKey) : Bytes(key('z')),
                                        epoch == 0 ? Bytes(rowKey) : std::nullopt, ringItem({{epoch, rowKey}})});
            // Goes through the manager, which has to find the key by epoch; the steps after it
            // check the parser on its own.
            QCOMPARE(manager->decryptString(sealed), Text(row.value("text").toString()));

            const auto parsed = E2EEFormat::parseTextCiphertext(sealed);
            QVERIFY(parsed);
            QCOMPARE(qint64(parsed->epoch), epoch);
            QCOMPARE(parsed->nonce, hexBytes(row, "nonce"));
            // Uses the parsed nonce, which the line before has shown to equal the vector's.
            // Wrongly split parts would not rebuild the text.
            const QByteArray sealedBox =
                *Crypto::aesGcmSealWithNonce(rowKey, parsed->nonce, row.value("text").toString().toUtf8());
            // The epoch is written in plain decimal without padding, the one spelling the parser
            // takes: 7 is read, 07 is not.
            QCOMPARE(QStringLiteral("e2ee:v3:%1:").arg(epoch) + Base64::encode(sealedBox), sealed);
        }
    }

    void jsonVectors()
    {
        const QJsonArray rows = vectors().value("json").toArray();
        QVERIFY(rows.size() >= 3);
        for (const QJsonValue value : rows) {
            TestKeychains::reset();
            const QJsonObject row = value.toObject();
            const qint64 version = row.value("keyVersion").toInteger();
            const QByteArray rowKey = hexBytes(row, "key");
            const QJsonObject object = row.value("object").toObject();
            // From version 3 no content key is given at all, so opening has to work from the ring
            // entry alone.
            auto manager = version >= 3 ? makeManager({version, std::nullopt, std::nullopt, ringItem({{version, rowKey}})})
                                        : makeManager({version, rowKey, std::nullopt, std::nullopt});
            QCOMPARE(manager->openJSON(row.value("sealed").toString()), std::optional<QJsonObject>(object));
            // The serialisation that is sealed is the other devices', byte for byte.
            const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
            // QJsonObject keeps its keys sorted and Compact adds no white space, so equal objects
            // serialise to equal bytes. Sealed bytes can match across devices only while this
            // holds.
            QCOMPARE(json, row.value("json").toString().toUtf8());
            QCOMPARE(manager->ciphertextPrefix() +
                         Base64::encode(*Crypto::aesGcmSealWithNonce(rowKey, hexBytes(row, "nonce"), json)),
                     row.value("sealed").toString());
            // And what sealJSON writes opens to the same object.
            const Text sealed = manager->sealJSON(object);
            // sealJSON's output is checked by prefix and by opening it again, not against the
            // vector's sealed text.
            QVERIFY(sealed && sealed->startsWith(manager->ciphertextPrefix()));
            QCOMPARE(manager->openJSON(*sealed), std::optional<QJsonObject>(object));
        }
    }

    void blobVectors()
    {
        const QJsonArray rows = vectors().value("blobs").toArray();
        QVERIFY(rows.size() >= 4);
        bool sawSmallest = false;
        for (const QJsonValue value : rows) {
            TestKeychains::reset();
            const QJsonObject row = value.toObject();
            const qint64 epoch = row.value("epoch").toInteger();
            const QByteArray rowKey = hexBytes(row, "key");
            const QByteArray sealed = hexBytes(row, "blob");
            const QByteArray plaintext = hexBytes(row, "plaintext");
            // Remembers across rows whether a blob with an empty payload was among them, so that
            // the boundary size can be demanded after the loop.
            sawSmallest |= sealed.size() == E2EEFormat::minimumBlobSize;
            auto manager = makeManager({2, epoch == 1 ? Bytes(rowKey) : Bytes(key('z')),
                                        epoch == 0 ? Bytes(rowKey) : std::nullopt, ringItem({{epoch, rowKey}})});
            LogMark mark;
            QCOMPARE(manager->openBlob(sealed), Bytes(plaintext));
            // No failure line means the header's epoch led straight to the right key, without
            // trying the other keys one by one.
            QCOMPARE(decryptFailures(mark.messages()), 0);

            const auto header = E2EEFormat::parseBlobHeader(sealed);
            QVERIFY(header);
            QCOMPARE(qint64(header->epoch), epoch);
            QCOMPARE(int(header->flag), row.value("flag").toInt());
            QCOMPARE(header->nonce.toByteArray(), hexBytes(row, "nonce"));
            // Rebuilds the blob from its parsed parts. The header serves as additional data and is
            // also put in front, so a header cut at the wrong place fails here.
            QCOMPARE(header->header.toByteArray() +
                         *Crypto::aesGcmSealWithNonce(rowKey, header->nonce, plaintext, header->header),
                     sealed);
        }
        // Guards the vectors themselves: were the smallest blob dropped from the file, the loop
        // alone would still pass.
        QVERIFY(sawSmallest);
    }

    // ---- sealing texts ------------------------------------------------------------

    void encryptString_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("prefix");

        // At version 1 the content key seals, and the test leaves out the legacy key so that the
        // text can be opened again.
        QTest::newRow("v1") << qint64(1) << "from the password era" << "e2ee:v1:";
        QTest::newRow("v2") << qint64(2) << "Grüße 👋" << "e2ee:v2:";
        QTest::newRow("v2 empty text") << qint64(2) << "" << "e2ee:v2:";
        // New texts at version 3 are written as "e2ee:v3:" plus base64. The longer form with an
        // epoch after the version is one the manager reads but does not write here.
        QTest::newRow("v3 without an epoch field") << qint64(3) << "third" << "e2ee:v3:";
        QTest::newRow("v7") << qint64(7) << "seventh" << "e2ee:v7:";
        QTest::newRow("v7 empty text") << qint64(7) << "" << "e2ee:v7:";
    }
    void encryptString()
    {
        QFETCH(qint64, version);
        QFETCH(QString, plain);
        QFETCH(QString, prefix);

        // (A legacy key would answer epoch 0 before the content key of version 1.)
        auto manager = keyedManager(version, version >= 2);
        const Text sealed = manager->encryptString(plain);
        QVERIFY(sealed);
        QVERIFY2(sealed->startsWith(prefix), qPrintable(*sealed));
        // Decoding everything after the prefix also proves that no epoch field follows it, since a
        // colon is not base64.
        const auto sealedBox = Base64::decode(QStringView(*sealed).sliced(prefix.size()));
        QVERIFY(sealedBox);
        // Sizes count UTF-8 bytes, not characters: "Grüße 👋" is 12 bytes, so its box is 12 + 28 =
        // 40.
        QCOMPARE(sealedBox->size(), plain.toUtf8().size() + Crypto::kAesGcmOverhead);
        // Under the sealing key, not the content key, from version 3.
        const QByteArray sealingKey = version == 3 ? kRing3 : version == 7 ? kRing7 : kContent;
        // Opened with Crypto directly under the expected key. A round trip through the manager
        // alone would not notice the wrong key being used for both directions.
        QCOMPARE(Crypto::aesGcmOpen(sealingKey, *sealedBox), Bytes(plain.toUtf8()));
        QCOMPARE(manager->decryptString(*sealed), Text(plain));
        // Fresh nonces: the same text never seals the same twice.
        QVERIFY(manager->encryptString(plain) != sealed);
    }

    // Below version 2 a missing key means the text passes through unsealed. From version 2 the
    // answer is nothing, so a caller can't mistake plain text for sealed text.
    void encryptStringWithoutASealingKey_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("content");
        QTest::addColumn<Text>("expected");

        QTest::newRow("no key, v0: plain") << qint64(0) << false << Text("plain");
        QTest::newRow("no key, v1: plain") << qint64(1) << false << Text("plain");
        QTest::newRow("no key, v2: nothing") << qint64(2) << false << Text();
        QTest::newRow("no key, v3: nothing") << qint64(3) << false << Text();
        // Holding the content key does not help at version 4. The sealing key has to be the ring's
        // entry for that version, and there is no fallback.
        QTest::newRow("content key, v4 without ring entry: nothing") << qint64(4) << true << Text();
    }
    void encryptStringWithoutASealingKey()
    {
        QFETCH(qint64, version);
        QFETCH(bool, content);
        QFETCH(Text, expected);

        // The ring holds epoch 7 alone, which matches none of the versions in the table, so an
        // entry for another epoch must not be used for sealing.
        auto manager = makeManager({version, content ? Bytes(kContent) : std::nullopt, std::nullopt,
                                    ringItem({{7, kRing7}})});
        QCOMPARE(manager->encryptString(QStringLiteral("plain")), expected);
        // sealJSON returns nothing in each row, including versions 0 and 1 where encryptString
        // hands back the plain text.
        QCOMPARE(manager->sealJSON({{"k", "v"}}).has_value(), false);
    }

    // sealJSON asks for the sealing key alone, not whether a content key is held.
    void sealJSONWithARingKeyAlone()
    {
        auto manager = makeManager({3, std::nullopt, std::nullopt, ringItem({{3, kRing3}})});
        // isEnabled() is false without a content key, yet sealing works, so it can't serve as a
        // test for whether sealJSON will succeed.
        QVERIFY(!manager->isEnabled());
        const QJsonObject object{{"n", 1}, {"s", "ü"}, {"list", QJsonArray{true, QJsonValue()}}};
        const Text sealed = manager->sealJSON(object);
        QVERIFY(sealed && sealed->startsWith("e2ee:v3:"));
        QCOMPARE(manager->openJSON(*sealed), std::optional<QJsonObject>(object));
    }

    // ---- opening texts ------------------------------------------------------------

    void decryptString_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("withLegacy");
        QTest::addColumn<QString>("input");
        QTest::addColumn<Text>("expected");
        QTest::addColumn<int>("failures");

        // The box is under ring key 7, so putting helloBase64 behind another epoch tests a missing
        // or wrong key, not a malformed payload.
        const QByteArray hello = "hello";
        const QString helloBase64 = Base64::encode(box(kRing7, hello));
        const auto row = [](const char* name, qint64 version, bool legacy, const QString& input, const Text& expected,
                            int failures = 0) {
            QTest::newRow(name) << version << legacy << input << expected << failures;
        };

        // Not sealed, or sealed in a form this device does not read: plain text.
        row("plain text", 3, true, "just text", Text("just text"));
        // Building the text a second time for the expected column works because the nonce is
        // fixed. Input handed back as plain text must be unchanged, prefix included.
        row("version 0", 3, true, text("e2ee:v0:", kContent, hello), text("e2ee:v0:", kContent, hello));
        row("version +2", 3, true, text("e2ee:v+2:", kContent, hello), text("e2ee:v+2:", kContent, hello));
        // The number parses as 2, but rule 3 wants the literal "e2ee:v2:" and rule 2 starts at 3,
        // so no rule applies and the text comes back as it was.
        row("version 02", 3, true, text("e2ee:v02:", kContent, hello), text("e2ee:v02:", kContent, hello));
        row("version -1", 3, true, text("e2ee:v-1:", kContent, hello), text("e2ee:v-1:", kContent, hello));
        row("no colon after the version", 3, true, "e2ee:v2", Text("e2ee:v2"));
        row("upper case prefix", 3, true, text("E2EE:v2:", kContent, hello), text("E2EE:v2:", kContent, hello));

        // Rule 1, the epoch text form: no log line, and no later rule.
        row("epoch 7", 3, true, "e2ee:v3:7:" + helloBase64, Text("hello"));
        // Epoch 0 has no entry in the ring item, so the legacy key has to answer for it; epoch 1
        // is answered by the content key in the same way.
        row("epoch 0 is the legacy key", 3, true, "e2ee:v3:0:" + Base64::encode(box(kLegacy, hello)), Text("hello"));
        row("epoch 1 is the content key", 3, true, "e2ee:v3:1:" + Base64::encode(box(kContent, hello)),
            Text("hello"));
        row("epoch without a key", 3, true, "e2ee:v3:5:" + helloBase64, Text());
        // The key for epoch 3 exists but does not open the box. The result is nothing, with no
        // failure line, and key 7 is not tried in its place.
        row("epoch under another key", 3, true, "e2ee:v3:3:" + helloBase64, Text());
        // The ring item holds a key for this epoch and the box is under it, yet the text is not
        // opened. The epoch parses, so the limit lies in the manager's key lookup.
        row("epoch above the signed range", 3, true,
            "e2ee:v3:2147483648:" + Base64::encode(box(kBeyondSigned, hello)), Text());
        // Decryption succeeds here and the bytes are then refused as text. The failure count stays
        // 0 because no key failed.
        row("epoch text not UTF-8", 3, true, "e2ee:v3:7:" + Base64::encode(box(kRing7, "\xff\xfe")), Text());
        row("epoch text of an empty text", 3, true, "e2ee:v3:7:" + Base64::encode(box(kRing7, "")), Text(""));

        // Not epoch texts: rule 2 takes them, and their rest is no base64.
        row("epoch with a leading zero", 3, true, "e2ee:v3:07:" + helloBase64, Text());
        // Once the epoch form is refused, the rest "12345678901:…" is taken as a base64 payload.
        // The colon makes decoding fail before a key is tried, so nothing is logged.
        row("epoch of 11 digits", 3, true, "e2ee:v3:12345678901:" + helloBase64, Text());
        row("epoch above 32 bits", 3, true, "e2ee:v3:4294967296:" + helloBase64, Text());
        // 27 bytes is one short of a nonce and tag (12 + 16), so this is not an epoch text even
        // though its epoch has a key.
        row("epoch payload too short", 3, true, "e2ee:v3:7:" + Base64::encode(QByteArray(27, 'x')), Text());

        // Rule 2: version 3 and more, under the ring's key of the version.
        row("v3 ring key", 2, true, text("e2ee:v3:", kRing3, hello), Text("hello"));
        // Rule 2 goes by the parsed number, so "03" finds ring key 3, unlike "02", which has to
        // match a literal prefix.
        row("v03 ring key", 2, true, text("e2ee:v03:", kRing3, hello), Text("hello"));
        row("v7 ring key", 2, true, text("e2ee:v7:", kRing7, hello), Text("hello"));
        // Without a ring entry there is no key to try: the result is nothing, with no failure
        // line, and the content key that would open the box is left alone.
        row("v9 without ring key", 2, true, text("e2ee:v9:", kContent, hello), Text());
        // A key was found and failed, which logs one line. The content key is not tried
        // afterwards, although it is the right one.
        row("v3 under the content key", 3, true, text("e2ee:v3:", kContent, hello), Text(), 1);
        row("v3 empty text", 3, true, text("e2ee:v3:", kRing3, ""), Text(""));

        // Rule 3: "e2ee:v2:" under the content key.
        row("v2", 3, true, text("e2ee:v2:", kContent, hello), Text("hello"));
        row("v2 empty text", 3, true, text("e2ee:v2:", kContent, ""), Text(""));
        row("v2 not base64", 3, true, "e2ee:v2:not base64!", Text());
        // The 33-byte box encodes to 44 characters with no padding, so dropping one leaves 43,
        // which is not a multiple of four.
        row("v2 unpadded", 3, true, text("e2ee:v2:", kContent, hello).chopped(1), Text());
        row("v2 box too short", 3, true, "e2ee:v2:" + Base64::encode(QByteArray(27, 'x')), Text());
        // One failure line separates a well-formed box that fails authentication from the
        // malformed payloads above, which log none.
        row("v2 damaged", 3, true, "e2ee:v2:" + Base64::encode(damaged(box(kContent, hello))), Text(),
            1);
        row("v2 under the legacy key", 3, true, text("e2ee:v2:", kLegacy, hello), Text(), 1);
        // The byte C3 opens a two-byte sequence and 28 can't continue it. The box opens, but the
        // text is refused without a failure line.
        row("v2 not UTF-8", 3, true, text("e2ee:v2:", kContent, "\xc3\x28"), Text());

        // Rule 4: "e2ee:v1:" under epoch 0's key, the content key only
        // when epoch 0 has none.
        row("v1 under the legacy key", 3, true, text("e2ee:v1:", kLegacy, hello), Text("hello"));
        // The content key would open this box, but it is asked only when epoch 0 has no key at
        // all, not when that key fails.
        row("v1 not under the content key while a legacy key exists", 3, true, text("e2ee:v1:", kContent, hello),
            Text(), 1);
        row("v1 under the content key at v1", 1, false, text("e2ee:v1:", kContent, hello), Text("hello"));
        row("v1 empty text", 1, false, text("e2ee:v1:", kContent, ""), Text(""));
        // The fallback to the content key depends on the missing legacy key, not on the manager's
        // version.
        row("v1 without an epoch 0 key at v2", 2, false, text("e2ee:v1:", kContent, hello), Text("hello"));
    }
    void decryptString()
    {
        QFETCH(qint64, version);
        QFETCH(bool, withLegacy);
        QFETCH(QString, input);
        QFETCH(Text, expected);
        QFETCH(int, failures);

        auto manager = keyedManager(version, withLegacy);
        // Loaded before the mark, so lines logged while loading the ring can't enter the count.
        manager->loadRing();
        LogMark mark;
        QCOMPARE(manager->decryptString(input), expected);
        QCOMPARE(decryptFailures(mark.messages()), failures);
    }

    void parseVersionedText_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<std::optional<qint64>>("version");
        QTest::addColumn<QString>("rest");

        const std::optional<qint64> none;
        QTest::newRow("v1") << "e2ee:v1:abc" << std::optional<qint64>(1) << "abc";
        // The version ends at the first colon after it, and what follows stays whole, so an epoch
        // remains in the rest for later parsing.
        QTest::newRow("epoch text") << "e2ee:v3:7:abc" << std::optional<qint64>(3) << "7:abc";
        // This parser takes a sign and leading zeros. It decides only whether a text is versioned;
        // whether the form can be opened is settled by the stricter rules of decryptString.
        QTest::newRow("plus") << "e2ee:v+4:" << std::optional<qint64>(4) << "";
        QTest::newRow("minus") << "e2ee:v-4:x" << std::optional<qint64>(-4) << "x";
        QTest::newRow("leading zeros") << "e2ee:v007:x" << std::optional<qint64>(7) << "x";
        QTest::newRow("largest") << "e2ee:v9223372036854775807:x" << std::optional<qint64>(9223372036854775807)
                                 << "x";
        QTest::newRow("smallest") << "e2ee:v-9223372036854775808:x"
                                  << std::optional<qint64>(std::numeric_limits<qint64>::min()) << "x";
        // One above the largest signed 64-bit value. Overflow has to give nothing, as a wrapped
        // number could pass for a real version.
        QTest::newRow("overflow") << "e2ee:v9223372036854775808:x" << none << "";
        QTest::newRow("far overflow") << "e2ee:v99999999999999999999:x" << none << "";
        QTest::newRow("empty field") << "e2ee:v:x" << none << "";
        QTest::newRow("sign alone") << "e2ee:v-:x" << none << "";
        QTest::newRow("space") << "e2ee:v 2:x" << none << "";
        QTest::newRow("no colon") << "e2ee:v2" << none << "";
        QTest::newRow("letters") << "e2ee:vx:y" << none << "";
        QTest::newRow("other prefix") << "e2ee:w2:x" << none << "";
        // U+0663 is a digit to Unicode-aware conversions, so the parser has to accept ASCII digits
        // alone.
        QTest::newRow("arabic digit") << QStringLiteral("e2ee:v\u0663:x") << none << "";
    }
    void parseVersionedText()
    {
        QFETCH(QString, input);
        QFETCH(std::optional<qint64>, version);
        QFETCH(QString, rest);

        const auto parsed = E2EEManager::parseVersionedText(input);
        QCOMPARE(parsed.has_value(), version.has_value());
        // The rest is compared only when parsing succeeded, so the empty rest in the failing rows
        // is a filler.
        if (parsed) {
            QCOMPARE(parsed->version, *version);
            QCOMPARE(parsed->rest, rest);
        }
    }

    // An epoch of -1 marks a text that must be refused. Real epochs are unsigned, so it can't
    // clash with one.
    void parseTextCiphertext_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<qint64>("epoch");

        const QString payload = Base64::encode(box(kRing7, "hello"));
        // 28 bytes are a nonce and a tag around an empty ciphertext, the least a payload can hold.
        // They encode to 40 characters ending in "==", which the padding rows below rely on.
        const QString smallest = Base64::encode(QByteArray(28, 'n'));
        QTest::newRow("epoch 7") << "e2ee:v3:7:" + payload << qint64(7);
        QTest::newRow("epoch 0") << "e2ee:v3:0:" + payload << qint64(0);
        // This is 2^32 - 1. Ten digits alone do not prove the range, since 4294967296 also has ten
        // and is refused, so the value must be checked too.
        QTest::newRow("ten digits, largest") << "e2ee:v3:4294967295:" + payload << qint64(4294967295);
        QTest::newRow("28 bytes") << "e2ee:v3:1:" + smallest << qint64(1);
        QTest::newRow("27 bytes") << "e2ee:v3:1:" + Base64::encode(QByteArray(27, 'n')) << qint64(-1);
        QTest::newRow("leading zero") << "e2ee:v3:07:" + payload << qint64(-1);
        QTest::newRow("zeros") << "e2ee:v3:00:" + payload << qint64(-1);
        QTest::newRow("above 32 bits") << "e2ee:v3:4294967296:" + payload << qint64(-1);
        QTest::newRow("eleven digits") << "e2ee:v3:10000000000:" + payload << qint64(-1);
        QTest::newRow("empty epoch") << "e2ee:v3::" + payload << qint64(-1);
        QTest::newRow("plus") << "e2ee:v3:+7:" + payload << qint64(-1);
        QTest::newRow("minus") << "e2ee:v3:-7:" + payload << qint64(-1);
        QTest::newRow("space") << "e2ee:v3: 7:" + payload << qint64(-1);
        QTest::newRow("no colon") << "e2ee:v3:7" << qint64(-1);
        QTest::newRow("v4") << "e2ee:v4:7:" + payload << qint64(-1);
        QTest::newRow("length not a multiple of 4") << "e2ee:v3:7:" + payload.chopped(1) << qint64(-1);
        // The last group is swapped for another four characters, so the length stays 40 and the
        // misplaced "=" alone is the reason for refusal.
        QTest::newRow("third of four is =") << "e2ee:v3:7:" + smallest.chopped(4) + "AB=C" << qint64(-1);
        QTest::newRow("three =") << "e2ee:v3:7:" + smallest.chopped(4) + "A===" << qint64(-1);
        QTest::newRow("= inside") << "e2ee:v3:7:" + QString(payload).replace(4, 1, "=") << qint64(-1);
        QTest::newRow("url alphabet") << "e2ee:v3:7:" + QString(payload).replace(0, 2, "-_") << qint64(-1);
        // One character is dropped for the line break (8 + 1 + 35 = 44), so the length stays a
        // multiple of four and a decoder that skips white space would be caught.
        QTest::newRow("line break") << "e2ee:v3:7:" + payload.left(8) + "\n" + payload.mid(8, payload.size() - 9)
                                    << qint64(-1);
        // 28 bytes end in "xx==": a set unused bit is no encoder's output.
        QTest::newRow("unused bits set") << "e2ee:v3:1:" + smallest.chopped(3) + "B==" << qint64(-1);
        // The epoch ends at the first colon; the "1:" then belongs to the payload, where a colon
        // is not allowed.
        QTest::newRow("second colon in payload") << "e2ee:v3:7:1:" + payload << qint64(-1);
    }
    void parseTextCiphertext()
    {
        QFETCH(QString, input);
        QFETCH(qint64, epoch);

        const auto parsed = E2EEFormat::parseTextCiphertext(input);
        QCOMPARE(parsed.has_value(), epoch >= 0);
        if (parsed) {
            QCOMPARE(qint64(parsed->epoch), epoch);
            // Base64 contains no colon, so the last one in an accepted text is where the payload
            // starts.
            const QByteArray whole = *Base64::decode(QStringView(input).sliced(input.lastIndexOf(u':') + 1));
            QCOMPARE(parsed->nonce, whole.first(12));
            QCOMPARE(parsed->body, whole.sliced(12));
        }
    }

    // ---- JSON -------------------------------------------------------------------

    void openJSON_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<std::optional<QJsonObject>>("expected");

        const std::optional<QJsonObject> none;
        const QJsonObject object{{"a", 1}, {"b", "two"}};
        const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
        // Unsealed JSON is accepted too, so a successful openJSON does not show that the input was
        // sealed.
        QTest::newRow("plain object") << QString::fromUtf8(json) << std::optional(object);
        QTest::newRow("plain array") << "[1,2]" << none;
        QTest::newRow("plain number") << "12" << none;
        QTest::newRow("not JSON") << "{a:1}" << none;
        QTest::newRow("empty") << "" << none;
        QTest::newRow("v2 sealed object") << text("e2ee:v2:", kContent, json) << std::optional(object);
        QTest::newRow("v3 sealed object") << text("e2ee:v3:", kRing3, json) << std::optional(object);
        QTest::newRow("epoch text object") << "e2ee:v3:7:" + Base64::encode(box(kRing7, json))
                                           << std::optional(object);
        // The box opens, but its top level is an array. The caller gets the same empty answer as
        // for a wrong key.
        QTest::newRow("sealed array") << text("e2ee:v2:", kContent, "[1]") << none;
        QTest::newRow("sealed under another key") << text("e2ee:v2:", kLegacy, json) << none;
        // Versioned but not sealed in a form read here: taken as it is, not JSON.
        QTest::newRow("version 0 prefix") << "e2ee:v0:{}" << none;
    }
    void openJSON()
    {
        QFETCH(QString, input);
        QFETCH(std::optional<QJsonObject>, expected);

        auto manager = keyedManager();
        QCOMPARE(manager->openJSON(input), expected);
    }

    // ---- blobs ------------------------------------------------------------------

    void parseBlobHeader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("epoch");
        QTest::addColumn<int>("flag");

        // Stands for a 12-byte nonce and a 16-byte tag. Together with the 9-byte header it gives
        // the smallest blob, 37 bytes.
        const QByteArray tail(28, 't');
        // The explicit length is needed because the literal contains zero bytes, at which a
        // QByteArray built from the bare string would stop.
        QTest::newRow("37 bytes") << QByteArray("ZPX1\x00\x00\x00\x07\x01", 9) + tail << qint64(7) << 1;
        // Four different bytes show the byte order, which an epoch such as 7 tests less fully. The
        // extra "more" has to end up in the body.
        QTest::newRow("big-endian epoch") << QByteArray("ZPX1\x01\x02\x03\x04\xff", 9) + tail + "more"
                                          << qint64(0x01020304) << 0xff;
        QTest::newRow("largest epoch") << QByteArray("ZPX1\xff\xff\xff\xff\x00", 9) + tail << qint64(4294967295) << 0;
        QTest::newRow("36 bytes") << QByteArray("ZPX1\x00\x00\x00\x07\x01", 9) + tail.chopped(1) << qint64(-1) << 0;
        QTest::newRow("other magic") << QByteArray("ZPX2\x00\x00\x00\x07\x01", 9) + tail << qint64(-1) << 0;
        QTest::newRow("lower-case magic") << QByteArray("zpx1\x00\x00\x00\x07\x01", 9) + tail << qint64(-1) << 0;
        QTest::newRow("empty") << QByteArray() << qint64(-1) << 0;
    }
    void parseBlobHeader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, epoch);
        QFETCH(int, flag);

        const auto header = E2EEFormat::parseBlobHeader(bytes);
        QCOMPARE(header.has_value(), epoch >= 0);
        if (header) {
            QCOMPARE(qint64(header->epoch), epoch);
            QCOMPARE(int(header->flag), flag);
            // The blob divides into header at 0 to 8, nonce at 9 to 20 and body from 21 on, with
            // the tag still at the body's end.
            QCOMPARE(header->header.toByteArray(), bytes.first(9));
            QCOMPARE(header->nonce.toByteArray(), bytes.sliced(9, 12));
            QCOMPARE(header->body.toByteArray(), bytes.sliced(21));
        }
    }

    void openSealed_data()
    {
        QTest::addColumn<QByteArray>("nonce");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("aad");
        QTest::addColumn<QByteArray>("openKey");
        QTest::addColumn<Bytes>("expected");

        const QByteArray aad = "header!!!";
        // openSealed takes the nonce separately, so it is cut off here. The body that remains is
        // ciphertext plus tag, 7 + 16 = 23 bytes.
        const QByteArray sealed = box(kRing7, "payload", aad).sliced(12);
        const QByteArray empty = box(kRing7, "", aad).sliced(12);
        QTest::newRow("opens") << kNonce << sealed << aad << kRing7 << Bytes("payload");
        QTest::newRow("empty plaintext") << kNonce << empty << aad << kRing7 << Bytes("");
        // The empty plaintext leaves a bare 16-byte tag, so cutting one byte gives 15, too short
        // to be checked at all.
        QTest::newRow("body shorter than a tag") << kNonce << empty.chopped(1) << aad << kRing7 << Bytes();
        QTest::newRow("other aad") << kNonce << sealed << QByteArray("header!!?") << kRing7 << Bytes();
        QTest::newRow("no aad") << kNonce << sealed << QByteArray() << kRing7 << Bytes();
        QTest::newRow("other key") << kNonce << sealed << aad << kRing3 << Bytes();
        QTest::newRow("short key") << kNonce << sealed << aad << kRing7.left(16) << Bytes();
        QTest::newRow("short nonce") << kNonce.left(11) << sealed << aad << kRing7 << Bytes();
        QTest::newRow("long nonce") << kNonce + "x" << sealed << aad << kRing7 << Bytes();
    }
    void openSealed()
    {
        QFETCH(QByteArray, nonce);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, aad);
        QFETCH(QByteArray, openKey);
        QFETCH(Bytes, expected);

        LogMark mark;
        QCOMPARE(E2EEFormat::openSealed(nonce, body, aad, openKey), expected);
        // Failing rows log nothing either. The failure lines counted elsewhere come from the
        // manager, so a direct caller of openSealed has to report failures itself.
        QCOMPARE(e2eeLines(mark.messages()), QStringList());
    }

    void openBlob_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("withLegacy");
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<Bytes>("expected");
        QTest::addColumn<int>("failures");

        const QByteArray media(1000, 'm');
        const auto row = [](const char* name, qint64 version, bool legacy, const QByteArray& sealed,
                            const Bytes& expected, int failures) {
            QTest::newRow(name) << version << legacy << sealed << expected << failures;
        };

        row("header blob under its epoch key", 2, true, blob(7, 1, kRing7, media), Bytes(media), 0);
        row("37-byte blob", 2, true, blob(7, 0, kRing7, ""), Bytes(""), 0);
        row("epoch 0 blob under the legacy key", 2, true, blob(0, 0, kLegacy, media), Bytes(media), 0);
        row("epoch 1 blob under the content key", 2, true, blob(1, 0, kContent, media), Bytes(media), 0);

        // The header is authenticated: a changed flag fails under the epoch
        // key and then as a combined box under each key held: at version 2
        // the sealing key, ring 0 (folded legacy), 1 (folded content key)…
        QByteArray flagged = blob(7, 1, kRing7, media);
        // Offset 8 is the flag, the last header byte. The magic and epoch still parse and key 7 is
        // still found, so the tag check alone catches the change.
        flagged[8] = 2;
        // sealing, ring 0, ring 1 (2 skipped), 3, 7, beyond, content, legacy.
        row("changed flag", 2, true, flagged, Bytes(), 8);
        QByteArray epochChanged = blob(7, 1, kRing7, media);
        // Offset 7 is the low byte of the big-endian epoch, so the blob now claims epoch 3. A key
        // for 3 exists, but neither it nor the altered header matches the box.
        epochChanged[7] = 3;
        row("changed epoch", 2, true, epochChanged, Bytes(), 8);
        row("epoch above the signed range", 2, true, blob(quint32(kFirstUnsignedEpoch), 0, kBeyondSigned, media),
            Bytes(), 8);
        // With no key for epoch 5 the count is the same 8 as when an epoch key fails, so the
        // attempt by header adds no line of its own and the 8 are the combined-box attempts.
        row("no key for the epoch", 2, true, blob(5, 0, kRing7, media), Bytes(), 8);

        // Plain combined boxes, in attempt order.
        row("v2 box under the content key", 2, true, box(kContent, media), Bytes(media), 0);
        // Its nonce begins with the magic, but 36 bytes are no header blob.
        row("36-byte box starting with the magic", 2, true,
            *Crypto::aesGcmSealWithNonce(kContent, QByteArray("ZPX1\x00\x00\x00\x07\x01xyz", 12), "8 bytes!"), Bytes("8 bytes!"), 0);
        // An empty plaintext is a success with empty bytes, distinct from the null result of a
        // failed open.
        row("28-byte box", 2, true, box(kContent, ""), Bytes(""), 0);
        // v3: sealing (3) fails, then ring 0 (legacy folded), 1, 7.
        row("v3 box under ring 7", 3, true, box(kRing7, media), Bytes(media), 3);
        // Sealing key 3 fails first. Without a legacy key the ring has no entry 0, so entry 1, the
        // folded content key, is next and opens: one failure.
        row("v3 box under the content key", 3, false, box(kContent, media), Bytes(media), 1);
        // v1 without a ring fold: sealing = content key, ring entries, content key again, legacy.
        row("v1 box under the legacy key", 1, true, box(kLegacy, media), Bytes(media), 5);
        // Too short for a nonce and tag, so it is refused before a key is tried and the count is
        // 0, not 8.
        row("27 bytes", 2, true, QByteArray(27, 'x'), Bytes(), 0);
    }
    void openBlob()
    {
        QFETCH(qint64, version);
        QFETCH(bool, withLegacy);
        QFETCH(QByteArray, sealed);
        QFETCH(Bytes, expected);
        QFETCH(int, failures);

        auto manager = keyedManager(version, withLegacy);
        manager->loadRing();
        LogMark mark;
        QCOMPARE(manager->openBlob(sealed), expected);
        QCOMPARE(decryptFailures(mark.messages()), failures);
    }

    // The attempt order itself, at version 1 with no ring: the content key is
    // tried as the sealing key and again as the content key before the
    // legacy key opens.
    void openBlobAttemptOrder()
    {
        // With no ring item the order reduces to three attempts, so the two failures can be
        // checked without ring entries in between.
        auto manager = makeManager({1, kContent, kLegacy, std::nullopt});
        LogMark mark;
        QCOMPARE(manager->openBlob(box(kLegacy, "media")), Bytes("media"));
        const QStringList log = e2eeLines(mark.messages());
        // Counts every E2EE line, not just the failures, so an additional message during opening
        // would fail the test as well.
        QCOMPARE(log.size(), 2);
        for (const QString& line : log)
            QVERIFY2(line.startsWith("E2EE: decrypt failed: "), qPrintable(line));
    }
};

// The class carries Q_OBJECT inside a .cpp file, so the moc output included below has to follow
// its definition in the same translation unit.
ZX_TEST_MAIN(TestSealedFormats)
#include "TestSealedFormats.moc"
