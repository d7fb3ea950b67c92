/*
 * Feeds small RTF documents to RtfReader::plainText and checks the text that comes back, or that
 * none does. The result is an optional: malformed input gives no value, while a valid but empty
 * document gives an empty string, and the tests keep the two apart. Each table row singles out one
 * rule of the format, so the name of a failing row tells which rule broke. A last test reads a
 * document of several megabytes.
 */
#include "Platform/RtfReader.h"
#include "TestMain.h"

class TestRtfReader : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls the function ending in _data first and then runs its namesake once per row.
    void readsPlainText_data();
    void readsPlainText();
    void rejectsMalformedInput_data();
    void rejectsMalformedInput();
    void readsLargeDocument();
};

void TestRtfReader::readsPlainText_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("expected");

    QTest::newRow("minimal") << QByteArray("{\\rtf1 Hello}") << QStringLiteral("Hello");
    QTest::newRow("leading whitespace before the header")
        << QByteArray("\r\n {\\rtf1 Hi}") << QStringLiteral("Hi");
    // Three kinds of line end meet here: bare ones vanish, a backslash before one makes a line
    // break, and one after a control word merely ends that word.
    QTest::newRow("macOS text editor document")
        << QByteArray("{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n"
                      "\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n"
                      "{\\colortbl;\\red255\\green255\\blue255;}\n"
                      "{\\*\\expandedcolortbl;;}\n"
                      "\\paperw11900\\paperh16840\\margl1440\\margr1440\\vieww11520\\viewh8400\\viewkind0\n"
                      "\\pard\\tx566\\tx1133\\pardirnatural\\partightenfactor0\n"
                      "\n"
                      "\\f0\\fs24 \\cf0 Hello \\b bold\\b0  world\\\n"
                      "second line}")
        << QStringLiteral("Hello bold world\nsecond line");
    QTest::newRow("par, line and tab")
        << QByteArray("{\\rtf1 one\\par two\\line three\\tab four}") << QStringLiteral("one\ntwo\nthree\tfour");
    // Of the two spaces after \b0 the first ends the control word and the second is text.
    QTest::newRow("control word delimiter space is not text")
        << QByteArray("{\\rtf1\\b bold\\b0  spaced}") << QStringLiteral("bold spaced");
    QTest::newRow("raw line breaks in the source are not text")
        << QByteArray("{\\rtf1 split\r\nword}") << QStringLiteral("splitword");
    QTest::newRow("escaped braces and backslash")
        << QByteArray("{\\rtf1 a\\{b\\}c\\\\d}") << QStringLiteral("a{b}c\\d");
    QTest::newRow("hex escapes default to Windows-1252")
        << QByteArray("{\\rtf1 caf\\'e9 \\'80 \\'93q\\'94}") << QStringLiteral("caf\u00e9 \u20ac \u201cq\u201d");
    QTest::newRow("hex escapes in the document's code page")
        << QByteArray("{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}")
        << QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442");
    // The bytes 93 and fa make one character only together, so escapes must be gathered before
    // decoding; one by one they would give garbage.
    QTest::newRow("double-byte code page joins its escapes")
        << QByteArray("{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}") << QStringLiteral("\u65e5\u672c");
    QTest::newRow("unknown code page falls back to Windows-1252")
        << QByteArray("{\\rtf1\\ansicpg99999 \\'e9}") << QStringLiteral("\u00e9");
    QTest::newRow("unicode with the default single fallback")
        << QByteArray("{\\rtf1 x\\u8364?y}") << QStringLiteral("x\u20acy");
    // Parameters are signed 16-bit numbers, so values above 32767 are written negative: -3913 +
    // 65536 = 61623, which is 0xF0B7.
    QTest::newRow("unicode negative value")
        << QByteArray("{\\rtf1 \\u-3913?}") << QString(QChar(0xF0B7));
    // A hex escape counts as one fallback character, so \'93\'fa uses up both and the exclamation
    // mark stays.
    QTest::newRow("unicode with uc2 skips two fallback characters")
        << QByteArray("{\\rtf1\\uc2 \\u26085??\\u26412\\'93\\'fa!}") << QStringLiteral("\u65e5\u672c!");
    QTest::newRow("unicode with uc0 skips nothing")
        << QByteArray("{\\rtf1\\uc0 \\u233 e}") << QStringLiteral("\u00e9e");
    // Inside the group both a and b are skipped. After it the count is back to 1, so only the a
    // goes and the b is kept.
    QTest::newRow("fallback count is scoped to its group")
        << QByteArray("{\\rtf1 {\\uc2 \\u233 ab}\\u233 ab}") << QStringLiteral("\u00e9\u00e9b");
    // -10179 and -8704 are 0xD83D and 0xDE00, the two halves of U+1F600.
    QTest::newRow("surrogate pair from two unicode escapes")
        << QByteArray("{\\rtf1 \\u-10179?\\u-8704?}") << QStringLiteral("\U0001F600");
    // Three characters are due to be skipped but the group holds one; the rest of the count must
    // not eat the b after the brace.
    QTest::newRow("group end cuts the fallback short")
        << QByteArray("{\\rtf1\\uc3 {\\u233 a}b}") << QStringLiteral("\u00e9b");
    QTest::newRow("ignorable destination")
        << QByteArray("{\\rtf1 a{\\*\\generator Writer 1.0;}b}") << QStringLiteral("ab");
    QTest::newRow("unknown ignorable destination with nested groups")
        << QByteArray("{\\rtf1 a{\\*\\foo {x}{y {z}}}b}") << QStringLiteral("ab");
    QTest::newRow("tables and info are skipped")
        << QByteArray("{\\rtf1{\\fonttbl{\\f0 Times;}{\\f1 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
                      "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Secret title}{\\author Me}}body}")
        << QStringLiteral("body");
    // The four bytes after "\bin4 " are "}{x}". Taken as braces they would upset the nesting, so
    // they must be stepped over by count; the next brace closes the picture.
    QTest::newRow("picture with hex and binary data")
        << QByteArray("{\\rtf1 a{\\pict\\pngblip 89504e47}b{\\pict\\bin4 }{x}}c}")
        << QStringLiteral("abc");
    QTest::newRow("plain groups keep their text")
        << QByteArray("{\\rtf1 {\\b bold} {\\i italic}}") << QStringLiteral("bold italic");
    QTest::newRow("text symbols")
        << QByteArray("{\\rtf1 a\\emdash b\\endash c\\bullet \\lquote d\\rquote \\ldblquote e\\rdblquote f\\~g}")
        << QStringLiteral("a\u2014b\u2013c\u2022\u2018d\u2019\u201ce\u201df\u00a0g");
    QTest::newRow("empty document") << QByteArray("{\\rtf1}") << QString();
    // The length is given because the data ends in a zero byte, at which a plain C string would
    // stop: 12 bytes of document and 3 after it.
    QTest::newRow("content after the document is ignored")
        << QByteArray("{\\rtf1 done}\r\n\0", 15) << QStringLiteral("done");
}

void TestRtfReader::readsPlainText()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, expected);
    const auto text = RtfReader::plainText(rtf);
    // Leaves the test on failure, so the empty optional is not dereferenced below.
    QVERIFY(text.has_value());
    QCOMPARE(*text, expected);
}

void TestRtfReader::rejectsMalformedInput_data()
{
    QTest::addColumn<QByteArray>("rtf");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain text") << QByteArray("Hello world");
    QTest::newRow("html") << QByteArray("<b>bold</b>");
    QTest::newRow("group without rtf header") << QByteArray("{\\b bold}");
    QTest::newRow("header without group") << QByteArray("\\rtf1 text");
    QTest::newRow("unclosed document") << QByteArray("{\\rtf1 text");
    // The only closing brace ends the inner group, so the document itself stays open.
    QTest::newRow("unclosed inner group") << QByteArray("{\\rtf1 {\\b text}");
    QTest::newRow("cut-off hex escape") << QByteArray("{\\rtf1 a\\'e");
    QTest::newRow("invalid hex escape") << QByteArray("{\\rtf1 a\\'zz}");
    QTest::newRow("trailing backslash") << QByteArray("{\\rtf1 a\\");
    // Asks for 999 bytes where only a few are left; the length has to be checked before skipping.
    QTest::newRow("binary length past the end") << QByteArray("{\\rtf1 {\\pict\\bin999 ab}}");
    QTest::newRow("negative binary length") << QByteArray("{\\rtf1 \\bin-5 ab}");
    QTest::newRow("overlong control word")
        << QByteArray("{\\rtf1 \\" + QByteArray(40, 'a') + " x}");
    // Twelve digits do not fit a 32-bit integer.
    QTest::newRow("overlong parameter") << QByteArray("{\\rtf1 \\u123456789012 x}");
}

void TestRtfReader::rejectsMalformedInput()
{
    QFETCH(QByteArray, rtf);
    QVERIFY(!RtfReader::plainText(rtf).has_value());
}

void TestRtfReader::readsLargeDocument()
{
    // Several MB of rich text read in one pass.
    QByteArray body;
    // 22 bytes of source give 10 characters of text: "word", a space, "café" and the break from
    // \par. The raw line end only closes \par and adds nothing.
    const QByteArray line = "{\\b word} caf\\'e9\\par\n";
    const int lines = 200'000;
    // About 4.4 MB; the extra 32 bytes cover the header and the closing brace, so appending does
    // not reallocate.
    body.reserve(line.size() * lines + 32);
    body += "{\\rtf1\\ansi ";
    for (int i = 0; i < lines; ++i)
        body += line;
    body += "}";
    const auto text = RtfReader::plainText(body);
    QVERIFY(text.has_value());
    // A single character lost or added per line would shift the total of 2,000,000 by 200,000.
    QCOMPARE(text->size(), qsizetype(lines) * 10);
    QVERIFY(text->startsWith(QStringLiteral("word caf\u00e9\nword")));
}

ZX_TEST_MAIN(TestRtfReader)
#include "TestRtfReader.moc"
