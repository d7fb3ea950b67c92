/*
 * Drives EventConversion in both directions from data tables. A row names an account, account()
 * builds its key manager, an E2EEFieldSealer wraps that manager, and the converted payload or
 * record is compared with the values the row expects. Outgoing sealed fields are checked by their
 * prefix and by opening them again with the same manager. Incoming sealed text is made by
 * sealedText() under a fixed nonce, so a row can name the exact text that should be stored. init()
 * clears the keychains and user defaults and pins the clock to kNow before each row, which makes
 * fallback dates exact.
 */
#include "../Keys/KeyRingFixture.h"
#include "Keys/E2EEFieldSealer.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Service/EventConversion.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonArray>

// Local rows to the events this device sends and received events to rows,
// over a real content key manager on the in-memory keychains: sealed and
// plain accounts, accounts that seal but hold no key here, metadata of every
// shape, and the dates.
using namespace KeyRingFixture;

namespace {

using Text = std::optional<QString>;

// The content key of the accounts whose name starts with "sealed". It must differ from kOther, or
// the rows built on foreign() would open and their expectations would turn round.
const QByteArray kContent = key('a');
const QByteArray kOther = key('o');
// Sits in the key ring under version 3, apart from the content key, so a version 3 text that opens
// shows that the ring was consulted.
const QByteArray kRing3 = key('c');
// Lies after the dates used by row() and receivedEvent(), so a date taken from the clock cannot be
// mistaken for one taken from the data.
const QDateTime kNow(QDate(2026, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);

// The accounts the tables run under, by name.
std::unique_ptr<E2EEManager> account(const QString& name)
{
    // The first value is the account's encryption version, the second its content key and the
    // fourth its key ring; the third stays unset in all of these accounts.
    if (name == "plain v0")
        return makeManager({0, std::nullopt, std::nullopt, std::nullopt});
    if (name == "plain v1")
        return makeManager({1, std::nullopt, std::nullopt, std::nullopt});
    // From version 2 on a missing content key means locked: outwards() expects no payload at all,
    // where version 1 without a key still sends plain.
    if (name == "locked v2")
        return makeManager({2, std::nullopt, std::nullopt, std::nullopt});
    // Holds the ring key of its own version but no content key. The locked rows expect this to
    // make no payload, so a ring key alone must not be enough to send.
    if (name == "locked v3")
        return makeManager({3, std::nullopt, std::nullopt, ringItem({{3, kRing3}})});
    // Differs from "plain v1" in the content key alone, so at version 1 holding the key is what
    // decides between sealed and plain.
    if (name == "sealed v1")
        return makeManager({1, kContent, std::nullopt, std::nullopt});
    if (name == "sealed v2")
        return makeManager({2, kContent, std::nullopt, std::nullopt});
    if (name == "sealed v3")
        return makeManager({3, kContent, std::nullopt, ringItem({{3, kRing3}})});
    // The ring knows version 7 while the account is at version 3. A content key is held, yet there
    // is no key to seal with, which must give nothing and not plain text.
    if (name == "v3 without its ring key")
        return makeManager({3, kContent, std::nullopt, ringItem({{7, kOther}})});
    // Aborts the run, so a misspelt account name in a table cannot pass as some other account.
    // qFatal does not return, hence no return statement after it.
    qFatal("unknown account");
}

// A fixed nonce, so the same text seals to the same expected text in a row.
QString sealedText(const QByteArray& sealingKey, const QString& prefix, const QString& text)
{
    // The nonce is 12 bytes long, the usual length for GCM. The outcome is the prefix followed by
    // the Base64 of the sealed bytes, the form a sealed field has on the wire.
    return prefix + Base64::encode(*Crypto::aesGcmSealWithNonce(sealingKey, "nonce-fixed!", text.toUtf8()));
}

// Sealed as a version 2 account with this device's key seals, and with a
// key this device does not hold.
QString ours(const QString& text)
{
    return sealedText(kContent, "e2ee:v2:", text);
}

// Carries the same version prefix as ours(), so it looks like a text this device could open; it
// fails only when the cipher checks it against the wrong key.
QString foreign(const QString& text)
{
    return sealedText(kOther, "e2ee:v2:", text);
}

// QJsonObject keeps its keys sorted and the compact form has no spaces, so equal objects give
// equal bytes. The tables rely on this to write expected JSON as plain byte strings, with the keys
// in alphabetical order.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QJsonObject kMetadata{{"name", "clip"}, {"pinned", true}};
const QByteArray kMetadataJson = compact(kMetadata);
// Constants at namespace scope are initialised from top to bottom within a file. This one reads
// kContent and kMetadataJson while it is being built, so it has to stay below both.
const QJsonObject kSealedMetadata{{"_encrypted", ours(QString::fromUtf8(kMetadataJson))}};

// Fills the fields with recognisable values, the local ones included, so that a field which leaks
// into the payload or gets lost on the way shows up in outwardsCarriesTheRowsFields().
EventRecord row(const Text& content, const QString& metadata)
{
    EventRecord record;
    record.id = "E1";
    record.channel = "clipboard.items";
    record.type = "text";
    record.sourceDevice = "mac-0000AAAA";
    record.sourcePlugin = "clipboard";
    record.author = "someone";
    record.contentType = "text/plain";
    record.content = content;
    // A path on this machine. The expected JSON in outwardsCarriesTheRowsFields() has no key for
    // it, so it must not be sent.
    record.contentPath = "/tmp/file.png";
    record.metadata = metadata;
    record.parentId = "P1";
    // The 250 milliseconds are there to be lost: the created_at that is sent has whole seconds.
    record.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7, 250), Qt::UTC);
    record.updatedAt = kNow;
    record.isDeleted = true;
    record.synced = false;
    // Set although the content is usually plain. The payload's flag has to follow what the account
    // does with the fields, so a plain account still sends false for this row.
    record.encrypted = true;
    record.createdMs = 5;
    record.originSeq = 9;
    record.sizeBytes = 77;
    return record;
}

// The incoming counterpart of row(). Its field values differ from those of row(), and the
// encrypted flag is a parameter because the conversion decides by it whether to try opening the
// fields.
SyncEvent receivedEvent(const Text& content, const QJsonObject& metadata, bool encrypted)
{
    SyncEvent received;
    received.id = "E2";
    received.channel = "notes.items";
    received.type = "note";
    received.sourceDevice = "phone-1";
    received.sourcePlugin = "notes";
    received.author = "ada";
    received.contentType = "text/markdown";
    received.content = content;
    received.fileUrl = "https://files/x";
    received.thumbnailUrl = "https://files/x.thumb";
    received.metadata = AnyCodable::mapFromJson(metadata);
    received.parentId = "P2";
    received.isDeleted = true;
    received.encrypted = encrypted;
    // Unlike the outgoing text this one has a fraction, and inwardsDates() expects the 250
    // milliseconds to be kept.
    received.createdAt = "2026-03-01T09:05:07.250Z";
    received.updatedAt = "2026-03-02T10:00:00Z";
    return received;
}

// A content seal that fails while the key is held, which a working cipher
// does not do on demand; everything else is the real manager's.
class FailingContentSeal : public E2EEFieldSealer {
public:
    using E2EEFieldSealer::E2EEFieldSealer;
    // Replaces the content seal alone. Metadata still seals through the base class, as the "no
    // content" row below shows by making a payload, so a missing payload can be put down to the
    // content.
    std::optional<QString> sealText(const QString&) override { return std::nullopt; }
};

} // namespace

// Qt Test calls a function's _data slot once to fill the table, then runs init(), the function and
// cleanup() for each row. The _data slots therefore run before init() has pinned the clock and
// must use kNow directly, not the Clock.
class TestEventConversion : public QObject {
    Q_OBJECT

private slots:
    // The in-memory keychains and the user defaults outlive a single row, so without these resets
    // a key left by one account could make the next, supposedly locked, account able to seal.
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        Clock::setNowProvider([] { return kNow; });
    }

    void cleanup() { Clock::reset(); }

    // The adapter's content seal is a seal or nothing: never the plain text
    // the manager hands back when no key is held.
    void adapterSealsOrGivesNothing_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<QString>("prefix"); // empty: nothing
        QTest::newRow("plain v0") << "plain v0" << "";
        QTest::newRow("plain v1") << "plain v1" << "";
        QTest::newRow("locked v2") << "locked v2" << "";
        QTest::newRow("sealed v1") << "sealed v1" << "e2ee:v1:";
        QTest::newRow("sealed v2") << "sealed v2" << "e2ee:v2:";
        QTest::newRow("sealed v3") << "sealed v3" << "e2ee:v3:";
        // The content key is held here, so this row separates "has a key" from "has the key its
        // version seals with".
        QTest::newRow("v3 without its ring key") << "v3 without its ring key" << "";
    }

    void adapterSealsOrGivesNothing()
    {
        QFETCH(QString, accountName);
        QFETCH(QString, prefix);
        auto manager = account(accountName);
        E2EEFieldSealer sealer(*manager);
        // The null text is there because whether a seal is made must depend on the keys, not on
        // the text: with a key an empty text gives a sealed value too.
        for (const QString& text : {QString("hi"), QString()}) {
            const Text sealed = sealer.sealText(text);
            QCOMPARE(sealed.has_value(), !prefix.isEmpty());
            if (sealed) {
                QVERIFY(sealed->startsWith(prefix));
                // Opening proves that the text survived, which the prefix alone would not. For the
                // null text the comparison holds because a null and an empty QString compare
                // equal.
                QCOMPARE(manager->decryptString(*sealed), Text(text));
            }
        }
    }

    // ---- outwards ------------------------------------------------------------

    void outwards_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<Text>("content");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("contentOut"); // "absent", "same" or "sealed"
        QTest::addColumn<QString>("prefix");     // of sealed texts; empty: sent plain
        QTest::addColumn<QByteArray>("metadataOut"); // after opening when sealed

        // Has booleans at the top, in a list's object and beside other numbers, so a conversion
        // that handles just the top level fails.
        const QString nested = R"({"b":true,"f":false,"n":{"l":[true,1.5,"x",null,{"d":false}]},"i":3,"w":2.0})";
        // The same object as a plain account sends it: "b":true becomes 1 and the inner "d":false
        // becomes 0, while 1.5, "x" and null stay. 2.0 appears as 2 because Qt writes whole
        // numbers without a fraction, and the keys come out sorted.
        const QByteArray numeric = R"({"b":1,"f":0,"i":3,"n":{"l":[1,1.5,"x",null,{"d":0}]},"w":2})";
        for (const char* name : {"plain v0", "plain v1"}) {
            QTest::addRow("%s: booleans as 1 and 0 at every depth", name)
                << name << Text("hi") << nested << true << "same" << "" << numeric;
            QTest::addRow("%s: no content", name) << name << Text() << "{}" << true << "absent" << "" << QByteArray("{}");
            // The prefix has no meaning for a plain account: the text goes out untouched and the
            // payload is still marked as not encrypted.
            QTest::addRow("%s: sealed-looking content as it is", name)
                << name << Text("e2ee:v1:abc") << "{}" << true << "same" << "" << QByteArray("{}");
        }
        // Metadata that cannot be read as an object, here broken JSON and in the next row an
        // array, is replaced by an empty object; the event itself is still sent.
        QTest::newRow("plain: metadata not JSON") << "plain v0" << Text("hi") << "{oops" << true << "same" << ""
                                                  << QByteArray("{}");
        QTest::newRow("plain: metadata an array") << "plain v0" << Text("hi") << "[1]" << true << "same" << ""
                                                  << QByteArray("{}");
        // The text "true" must not be taken for a boolean and turned into 1. The empty content
        // must also stay present, since empty and absent are different states here.
        QTest::newRow("plain: texts and null kept") << "plain v0" << Text("") << R"({"s":"true","z":null})" << true
                                                    << "same" << "" << QByteArray(R"({"s":"true","z":null})");

        for (const char* name : {"locked v2", "locked v3"}) {
            QTest::addRow("%s: nothing goes plain", name)
                << name << Text("hi") << "{}" << false << "" << "" << QByteArray();
            QTest::addRow("%s: not even without content", name)
                << name << Text() << "{}" << false << "" << "" << QByteArray();
        }

        // Pairs each account with the prefix its version writes, so the same two rows run for all
        // three versions.
        const QList<QPair<const char*, const char*>> sealedAccounts = {
            {"sealed v1", "e2ee:v1:"}, {"sealed v2", "e2ee:v2:"}, {"sealed v3", "e2ee:v3:"}};
        for (const auto& [name, prefix] : sealedAccounts) {
            // Expects the booleans as true and false: the change to 1 and 0 belongs to the plain
            // form, and sealed metadata has to open to the object as it was.
            QTest::addRow("%s: content and metadata sealed", name)
                << name << Text("hi") << nested << true << "sealed" << prefix
                << compact(QJsonDocument::fromJson(nested.toUtf8()).object());
            // Without content there is still metadata to protect, so it is sealed and the payload
            // is marked encrypted.
            QTest::addRow("%s: no content", name)
                << name << Text() << R"({"k":"v"})" << true << "absent" << prefix << QByteArray(R"({"k":"v"})");
        }
        QTest::newRow("sealed: empty metadata still sealed")
            << "sealed v2" << Text("hi") << "{}" << true << "sealed" << "e2ee:v2:" << QByteArray("{}");
        QTest::newRow("sealed: metadata not JSON sealed as {}")
            << "sealed v2" << Text("hi") << "oops" << true << "sealed" << "e2ee:v2:" << QByteArray("{}");
        QTest::newRow("sealed: empty content sealed")
            << "sealed v2" << Text("") << "{}" << true << "sealed" << "e2ee:v2:" << QByteArray("{}");
        // The content was sealed with a key this device lacks. It is recognised by its form and
        // passed on as it is, because sealing it again would leave receivers with a sealed text
        // inside a sealed text.
        QTest::newRow("sealed: already sealed content unchanged")
            << "sealed v2" << Text(foreign("old")) << "{}" << true << "same" << "e2ee:v2:" << QByteArray("{}");
        // The content key is present, so the account is not locked, but the ring lacks version 3.
        // Falling back to plain text here would send content the user expects to be sealed.
        QTest::newRow("key held, no sealing key")
            << "v3 without its ring key" << Text("hi") << "{}" << false << "" << "" << QByteArray();
        // With no content the metadata is the one thing left to seal, so this shows that a failed
        // metadata seal stops the payload by itself.
        QTest::newRow("key held, no sealing key, no content")
            << "v3 without its ring key" << Text() << "{}" << false << "" << "" << QByteArray();
    }

    void outwards()
    {
        QFETCH(QString, accountName);
        QFETCH(Text, content);
        QFETCH(QString, metadata);
        QFETCH(bool, made);
        QFETCH(QString, contentOut);
        QFETCH(QString, prefix);
        QFETCH(QByteArray, metadataOut);

        auto manager = account(accountName);
        E2EEFieldSealer sealer(*manager);
        const EventRecord local = row(content, metadata);
        const std::optional<SyncEventPayload> payload = EventConversion::makeSyncEventPayload(local, sealer);
        QCOMPARE(payload.has_value(), made);
        // A row that expects no payload ends here; going on would dereference an empty optional.
        if (!made)
            return;

        // The prefix column doubles as the expected flag: a row without a prefix is one whose
        // fields go out plain.
        const bool sealed = !prefix.isEmpty();
        QCOMPARE(payload->encrypted, sealed);
        const QJsonObject json = payload->toJson();
        QCOMPARE(json.value("encrypted"), QJsonValue(sealed));
        if (contentOut == "absent") {
            QVERIFY(!payload->content);
            // Absent content means that the key is missing from the JSON, not that it is there
            // with null.
            QVERIFY(!json.contains("content"));
        } else if (contentOut == "same") {
            QCOMPARE(payload->content, content);
        } else {
            QVERIFY(payload->content);
            QVERIFY2(payload->content->startsWith(prefix), qPrintable(*payload->content));
            // The sealed text is opened again and compared with the original, since the row cannot
            // know the sealed text in advance.
            QCOMPARE(manager->decryptString(*payload->content), content);
        }

        if (sealed) {
            // A readable key next to "_encrypted" would give away part of the metadata, so the
            // whole list of keys is compared.
            QCOMPARE(payload->metadata.keys(), QStringList{"_encrypted"});
            const QString sealedMetadata = payload->metadata.value("_encrypted").value.toString();
            QVERIFY2(sealedMetadata.startsWith(prefix), qPrintable(sealedMetadata));
            const std::optional<QJsonObject> opened = manager->openJSON(sealedMetadata);
            QVERIFY(opened);
            QCOMPARE(compact(*opened), metadataOut);
        } else {
            // Read from the JSON and not from the payload's own map, because 1 and 0 in place of
            // booleans is a promise about what goes over the wire.
            QCOMPARE(compact(json.value("metadata").toObject()), metadataOut);
        }
    }

    // A content seal that fails while the key is held makes no payload: sent
    // without content and then marked synced, the content would never reach
    // the other devices.
    void failedContentSealMakesNoPayload_data()
    {
        QTest::addColumn<Text>("content");
        QTest::addColumn<bool>("made");
        QTest::newRow("content to seal") << Text("hi") << false;
        // Empty content needs a seal like any other, so a failing seal stops it as well.
        QTest::newRow("empty content to seal") << Text("") << false;
        QTest::newRow("no content") << Text() << true;
        // Needs no new seal, so the failing sealer is never in its way and the text goes out
        // unchanged.
        QTest::newRow("content already sealed") << Text(ours("hi")) << true;
    }

    void failedContentSealMakesNoPayload()
    {
        QFETCH(Text, content);
        QFETCH(bool, made);
        auto manager = account("sealed v2");
        FailingContentSeal sealer(*manager);
        const auto payload = EventConversion::makeSyncEventPayload(row(content, "{}"), sealer);
        QCOMPARE(payload.has_value(), made);
        if (made) {
            QCOMPARE(payload->content, content);
            QVERIFY(payload->encrypted);
        }
    }

    void outwardsCarriesTheRowsFields()
    {
        auto manager = account("plain v0");
        E2EEFieldSealer sealer(*manager);
        const auto payload = EventConversion::makeSyncEventPayload(row(Text("hi"), "{}"), sealer);
        QVERIFY(payload);
        // Comparing the entire JSON also catches additions: updatedAt, synced, createdMs,
        // originSeq, sizeBytes and contentPath are set in the row and must not turn up. The 250
        // milliseconds are gone and "encrypted" is false although the row says true.
        QCOMPARE(compact(payload->toJson()),
                 QByteArray(R"({"author":"someone","channel":"clipboard.items","content":"hi",)"
                            R"("content_type":"text/plain","created_at":"2026-03-01T09:05:07Z","encrypted":false,)"
                            R"("id":"E1","is_deleted":true,"metadata":{},"parent_id":"P1",)"
                            R"("source_device":"mac-0000AAAA","source_plugin":"clipboard","type":"text"})"));
    }

    void createdAtText_data()
    {
        QTest::addColumn<QDateTime>("createdAt");
        QTest::addColumn<QString>("text");
        // Cut off, not rounded: 7.999 seconds stays second 7.
        QTest::newRow("fraction dropped") << QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7, 999), Qt::UTC)
                                          << "2026-03-01T09:05:07Z";
        QTest::newRow("whole second") << QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7), Qt::UTC)
                                      << "2026-03-01T09:05:07Z";
        // 01:00:00.5 at three hours behind UTC is 04:00:00.5 in UTC, and the half second is
        // dropped.
        QTest::newRow("offset zone in UTC")
            << QDateTime(QDate(2026, 3, 1), QTime(1, 0, 0, 500), Qt::OffsetFromUTC, -3 * 3600)
            << "2026-03-01T04:00:00Z";
        // Starts from UTC and converts to the zone of the machine running the test, so the
        // expected text holds in whatever zone that is.
        QTest::newRow("local time in UTC") << QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC).toLocalTime()
                                           << "2026-07-01T12:00:00Z";
    }

    void createdAtText()
    {
        QFETCH(QDateTime, createdAt);
        QFETCH(QString, text);
        auto manager = account("sealed v1");
        E2EEFieldSealer sealer(*manager);
        EventRecord local = row(Text("hi"), "{}");
        local.createdAt = createdAt;
        QCOMPARE(EventConversion::makeSyncEventPayload(local, sealer)->createdAt, text);
    }

    // ---- inwards -------------------------------------------------------------

    void inwards_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<Text>("content");
        QTest::addColumn<QJsonObject>("metadata");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<Text>("storedContent");
        QTest::addColumn<QByteArray>("storedMetadata");
        // Tells whether something in the stored row is still sealed. It can differ from the flag
        // that was received.
        QTest::addColumn<bool>("storedEncrypted");

        const QByteArray keptSealed = compact(kSealedMetadata);
        const QJsonObject foreignMetadata{{"_encrypted", foreign(QString::fromUtf8(kMetadataJson))}};

        // Both fields opened, so the row is stored readable and the flag is cleared even though
        // the event arrived flagged.
        QTest::newRow("both open") << "sealed v2" << Text(ours("hi")) << kSealedMetadata << true << Text("hi")
                                   << kMetadataJson << false;
        // The two fields are opened independently: the content stays sealed as it came, the
        // metadata is stored opened, and one unopened field is enough to keep the flag.
        QTest::newRow("content does not open") << "sealed v2" << Text(foreign("hi")) << kSealedMetadata << true
                                               << Text(foreign("hi")) << kMetadataJson << true;
        QTest::newRow("metadata does not open") << "sealed v2" << Text(ours("hi")) << foreignMetadata << true
                                                << Text("hi") << compact(foreignMetadata) << true;
        QTest::newRow("neither opens") << "sealed v2" << Text(foreign("hi")) << foreignMetadata << true
                                       << Text(foreign("hi")) << compact(foreignMetadata) << true;
        QTest::newRow("no content") << "sealed v2" << Text() << kSealedMetadata << true << Text() << kMetadataJson
                                    << false;
        // The flag does not make plain content an error. It is kept as it is and, with nothing
        // left sealed, the stored flag is false.
        QTest::newRow("plain content of a flagged event") << "sealed v2" << Text("plain") << kSealedMetadata << true
                                                          << Text("plain") << kMetadataJson << false;
        QTest::newRow("empty metadata") << "sealed v2" << Text(ours("hi")) << QJsonObject() << true << Text("hi")
                                        << QByteArray("{}") << false;
        // Sent plain beside sealed content: kept, not dropped for "{}".
        QTest::newRow("metadata without _encrypted kept")
            << "sealed v2" << Text(ours("hi")) << QJsonObject{{"name", "x"}, {"n", QJsonArray{1, true}}} << true
            << Text("hi") << QByteArray(R"({"n":[1,true],"name":"x"})") << false;
        // A number under "_encrypted" is neither a sealed text nor ordinary metadata, so an empty
        // object is stored and nothing counts as sealed.
        QTest::newRow("_encrypted not a text") << "sealed v2" << Text(ours("hi")) << QJsonObject{{"_encrypted", 5}}
                                               << true << Text("hi") << QByteArray("{}") << false;
        // The opened object takes the place of the whole metadata, so "extra" is not carried over.
        QTest::newRow("_encrypted beside other keys")
            << "sealed v2" << Text(ours("hi"))
            << QJsonObject{{"_encrypted", ours(QString::fromUtf8(kMetadataJson))}, {"extra", 1}} << true << Text("hi")
            << kMetadataJson << false;
        // The text opens, but to an array, which is no metadata. The sealed form is kept as
        // received and the row counts as sealed, just as if the text had not opened.
        QTest::newRow("sealed metadata holding no object")
            << "sealed v2" << Text(ours("hi")) << QJsonObject{{"_encrypted", ours("[1]")}} << true << Text("hi")
            << compact({{"_encrypted", ours("[1]")}}) << true;
        // Text without a sealed prefix passes through the opening unchanged and is then read as
        // JSON, so {"a":1} becomes the metadata.
        QTest::newRow("plain JSON text under _encrypted") << "sealed v2" << Text("hi")
                                                          << QJsonObject{{"_encrypted", R"({"a":1})"}} << true
                                                          << Text("hi") << QByteArray(R"({"a":1})") << false;
        QTest::newRow("version 1 text") << "sealed v1" << Text(sealedText(kContent, "e2ee:v1:", "hi"))
                                        << QJsonObject() << true << Text("hi") << QByteArray("{}") << false;
        // Sealed with the ring key and not with kContent, so it opens only if the version in the
        // prefix leads to the right entry of the ring.
        QTest::newRow("ring key of version 3") << "sealed v3" << Text(sealedText(kRing3, "e2ee:v3:", "hi"))
                                               << QJsonObject() << true << Text("hi") << QByteArray("{}") << false;

        // Not flagged: stored as received, whatever it looks like.
        QTest::newRow("not flagged, sealed-looking content")
            << "sealed v2" << Text(ours("hi")) << QJsonObject() << false << Text(ours("hi")) << QByteArray("{}")
            << true;
        // Stays unopened because the event is not flagged. The stored flag looks at the content
        // alone here, which is plain, so it is false; in the row above sealed-looking content made
        // it true.
        QTest::newRow("not flagged, _encrypted metadata") << "sealed v2" << Text("hi") << kSealedMetadata << false
                                                          << Text("hi") << keptSealed << false;
        // Booleans arrive and are stored as booleans. The 1 and 0 form is made on the way out, not
        // on the way in.
        QTest::newRow("not flagged, every kind of value")
            << "plain v0" << Text("héllo")
            << QJsonObject{{"b", true}, {"f", 2.5}, {"z", QJsonValue::Null}, {"l", QJsonArray{1, "x"}},
                           {"o", QJsonObject{{"k", false}}}}
            << false << Text("héllo") << QByteArray(R"({"b":true,"f":2.5,"l":[1,"x"],"o":{"k":false},"z":null})")
            << false;

        // No key held: stored sealed, the flag following the content alone.
        for (const char* name : {"plain v0", "locked v2"}) {
            QTest::addRow("%s: flagged, stored as received", name)
                << name << Text(ours("hi")) << kSealedMetadata << true << Text(ours("hi")) << keptSealed << true;
            QTest::addRow("%s: flagged without content", name)
                << name << Text() << kSealedMetadata << true << Text() << keptSealed << false;
        }
    }

    void inwards()
    {
        QFETCH(QString, accountName);
        QFETCH(Text, content);
        QFETCH(QJsonObject, metadata);
        QFETCH(bool, flagged);
        QFETCH(Text, storedContent);
        QFETCH(QByteArray, storedMetadata);
        QFETCH(bool, storedEncrypted);

        auto manager = account(accountName);
        E2EEFieldSealer sealer(*manager);
        const EventRecord stored = EventConversion::makeEventRecord(receivedEvent(content, metadata, flagged), sealer);
        QCOMPARE(stored.content, storedContent);
        QCOMPARE(stored.metadata.toUtf8(), storedMetadata);
        QCOMPARE(stored.encrypted, storedEncrypted);
        // Counts the UTF-8 bytes of the content as stored, not its letters: "héllo" has five
        // letters and six bytes. Content that stays sealed counts with its sealed length.
        QCOMPARE(stored.sizeBytes, storedContent ? qint64(storedContent->toUtf8().size()) : qint64(0));
    }

    void inwardsCarriesTheEventsFields()
    {
        auto manager = account("plain v0");
        E2EEFieldSealer sealer(*manager);
        const EventRecord stored = EventConversion::makeEventRecord(receivedEvent(Text("hi"), {}, false), sealer);
        QCOMPARE(stored.id, QString("E2"));
        QCOMPARE(stored.channel, QString("notes.items"));
        QCOMPARE(stored.type, QString("note"));
        QCOMPARE(stored.sourceDevice, QString("phone-1"));
        QCOMPARE(stored.sourcePlugin, QString("notes"));
        QCOMPARE(stored.author, QString("ada"));
        QCOMPARE(stored.contentType, QString("text/markdown"));
        QCOMPARE(stored.parentId, Text("P2"));
        QVERIFY(stored.isDeleted);
        // The file path of another device means nothing here, so the row starts without one, and
        // the dictionary further down leaves the key out altogether.
        QVERIFY(!stored.contentPath);
        // The row came from the service, so it already counts as synced and is not local news to
        // be sent.
        QVERIFY(stored.synced);
        QVERIFY(stored.hasPayload);
        QCOMPARE(stored.originSeq, qint64(0));
        QVERIFY(!stored.toDictionary().contains("contentPath"));
    }

    void inwardsDates_data()
    {
        QTest::addColumn<QString>("created");
        QTest::addColumn<QString>("updated");
        QTest::addColumn<QDateTime>("createdAt");
        QTest::addColumn<QDateTime>("updatedAt");
        const QDateTime created(QDate(2026, 3, 1), QTime(9, 5, 7, 250), Qt::UTC);
        const QDateTime updated(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);
        // 10:00 at two hours ahead of UTC is 08:00 in UTC, the moment the other rows write with a
        // Z.
        QTest::newRow("both read") << "2026-03-01T09:05:07.250Z" << "2026-03-02T10:00:00+02:00" << created << updated;
        // A space in place of the T makes the text unreadable, so the creation date comes from the
        // pinned clock while the update date is still taken from its own text.
        QTest::newRow("created unreadable") << "2026-03-01 09:05:07Z" << "2026-03-02T08:00:00Z" << kNow << updated;
        // An unreadable update date falls back to the creation date and not to the clock, so an
        // old event does not look freshly changed.
        QTest::newRow("updated unreadable") << "2026-03-01T09:05:07.250Z" << "" << created << created;
        // A date without a time is not accepted either. Creation falls back to the clock and the
        // update then follows creation, which makes both kNow.
        QTest::newRow("neither readable") << "" << "2026-03-02" << kNow << kNow;
    }

    void inwardsDates()
    {
        QFETCH(QString, created);
        QFETCH(QString, updated);
        QFETCH(QDateTime, createdAt);
        QFETCH(QDateTime, updatedAt);
        auto manager = account("plain v0");
        E2EEFieldSealer sealer(*manager);
        SyncEvent received = receivedEvent(Text("hi"), {}, false);
        received.createdAt = created;
        received.updatedAt = updated;
        const EventRecord stored = EventConversion::makeEventRecord(received, sealer);
        QCOMPARE(stored.createdAt, createdAt);
        QCOMPARE(stored.updatedAt, updatedAt);
        // The millisecond copy has to follow the final creation date, also when that date is the
        // fallback.
        QCOMPARE(stored.createdMs, createdAt.toMSecsSinceEpoch());
    }

    // ---- both ways -----------------------------------------------------------

    // What one device sends, another device of the same account stores as
    // it was, through the JSON of the wire.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<Text>("content");
        QTest::addColumn<bool>("sealed");
        for (const char* name : {"plain v0", "plain v1", "sealed v1", "sealed v2", "sealed v3"}) {
            const bool sealed = QByteArray(name).startsWith("sealed");
            QTest::addRow("%s with content", name) << name << Text("héllo wörld") << sealed;
            QTest::addRow("%s without content", name) << name << Text() << sealed;
        }
    }

    void roundTrip()
    {
        QFETCH(QString, accountName);
        QFETCH(Text, content);
        QFETCH(bool, sealed);
        auto manager = account(accountName);
        E2EEFieldSealer sealer(*manager);
        // Compact, with sorted keys and without booleans, so the stored text can be compared
        // letter for letter. A boolean would come back from a plain account as 1 or 0.
        const QString metadata = R"({"n":[1,"y",{"z":null}],"name":"x","r":2.5})";
        const auto payload = EventConversion::makeSyncEventPayload(row(content, metadata), sealer);
        QVERIFY(payload);
        // Goes through bytes and back, so the receiving side sees the types JSON really delivers
        // and not the ones the payload object held.
        QJsonObject wire = QJsonDocument::fromJson(compact(payload->toJson())).object();
        QCOMPARE(wire.contains("content"), content.has_value());
        // Pieces of the text with a space and a non-ASCII letter, which a
        // sealed field's characters never hold: "llo" alone turns up in
        // random ciphertext now and then.
        if (sealed && content)
            for (const QString& piece : {QStringLiteral("llo w"), QStringLiteral("wörld")})
                QVERIFY2(!wire.value("content").toString().contains(piece), qPrintable(piece));
        // The payload has no updated_at, so the test adds one before the JSON is read as a
        // received event. Using created_at makes the two stored dates equal at the end.
        wire.insert("updated_at", wire.value("created_at"));
        const auto received = SyncEvent::fromJson(wire);
        QVERIFY(received);
        // The same sealer stands for both devices, which is fair because devices of one account
        // hold the same keys.
        const EventRecord stored = EventConversion::makeEventRecord(*received, sealer);
        QCOMPARE(stored.content, content);
        QCOMPARE(stored.metadata, metadata);
        QVERIFY(!stored.encrypted);
        // Second 7 without the 250 milliseconds of row(): the fraction was lost on the way out, so
        // a round trip keeps the creation time to the second.
        QCOMPARE(stored.createdAt, QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7), Qt::UTC));
        QCOMPARE(stored.updatedAt, stored.createdAt);
    }
};

// The Q_OBJECT class is defined in this .cpp and not in a header, so its generated moc code has to
// be included here, after the class; otherwise linking fails.
ZX_TEST_MAIN(TestEventConversion)
#include "TestEventConversion.moc"
