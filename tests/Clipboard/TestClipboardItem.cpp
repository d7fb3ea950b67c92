/*
 * Exercises clipboard items through their results: type names, preview and detail text, content
 * keys, image hashes, and images and thumbnails read from files. The helpers at the top build
 * items that hold their content or, for stored images, just a file path that ClipboardPersistence
 * gave back. Text cases are Qt Test tables: a slot ending in _data fills the rows, and the slot it
 * is named after runs once per row and builds its items from the columns. Image cases write real
 * files and go through a thumbnail cache shared by the whole process, so items get fresh UUIDs to
 * keep one test's entries out of another's way.
 */
#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardPersistence.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QThread>

#include <future>

namespace {

// Builds an item of whatever type is passed, images and non-string contents included. Two calls
// with equal content still give different UUIDs, which the "never share" rows of contentKey_data
// depend on. A missing name and an empty name stay distinct.
ClipboardItemPtr textItem(ClipboardItemType type, const QVariant& content, std::optional<QString> name = std::nullopt)
{
    auto item = ClipboardItem::make(QUuid::createUuid(), type, content, QDateTime::currentDateTimeUtc());
    item->name = std::move(name);
    return item;
}

// Fills the picture with one colour and paints its top-left quarter yellow, so that a flipped,
// shifted or badly scaled copy shows in a few pixels. The halves use integer division: 31 by 17
// gives a yellow area of 15 by 8. With the default colour the picture is fully opaque.
QImage testPicture(int width, int height, QColor colour = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::yellow);
    return image;
}

// An image item as the store hands it back: no content, only the file path.
ClipboardItemPtr storedImageItem(const QImage& picture, QString* pathOut = nullptr)
{
    // The file and the item must share this id, because an item can also find its image file by id
    // alone.
    const QUuid id = QUuid::createUuid();
    const QString path = ClipboardPersistence::saveImageToFile(picture, id);
    auto item = ClipboardItem::make(id, ClipboardItemType::image, QVariant(), QDateTime::currentDateTimeUtc());
    // Set directly because make() takes no path. The content stays an invalid QVariant, so image()
    // has nothing to return but what the file holds.
    item->_imagePath = path;
    if (pathOut)
        *pathOut = path;
    return item;
}

} // namespace

// Qt Test runs the private slots as tests, in the order they are declared. itemOfRow sits outside
// that section, so it is a plain helper and not a test. Because the class uses Q_OBJECT inside a
// .cpp file, the moc output has to be included at the end.
class TestClipboardItem : public QObject {
    Q_OBJECT

    // The item a row of the previewText and detailText tables describes.
    static ClipboardItemPtr itemOfRow()
    {
        // QFETCH finds columns of the current row by name and exact type, so a table used with
        // this helper needs an int "type" and QVariant "content" and "name" columns. It works only
        // while a row is running.
        QFETCH(int, type);
        QFETCH(QVariant, content);
        QFETCH(QVariant, name);
        // An invalid QVariant means no name at all, whereas QVariant("") is valid and gives an
        // empty name. The "empty name ignored" row relies on that difference.
        return textItem(ClipboardItemType(type), content,
                        name.isValid() ? std::optional<QString>(name.toString()) : std::nullopt);
    }

private slots:
    void typeNamesRoundTrip()
    {
        const QList<std::pair<ClipboardItemType, QString>> names = {
            {ClipboardItemType::text, "text"},
            {ClipboardItemType::image, "image"},
            {ClipboardItemType::url, "url"},
            {ClipboardItemType::rtf, "rtf"},
        };
        for (const auto& [type, name] : names) {
            QCOMPARE(rawValue(type), name);
            QCOMPARE(clipboardItemTypeFromRawValue(name), std::optional<ClipboardItemType>(type));
        }
        // The lookup is case sensitive, and an unknown name gives no value instead of falling back
        // to a default type.
        QCOMPARE(clipboardItemTypeFromRawValue("Text"), std::nullopt);
        QCOMPARE(clipboardItemTypeFromRawValue("file"), std::nullopt);
    }

    void previewText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QString>("expected");

        // The enum travels through the table as an int and is cast back in itemOfRow.
        const int text = int(ClipboardItemType::text);
        const QVariant noName;
        const QString hundred = QString("a").repeated(100);

        // The blank lines before "hello" and between the two words are skipped and do not count
        // towards the two. "third" would be the third non-empty line, so it is dropped, without
        // dots.
        QTest::newRow("first two non-empty lines, trimmed")
            << text << QVariant("\n\n  hello  \n\n world\nthird") << noName << "hello\nworld";
        // U+2028 is the line separator. The CR and LF pair must not use up one of the two places
        // with an empty line, so "one" and "two" are taken and "three" is left out.
        QTest::newRow("every kind of line break splits")
            << text << QVariant(QString("one\r\ntwo") + QChar(0x2028) + "three") << noName << "one\ntwo";
        QTest::newRow("next line and paragraph separator split")
            << text << QVariant(QString(" ") + QChar(0x85) + "a" + QChar(0x2029) + "b") << noName << "a\nb";
        // Trimming also covers U+00A0 and the ideographic space U+3000. The second line holds only
        // tabs, so it counts as empty and "y" becomes the second line.
        QTest::newRow("tabs and no-break spaces trimmed")
            << text << QVariant(QString("\t") + QChar(0xA0) + "x" + QChar(0x3000) + "\t\n\t\t\ny") << noName << "x\ny";
        QTest::newRow("inner spaces kept") << text << QVariant("  a  b  ") << noName << "a  b";
        // String content that is blank throughout gives the word "Empty". Content that is no
        // string gives an empty string instead, as the rows with 42 and with no content show.
        QTest::newRow("only spaces and newlines") << text << QVariant(" \n\t\n  \r\n ") << noName << "Empty";
        QTest::newRow("empty text") << text << QVariant(QString()) << noName << "Empty";
        // The limit of 100 is inclusive. The three dots come on top of it, so a cut preview of
        // plain letters is 103 characters long.
        QTest::newRow("exactly 100 characters") << text << QVariant(hundred) << noName << hundred;
        QTest::newRow("101 characters cut") << text << QVariant(hundred + "b") << noName << hundred + "...";
        // Counted in user-perceived characters: each of these is one.
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
        // One family is four emoji of two UTF-16 units each plus three joiners, 11 units in all. A
        // hundred of them take 1100 units and must still pass uncut, so the limit cannot be
        // applied to QString::size().
        QTest::newRow("100 family emoji unchanged") << text << QVariant(family.repeated(100)) << noName
                                                    << family.repeated(100);
        QTest::newRow("101 family emoji cut") << text << QVariant(family.repeated(101)) << noName
                                              << family.repeated(100) + "...";
        // One letter with two combining marks takes three UTF-16 units but counts as one
        // character. A cut must never separate the marks from their letter.
        const QString combined = QString::fromUtf8("e\u0301\u0323");
        QTest::newRow("100 combining sequences unchanged") << text << QVariant(combined.repeated(100)) << noName
                                                           << combined.repeated(100);
        QTest::newRow("101 combining sequences cut") << text << QVariant(combined.repeated(101)) << noName
                                                     << combined.repeated(100) + "...";
        // A flag is a pair of regional indicators, four UTF-16 units. In a run of 202 indicators
        // the pairs are counted from the start, giving 101 flags, and the cut falls between two
        // pairs.
        const QString flag = QString::fromUtf8("\U0001F1EB\U0001F1F7");
        QTest::newRow("flags count once each") << text << QVariant(flag.repeated(101)) << noName
                                               << flag.repeated(100) + "...";
        // The limit applies to the joined preview, its line feed included.
        QTest::newRow("two lines over the limit together")
            << text << QVariant(QString("x").repeated(60) + "\n" + QString("y").repeated(60)) << noName
            << QString("x").repeated(60) + "\n" + QString("y").repeated(39) + "...";
        // Long texts: the preview looks at their beginning first (some
        // thousands of units), and further only while that does not settle it.
        const qsizetype firstLook = ClipboardItem::previewWindowStart;
        // Twenty times five characters is exactly 100, so the cut comes right after a space. That
        // space stays before the dots, since lines are trimmed before the cut and not after it.
        QTest::newRow("one line of ten megabytes cut")
            << text << QVariant(QStringLiteral("word ").repeated(2 * 1024 * 1024)) << noName
            << QStringLiteral("word ").repeated(20) + "...";
        // A first look that finds only blanks must not settle on "Empty", because a word may still
        // follow further on.
        QTest::newRow("spaces longer than the first look, then a word")
            << text << QVariant(QString(firstLook * 3, u' ') + "word") << noName << "word";
        // "x", the line feed and 98 times "y" make up the 100 characters.
        QTest::newRow("blank lines longer than the first look, then two lines")
            << text << QVariant(QString(firstLook * 3, u'\n') + "x\n" + QString(firstLook * 2, u'y')) << noName
            << "x\n" + QString("y").repeated(98) + "...";
        // Both preview lines are complete near the start, so the long third line neither adds dots
        // nor needs to be read.
        QTest::newRow("two short lines, then a long rest")
            << text << QVariant(QStringLiteral("a\nb\n") + QString(firstLook * 4, u'c')) << noName << "a\nb";
        // The first look ends inside the run of spaces. Trimming there would be wrong, since the
        // later "y" makes them inner spaces: 50 letters and 50 spaces fill the limit, and dots
        // follow.
        QTest::newRow("spaces across the first look's end, then more")
            << text << QVariant(QString("x").repeated(50) + QString(firstLook, u' ') + "y") << noName
            << QString("x").repeated(50) + QString(50, u' ') + "...";
        // Differs from the row before only in the missing "y". Now the spaces really end the line,
        // so they are trimmed and nothing is cut.
        QTest::newRow("a short line ending in spaces across the first look's end")
            << text << QVariant(QString("x").repeated(50) + QString(firstLook, u' ')) << noName
            << QString("x").repeated(50);
        // One letter followed by more combining marks than the first look covers is still a single
        // character. It counts as one, which leaves room for 99 times "b" before the dots.
        const QString longCluster = QStringLiteral("a") + QString(firstLook + 100, QChar(0x0301));
        QTest::newRow("one character longer than the first look")
            << text << QVariant(longCluster + QString("b").repeated(100)) << noName
            << longCluster + QString("b").repeated(99) + "...";
        QTest::newRow("rtf like text") << int(ClipboardItemType::rtf) << QVariant(" bold\n\nitalic ") << noName
                                       << "bold\nitalic";
        QTest::newRow("url like text") << int(ClipboardItemType::url) << QVariant(" https://a.example ") << noName
                                       << "https://a.example";
        QTest::newRow("content not a string") << text << QVariant(42) << noName << "";
        QTest::newRow("no content") << text << QVariant() << noName << "";
        QTest::newRow("name wins") << text << QVariant("body") << QVariant("My label") << "My label";
        // Only an empty name falls back to the content. A blank one is used as it stands, without
        // trimming.
        QTest::newRow("name of two spaces kept") << text << QVariant("body") << QVariant("  ") << "  ";
        QTest::newRow("empty name ignored") << text << QVariant("body") << QVariant("") << "body";
        QTest::newRow("unnamed image") << int(ClipboardItemType::image) << QVariant(testPicture(4, 4)) << noName
                                       << "Image";
        QTest::newRow("named image") << int(ClipboardItemType::image) << QVariant(testPicture(4, 4))
                                     << QVariant("Diagram") << "Diagram";
    }

    void previewText()
    {
        QFETCH(QString, expected);
        QCOMPARE(itemOfRow()->previewText(), expected);
    }

    void detailText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QString>("expected");

        // Trims the ends of the whole text, not of each line, and keeps the inner line break.
        QTest::newRow("text trimmed") << int(ClipboardItemType::text) << QVariant("\n  two\nlines \t\n") << QVariant()
                                      << "two\nlines";
        QTest::newRow("rtf trimmed") << int(ClipboardItemType::rtf) << QVariant("  rich  ") << QVariant() << "rich";
        // The spaces around a link are kept here, although previewText trims them for the same
        // kind of item.
        QTest::newRow("url kept as is") << int(ClipboardItemType::url) << QVariant("  https://a.example/x  ")
                                        << QVariant() << "  https://a.example/x  ";
        QTest::newRow("text ignores its name") << int(ClipboardItemType::text) << QVariant("body") << QVariant("Label")
                                               << "body";
        QTest::newRow("not a string") << int(ClipboardItemType::text) << QVariant(3.5) << QVariant() << "";
        QTest::newRow("image") << int(ClipboardItemType::image) << QVariant(testPicture(2, 2)) << QVariant()
                               << "Image (Click to copy)";
        // The detail text of an image depends on its type alone, so neither missing content nor a
        // name changes it.
        QTest::newRow("named image") << int(ClipboardItemType::image) << QVariant() << QVariant("Label")
                                     << "Image (Click to copy)";
    }

    void detailText()
    {
        QFETCH(QString, expected);
        QCOMPARE(itemOfRow()->detailText(), expected);
    }

    // Each row describes two items, and "same" says whether their keys must be equal.
    void contentKey_data()
    {
        QTest::addColumn<int>("typeA");
        QTest::addColumn<QVariant>("contentA");
        QTest::addColumn<int>("typeB");
        QTest::addColumn<QVariant>("contentB");
        QTest::addColumn<bool>("same");

        const int text = int(ClipboardItemType::text);
        const int url = int(ClipboardItemType::url);
        const int rtf = int(ClipboardItemType::rtf);
        const int image = int(ClipboardItemType::image);
        QTest::newRow("equal texts share a key") << text << QVariant("hello") << text << QVariant("hello") << true;
        QTest::newRow("equal links share a key") << url << QVariant("https://a.example") << url
                                                 << QVariant("https://a.example") << true;
        QTest::newRow("equal rich texts share a key") << rtf << QVariant("b") << rtf << QVariant("b") << true;
        // The key covers the untrimmed text, so one trailing space is enough to make it differ.
        QTest::newRow("different texts differ") << text << QVariant("hello") << text << QVariant("hello ") << false;
        // The kind at the front of the key keeps these two apart, although their strings are
        // equal.
        QTest::newRow("same text, other kind") << text << QVariant("https://a.example") << url
                                               << QVariant("https://a.example") << false;
        // The two pictures are identical, but an image's key is built from its UUID, and each item
        // has its own.
        QTest::newRow("images never share") << image << QVariant(testPicture(3, 3)) << image
                                            << QVariant(testPicture(3, 3)) << false;
        QTest::newRow("non-string contents never share") << text << QVariant(7) << text << QVariant(7) << false;
    }

    void contentKey()
    {
        QFETCH(int, typeA);
        QFETCH(QVariant, contentA);
        QFETCH(int, typeB);
        QFETCH(QVariant, contentB);
        QFETCH(bool, same);
        auto a = textItem(ClipboardItemType(typeA), contentA);
        auto b = textItem(ClipboardItemType(typeB), contentB);
        QCOMPARE(a->contentKey() == b->contentKey(), same);

        // The form: "<kind>:" then a signed decimal hash or the item's UUID.
        for (const auto& item : {a, b}) {
            const QString key = item->contentKey();
            const QString prefix = rawValue(item->type) + ":";
            QVERIFY2(key.startsWith(prefix), qPrintable(key));
            const QString rest = key.mid(prefix.size());
            // Tests the exact type held, not whether it converts to a string: QVariant(7) would
            // convert, yet its key takes the UUID form.
            const bool hashed = item->type != ClipboardItemType::image
                && item->_content.metaType() == QMetaType::fromType<QString>();
            if (hashed)
                QVERIFY2(QRegularExpression("^-?[0-9]+$").match(rest).hasMatch(), qPrintable(key));
            else
                QCOMPARE(rest, item->idString());
        }
    }

    void idStringIsUpperCaseCanonical()
    {
        auto item = textItem(ClipboardItemType::text, "x");
        // QUuid::toString() gives lower-case digits in braces by default, so the item's form has
        // to differ from it in both respects.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(item->idString())
                    .hasMatch());
    }

    void imageHashDependsOnPixelsOnly()
    {
        const QImage picture = testPicture(31, 17);
        const QString hash = computeImageHash(picture);
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(hash).hasMatch());
        QCOMPARE(computeImageHash(picture), hash);

        // The same pixels in another format, with other metadata, or a deep copy.
        QImage opaque = picture.convertToFormat(QImage::Format_RGB32);
        // Format_RGB32 has no alpha channel, but the picture is opaque, so dropping alpha changes
        // no pixel.
        QCOMPARE(computeImageHash(opaque), hash);
        QImage annotated = picture.copy();
        // QImage saves text and resolution into a PNG, so they would change a hash taken over a
        // file encoded with them.
        annotated.setText("Comment", "pasted from elsewhere");
        annotated.setDotsPerMeterX(7000);
        annotated.setDotsPerMeterY(7000);
        QCOMPARE(computeImageHash(annotated), hash);
        QImage reloaded;
        QVERIFY(reloaded.loadFromData(*ClipboardPersistence::pngData(picture), "png"));
        QCOMPARE(computeImageHash(reloaded), hash);

        // One changed pixel, or another size, is another picture.
        QImage changed = picture.copy();
        // This is the last pixel of the last row in a 31 by 17 picture, so a hash that stopped
        // short of the end would miss the change.
        changed.setPixel(30, 16, qRgb(1, 2, 3));
        QVERIFY(computeImageHash(changed) != hash);
        QVERIFY(computeImageHash(testPicture(31, 18)) != hash);
    }

    void imageWithoutPngFormHashesToFreshUuid()
    {
        // A null image cannot be encoded, so each call returns a new UUID instead of a hash. Two
        // such images therefore never look like duplicates, and the length of 36 instead of 64
        // tells the two forms apart.
        const QString first = computeImageHash(QImage());
        const QString second = computeImageHash(QImage());
        QCOMPARE(first.size(), 36);
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(first).hasMatch());
        QVERIFY(first != second);
    }

    void storedImageReadsItsFileEachTime()
    {
        QString path;
        auto item = storedImageItem(testPicture(40, 20), &path);
        QCOMPARE(item->imageFilePath(), std::optional<QString>(path));
        QCOMPARE(item->image().size(), QSize(40, 20));
        QCOMPARE(item->content().value<QImage>().size(), QSize(40, 20));
        QVERIFY(!item->_content.isValid()); // nothing kept in the item

        // A live image is returned as held.
        const QImage live = testPicture(8, 6);
        auto liveItem = textItem(ClipboardItemType::image, QVariant(live));
        QCOMPARE(liveItem->image(), live);
        QCOMPARE(liveItem->content().value<QImage>(), live);
        // Holding an image does not imply a file: nothing was saved under this id.
        QCOMPARE(liveItem->imageFilePath(), std::nullopt);

        // Other kinds have no image.
        QVERIFY(textItem(ClipboardItemType::text, "x")->image().isNull());
    }

    void imageItemWithoutLoadedPathFindsItsFileByIdOnly()
    {
        const QUuid id = QUuid::createUuid();
        auto item = ClipboardItem::make(id, ClipboardItemType::image, QVariant(), QDateTime::currentDateTimeUtc());
        // This miss must not be remembered, as the same item has to find the file once it is saved
        // below.
        QCOMPARE(item->imageFilePath(), std::nullopt);
        const QString path = ClipboardPersistence::saveImageToFile(testPicture(5, 5), id);
        QCOMPARE(item->imageFilePath(), std::optional<QString>(path));
        QCOMPARE(item->image().size(), QSize(5, 5));

        // A text item with the same id never looks in the images folder.
        auto text = ClipboardItem::make(id, ClipboardItemType::text, "x", QDateTime::currentDateTimeUtc());
        QCOMPARE(text->imageFilePath(), std::nullopt);
    }

    void deletedFileGivesNothing()
    {
        QString path;
        auto item = storedImageItem(testPicture(30, 30), &path);
        QVERIFY(QFile::remove(path));
        // The item still carries the path, so the result has to come from a check on disk.
        QCOMPARE(item->imageFilePath(), std::nullopt);
        QVERIFY(item->image().isNull());
        // The content is an invalid QVariant here, not a valid one wrapping a null image.
        QVERIFY(!item->content().isValid());
        // The thumbnails are requested for the first time after the deletion. One made earlier
        // could still be answered from the cache.
        QVERIFY(item->thumbnail(80).isNull());
        QVERIFY(item->gridThumbnail(200).isNull());
        QVERIFY(item->cachedGridThumbnail(200).isNull());
    }

    void fittedImageIsMadeAtTheFittedSize_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QSize>("fitTo");
        QTest::newRow("stored, smaller") << true << QSize(100, 50);
        QTest::newRow("stored, as it is") << true << QSize(400, 200);
        QTest::newRow("held, smaller") << false << QSize(100, 50);
        QTest::newRow("held, as it is") << false << QSize(400, 200);
    }

    void fittedImageIsMadeAtTheFittedSize()
    {
        QFETCH(bool, stored);
        QFETCH(QSize, fitTo);
        const QImage picture = testPicture(400, 200);
        const ClipboardItemPtr item = stored ? storedImageItem(picture)
                                             : ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image,
                                                                   QVariant(picture), QDateTime::currentDateTimeUtc());
        // The callback receives the picture's size and returns the wanted one. It answers with
        // fitTo only for 400 by 200, so a call with any other size would make the size check below
        // fail.
        const auto fit = [fitTo](const QSize& size) { return size == QSize(400, 200) ? fitTo : size; };
        const QImage fitted = item->fittedImage(fit);
        QCOMPARE(fitted.size(), fitTo);
        // The yellow quarter stays the top-left quarter.
        QCOMPARE(fitted.pixelColor(fitTo.width() / 4, fitTo.height() / 4), QColor(Qt::yellow));
        // Points at one and three quarters lie in the middle of their areas, away from the edges
        // that scaling blends. For 100 by 50 they are (25, 12) and (75, 37).
        QCOMPARE(fitted.pixelColor(fitTo.width() * 3 / 4, fitTo.height() * 3 / 4), QColor(Qt::darkCyan));
        QVERIFY(textItem(ClipboardItemType::text, "words")->fittedImage(fit).isNull());
    }

    void listThumbnailSizeAndCaching_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<double>("points");
        QTest::addColumn<QSize>("pixels");

        // The longer side gets two pixels per point: 80 points allow 160 pixels, so 1000 by 500
        // becomes 160 by 80.
        QTest::newRow("wide scaled to twice the points") << QSize(1000, 500) << 80.0 << QSize(160, 80);
        // The height is limited to 80 pixels, and the width follows as 300 * 80 / 900 = 26.7,
        // rounded to 27.
        QTest::newRow("tall scaled to twice the points") << QSize(300, 900) << 40.0 << QSize(27, 80);
        QTest::newRow("small not enlarged") << QSize(50, 30) << 80.0 << QSize(50, 30);
    }

    void listThumbnailSizeAndCaching()
    {
        QFETCH(QSize, picture);
        QFETCH(double, points);
        QFETCH(QSize, pixels);
        auto item = storedImageItem(testPicture(picture.width(), picture.height()));
        const QImage thumb = item->thumbnail(points);
        QCOMPARE(thumb.size(), pixels);
        // The ratio makes a 160 pixel image draw 80 points wide. It is set on pictures that were
        // not scaled, too.
        QCOMPARE(thumb.devicePixelRatio(), 2.0);

        // Keyed by the item alone: another size gives the same thumbnail.
        QCOMPARE(item->thumbnail(points * 3).size(), pixels);
        // Another object for the same entry finds it in the process-wide cache.
        auto again = ClipboardItem::make(item->id, ClipboardItemType::image, QVariant(), item->timestamp);
        // In the first row a new decode at 400 points would be 800 pixels wide, so a width of 160
        // shows that the cached image was returned.
        QCOMPARE(again->thumbnail(points * 5).size(), pixels);
    }

    void noThumbnailBeforeTheFileIsWritten()
    {
        const QUuid id = QUuid::createUuid();
        const QImage live = testPicture(400, 200);
        auto item = ClipboardItem::make(id, ClipboardItemType::image, QVariant(live), QDateTime::currentDateTimeUtc());
        // Thumbnails are made from the file, so the image held by the item does not help here.
        QVERIFY(item->thumbnail(80).isNull());
        QVERIFY(item->gridThumbnail(200).isNull());
        QVERIFY(item->cachedGridThumbnail(200).isNull());

        // Nothing was cached by the misses: once the file exists both appear.
        ClipboardPersistence::saveImageToFile(live, id);
        QCOMPARE(item->thumbnail(80).size(), QSize(160, 80));
        QCOMPARE(item->gridThumbnail(200).size(), QSize(400, 200));
    }

    void gridThumbnailCacheKeyedByWholePoints()
    {
        auto item = storedImageItem(testPicture(2000, 1000));
        // cachedGridThumbnail only looks in the cache and never decodes, so it gives a null image
        // until gridThumbnail has run for that size.
        QVERIFY(item->cachedGridThumbnail(200).isNull());
        const QImage grid = item->gridThumbnail(200);
        QCOMPARE(grid.size(), QSize(400, 200));
        // Unlike the list thumbnail, the grid one carries no scale: it has 400 pixels for 200
        // points but reports a ratio of 1.
        QCOMPARE(grid.devicePixelRatio(), 1.0);
        // The fraction is cut off, not rounded: 200.9 must find the entry for 200, while rounding
        // would look for 201.
        QCOMPARE(item->cachedGridThumbnail(200.9).size(), QSize(400, 200));
        // Copies of a QImage keep its cacheKey, so equal keys mean the very image made above and
        // not an equal one decoded again.
        QCOMPARE(item->cachedGridThumbnail(200.0).cacheKey(), grid.cacheKey());

        // 199 points is another entry, made only by the decoding call.
        QVERIFY(item->cachedGridThumbnail(199).isNull());
        QCOMPARE(item->gridThumbnail(199).size(), QSize(398, 199));
        // Truncation again: 199.5 belongs to 199, while rounding would return the 400 pixel entry.
        QCOMPARE(item->cachedGridThumbnail(199.5).size(), QSize(398, 199));

        // Text items have no thumbnails.
        auto text = textItem(ClipboardItemType::text, "x");
        QVERIFY(text->thumbnail(80).isNull());
        QVERIFY(text->gridThumbnail(200).isNull());
    }

    void thumbnailsAreMadeOffTheMainThread()
    {
        auto item = storedImageItem(testPicture(1200, 600));
        QThread* worker = nullptr;
        // Threads of their own, not Qt's pool: the thread sanitizer cannot see
        // the locks inside Qt that hand a task to a pool thread it reuses.
        auto future = std::async(std::launch::async, [item, &worker] {
            // Written on the other thread and read only after future.get(), which orders the two
            // accesses. The item is captured by value, so the thread shares its ownership.
            worker = QThread::currentThread();
            return std::make_pair(item->thumbnail(80), item->gridThumbnail(200));
        });
        const auto [list, grid] = future.get();
        QVERIFY(worker && worker != QThread::currentThread());
        QCOMPARE(list.size(), QSize(160, 80));
        QCOMPARE(grid.size(), QSize(400, 200));
        // The pixels survive the trip: the top-left quarter is yellow.
        QCOMPARE(QColor(list.pixel(10, 10)), QColor(Qt::yellow));
        // The list thumbnail is 160 by 80, so yellow reaches to about (80, 40). (10, 10) lies well
        // inside it and (150, 70) well outside. pixel() takes raw pixels and ignores the ratio of
        // 2.
        QCOMPARE(QColor(list.pixel(150, 70)), QColor(Qt::darkCyan));
    }

    void concurrentThumbnailRequestsAgree()
    {
        auto item = storedImageItem(testPicture(900, 300));
        std::vector<std::future<QImage>> futures;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            futures.push_back(std::async(std::launch::async, [item, i] {
                // Odd indexes ask for the list thumbnail and even ones for the grid, so both kinds
                // are requested at once for one item. From 900 by 300 they come out as 160 by 53
                // (53.3 rounded) and 300 by 100.
                return i % 2 ? item->thumbnail(80) : item->gridThumbnail(150);
            }));
        }
        for (int i = 0; i < int(futures.size()); ++i)
            QCOMPARE(futures[i].get().size(), i % 2 ? QSize(160, 53) : QSize(300, 100));
    }
};

ZX_TEST_MAIN(TestClipboardItem)
#include "TestClipboardItem.moc"
