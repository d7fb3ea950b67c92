/*
 * Checks Base64 in both its forms, standard with padding and URL without, through the encoder and
 * three ways to decode: from a string, from bytes, and into SecureBytes. Fixed rows pin the exact
 * text in both directions, and random bytes of each length up to 100 are compared with Qt's own
 * encoder. The refusal rows expect strict decoding: one text per byte sequence, with no stray
 * characters, wrong padding or leftover bits. Decoders return an optional, so empty input that
 * decodes to no bytes stays distinct from refused text.
 */
#include "Platform/Base64.h"
#include "TestMain.h"

#include <QRandomGenerator>
#include <algorithm>

using Encoding = Base64::Encoding;
// Lets the encoding be a column type in the data tables.
Q_DECLARE_METATYPE(Base64::Encoding)

class TestBase64 : public QObject {
    Q_OBJECT
private slots:
    void encodesAndDecodes_data();
    void encodesAndDecodes();
    void roundTripsEveryLength();
    void refusesMalformedText_data();
    void refusesMalformedText();
    void decodesAOneTimeKeyLink();
};

void TestBase64::encodesAndDecodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Encoding>("encoding");
    QTest::addColumn<QString>("text");

    // RFC 4648's examples, then the characters where the two alphabets differ.
    const struct {
        // Read as a C string, which ends at the first NUL; bytes containing zeros therefore get a
        // row of their own further down.
        const char* bytes;
        const char* standard;
        const char* url;
    } rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    // Each entry gives two rows, one per encoding, differing only in the padding.
    for (const auto& row : rows) {
        QTest::addRow("standard \"%s\"", row.bytes) << QByteArray(row.bytes) << Encoding::standard
                                                  << QString::fromLatin1(row.standard);
        QTest::addRow("url \"%s\"", row.bytes) << QByteArray(row.bytes) << Encoding::urlUnpadded
                                             << QString::fromLatin1(row.url);
    }
    // The first three bytes split into four groups of 111110, value 62, and the last two begin
    // with two groups of 111111, value 63. These are the two values the alphabets write
    // differently. The remaining 1111 is filled with zeros to 60, which is 8 in both.
    const QByteArray high = QByteArray::fromHex("fbefbeffff");
    QTest::newRow("standard + and /") << high << Encoding::standard << QStringLiteral("++++//8=");
    QTest::newRow("url - and _") << high << Encoding::urlUnpadded << QStringLiteral("----__8");
    // Built from a count, since a literal would end at its first NUL. Two bytes are 16 bits: three
    // characters and one pad.
    QTest::newRow("standard zero bytes") << QByteArray(2, '\0') << Encoding::standard << QStringLiteral("AAA=");
}

void TestBase64::encodesAndDecodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Encoding, encoding);
    QFETCH(QString, text);

    QCOMPARE(Base64::encode(bytes, encoding), text);

    const std::optional<QByteArray> fromString = Base64::decode(QStringView(text), encoding);
    // For the empty row this must hold as well: decoding gives an empty array, not an empty
    // optional.
    QVERIFY(fromString);
    QCOMPARE(*fromString, bytes);
    // The temporary from toLatin1 lives until the end of this full expression, so the view stays
    // valid throughout the call.
    const std::optional<QByteArray> fromBytes = Base64::decode(QByteArrayView(text.toLatin1()), encoding);
    QVERIFY(fromBytes);
    QCOMPARE(*fromBytes, bytes);
    const std::optional<SecureBytes> secret = Base64::decodeSecret(text, encoding);
    QVERIFY(secret);
    QCOMPARE(secret->view(), QByteArrayView(bytes));
}

void TestBase64::roundTripsEveryLength()
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    QRandomGenerator random(20240601);
    // Covers each remainder modulo 3, and with it no pad, one pad and two pads, many times over.
    for (int length = 0; length <= 100; ++length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (char& byte : bytes)
            byte = static_cast<char>(random.bounded(256));
        for (const Encoding encoding : {Encoding::standard, Encoding::urlUnpadded}) {
            const QString text = Base64::encode(bytes, encoding);
            if (encoding == Encoding::standard)
                QCOMPARE(text.toLatin1(), bytes.toBase64());
            else
                QCOMPARE(text.toLatin1(),
                         bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            // Compared as optionals, so a refusal fails the check without being dereferenced.
            QCOMPARE(Base64::decode(QStringView(text), encoding), std::optional<QByteArray>(bytes));
        }
    }
}

void TestBase64::refusesMalformedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Encoding>("encoding");

    const Encoding standard = Encoding::standard;
    const Encoding url = Encoding::urlUnpadded;

    // characters outside the alphabet
    QTest::newRow("punctuation") << QStringLiteral("Zm9v!A==") << standard;
    // This row and those down to NUL are eight characters long, a length both encodings accept, so
    // it is the character that has to cause the refusal.
    QTest::newRow("space inside") << QStringLiteral("Zm9 Yg==") << standard;
    QTest::newRow("leading space") << QStringLiteral(" Zm9vYmE") << standard;
    QTest::newRow("trailing line break") << QStringLiteral("Zm9vYmE\n") << standard;
    QTest::newRow("line break inside") << QStringLiteral("Zm9v\nYmE") << standard;
    QTest::newRow("tab") << QStringLiteral("Zm9v\tYmE") << url;
    // The explicit length carries the text past the NUL, where it would otherwise end as a valid
    // "Zm9v".
    QTest::newRow("NUL") << QString::fromLatin1("Zm9v\0mFy", 8) << standard;
    QTest::newRow("url characters in standard") << QStringLiteral("----__8=") << standard;
    QTest::newRow("standard characters in url") << QStringLiteral("++++//8") << url;
    QTest::newRow("non-ASCII letter") << QStringLiteral("Zm9vYmä=") << standard;
    // U+0141 has the low byte 0x41, the letter A. A decoder that cut characters down to a byte
    // would accept this as "Am9v".
    QTest::newRow("character whose low byte is a letter") << QString(QChar(0x0141)) + QStringLiteral("m9v") << standard;
    QTest::newRow("full-width letter") << QStringLiteral("Zm9\uFF56") << url;

    // padding
    QTest::newRow("standard without padding") << QStringLiteral("Zm8") << standard;
    QTest::newRow("standard with short padding") << QStringLiteral("Zg=") << standard;
    QTest::newRow("three pad characters") << QStringLiteral("Z===") << standard;
    QTest::newRow("only padding") << QStringLiteral("====") << standard;
    // The length is a multiple of four, but the last group holds no data at all.
    QTest::newRow("padding after a full group") << QStringLiteral("Zm9v====") << standard;
    // Two valid texts joined together; padding may only close the whole text.
    QTest::newRow("padding in the middle") << QStringLiteral("Zg==Zg==") << standard;
    QTest::newRow("pad before the last character") << QStringLiteral("Zm=v") << standard;
    // Once the third character is a pad, the fourth has to be one too.
    QTest::newRow("third of four is pad") << QStringLiteral("Zg=A") << standard;
    QTest::newRow("lone pad") << QStringLiteral("=") << standard;
    QTest::newRow("padding in url") << QStringLiteral("Zg==") << url;
    QTest::newRow("one pad in url") << QStringLiteral("Zm8=") << url;

    // lengths
    QTest::newRow("standard, one character") << QStringLiteral("Z") << standard;
    // One character beyond a full group carries only 6 bits, too few for a byte, so no length of
    // 4n + 1 is valid in either encoding.
    QTest::newRow("standard, five characters") << QStringLiteral("Zm9vY") << standard;
    QTest::newRow("url, one character") << QStringLiteral("Z") << url;
    QTest::newRow("url, five characters") << QStringLiteral("Zm9vY") << url;
    QTest::newRow("url, nine characters") << QStringLiteral("Zm9vYmFyY") << url;

    // unused low bits that are not zero
    QTest::newRow("standard, one byte, low bits set") << QStringLiteral("Zh==") << standard;
    // The 9 is 61, binary 111101, and two bytes leave its last two bits unused. Ignoring them
    // would give "fo", the same as "Zm8=", so two texts would stand for the same bytes.
    QTest::newRow("standard, two bytes, low bits set") << QStringLiteral("Zm9=") << standard;
    // B is 000001, and with one byte its last four bits are unused. Only the lowest is set, which
    // catches a check that masks too few bits.
    QTest::newRow("standard, last bit set") << QStringLiteral("AB==") << standard;
    QTest::newRow("url, one byte, low bits set") << QStringLiteral("Zh") << url;
    QTest::newRow("url, two bytes, low bits set") << QStringLiteral("Zm9") << url;
    QTest::newRow("url, two bytes, last bit set") << QStringLiteral("AAB") << url;
}

void TestBase64::refusesMalformedText()
{
    QFETCH(QString, text);
    QFETCH(Encoding, encoding);

    QVERIFY(!Base64::decode(QStringView(text), encoding));
    // The secret decoder has to be just as strict as the plain one.
    QVERIFY(!Base64::decodeSecret(text, encoding));
    // The byte-text entry point sees the same characters (those that fit a byte).
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x100; }))
        QVERIFY(!Base64::decode(QByteArrayView(text.toLatin1()), encoding));
}

// Takes a 32-byte key through the URL form and back, as a value that has to survive inside a link.
void TestBase64::decodesAOneTimeKeyLink()
{
    // 32 key bytes are 43 characters of unpadded base64url, no more.
    const QByteArray key = QByteArray::fromHex("fb0ffbf0ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544");
    const QString text = Base64::encode(key, Encoding::urlUnpadded);
    // 256 bits fill 42 characters with 252 bits; the 43rd carries the last 4 and two zero bits.
    QCOMPARE(text.size(), 43);
    // The key begins fb0ffb, which the standard alphabet would write as "+w/7", so this check does
    // meet both differing characters.
    QVERIFY(!text.contains('+') && !text.contains('/') && !text.contains('='));
    const std::optional<SecureBytes> decoded = Base64::decodeSecret(text, Encoding::urlUnpadded);
    QVERIFY(decoded);
    QCOMPARE(decoded->view(), QByteArrayView(key));
    // Refused on two counts: 43 is no multiple of four, and the text holds - and _, which the
    // standard alphabet lacks.
    QVERIFY(!Base64::decode(QStringView(text), Encoding::standard));
}

ZX_TEST_MAIN(TestBase64)
#include "TestBase64.moc"
