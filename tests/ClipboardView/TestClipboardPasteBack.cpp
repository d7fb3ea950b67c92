/*
 * Checks the text that several selected clipboard rows combine into, the search for an item equal
 * to a given one, and the wording of two log lines. One seven-item list is built once in
 * initTestCase and shared by the tests, and the data rows name its entries by index, so order and
 * count matter. The data functions feed row numbers and expected strings, and each test body makes
 * one call to ClipboardPasteBack and compares the result.
 */
#include "ClipboardView/ClipboardPasteBack.h"
#include "TestMain.h"

#include <QTemporaryDir>
#include <QUuid>

namespace {

ClipboardItemPtr textItem(const QString& text, ClipboardItemType type = ClipboardItemType::text)
{
    return ClipboardItem::make(QUuid::createUuid(), type, text, QDateTime::currentDateTimeUtc());
}

// The path is set after construction because make is called here without one. A path to a file
// that does not exist is accepted, which row 3 relies on.
ClipboardItemPtr imageItem(const std::optional<QString>& path)
{
    auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(),
                                    QDateTime::currentDateTimeUtc());
    item->_imagePath = path;
    return item;
}

} // namespace

class TestClipboardPasteBack : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;
    QString m_imagePath;
    // The position of each entry is part of the tests. Reordering breaks the expected strings, and
    // an eighth entry would turn row 7, used below as the first index past the end, into a real
    // row.
    QList<ClipboardItemPtr> m_items;

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_imagePath = m_folder.filePath("picture.png");
        QImage picture(8, 6, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(m_imagePath));
        m_items = {
            textItem(QStringLiteral("  first line\n\t")),              // 0
            imageItem(m_imagePath),                                     // 1
            textItem(QStringLiteral("\nhttps://example.org/a b \n"), ClipboardItemType::url), // 2
            imageItem(m_folder.filePath("gone.png")),                   // 3: its file is gone
            ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QVariant(42),
                                QDateTime::currentDateTimeUtc()),      // 4: content that is not text
            textItem(QStringLiteral("inner\n\nlines stay")),            // 5
            textItem(QStringLiteral("   ")),                            // 6: blank
        };
    }

    void joinSelected_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QString>("joined");
        const QString path = QDir(m_folder.path()).filePath("picture.png");
        // Rows come in click order 2, 0, 1 but the result follows 0, 1, 2. Each text loses its
        // outer whitespace, while the space inside "a b" stays, and the image contributes its file
        // path.
        QTest::newRow("two texts and an image, in row order")
            << QList<int>{2, 0, 1} << QStringLiteral("first line\n%1\nhttps://example.org/a b").arg(path);
        QTest::newRow("an image whose file is gone") << QList<int>{3, 0}
                                                     << QStringLiteral("first line\nImage (path unavailable)");
        // Row 4 adds no line at all, whereas the blank row 6 below trims to an empty string and
        // still takes part in the join, which is why that result ends in a newline.
        QTest::newRow("content that is not text gives nothing") << QList<int>{4, 5}
                                                                << QStringLiteral("inner\n\nlines stay");
        QTest::newRow("rows outside the list are skipped") << QList<int>{-1, 7, 0, 100} << QStringLiteral("first line");
        QTest::newRow("a blank text gives an empty line") << QList<int>{6, 0, 5}
                                                          << QStringLiteral("first line\ninner\n\nlines stay\n");
        QTest::newRow("nothing selected") << QList<int>{} << QString();
    }

    void joinSelected()
    {
        QFETCH(QList<int>, rows);
        QFETCH(QString, joined);
        QCOMPARE(ClipboardPasteBack::joinSelected(m_items, rows), joined);
    }

    void indexOfSameItem_data()
    {
        QTest::addColumn<int>("probe");
        QTest::addColumn<int>("expected");
        // Probes: 0 same text as row 0 under a new id; 1 row 1's image itself;
        // 2 another image; 3 a url with row 0's text; 4 content not text.
        QTest::newRow("a text matches by its text") << 0 << 0;
        QTest::newRow("an image matches by its id") << 1 << 1;
        // This probe has the same file path as row 1 but a new id, so sharing a picture file is
        // not enough for a match.
        QTest::newRow("another image matches nothing") << 2 << -1;
        QTest::newRow("the type must be the same") << 3 << -1;
        QTest::newRow("content that is not text never matches") << 4 << -1;
    }

    void indexOfSameItem()
    {
        QFETCH(int, probe);
        QFETCH(int, expected);
        const QList<ClipboardItemPtr> probes = {
            textItem(QStringLiteral("  first line\n\t")), m_items[1], imageItem(m_imagePath),
            textItem(QStringLiteral("  first line\n\t"), ClipboardItemType::url), m_items[4]};
        // The list moved: the match is found at its new place.
        QList<ClipboardItemPtr> moved = m_items;
        // Reversing seven items puts row 0 at index 6 and row 1 at index 5, so an index computed
        // from the old order would fail.
        std::reverse(moved.begin(), moved.end());
        const int result = ClipboardPasteBack::indexOfSameItem(moved, *probes[probe]);
        // The index refers to the reversed list, so it is mapped back to the original row before
        // comparing. The -1 case is kept apart because moved[-1] would be out of range.
        QCOMPARE(result == -1 ? -1 : m_items.indexOf(moved[result]), expected);
    }

    // The log learns the row, the type and the length, never the content.
    void favoriteToggleLogLine_data()
    {
        QTest::addColumn<int>("itemRow");
        QTest::addColumn<QString>("line");
        // The length counts the untrimmed text: two spaces, ten characters, a newline and a tab
        // make 14.
        QTest::newRow("a text") << 0 << QStringLiteral("Toggling favorite for item at row 7: text, 14 characters");
        QTest::newRow("a link") << 2 << QStringLiteral("Toggling favorite for item at row 7: url, 26 characters");
        QTest::newRow("an image") << 1 << QStringLiteral("Toggling favorite for item at row 7: image");
    }

    void favoriteToggleLogLine()
    {
        QFETCH(int, itemRow);
        QFETCH(QString, line);
        const QString logged = ClipboardPasteBack::favoriteToggleLogLine(7, *m_items[itemRow]);
        QCOMPARE(logged, line);
        // Row 0 contains "first" and row 2 contains "example", so these two checks still catch
        // leaked content if the expected lines are ever edited.
        QVERIFY(!logged.contains(QStringLiteral("first")));
        QVERIFY(!logged.contains(QStringLiteral("example")));
    }

    void combinedLogLine()
    {
        QCOMPARE(ClipboardPasteBack::combinedLogLine(3), QStringLiteral("Combined 3 items into clipboard"));
    }
};

ZX_TEST_MAIN(TestClipboardPasteBack)
#include "TestClipboardPasteBack.moc"
