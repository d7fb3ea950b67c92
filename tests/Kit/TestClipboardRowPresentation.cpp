/*
 * Checks the values ClipboardRowPresentation derives from an item, without building a widget. Most
 * data rows describe an item, its favourite or unlocked state and the expected outcome; the test
 * body builds the item with item(), passes it to make() and compares fields, menu entries or
 * colours. Whether a row counts as locked follows from two inputs, the item's own flag and content
 * that begins with a sealed marker, while the unlocked state is handed in separately. The font
 * size test is the exception: it needs no item and reads the shared defaults, which init clears
 * before each test.
 */
#include "Kit/ClipboardRowPresentation.h"
#include "Clipboard/ClipboardItem.h"
#include "Kit/SystemColors.h"
#include "Platform/UserDefaults.h"
#include "TestMain.h"

// Lets the enum travel in a QVariant, which the test data columns and QFETCH need.
Q_DECLARE_METATYPE(ClipboardItemType)

// What a clipboard row shows per lock state and kind of content, its
// colours at rest and on light and dark selections, its menu, and the
// text size setting.
class TestClipboardRowPresentation : public QObject {
    Q_OBJECT

    static MutableClipboardItemPtr item(ClipboardItemType type, const QVariant& content, const QString& name,
                                        bool locked)
    {
        auto made = ClipboardItem::make(QUuid::createUuid(), type, content,
                                        QDateTime(QDate(2024, 1, 1), QTime(9, 0), Qt::UTC));
        // Only a null name leaves the item unnamed. An empty but non-null string is assigned, so
        // the rows "locked, no name" and "locked, empty name" exercise two different items.
        if (!name.isNull())
            made->name = name;
        made->isLocked = locked;
        return made;
    }

    // An alpha of 153 out of 255 is 60 percent white.
    static QColor faintWhite() { return QColor(255, 255, 255, 153); }

private slots:
    void init() { UserDefaults::shared().resetForTesting(); }

    void textPerLockState_data()
    {
        QTest::addColumn<ClipboardItemType>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("name");
        // lockedFlag and unlocked are inputs, the item's own flag and the argument to make(). The
        // later column named locked is the expected isLocked, and the two differ for sealed
        // content.
        QTest::addColumn<bool>("lockedFlag");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("thumbnail");
        const auto text = ClipboardItemType::text;
        QTest::newRow("plain") << text << "hello there" << QString() << false << false << "hello there" << false << false;
        QTest::newRow("plain named") << text << "hello" << "Greeting" << false << false << "Greeting" << false << false;
        QTest::newRow("link") << ClipboardItemType::url << "https://example.org" << QString() << false << false
                              << "https://example.org" << false << false;
        // The content alone makes this row locked: the flag is false, yet the text is hidden and
        // isLocked is expected to be true.
        QTest::newRow("sealed") << text << "e2ee:v1:abcdef" << QString() << false << false << "Locked item" << true
                                << false;
        // A sealed item hides its name as well, unlike an item locked by its flag, which shows
        // "PIN" further down.
        QTest::newRow("sealed with a name") << text << "e2ee:v2:zz" << "Bank" << false << false << "Locked item" << true
                                            << false;
        // Being in the unlocked state does not reveal sealed content; the placeholder text stays.
        QTest::newRow("sealed, unlocked") << text << "e2ee:v1:abc" << QString() << false << true << "Locked item"
                                          << true << false;
        // The marker counts only at the very start of the content, so ordinary text that mentions
        // it stays readable.
        QTest::newRow("only looks sealed further in") << text << "x e2ee:v1" << QString() << false << false
                                                      << "x e2ee:v1" << false << false;
        QTest::newRow("locked, no name") << text << "secret" << QString() << true << false << "Locked item" << true
                                         << false;
        // An empty name is treated like no name, otherwise the row would show blank text.
        QTest::newRow("locked, empty name") << text << "secret" << "" << true << false << "Locked item" << true
                                            << false;
        QTest::newRow("locked, named") << text << "secret" << "PIN" << true << false << "PIN" << true << false;
        // Unlocking brings the content back but isLocked stays true: the row still belongs to a
        // protected item, only opened for now.
        QTest::newRow("locked, unlocked") << text << "secret" << QString() << true << true << "secret" << true
                                          << false;
        // The name takes precedence over the content even when the content may be shown.
        QTest::newRow("locked, unlocked, named") << text << "secret" << "PIN" << true << true << "PIN" << true
                                                 << false;
        // The name must come through unchanged, with its line break and its right-to-left letters.
        QTest::newRow("name with a newline and right-to-left text")
            << text << "x" << QStringLiteral("\u05e9\u05dc\u05d5\u05dd\nline") << true << false
            << QStringLiteral("\u05e9\u05dc\u05d5\u05dd\nline") << true << false;
        QTest::newRow("image") << ClipboardItemType::image << QString() << QString() << false << false << "Image"
                               << false << true;
        // The thumbnail follows the item's type and not its lock state; only the text is replaced.
        QTest::newRow("locked image keeps its thumbnail")
            << ClipboardItemType::image << QString() << QString() << true << false << "Locked item" << true << true;
    }
    void textPerLockState()
    {
        QFETCH(ClipboardItemType, type);
        QFETCH(QString, content);
        QFETCH(QString, name);
        QFETCH(bool, lockedFlag);
        QFETCH(bool, unlocked);
        QFETCH(QString, text);
        QFETCH(bool, locked);
        QFETCH(bool, thumbnail);
        // Image rows carry an empty string in the content column, which becomes an invalid
        // QVariant here so that the item has no content at all.
        const QVariant value = type == ClipboardItemType::image ? QVariant() : QVariant(content);
        const auto row = ClipboardRowPresentation::make(*item(type, value, name, lockedFlag), false, unlocked);
        QCOMPARE(row.text, text);
        QCOMPARE(row.isLocked, locked);
        QCOMPARE(row.showsThumbnail, thumbnail);
        QCOMPARE(row.isUnlocked, unlocked);
    }

    void menuEntriesPerLockState_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("lockedFlag");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("symbols");
        QTest::newRow("not locked") << "plain" << false << false << QStringList{"Share", "Set Password", "Delete"}
                                    << QStringList{"square.and.arrow.up", "lock", "trash"};
        // The unlocked state means nothing for an item that is not locked, so the menu equals that
        // of the row above.
        QTest::newRow("not locked, in the unlocked set")
            << "plain" << false << true << QStringList{"Share", "Set Password", "Delete"}
            << QStringList{"square.and.arrow.up", "lock", "trash"};
        QTest::newRow("locked") << "secret" << true << false << QStringList{"Share", "Unlock", "Delete"}
                                << QStringList{"square.and.arrow.up", "lock.open", "trash"};
        // The only state with four entries. "Lock" closes the item again, while "Remove Password"
        // takes the symbol that "Unlock" has in the locked menu.
        QTest::newRow("locked, unlocked") << "secret" << true << true
                                          << QStringList{"Share", "Lock", "Remove Password", "Delete"}
                                          << QStringList{"square.and.arrow.up", "lock", "lock.open", "trash"};
        // Sealed content gets the locked menu although the flag is false, in line with isLocked in
        // the text test.
        QTest::newRow("sealed") << "e2ee:v1:abc" << false << false << QStringList{"Share", "Unlock", "Delete"}
                                << QStringList{"square.and.arrow.up", "lock.open", "trash"};
    }
    void menuEntriesPerLockState()
    {
        QFETCH(QString, content);
        QFETCH(bool, lockedFlag);
        QFETCH(bool, unlocked);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, symbols);
        const auto row =
            ClipboardRowPresentation::make(*item(ClipboardItemType::text, content, QString(), lockedFlag), false, unlocked);
        QStringList gotTitles, gotSymbols;
        int separators = 0;
        for (const auto& entry : row.menuEntries()) {
            gotTitles << entry.title;
            gotSymbols << entry.symbol;
            // The bool adds 0 or 1, so the sum is the number of entries with a separator before
            // them.
            separators += entry.separatorBefore;
        }
        QCOMPARE(gotTitles, titles);
        QCOMPARE(gotSymbols, symbols);
        // One separator, just before Delete.
        QCOMPARE(separators, 1);
        // A total of one together with this check on the last entry pins the separator's place;
        // neither would do so alone.
        QVERIFY(row.menuEntries().back().separatorBefore);
        QCOMPARE(row.menuEntries().back().action, ClipboardRowAction::deleteItem);
    }

    void coloursAtRestAndSelected_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("heart");
        QTest::addColumn<QColor>("more");
        QTest::addColumn<QColor>("lock");
        const QColor label = SystemColors::label(), secondary = SystemColors::secondaryLabel();
        const QColor separator = SystemColors::separator(), red = SystemColors::systemRed();
        const QColor white(Qt::white);
        // As decimal values these are (30, 58, 138) and (255, 230, 128), clearly on either side of
        // any split into dark and light.
        const QString dark = QStringLiteral("#1E3A8A"), light = QStringLiteral("#FFE680");
        // The rows at rest also pass the dark colour, which shows that the selection colour has no
        // effect while selected is false.
        QTest::newRow("rest") << false << dark << false << false << label << separator << secondary << secondary;
        // Locking dims the text only at rest. On a selection, locked text gets the same colour as
        // other text: white on dark, the label colour on light.
        QTest::newRow("rest, locked") << false << dark << true << false << secondary << separator << secondary
                                      << secondary;
        QTest::newRow("rest, favourite") << false << dark << false << true << label << red << secondary << secondary;
        QTest::newRow("dark selection") << true << dark << false << false << white << faintWhite() << white
                                        << faintWhite();
        QTest::newRow("dark selection, locked") << true << dark << true << false << white << faintWhite() << white
                                                << faintWhite();
        // A favourite's heart stays red on every background; only the empty heart adapts to the
        // selection.
        QTest::newRow("dark selection, favourite") << true << dark << false << true << white << red << white
                                                   << faintWhite();
        QTest::newRow("light selection") << true << light << false << false << label << separator << secondary
                                         << secondary;
        QTest::newRow("light selection, locked") << true << light << true << false << label << separator
                                                 << secondary << secondary;
        QTest::newRow("light selection, favourite") << true << light << false << true << label << red << secondary
                                                    << secondary;
    }
    void coloursAtRestAndSelected()
    {
        QFETCH(bool, selected);
        QFETCH(QString, selection);
        QFETCH(bool, locked);
        QFETCH(bool, favorite);
        QFETCH(QColor, text);
        QFETCH(QColor, heart);
        QFETCH(QColor, more);
        QFETCH(QColor, lock);
        const auto row =
            ClipboardRowPresentation::make(*item(ClipboardItemType::text, "x", QString(), locked), favorite, false);
        QCOMPARE(row.heartSymbol(), favorite ? QStringLiteral("heart.fill") : QStringLiteral("heart"));
        const auto colors = row.colors(selected, QColor(selection));
        QCOMPARE(colors.text, text);
        QCOMPARE(colors.heart, heart);
        QCOMPARE(colors.moreButton, more);
        QCOMPARE(colors.lockIcon, lock);
    }

    void listFontSizeFallsBackTo14_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<double>("size");
        // An invalid QVariant tells the test body to leave the setting unstored.
        QTest::newRow("absent") << QVariant() << 14.0;
        QTest::newRow("zero") << QVariant(qint64(0)) << 14.0;
        QTest::newRow("negative") << QVariant(qint64(-3)) << 14.0;
        QTest::newRow("negative decimal") << QVariant(-0.5) << 14.0;
        // A string is not converted, even when it spells a usable number: "18" gives 14, while the
        // integer 18 below gives 18.
        QTest::newRow("not a number") << QVariant(QStringLiteral("18")) << 14.0;
        QTest::newRow("whole") << QVariant(qint64(18)) << 18.0;
        QTest::newRow("decimal") << QVariant(12.5) << 12.5;
        // There is no upper limit; any positive number is passed on as it is.
        QTest::newRow("huge") << QVariant(qint64(10000)) << 10000.0;
    }
    void listFontSizeFallsBackTo14()
    {
        QFETCH(QVariant, stored);
        QFETCH(double, size);
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("listFontSize"), stored);
        QCOMPARE(ClipboardRowPresentation::listFontSize(), size);
    }
};

ZX_TEST_MAIN(TestClipboardRowPresentation)
#include "TestClipboardRowPresentation.moc"
