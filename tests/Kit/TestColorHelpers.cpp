/*
 * Checks three colour functions and the shared accent colour, mostly through tables of rows that
 * pair an input with its expected result. Qt Test calls each _data slot first and then runs the
 * slot of the same name once per row. The settings rows write to the shared UserDefaults object
 * and then call userSelectionColor(), so they depend on the reset in init() to keep one row's
 * value out of the next. The slots share their names with the free functions under test, which is
 * why the calls are written with a leading ::.
 */
#include "Kit/ColorHelpers.h"
#include "Kit/SystemColors.h"
#include "Platform/UserDefaults.h"
#include "TestMain.h"

#include <optional>

// QTest::addColumn and QFETCH store values by meta type, so the optional must be declared here
// before the class uses it as a column type.
Q_DECLARE_METATYPE(std::optional<QColor>)

// Reading colours from hexadecimal text, the light-or-dark test and the
// user's selection colour from the settings.
class TestColorHelpers : public QObject {
    Q_OBJECT

    static const std::optional<QColor> nothing;

private slots:
    // Qt Test runs this before every row as well as every plain test, so the "absent" row finds no
    // selectionColor left by an earlier one.
    void init() { UserDefaults::shared().resetForTesting(); }

    void colorFromHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QColor>>("expected");

        // The bytes 1E, 90 and FF are 30, 144 and 255. The variable is typed as the optional
        // because a row value must have exactly its column's type; a bare QColor would fail the
        // check when the row is built.
        const std::optional<QColor> dodgerBlue = QColor(30, 144, 255);
        QTest::newRow("upper case with #") << "#1E90FF" << dodgerBlue;
        QTest::newRow("upper case without #") << "1E90FF" << dodgerBlue;
        QTest::newRow("lower case") << "#1e90ff" << dodgerBlue;
        QTest::newRow("mixed case") << "1e90Ff" << dodgerBlue;
        QTest::newRow("spaces around") << "  #1E90FF  " << dodgerBlue;
        QTest::newRow("line break after") << "#1E90FF\n" << dodgerBlue;
        QTest::newRow("tab and line breaks around") << "\t\r\n1e90ff\n" << dodgerBlue;
        QTest::newRow("default setting") << "#f5f5f5" << std::optional<QColor>(QColor(245, 245, 245));
        QTest::newRow("black") << "000000" << std::optional<QColor>(QColor(0, 0, 0));
        QTest::newRow("white") << "#FFFFFF" << std::optional<QColor>(QColor(255, 255, 255));

        QTest::newRow("three digits") << "#fff" << nothing;
        QTest::newRow("eight digits") << "#1E90FFAA" << nothing;
        QTest::newRow("two # signs") << "##1E90FF" << nothing;
        // Dropping one # leaves "#1E90F", which is six characters long, so a length check alone
        // would let it through.
        QTest::newRow("two # signs, five digits") << "##1E90F" << nothing;
        QTest::newRow("not a hex digit") << "#1E90FG" << nothing;
        QTest::newRow("empty") << "" << nothing;
        QTest::newRow("only #") << "#" << nothing;
        QTest::newRow("only white space") << "   \n" << nothing;
        // The seven in the name counts what remains after the # is dropped.
        QTest::newRow("seven characters") << "#1E90FF0" << nothing;
        QTest::newRow("space inside") << "1E 0FF" << nothing;
        // This has the right length of six, and C-style base-16 conversions skip a 0x prefix, so
        // without a check on the characters it could be read as 0x90FF.
        QTest::newRow("0x prefix") << "0x90FF" << nothing;
        // Trimming leaves "# 1E90FF", and dropping the # leaves a space in front. The text is not
        // trimmed a second time, so this stays invalid.
        QTest::newRow("# after white space inside") << " # 1E90FF" << nothing;
        // Unicode counts fullwidth digits as digits, so a check with QChar::isDigit would accept
        // them. The row requires them to be refused.
        QTest::newRow("fullwidth digits") << QString::fromUtf8("\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96") << nothing;

        // The base-16 conversion takes one leading sign.
        QTest::newRow("plus and five digits") << "+12345" << std::optional<QColor>(QColor(0x01, 0x23, 0x45));
        // The sign uses up one of the six places, so the value is 0x0FFFFF and the red byte is 0F.
        QTest::newRow("plus and five digits with #") << "#+FFFFF" << std::optional<QColor>(QColor(0x0F, 0xFF, 0xFF));
        // Minus zero is plain zero, which is in range and gives black; in "-00001" below, the
        // value is negative and gives nothing.
        QTest::newRow("minus and five zeros") << "-00000" << std::optional<QColor>(QColor(0, 0, 0));
        QTest::newRow("minus and five zeros with #") << "#-00000" << std::optional<QColor>(QColor(0, 0, 0));
        QTest::newRow("minus and other digits") << "-00001" << nothing;
        QTest::newRow("minus and letters") << "-ABCDE" << nothing;
        QTest::newRow("two signs") << "+-1234" << nothing;
        QTest::newRow("sign after digits") << "12345+" << nothing;
        QTest::newRow("plus then only white space") << "+     " << nothing;
    }

    void colorFromHex()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QColor>, expected);

        const std::optional<QColor> color = ::colorFromHex(text);
        // Comparing presence first means the dereferences further down are reached only when both
        // sides hold a colour.
        QCOMPARE(color.has_value(), expected.has_value());
        if (!expected)
            return;
        // rgba() converts from other specs, so the next comparison alone would not notice a colour
        // held as HSV, for example.
        QCOMPARE(color->spec(), QColor::Rgb);
        QCOMPARE(color->rgba(), expected->rgba());
        QCOMPARE(color->alphaF(), 1.0f);
        // Each component is its byte over 255.
        QCOMPARE(color->redF(), expected->red() / 255.0f);
        QCOMPARE(color->greenF(), expected->green() / 255.0f);
        QCOMPARE(color->blueF(), expected->blue() / 255.0f);
    }

    void isLight_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("light");

        // A QColor keeps 16 bits per channel, so a grey of exactly 0.5 is only
        // held by the floating-point (extended) form.
        QColor exactHalf(QColor::ExtendedRgb);
        exactHalf.setRgbF(0.5, 0.5, 0.5);

        QTest::newRow("white") << QColor(Qt::white) << true;
        QTest::newRow("#f5f5f5") << QColor(245, 245, 245) << true;
        QTest::newRow("black") << QColor(Qt::black) << false;
        // Exactly 0.5 counts as dark, so the comparison with the threshold has to be strict.
        QTest::newRow("grey of exactly 0.5") << exactHalf << false;
        // 127/255 is about 0.498 and 128/255 about 0.502, so these two rows are the closest 8-bit
        // greys on either side of the threshold.
        QTest::newRow("grey 127") << QColor(127, 127, 127) << false;
        QTest::newRow("grey 128") << QColor(128, 128, 128) << true;
        QTest::newRow("pure green (luma 0.587)") << QColor(0, 255, 0) << true;
        QTest::newRow("pure red (luma 0.299)") << QColor(255, 0, 0) << false;
        // 0.299 * 30 + 0.587 * 144 + 0.114 * 255 is about 122.6, and over 255 that is 0.48, just
        // on the dark side.
        QTest::newRow("dodger blue (luma 0.48)") << QColor(30, 144, 255) << false;
        QTest::newRow("navy") << QColor(0, 0, 128) << false;
        QTest::newRow("white given in HSV") << QColor::fromHsv(0, 0, 255) << true;
        QTest::newRow("black given in CMYK") << QColor::fromCmyk(0, 0, 0, 255) << false;
        // The only colour here without an sRGB form.
        QTest::newRow("invalid colour") << QColor() << true;
    }

    void isLight()
    {
        QFETCH(QColor, color);
        QFETCH(bool, light);
        QCOMPARE(::isLight(color), light);
    }

    void userSelectionColor_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QColor>("expected");

        const QColor defaultGrey(245, 245, 245);
        // This grey and defaultGrey both read as 245 in 8 bits, but 0.96 is held as 62914 of 65535
        // while 245 is held as 245 * 257 = 62965. The rows use the difference to tell unreadable
        // text from an absent setting.
        const QColor fallbackGrey = QColor::fromRgbF(0.96f, 0.96f, 0.96f, 1);
        QTest::newRow("absent") << QVariant() << defaultGrey;
        QTest::newRow("valid") << QVariant(QStringLiteral("#1E90FF")) << QColor(30, 144, 255);
        QTest::newRow("valid, no # and spaces") << QVariant(QStringLiteral(" 336699\n")) << QColor(0x33, 0x66, 0x99);
        QTest::newRow("three digits") << QVariant(QStringLiteral("#abc")) << fallbackGrey;
        QTest::newRow("eight digits") << QVariant(QStringLiteral("#11223344")) << fallbackGrey;
        QTest::newRow("two # signs") << QVariant(QStringLiteral("##112233")) << fallbackGrey;
        QTest::newRow("not hex") << QVariant(QStringLiteral("#12345z")) << fallbackGrey;
        QTest::newRow("empty text") << QVariant(QString()) << fallbackGrey;
        QTest::newRow("minus and other digits") << QVariant(QStringLiteral("-12345")) << fallbackGrey;
        QTest::newRow("minus and zeros") << QVariant(QStringLiteral("-00000")) << QColor(0, 0, 0);
        // A value that is no text counts as absent.
        QTest::newRow("a number") << QVariant(qint64(112233)) << defaultGrey;
        QTest::newRow("a bool") << QVariant(true) << defaultGrey;
    }

    void userSelectionColor()
    {
        QFETCH(QVariant, stored);
        QFETCH(QColor, expected);

        // An invalid QVariant stands for a setting that was never written, so nothing is stored
        // for it.
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("selectionColor"), stored);
        const QColor color = ::userSelectionColor();
        QVERIFY(color.isValid());
        // The full 16-bit channels are compared, because rgba() would make the two greys equal and
        // hide a mix-up between them.
        QCOMPARE(color.rgba64(), expected.rgba64());
    }

    void userSelectionColorIsReadAtEveryCall()
    {
        // Changing the setting between calls would expose a cached colour. Removing it at the end
        // must bring back the default grey, not the last value read.
        UserDefaults::shared().set(QStringLiteral("selectionColor"), QStringLiteral("#102030"));
        QCOMPARE(::userSelectionColor(), QColor(0x10, 0x20, 0x30));
        UserDefaults::shared().set(QStringLiteral("selectionColor"), QStringLiteral("#405060"));
        QCOMPARE(::userSelectionColor(), QColor(0x40, 0x50, 0x60));
        UserDefaults::shared().remove(QStringLiteral("selectionColor"));
        QCOMPARE(::userSelectionColor(), QColor(245, 245, 245));
    }

    void sharedAccentColorIsTheControlAccent()
    {
        QCOMPARE(sharedAccentColor(), SystemColors::controlAccent());
        QCOMPARE(sharedAccentColor(), sharedAccentColor());
    }
};

// The rows stream this constant instead of std::nullopt, whose own type would not match the
// column's std::optional<QColor>.
const std::optional<QColor> TestColorHelpers::nothing = std::nullopt;

ZX_TEST_MAIN(TestColorHelpers)
#include "TestColorHelpers.moc"
