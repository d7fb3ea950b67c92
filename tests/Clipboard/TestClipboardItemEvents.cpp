// Clipboard items to and from their stored events of the clipboard channel.

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "TestEventRows.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace TestEventRows;

namespace {

// Passed to fromClipboardItem as the source device and expected back unchanged in the row's
// sourceDevice.
const QString deviceId = QStringLiteral("mac-TESTDEVICE");

} // namespace

// Covers both directions of the conversion, and the file an image row depends on. The records live
// in memory and no manager takes part, so a failure here lies in the conversion or in the image
// helpers it uses.
class TestClipboardItemEvents : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so no image file is left over
    // from the one before. imageItemsNameTheirFileAndHash needs that when it checks that the
    // directory does not exist.
    void init() { QDir(ClipboardPersistence::imagesDirectory()).removeRecursively(); }

    // Each row differs from the valid "text" row in what its label says, and "gives" tells whether
    // an item comes out. Channel and type are matched with their letter case; the id may be in
    // either case but must be the plain hyphenated form.
    void toClipboardItemGivesNothing_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("hasContent");
        QTest::addColumn<bool>("hasExistingFile");
        QTest::addColumn<bool>("gives");
        const QString ok = sampleId;
        QTest::newRow("text") << "clipboard.items" << ok << "text" << true << false << true;
        QTest::newRow("lower-case id") << "clipboard.items" << ok.toLower() << "url" << true << false << true;
        QTest::newRow("mixed-case id") << "clipboard.items" << "6f9619ff-8B86-d011-B42D-00c04fc964ff" << "text" << true
                                       << false << true;
        QTest::newRow("other channel") << "voice.items" << ok << "text" << true << false << false;
        QTest::newRow("channel in other case") << "Clipboard.items" << ok << "text" << true << false << false;
        QTest::newRow("id not a UUID") << "clipboard.items" << "item-1" << "text" << true << false << false;
        QTest::newRow("id in braces") << "clipboard.items" << "{" + ok + "}" << "text" << true << false << false;
        QTest::newRow("id without hyphens") << "clipboard.items" << QString(ok).remove('-') << "text" << true << false
                                            << false;
        QTest::newRow("id with a space") << "clipboard.items" << " " + ok << "text" << true << false << false;
        // Text kinds need content in the row itself; an image needs none, but its file has to
        // exist.
        QTest::newRow("text without content") << "clipboard.items" << ok << "text" << false << false << false;
        QTest::newRow("rtf without content") << "clipboard.items" << ok << "rtf" << false << false << false;
        QTest::newRow("unknown type") << "clipboard.items" << ok << "file" << true << false << false;
        QTest::newRow("type in other case") << "clipboard.items" << ok << "Text" << true << false << false;
        QTest::newRow("image with file") << "clipboard.items" << ok << "image" << false << true << true;
        QTest::newRow("image whose file is gone") << "clipboard.items" << ok << "image" << false << false << false;
    }
    void toClipboardItemGivesNothing()
    {
        QFETCH(QString, channel);
        QFETCH(QString, id);
        QFETCH(QString, type);
        QFETCH(bool, hasContent);
        QFETCH(bool, hasExistingFile);
        QFETCH(bool, gives);

        // Removed with its contents when the function returns, so it has to outlive the conversion
        // that looks for the file.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.png"));
        if (hasExistingFile) {
            QImage image(4, 4, QImage::Format_ARGB32);
            image.fill(Qt::red);
            QVERIFY(image.save(path));
        }
        // An image row gets its path even when no file was written there, so "image whose file is
        // gone" tests a missing file and not a missing path.
        EventRecord record = clipboardRow(type, hasContent ? std::optional<QString>(QStringLiteral("hello")) : std::nullopt,
                                          type == QLatin1String("image") ? std::optional<QString>(path) : std::nullopt);
        record.channel = channel;
        record.id = id;
        const ClipboardItemPtr item = toClipboardItem(record);
        QCOMPARE(bool(item), gives);
        // Compared as parsed UUIDs, so the lower-case and mixed-case spellings of an id count as
        // the same one.
        if (item)
            QCOMPARE(item->id, *UUIDString::parse(id));
    }

    void toClipboardItemCarriesNameLockAndTime()
    {
        EventRecord record = clipboardRow(QStringLiteral("url"), QStringLiteral("https://example.org"));
        // isLocked is the JSON string "true" here, not a boolean, and must still be read as
        // locked.
        record.metadata = R"({"name":"docs","isLocked":"true","isFavorite":true})";
        const ClipboardItemPtr item = toClipboardItem(record);
        QVERIFY(item);
        QCOMPARE(item->type, ClipboardItemType::url);
        QCOMPARE(item->content().toString(), QStringLiteral("https://example.org"));
        QCOMPARE(item->name, std::optional<QString>(QStringLiteral("docs")));
        QVERIFY(item->isLocked);
        QCOMPARE(item->timestamp, record.createdAt);
        // A link has no file of its own, so the path stays unset instead of becoming an empty
        // string.
        QVERIFY(!item->_imagePath);
    }

    void fromClipboardItemBuildsTheRow()
    {
        const QUuid uuid = QUuid::createUuid();
        // The 678 ms make a loss of precision visible in createdAt, updatedAt and createdMs.
        const QDateTime stamp = utc(QStringLiteral("2025-01-02 03:04:05.678"));
        const auto item = ClipboardItem::make(uuid, ClipboardItemType::text, QStringLiteral("héllo"), stamp);
        // The optional holds an empty string here rather than nothing, so the row builder has to
        // look at the text and not just at whether a name is set.
        item->name = QString();

        // The item does not carry the favourite flag into the row; the caller passes it, and it
        // ends up as isFavorite in the metadata.
        const EventRecord record = fromClipboardItem(*item, true, deviceId);
        QCOMPARE(record.id, UUIDString::string(uuid));
        QCOMPARE(record.channel, QStringLiteral("clipboard.items"));
        QCOMPARE(record.type, QStringLiteral("text"));
        QCOMPARE(record.sourceDevice, deviceId);
        QCOMPARE(record.sourcePlugin, QStringLiteral("clipboard"));
        QCOMPARE(record.author, QStringLiteral("system"));
        QCOMPARE(record.contentType, QStringLiteral("text"));
        QCOMPARE(record.content, std::optional<QString>(QStringLiteral("héllo")));
        QVERIFY(!record.contentPath && !record.parentId);
        QCOMPARE(parsed(record.metadata), QJsonObject({{"isFavorite", true}})); // an empty name is not written
        QCOMPARE(record.createdAt, stamp);
        QCOMPARE(record.updatedAt, stamp);
        QCOMPARE(record.createdMs, stamp.toMSecsSinceEpoch());
        // "héllo" has five characters, but é takes two bytes in UTF-8: 4 + 2 = 6.
        QCOMPARE(record.sizeBytes, qint64(6)); // UTF-8 bytes, not characters
        QVERIFY(!record.isDeleted && !record.synced && !record.encrypted && record.hasPayload);
        QCOMPARE(record.originSeq, qint64(0));

        // withName gives a new item and leaves the old one alone. The temporary lives until the
        // call has ended, so the reference passed in stays valid.
        const EventRecord named = fromClipboardItem(*item->withName(QStringLiteral("greeting")), false, deviceId);
        QCOMPARE(parsed(named.metadata), QJsonObject({{"isFavorite", false}, {"name", "greeting"}}));

        // And back again.
        const ClipboardItemPtr back = toClipboardItem(named);
        QVERIFY(back);
        QCOMPARE(back->id, uuid);
        QCOMPARE(back->content().toString(), QStringLiteral("héllo"));
        QCOMPARE(back->name, std::optional<QString>(QStringLiteral("greeting")));
    }

    // The conversion names the image's file and carries its hash; it writes no
    // file itself (the manager's store does, from the bytes it encoded once).
    void imageItemsNameTheirFileAndHash()
    {
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        const QUuid uuid = QUuid::createUuid();
        const ClipboardItemPtr item = ClipboardItem::make(uuid, ClipboardItemType::image, image, Clock::now());

        // No file exists for this id yet, so the row names none, and with no hash passed in the
        // conversion works it out from the picture.
        const EventRecord unsaved = fromClipboardItem(*item, false, deviceId);
        QVERIFY(!unsaved.contentPath);
        QVERIFY(!QDir(ClipboardPersistence::imagesDirectory()).exists());
        QCOMPARE(unsaved.metaString(QStringLiteral("imageHash")), computeImageHash(image));

        const std::optional<EncodedImage> encoded = encodeImage(image);
        QVERIFY(encoded);
        // The encoder's hash and the one computed from the picture agree, so rows written either
        // way can be matched with each other.
        QCOMPARE(encoded->hash, computeImageHash(image));
        const QString path = ClipboardPersistence::savePngDataToFile(encoded->png, uuid);
        QCOMPARE(TestFiles::read(path), encoded->png);
        // The file is there now, so the same item gives a row with a path. The hash passed in is
        // one no picture here has, which shows that it is stored as given and not computed again.
        const EventRecord record = fromClipboardItem(*item, false, deviceId, QStringLiteral("given-hash"));
        QCOMPARE(record.contentPath, std::optional<QString>(path));
        QCOMPARE(path, ClipboardPersistence::imagesDirectory() + '/' + UUIDString::string(uuid) + ".png");
        QVERIFY(!record.content);
        // The size counts the bytes of the text content, and an image row has none, however large
        // its file is.
        QCOMPARE(record.sizeBytes, qint64(0));
        QCOMPARE(record.metaString(QStringLiteral("imageHash")), std::optional<QString>("given-hash"));

        const ClipboardItemPtr back = toClipboardItem(record);
        QVERIFY(back);
        QCOMPARE(back->type, ClipboardItemType::image);
        QCOMPARE(back->_imagePath, record.contentPath);

        // The existence of the file is checked at each conversion: the record that just gave an
        // item gives nothing once its file is removed.
        QVERIFY(QFile::remove(*record.contentPath));
        QVERIFY(!toClipboardItem(record));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included here,
// after the class, for its slots and meta-object to be linked in.
ZX_TEST_MAIN(TestClipboardItemEvents)
#include "TestClipboardItemEvents.moc"
