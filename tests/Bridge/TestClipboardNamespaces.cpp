/*
 * Stores a fixed set of event rows and picture files once, then puts calls to a bridge and
 * compares each answer with what those rows and files must give. Most slots are fed by a table of
 * cases and name rows by a short key, which a shared map turns into the random event id. Store,
 * history and library folder are shared by the whole run and not reset between slots. Qt Test runs
 * slots in declaration order, so the slots that compare exact lists and counts stand before those
 * that add, favourite or delete items.
 */
#include "Bridge/ImagesNamespace.h"
#include "Bridge/PluginBridge.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseDate.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordMapping.h"
#include "HugePicture.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"
#include "Platform/X11SelectionReader.h"
#include "Plugins/ScopeStore.h"
#include "TestEnvironment.h"
#include "TestMain.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>

// The clipboard and images namespaces answered through a bridge's headless
// entry, on the application's own (migrated, temporary) store and clipboard
// history: what each method reads, what each change hands to the clipboard
// manager, and that no call reads a file outside the image library.
namespace {

// One finished call as the tests see it. A success without a result has both optionals empty, so
// arrived is what tells it from a call that was not answered in time.
struct Answer {
    bool arrived = false;
    // Filled in only after the extra wait in call(), so 0 means a timeout and 2 or more means the
    // callback ran again.
    int answers = 0;
    std::optional<QString> error;
    std::optional<QJsonValue> result;
};

// Turns the asynchronous call into a value: it spins the event loop until the callback has run or
// the timeout passes. A timeout is not reported here; it shows as arrived being false and answers
// being 0, which the caller has to check.
Answer call(const std::shared_ptr<PluginBridge>& bridge, const QString& nameSpace, const QString& method,
            const QJsonObject& args)
{
    // Held by shared pointers and captured by value, because after a timeout the callback may
    // still run when this function has returned and its locals are gone.
    auto answer = std::make_shared<Answer>();
    auto count = std::make_shared<int>(0);
    bridge->handleRPC(nameSpace, method, args,
                      [answer, count](std::optional<QString> error, std::optional<QJsonValue> result) {
                          // Counted apart from the stored answer, as a second callback overwrites
                          // error and result and would otherwise leave no trace.
                          ++*count;
                          answer->arrived = true;
                          answer->error = std::move(error);
                          answer->result = std::move(result);
                      });
    (void)QTest::qWaitFor([&] { return answer->arrived; }, ZX_TRY_TIMEOUT_MS);
    // Exactly one answer: nothing more arrives a moment later.
    QTest::qWait(20);
    answer->answers = *count;
    return *answer;
}

// A one-colour picture of exactly the given size, encoded in memory. Tests keep the returned bytes
// where they later compare a file's content byte for byte.
QByteArray png(int width, int height, QColor color = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Creates the parent folders first, since opening a file for writing does not. QVERIFY returns
// only from this helper: a failure marks the test as failed, but the calling slot goes on. The
// file is flushed and closed when the local goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Keeps the order of the list, so comparing the outcome also checks the sorting. An entry without
// an id gives an empty string, and a value that is no array gives an empty list; both show up as a
// mismatch instead of a crash.
QStringList ids(const QJsonValue& list)
{
    QStringList found;
    for (const QJsonValue& entry : list.toArray())
        found << entry.toObject().value(QStringLiteral("id")).toString();
    return found;
}

// The CRC-32 that PNG chunks carry, computed bit by bit in the reflected form: start with all
// ones, shift right, invert at the end. It covers a chunk's type and data, not its length field.
quint32 pngCrc(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // Without the cast a byte of 0x80 or more could be sign-extended where char is signed, and
        // would flip the upper 24 bits as well.
        crc ^= quint8(byte);
        // Subtracting the low bit from zero gives a mask of all ones when the bit is set and zero
        // when it is not, so the polynomial is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Text that is not base64 gives an invalid QSize, and bytes that are no picture give 0 x 0, so
// neither can equal a size the tests expect.
QSize imageSize(const QString& base64, QByteArray* format = nullptr)
{
    const std::optional<QByteArray> bytes = Base64::decode(base64);
    if (!bytes)
        return {};
    // QBuffer takes a non-const pointer; the cast does no harm because the buffer is opened for
    // reading only.
    QBuffer buffer(const_cast<QByteArray*>(&*bytes));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Asked before read(), because format() describes the picture still to be read and is empty
    // once none is left.
    if (format)
        *format = reader.format();
    return reader.read().size();
}

// The fixture's rows, newest first by creation minute.
struct FixtureRow {
    // The name the tests use for the row; the database id is made anew in each run and looked up
    // through m_ids.
    QString key;
    QString channel;
    QString type;
    std::optional<QString> content;
    // Stored as given, even when the file is missing, is a folder or lies outside the library;
    // several rows exist for just that.
    std::optional<QString> path;
    QJsonObject metadata;
    bool deleted = false;
};

} // namespace

class TestClipboardNamespaces : public QObject {
    Q_OBJECT

    QHash<QString, QString> m_ids;  // fixture key → event id
    QString m_images;               // the image library folder
    QByteArray m_wideImage;         // 400 × 100
    QByteArray m_smallImage;        // 100 × 50
    QByteArray m_secret;            // a file of the user's, outside the library
    // Asks without any grant being given to it here, unlike m_weather, whose read grant is set up
    // in initTestCase().
    std::shared_ptr<PluginBridge> m_device;
    std::shared_ptr<PluginBridge> m_weather; // a plug-in with a clipboard read grant

    // An unknown key gives an empty string, not a failure, so a misspelt key in a table shows up
    // as an empty id in the comparison.
    QString id(const QString& key) const { return m_ids.value(key); }

    Answer device(const QString& nameSpace, const QString& method, const QJsonObject& args = {})
    {
        return call(m_device, nameSpace, method, args);
    }

private slots:
    // The order matters: files and link first, then the rows that name them, then the history
    // loaded from those rows, and last the bridges and the grant.
    void initTestCase()
    {
        m_images = ClipboardPersistence::imagesDirectory();
        m_wideImage = png(400, 100);
        m_smallImage = png(100, 50, Qt::darkRed);
        m_secret = png(40, 40, Qt::yellow);
        // Lies under the test's own root but not in the library folder. The rows "outside",
        // "linked", "dotted" and "planted" all lead to this one file, each by a different route.
        const QString outside = TestEnvironment::root() + QStringLiteral("/private/secret.png");
        writeFile(outside, m_secret);
        writeFile(m_images + QStringLiteral("/wide.png"), m_wideImage);
        writeFile(m_images + QStringLiteral("/small.png"), m_smallImage);
        // A folder with a picture's extension: its path is inside the library, so only a check
        // that it is a regular file, or a failing read, can turn it away.
        QDir().mkpath(m_images + QStringLiteral("/folder.png"));
        // The second argument is the link, the first its target: the link's own path is inside the
        // library while the bytes it leads to are not.
        QVERIFY(QFile::link(outside, m_images + QStringLiteral("/link.png")));

        // The order is part of the fixture, because the creation time is derived from the index.
        // Adding or removing a row shifts the timestamps in entriesCarryTheirKeys() and may change
        // the expected counts.
        const QList<FixtureRow> rows{
            {"greeting", "clipboard.items", "text", "Hello 100% done", {}, {{"isFavorite", true}, {"name", "Greeting"}}},
            {"apples", "clipboard.items", "text", "1000 apples", {}, {}},
            {"underscore", "clipboard.items", "text", "under_score", {}, {}},
            {"underX", "clipboard.items", "text", "underXscore", {}, {{"name", "snake"}}},
            {"link", "clipboard.items", "url", "https://example.org", {}, {}},
            {"textWithPath", "clipboard.items", "text", "just text", m_images + "/wide.png", {}},
            {"empty", "clipboard.items", "text", {}, {}, {}},
            {"wide", "clipboard.items", "image", {}, m_images + "/wide.png", {{"isFavorite", true}, {"name", "Wide"}}},
            {"small", "clipboard.items", "image", {}, m_images + "/small.png", {}},
            {"gone", "clipboard.items", "image", {}, m_images + "/gone.png", {}},
            {"outside", "clipboard.items", "image", {}, outside, {}},
            {"linked", "clipboard.items", "image", {}, m_images + "/link.png", {}},
            {"dotted", "clipboard.items", "image", {}, m_images + "/" + QDir(m_images).relativeFilePath(outside), {}},
            {"folder", "clipboard.items", "image", {}, m_images + "/folder.png", {}},
            {"note", "notes.items", "note", "a note", {}, {}},
            // A plug-in's own event naming a file of the user's.
            {"planted", "weather.items", "image", {}, outside, {}},
            {"deleted", "clipboard.items", "text", "deleted text", {}, {}, true},
        };
        // The base for the creation times. With 17 rows, index 0 gets 17 minutes more, 09:32, and
        // index 16 gets one minute more, 09:16. The expected answers carry the same clock time
        // with a Z, so the stored text counts as UTC.
        const QDateTime start = DatabaseDate::fromText(QStringLiteral("2025-03-01 09:15:00.000"));
        DatabaseManager::shared().dbPool().write([&](Database& db) {
            for (int index = 0; index < rows.size(); ++index) {
                const FixtureRow& row = rows[index];
                EventRecord record;
                record.id = UUIDString::newString();
                record.channel = row.channel;
                record.type = row.type;
                // The part before the first dot: "clipboard.items" gives "clipboard", and
                // "weather.items" gives "weather", the plug-in that m_weather speaks for.
                record.sourcePlugin = row.channel.section(u'.', 0, 0);
                record.content = row.content;
                record.contentPath = row.path;
                // A row without metadata is stored as the text {}, not as an absent value.
                record.metadata = QString::fromUtf8(QJsonDocument(row.metadata).toJson(QJsonDocument::Compact));
                record.isDeleted = row.deleted;
                // The first row is the newest.
                record.createdAt = start.addSecs(60 * (rows.size() - index));
                record.updatedAt = record.createdAt;
                Records::insert(db, record);
                m_ids.insert(row.key, record.id);
            }
        });
        // Has to follow the inserts: the slots that copy, favourite and delete look for fixture
        // rows in the manager's own history, not just in the database.
        ClipboardManager::shared().loadFromDatabase();

        m_device = PluginBridge::deviceProxy();
        m_weather = PluginBridge::create(QStringLiteral("weather"), std::nullopt, false);
        // Read mode on the clipboard channel only. Both namespaces are later asked through this
        // grant, as the images are events of that channel too.
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("weather")), QStringLiteral("clipboard.items"),
                                   ScopeMode::read, QStringLiteral("user"));
    }

    // Qt Test calls this once and then runs the slot of the same name without "_data" for each
    // row. Column names and types have to match the QFETCH lines there; a plain literal is stored
    // as a QString.
    void listAndCountFollowTheFilter_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("expected");

        // 14 of the 17 rows. "note" and "planted" belong to other channels and "deleted" is
        // flagged as deleted, so no listing may show them.
        const QStringList live{"greeting", "apples", "underscore", "underX", "link", "textWithPath", "empty",
                               "wide",     "small",  "gone",       "outside", "linked", "dotted", "folder"};
        // Chosen by the row's type, not by its file: "gone" and "folder" are listed although
        // nothing can be read for them, while "textWithPath" is left out although it names a real
        // picture.
        const QStringList images{"wide", "small", "gone", "outside", "linked", "dotted", "folder"};
        QTest::newRow("default: newest 50 live") << "clipboard" << "list" << QJsonObject{} << live;
        QTest::newRow("limit") << "clipboard" << "list" << QJsonObject{{"limit", 3}} << live.mid(0, 3);
        QTest::newRow("negative limit: all") << "clipboard" << "list" << QJsonObject{{"limit", -1}} << live;
        QTest::newRow("unknown filter is all")
            << "clipboard" << "list" << QJsonObject{{"filter", "text"}, {"limit", 2}} << live.mid(0, 2);
        // The limit is a string here, so it is not taken as 3. All 14 rows come back, since the
        // default of 50 is larger than the fixture.
        QTest::newRow("mistyped limit is 50")
            << "clipboard" << "list" << QJsonObject{{"limit", "3"}} << live;
        // Two rows come back in spite of the limit of 1.
        QTest::newRow("favorites ignore the limit")
            << "clipboard" << "list" << QJsonObject{{"filter", "favorites"}, {"limit", 1}}
            << QStringList{"greeting", "wide"};
        QTest::newRow("images") << "clipboard" << "list" << QJsonObject{{"filter", "images"}, {"limit", 1}} << images;
        QTest::newRow("image library") << "images" << "list" << QJsonObject{} << images;
        // "greeting" is a favourite too, but it is text, so the image library leaves it out.
        QTest::newRow("favourite images") << "images" << "list" << QJsonObject{{"filter", "favorites"}}
                                          << QStringList{"wide"};
    }

    void listAndCountFollowTheFilter()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, expected);
        const Answer answer = device(nameSpace, method, args);
        QVERIFY(answer.arrived);
        // Checked before the result is dereferenced: a failed comparison returns from the slot, so
        // an answer with an error never gets as far as reading an empty optional.
        QCOMPARE(answer.error, std::nullopt);
        QStringList expectedIds;
        for (const QString& key : expected)
            expectedIds << id(key);
        QCOMPARE(ids(*answer.result), expectedIds);
    }

    void countsFollowTheFilter_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<int>("expected");
        // The 17 stored rows less "note", "planted" and "deleted".
        QTest::newRow("all") << "clipboard" << QJsonObject{} << 14;
        QTest::newRow("favorites") << "clipboard" << QJsonObject{{"filter", "favorites"}} << 2;
        QTest::newRow("images") << "clipboard" << QJsonObject{{"filter", "images"}} << 7;
        QTest::newRow("mistyped filter") << "clipboard" << QJsonObject{{"filter", 3}} << 14;
        // The count of the image library does not look at the filter: it stays 7, where the list
        // with the same filter holds only "wide".
        QTest::newRow("image library") << "images" << QJsonObject{{"filter", "favorites"}} << 7;
    }

    void countsFollowTheFilter()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QJsonObject, args);
        QFETCH(int, expected);
        const Answer answer = device(nameSpace, QStringLiteral("count"), args);
        QCOMPARE(answer.error, std::nullopt);
        QCOMPARE(answer.result, std::optional<QJsonValue>(expected));
    }

    // Every key of both entry forms, the whole content and the date in UTC
    // whole seconds.
    void entriesCarryTheirKeys()
    {
        const Answer clipboard = device("clipboard", "list", {{"limit", 200}});
        const QJsonArray entries = clipboard.result->toArray();
        // An id that is not listed gives an empty object, so the comparison fails and prints the
        // expected keys.
        auto entry = [&](const QString& key) {
            for (const QJsonValue& value : entries)
                if (value.toObject().value("id").toString() == id(key))
                    return value.toObject();
            return QJsonObject{};
        };
        // Whole objects are compared, so an extra key fails as much as a missing one. The time is
        // 09:15 plus 17 minutes for the first row.
        QCOMPARE(entry("greeting"), (QJsonObject{{"id", id("greeting")},
                                                 {"type", "text"},
                                                 {"isFavorite", true},
                                                 {"timestamp", "2025-03-01T09:32:00Z"},
                                                 {"contentText", "Hello 100% done"},
                                                 {"name", "Greeting"}}));
        // Index 7 of 17 gives 10 minutes after 09:15. The row has no content, and the answer then
        // has no contentText key at all.
        QCOMPARE(entry("wide"), (QJsonObject{{"id", id("wide")},
                                             {"type", "image"},
                                             {"isFavorite", true},
                                             {"timestamp", "2025-03-01T09:25:00Z"},
                                             {"name", "Wide"},
                                             {"hasImage", true}}));
        // What a row lacks is left out, not sent as null: no contentText, name or hasImage.
        // isFavorite is there even when the metadata does not mention it.
        QCOMPARE(entry("empty"), (QJsonObject{{"id", id("empty")},
                                              {"type", "text"},
                                              {"isFavorite", false},
                                              {"timestamp", "2025-03-01T09:26:00Z"}}));

        // The same row as above but without hasImage, which search does not send. "textWithPath"
        // names wide.png and is still not found, so the file path is not searched.
        const Answer search = device("clipboard", "search", {{"query", "Wide"}});
        QCOMPARE(search.result->toArray(), (QJsonArray{QJsonObject{{"id", id("wide")},
                                                                   {"type", "image"},
                                                                   {"isFavorite", true},
                                                                   {"timestamp", "2025-03-01T09:25:00Z"},
                                                                   {"name", "Wide"}}}));

        // This form carries neither type nor hasImage. "wide" comes first because it is the newest
        // of the image rows.
        const Answer images = device("images", "list");
        QCOMPARE(images.result->toArray().first().toObject(),
                 (QJsonObject{{"id", id("wide")},
                              {"isFavorite", true},
                              {"timestamp", "2025-03-01T09:25:00Z"},
                              {"name", "Wide"}}));
    }

    // "%" and "_" in a query stand for themselves.
    void searchTakesTheQueryLiterally_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // If "%" were a wildcard, this would also find "1000 apples", which contains "100".
        QTest::newRow("percent") << "100%" << QStringList{"greeting"};
        // If "_" matched any character, "underXscore" would be found as well, through its "rXs".
        QTest::newRow("underscore") << "r_s" << QStringList{"underscore"};
        QTest::newRow("plain word, either case") << "UNDER" << QStringList{"underscore", "underX"};
        // The word stands only in the row's metadata name; its content is "underXscore".
        QTest::newRow("metadata name") << "snake" << QStringList{"underX"};
        QTest::newRow("deleted rows never") << "deleted" << QStringList{};
    }

    void searchTakesTheQueryLiterally()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const Answer answer = device("clipboard", "search", {{"query", query}});
        QCOMPARE(answer.error, std::nullopt);
        QStringList expectedIds;
        for (const QString& key : expected)
            expectedIds << id(key);
        QCOMPARE(ids(*answer.result), expectedIds);
    }

    // Single events: content, file bytes, or the texts for what is missing.
    void singleEventReads_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("key");   // fixture row; "-" for no id, "?" for an unknown one
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");

        // The file's bytes exactly as written, so an answer that was decoded and encoded again
        // would not be sure to match.
        const QString wide = Base64::encode(m_wideImage);
        QTest::newRow("text") << "clipboard" << "getContent" << "greeting" << "" << QJsonValue("Hello 100% done");
        // The row's type decides: a text row answers its content even though it also names a
        // picture in the library.
        QTest::newRow("text beside a file") << "clipboard" << "getContent" << "textWithPath" << ""
                                            << QJsonValue("just text");
        QTest::newRow("image") << "clipboard" << "getContent" << "wide" << "" << QJsonValue(wide);
        QTest::newRow("neither") << "clipboard" << "getContent" << "empty" << "" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("missing file") << "clipboard" << "getContent" << "gone" << "Image file not found"
                                      << QJsonValue();
        // A deleted row and an id that was never stored get the same text.
        QTest::newRow("deleted") << "clipboard" << "getContent" << "deleted" << "Item not found" << QJsonValue();
        QTest::newRow("unknown") << "clipboard" << "getContent" << "?" << "Item not found" << QJsonValue();
        QTest::newRow("no id") << "clipboard" << "getContent" << "-" << "Missing id" << QJsonValue();
        QTest::newRow("data") << "images" << "getData" << "wide" << "" << QJsonValue(wide);
        QTest::newRow("data, no file named") << "images" << "getData" << "greeting" << "Image not found"
                                             << QJsonValue();
        // getContent words the same missing file differently, as "Image file not found"; callers
        // of either method see the text of that method.
        QTest::newRow("data, missing file") << "images" << "getData" << "gone" << "Failed to read image file"
                                            << QJsonValue();
        QTest::newRow("data, deleted") << "images" << "getData" << "deleted" << "Image not found" << QJsonValue();
        QTest::newRow("data, no id") << "images" << "getData" << "-" << "Missing id" << QJsonValue();
        QTest::newRow("thumbnail, missing file") << "images" << "thumbnail" << "gone" << "Image not found"
                                                 << QJsonValue();
        QTest::newRow("thumbnail, no file named") << "images" << "thumbnail" << "greeting" << "Image not found"
                                                  << QJsonValue();
        QTest::newRow("thumbnail, no id") << "images" << "thumbnail" << "-" << "Missing id" << QJsonValue();
    }

    void singleEventReads()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QString, key);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        QJsonObject args;
        // A well-formed id that no row has. For "-" neither branch applies and the call goes out
        // without an id.
        if (key == u"?")
            args.insert("id", UUIDString::newString());
        else if (key != u"-")
            args.insert("id", id(key));
        const Answer answer = device(nameSpace, method, args);
        // Catches both an unanswered call, 0, and one answered twice.
        QCOMPARE(answer.answers, 1);
        if (!error.isEmpty()) {
            QCOMPARE(answer.error, std::optional<QString>(error));
            QCOMPARE(answer.result, std::nullopt);
        } else {
            QCOMPARE(answer.error, std::nullopt);
            // Undefined stands for an answer without a result.
            QCOMPARE(answer.result, result.isUndefined() ? std::nullopt : std::optional<QJsonValue>(result));
        }
    }

    // A read grant reaches only image library files: a path elsewhere, a
    // link out of the folder, ".." out of it, a folder or a plug-in's planted
    // event all answer as a missing file would.
    void onlyLibraryFilesAreRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("byPlugin");
        QTest::newRow("path elsewhere") << "outside" << false;
        QTest::newRow("link out of the folder") << "linked" << false;
        QTest::newRow("dot-dot") << "dotted" << false;
        QTest::newRow("a folder") << "folder" << false;
        // The row is in the plug-in's own channel, so the file check has to hold whichever caller
        // asks and whoever wrote the row.
        QTest::newRow("planted by a plug-in, read by a device") << "planted" << false;
        QTest::newRow("planted by a plug-in, read by itself") << "planted" << true;
        QTest::newRow("the library file, by the plug-in") << "wide" << true;
    }

    void onlyLibraryFilesAreRead()
    {
        QFETCH(QString, key);
        QFETCH(bool, byPlugin);
        const auto bridge = byPlugin ? m_weather : m_device;
        const QJsonObject args{{"id", id(key)}};
        const Answer content = call(bridge, "clipboard", "getContent", args);
        const Answer data = call(bridge, "images", "getData", args);
        const Answer thumbnail = call(bridge, "images", "thumbnail", args);
        // The counter-check: without it, the refusals could pass simply because the grant did not
        // work and the plug-in could read nothing.
        if (key == u"wide") {
            // The grant itself works: the plug-in reads the library file.
            QCOMPARE(content.result, std::optional<QJsonValue>(Base64::encode(m_wideImage)));
            QCOMPARE(data.result, std::optional<QJsonValue>(Base64::encode(m_wideImage)));
            QVERIFY(thumbnail.result);
            return;
        }
        // These are the texts that singleEventReads() expects for "gone", method by method, so an
        // answer does not tell whether a file exists at the refused path.
        QCOMPARE(content.error, std::optional<QString>("Image file not found"));
        QCOMPARE(data.error, std::optional<QString>("Failed to read image file"));
        QCOMPARE(thumbnail.error, std::optional<QString>("Image not found"));
        for (const Answer& answer : {content, data, thumbnail})
            QVERIFY(!answer.result);
    }

    void thumbnailFitsInsideMaxSize_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("error");
        // The longer side is brought down to 200, a factor of 200 / 400, so the height becomes 50.
        // The aspect ratio is kept.
        QTest::newRow("400x100, default 200") << "wide" << QJsonObject{} << QSize(200, 50) << "";
        QTest::newRow("100x50 never enlarged") << "small" << QJsonObject{} << QSize(100, 50) << "";
        // 80 / 400 is 0.2, and 0.2 of the height of 100 is 20.
        QTest::newRow("maxSize 80") << "wide" << QJsonObject{{"maxSize", 80}} << QSize(80, 20) << "";
        // The bound is far above the picture, which keeps its own size; the value also must not
        // upset the arithmetic on its way to an integer.
        QTest::newRow("maxSize 10^9") << "wide" << QJsonObject{{"maxSize", 1e9}} << QSize(400, 100) << "";
        QTest::newRow("mistyped maxSize is 200") << "wide" << QJsonObject{{"maxSize", "80"}} << QSize(200, 50) << "";
        // Zero and negative sizes are errors and do not fall back to 200, unlike a value of the
        // wrong type.
        QTest::newRow("maxSize 0") << "wide" << QJsonObject{{"maxSize", 0}} << QSize()
                                   << "Failed to generate thumbnail";
        QTest::newRow("maxSize negative") << "small" << QJsonObject{{"maxSize", -5}} << QSize()
                                          << "Failed to generate thumbnail";
    }

    void thumbnailFitsInsideMaxSize()
    {
        QFETCH(QString, key);
        QFETCH(QJsonObject, args);
        QFETCH(QSize, size);
        QFETCH(QString, error);
        args.insert("id", id(key));
        const Answer answer = device("images", "thumbnail", args);
        QVERIFY(answer.arrived);
        if (!error.isEmpty()) {
            QCOMPARE(answer.error, std::optional<QString>(error));
            return;
        }
        QCOMPARE(answer.error, std::nullopt);
        QByteArray format;
        // Also fills in the format, so it has to come before the next comparison. The source is a
        // PNG, but the thumbnail is sent as JPEG.
        QCOMPARE(imageSize(answer.result->toString(), &format), size);
        QCOMPARE(format, QByteArray("jpeg"));
    }

    // Bad arguments and unknown methods change nothing and get their texts.
    void refusedCalls_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        // A valid picture behind the prefix, so it is the prefix alone that gets the call refused:
        // the argument has to be bare base64.
        const QString prefixed = "data:image/png;base64," + Base64::encode(png(4, 4));
        QTest::newRow("add without text") << "clipboard" << "add" << QJsonObject{{"text", 5}} << "Missing text";
        QTest::newRow("setText without text") << "clipboard" << "setText" << QJsonObject{} << "Missing text";
        QTest::newRow("search without query") << "clipboard" << "search" << QJsonObject{} << "Missing query";
        QTest::newRow("data-URL prefix") << "clipboard" << "addImage" << QJsonObject{{"data", prefixed}}
                                         << "Invalid image data";
        QTest::newRow("not base64") << "clipboard" << "addImage" << QJsonObject{{"data", "%%%"}}
                                    << "Invalid image data";
        QTest::newRow("base64 of text") << "images" << "save" << QJsonObject{{"data", "aGVsbG8="}}
                                        << "Invalid image data";
        QTest::newRow("no data") << "images" << "save" << QJsonObject{} << "Invalid image data";
        QTest::newRow("copy without id") << "clipboard" << "copy" << QJsonObject{} << "Missing or invalid id";
        QTest::newRow("delete, not a UUID") << "clipboard" << "delete" << QJsonObject{{"id", "42"}}
                                            << "Missing or invalid id";
        // The id is a placeholder that refusedCalls() replaces with the real one. The row is in
        // the database but was not taken into the history, where the manager looks for its items.
        QTest::newRow("stored but not in history")
            << "clipboard" << "toggleFavorite" << QJsonObject{{"id", "deleted"}} << "Item not found";
        QTest::newRow("unknown id") << "clipboard" << "copy" << QJsonObject{{"id", UUIDString::newString()}}
                                    << "Item not found";
        // Method names are case-sensitive: "list" exists, "List" does not.
        QTest::newRow("unknown clipboard method") << "clipboard" << "List" << QJsonObject{}
                                                  << "Unknown clipboard method: List";
        QTest::newRow("unknown images method") << "images" << "delete" << QJsonObject{}
                                               << "Unknown images method: delete";
    }

    void refusedCalls()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        if (args.value("id").toString() == u"deleted")
            args.insert("id", id("deleted"));
        const size_t before = ClipboardManager::shared().historySnapshot().size();
        const Answer answer = device(nameSpace, method, args);
        QCOMPARE(answer.answers, 1);
        QCOMPARE(answer.error, std::optional<QString>(error));
        QVERIFY(!answer.result);
        // A change might only be queued when the answer arrives. Running the main queue first lets
        // it land, so that the comparison of sizes would notice it.
        TestEnvironment::drainMainQueue();
        QCOMPARE(ClipboardManager::shared().historySnapshot().size(), before);
    }

    // A small file claiming a picture over Qt's allocation limit is refused
    // before anything that size is allocated; 50 MB of noise is no image.
    void hugeImageArgumentsAreRefused()
    {
        QByteArray claimsHuge = png(1, 1);
        // IHDR's width and height (bytes 16..23) become 30000 x 30000, CRC fixed.
        const QByteArray side = QByteArray::fromHex("00007530");
        // A PNG has 8 signature bytes, 4 of length and 4 of chunk type before the width at 16 and
        // the height at 20. Each is 4 bytes, so the replacement keeps the file's length.
        claimsHuge.replace(16, 4, side).replace(20, 4, side);
        // From the chunk type at 12 through the 13 data bytes, which end at 28. With the old CRC a
        // reader could reject the header as damaged, and the size would never be put to the test.
        const quint32 crc = pngCrc(claimsHuge.mid(12, 17));
        // The CRC is stored high byte first, at 29 to 32: the shifts are 24, 16, 8 and 0.
        for (int byte = 0; byte < 4; ++byte)
            claimsHuge[29 + byte] = char(crc >> (24 - 8 * byte));
        // 39,321,600 bytes, which is 50 MiB once encoded: base64 turns 3 bytes into 4 characters.
        // The 50 MB are thus the length of the argument.
        QByteArray noise(50 * 1024 * 1024 / 4 * 3, Qt::Uninitialized);
        // Fills all of the uninitialised array with a fixed pattern, so each run sends the same
        // bytes. The product goes past 32 bits, which the qsizetype index holds on 64-bit
        // platforms.
        for (qsizetype index = 0; index < noise.size(); ++index)
            noise[index] = char(index * 7919 >> 3);
        for (const QByteArray& bytes : {claimsHuge, noise}) {
            const Answer answer = device("clipboard", "addImage", {{"data", Base64::encode(bytes)}});
            QCOMPARE(answer.error, std::optional<QString>("Invalid image data"));
        }
    }

    // Under the allocation limit the clipboard sets for the whole process,
    // a page's 2 MB picture declaring 2 GiB of pixels is refused from its
    // header, with the answer bad data gets, and logged: nothing that size
    // is allocated and the history is unchanged. A library file declaring
    // as much gets no thumbnail.
    void hugePicturesFromPagesAreRefused_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::newRow("addImage") << "clipboard" << "addImage";
        QTest::newRow("save") << "images" << "save";
    }
    void hugePicturesFromPagesAreRefused()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        // The limit applies to the whole process, so it is kept here and put back before the slot
        // ends.
        const int limit = QImageReader::allocationLimit();
        X11SelectionReader::allowLargeImages();
        // 16384 x 16384 is 268,435,456 pixels, twice the 134,217,728 named in the log lines below.
        const QByteArray huge = HugePicture::png(16384, 16384);
        const QJsonObject args{{"data", Base64::encode(huge)}};
        const QString library = m_images + QStringLiteral("/huge.png");
        writeFile(library, huge);
        const size_t before = ClipboardManager::shared().historySnapshot().size();
        HugePicture::resetPeakResident();
        // The baseline is the larger of current and peak use: if the peak could not be reset, an
        // earlier high is not charged to the two calls below.
        const qint64 resident = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));
        LogMark log;

        const Answer answer = device(nameSpace, method, args);
        bool notAnImage = false;
        // Called directly with the path, because no row names this file. The flag tells a file
        // that is no usable picture from other reasons for having no thumbnail.
        const std::optional<QByteArray> thumbnail = ImagesNamespace::makeThumbnail(library, 200, &notAnImage);

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        // Limit and library file are put back before the first comparison: a failing QCOMPARE
        // leaves the slot at once and would pass both on to the following tests.
        QImageReader::setAllocationLimit(limit);
        QFile::remove(library);
        QCOMPARE(answer.answers, 1);
        QCOMPARE(answer.error, std::optional<QString>("Invalid image data"));
        QVERIFY(!thumbnail);
        QVERIFY(notAnImage);
        // One line for each of the two refusals, in the order of the calls. The filter leaves out
        // whatever else was logged meanwhile.
        QCOMPARE(log.messages().filter(QStringLiteral("declares a picture")),
                 (QStringList{QStringLiteral("[Bridge] Image from a page declares a picture of 16384x16384 pixels, "
                                             "more than 134217728; not decoded"),
                              QStringLiteral("[Bridge] Image file for a thumbnail declares a picture of 16384x16384 "
                                             "pixels, more than 134217728; not decoded")}));
        // Decoded, the picture takes 2 GiB; the call's copies of it a few MB.
        QVERIFY2(peak - resident < 256 * 1024 * 1024,
                 qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - resident).arg(resident)));
        TestEnvironment::drainMainQueue();
        QCOMPARE(ClipboardManager::shared().historySnapshot().size(), before);
    }

    // Changes go through the clipboard manager: the history has them.
    void addsReachTheHistory()
    {
        ClipboardManager& manager = ClipboardManager::shared();
        // Over 300 characters, and compared whole, so a text shortened on its way into the history
        // would fail.
        const QString longText = QString(300, u'x') + QStringLiteral(" from a plug-in");
        QCOMPARE(device("clipboard", "add", {{"text", longText}}).result, std::optional<QJsonValue>(true));
        // The answer may arrive before the history changes, hence the retrying check. It tests for
        // an empty history first, because front() on an empty one is undefined.
        QTRY_VERIFY(!manager.historySnapshot().empty()
                    && manager.historySnapshot().front()->content().toString() == longText);

        // Taken once the text has landed, so that the two pictures account for the whole
        // difference below.
        const size_t before = manager.historySnapshot().size();
        QCOMPARE(device("clipboard", "addImage", {{"data", Base64::encode(png(30, 20, Qt::blue))}}).result,
                 std::optional<QJsonValue>(true));
        QTRY_COMPARE(manager.historySnapshot().size(), before + 1);
        QCOMPARE(manager.historySnapshot().front()->type, ClipboardItemType::image);
        QCOMPARE(manager.historySnapshot().front()->image().size(), QSize(30, 20));

        QCOMPARE(device("images", "save", {{"data", Base64::encode(png(12, 34, Qt::green))}, {"name", "n.png"}}).result,
                 std::optional<QJsonValue>(true));
        QTRY_COMPARE(manager.historySnapshot().size(), before + 2);
        // Each added picture has its own size, so the front item cannot be mistaken for the 30 x
        // 20 one added before.
        QCOMPARE(manager.historySnapshot().front()->image().size(), QSize(12, 34));
        // The name goes only into the page event.
        QVERIFY(!manager.historySnapshot().front()->name);
        // Waits for the manager's pending writes, so that the count that follows includes both new
        // pictures.
        manager.drainWrites();
        const Answer images = device("images", "count");
        // The 7 image rows of the fixture and the 2 added here. "small" is deleted only in a later
        // slot; moved before this one, that would make the count 8.
        QCOMPARE(images.result, std::optional<QJsonValue>(9));
    }

    void setTextWritesThePasteboard()
    {
        // A new text in each run, so nothing already on the clipboard can pass for it.
        const QString text = QStringLiteral("set by a plug-in ") + UUIDString::newString();
        QCOMPARE(device("clipboard", "setText", {{"text", text}}).result, std::optional<QJsonValue>(true));
        QTRY_COMPARE(ClipboardManager::shared().pasteboard().string(), std::optional<QString>(text));
    }

    // The id may come in any case; the manager acts on its item.
    void itemChangesActOnTheHistory()
    {
        ClipboardManager& manager = ClipboardManager::shared();
        const QString apples = id("apples");
        // The strings are compared exactly, so the callers below pass the id as stored, and only
        // the calls to the bridge get it in lower case.
        auto holds = [](const std::vector<ClipboardItemPtr>& items, const QString& eventId) {
            return std::any_of(items.begin(), items.end(),
                               [&](const ClipboardItemPtr& item) { return UUIDString::string(item->id) == eventId; });
        };
        // Takes a new snapshot at each use, which the retrying check after the delete depends on:
        // an old one would go on holding the item.
        auto inHistory = [&](const QString& eventId) { return holds(manager.historySnapshot(), eventId); };
        QVERIFY(inHistory(apples));

        QCOMPARE(device("clipboard", "copy", {{"id", apples.toLower()}}).result, std::optional<QJsonValue>(true));
        QTRY_COMPARE(manager.pasteboard().string(), std::optional<QString>("1000 apples"));

        // "apples" is stored without a favourite flag, so one toggle has to turn it on.
        QCOMPARE(device("clipboard", "toggleFavorite", {{"id", apples}}).result, std::optional<QJsonValue>(true));
        QTRY_VERIFY(holds(manager.favoritesSnapshot(), apples));

        const QString small = id("small");
        QCOMPARE(device("clipboard", "delete", {{"id", small.toLower()}}).result, std::optional<QJsonValue>(true));
        QTRY_VERIFY(!inHistory(small));
        // getContent answers from the store, so the delete has to be written there before the row
        // is asked for.
        manager.drainWrites();
        QCOMPARE(device("clipboard", "getContent", {{"id", small}}).error, std::optional<QString>("Item not found"));
    }
};

// The class is declared in a .cpp file, so the code that moc generates for its Q_OBJECT has to be
// included here, after the declaration; without it the program would not link.
ZX_TEST_MAIN(TestClipboardNamespaces)
#include "TestClipboardNamespaces.moc"
