/*
 * Checks how a plug-in manifest is decoded, validated and encoded, by comparing whole problem
 * lists and exact bytes. The validation tests start from one valid object, replace or remove keys,
 * decode the result and compare the messages of validate() in order. The decode tests hand over
 * raw text instead, because many of their inputs are not JSON objects. The encoding tests compare
 * output byte for byte and then decode it again. Qt Test runs each slot ending in _data before its
 * namesake, so column names and types must agree with the QFETCH lines there.
 */
#include "Plugins/PluginManifest.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>

// Manifests as plug-in folders and the catalogue deliver them: the decode
// that refuses what is not a manifest, the encoder that writes the keys in
// the manifest's own order, and every validation rule with its message.
namespace {

// Each call parses the text anew, so a caller may change its copy without touching another row.
// Both permissions are known ones, and the object gives no problems as it stands; a row's expected
// messages therefore come from its own changes alone.
QJsonObject validObject()
{
    return QJsonDocument::fromJson(R"({"id":"notes","name":"Notes","version":"1.0.0","description":"d",)"
                                   R"("author":"Zephraxis","entry":"index.html","permissions":["notes","clipboard"]})")
        .object();
}

// The valid manifest with some keys replaced (a null value removes the key).
PluginManifest with(const QJsonObject& changes)
{
    QJsonObject object = validObject();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }
    // Changes passed here must still decode. A fixture that does not would have no manifest to
    // return, so qFatal ends the run with the decoder's message. Inputs that are meant to fail
    // decoding belong in decodeRefusesWhatIsNotAManifest_data.
    QString error;
    const auto manifest = PluginManifest::fromJson(object, &error);
    if (!manifest)
        qFatal("fixture does not decode: %s", qPrintable(error));
    return *manifest;
}

// Text that does not parse, or is not an object, gives an empty object, which with() takes as "no
// change".
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The tests compare full text, so these must match the validator's wording to the letter. %1 takes
// the refused value whole, even when it is empty or ends in a line feed.
const QString badId = QStringLiteral("Invalid plugin id '%1': must be lowercase alphanumeric with hyphens");
const QString badEntry = QStringLiteral("Invalid entry '%1': must be relative path without '..'");
const QString badVersion = QStringLiteral("Invalid version '%1': expected SemVer format (e.g. 1.0.0)");

} // namespace

class TestPluginManifest : public QObject {
    Q_OBJECT

private slots:
    void validate_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QStringList>("problems");
        // The order of streaming must follow the order of the columns: first the changes, then the
        // expected problems. The row name is copied by Qt Test, which is why the loops below can
        // pass a temporary from qPrintable.
        auto row = [](const char* name, const char* changes, QStringList problems) {
            QTest::newRow(name) << json(changes) << problems;
        };
        row("valid", "{}", {});
        row("id of one letter", R"({"id":"a"})", {});
        row("id of one digit", R"({"id":"7"})", {});
        row("id with inner hyphens", R"({"id":"my-plug-in2"})", {});
        // Hyphens may stand only between other characters, and an empty id gets the same message
        // as a malformed one.
        for (const char* id : {"a-", "-a", "A", "my_plugin", "", "a/b", "..", "no tes"})
            QTest::newRow(qPrintable(QStringLiteral("id '%1'").arg(id)))
                << QJsonObject{{"id", id}} << QStringList{badId.arg(id)};
        // "$" in a regular expression also matches before a final line feed.
        QTest::newRow("id with final line feed") << QJsonObject{{"id", "notes\n"}} << QStringList{badId.arg("notes\n")};
        // "helper" fits the pattern for ids, so only the reservation is reported. "_system" in the
        // next row breaks both rules and gets both messages, the pattern first: one failed id
        // check does not stop the other.
        row("reserved id only", R"({"id":"helper"})", {"Plugin id 'helper' is a reserved namespace"});
        row("both id checks", R"({"id":"_system"})",
            {badId.arg("_system"), "Plugin id '_system' is a reserved namespace"});
        row("known permission, free id", R"({"id":"spanish"})", {});
        for (const char* entry : {"./index.html", "web/index.html", ""})
            QTest::newRow(qPrintable(QStringLiteral("entry '%1'").arg(entry))) << QJsonObject{{"entry", entry}} << QStringList{};
        // Two dots are refused anywhere in the entry, not just as a path segment: "my..page.html"
        // fails although it does not leave its folder. An empty entry, in the loop above, passes.
        for (const char* entry : {"../index.html", "web/../x.html", "/index.html", "my..page.html"})
            QTest::newRow(qPrintable(QStringLiteral("entry '%1'").arg(entry)))
                << QJsonObject{{"entry", entry}} << QStringList{badEntry.arg(entry)};
        // The rule is looser than SemVer. One part is enough, an empty part between dots is passed
        // over ("1..2"), and signs and leading zeros are accepted. The last value is the largest
        // signed 64-bit integer, 2^63 - 1.
        for (const char* version : {"1", "1.2", "10.0.3", "1..2", "01.002", "1.-2.3", "+1.0", "9223372036854775807"})
            QTest::newRow(qPrintable(QStringLiteral("version '%1'").arg(version)))
                << QJsonObject{{"version", version}} << QStringList{};
        // At least one number must remain, so "" and "." fail. A part that is only a sign, holds a
        // space or letter, or exceeds 64 bits fails the whole version, which is then quoted in
        // full.
        for (const char* version : {"", ".", "1.0.0-beta", "1.a", "x.y", "99999999999999999999", "1. 2", "+", "1.+"})
            QTest::newRow(qPrintable(QStringLiteral("version '%1'").arg(version)))
                << QJsonObject{{"version", version}} << QStringList{badVersion.arg(version)};
        row("blank name", "{\"name\":\" \\t \"}", {"Plugin name cannot be empty"});
        // Unlike the space and tab of the row above, a line feed alone does not count as an empty
        // name.
        row("name of a line feed", "{\"name\":\"\\n\"}", {});
        // Spacing of any width looks as empty as spaces.
        row("name of wide spaces", "{\"name\":\"\u3000\u2003\u00a0\"}", {"Plugin name cannot be empty"});
        row("author of wide spaces", "{\"author\":\"\u2002\"}", {"Plugin author cannot be empty"});
        row("blank author", R"({"author":""})", {"Plugin author cannot be empty"});
        // Messages follow the list and repeats are kept: "notes" is known and gives none, then
        // "bogus", "*" and "bogus" give one each, three in all.
        row("unknown permissions, each time", R"({"permissions":["notes","bogus","*","bogus"]})",
            {"Unknown permission 'bogus'", "Unknown permission '*'", "Unknown permission 'bogus'"});
        row("several problems in order", R"({"id":"","entry":"/x","permissions":["bogus"]})",
            {badId.arg(""), badEntry.arg("/x"), "Unknown permission 'bogus'"});
        // With the id "notes", a plug-in owns "notes" itself and names that begin with "notes.".
        // "notesx" shares the letters but lacks the dot, so it is refused.
        row("owned channels", R"({"channels":{"own":["notes","notes.items","notes.*","notesx","other.items","*","notes items"]}})",
            {"Channel 'notesx' is not this plugin's to own", "Channel 'other.items' is not this plugin's to own",
             "Channel '*' is not this plugin's to own", "Channel 'notes items' is not this plugin's to own"});
        // The write list comes first in the text, yet the read problems are expected first. A
        // wildcard is accepted only as a last part after a dot: "clipboard.*" passes, while "*",
        // "*.x" and "clip*" do not.
        row("read before write", R"({"channels":{"write":["clip*"],"read":["*","clipboard","clipboard.*","*.x"]}})",
            {"Channel '*' is not a valid target", "Channel '*.x' is not a valid target",
             "Channel 'clip*' is not a valid target"});
        row("empty channels", R"({"channels":{}})", {});
        // Names of any script and punctuation pass; what hides, reorders or
        // breaks text in the consent alert, or spacing that looks like a
        // plain space, does not.
        row("names channels use", R"({"channels":{"own":["notes.session-AB12.messages","notes.today_UV"],)"
                                  R"("read":["claude.session-0f9e.messages","weather.today_UV","notes.*"]}})",
            {});
        // The first letter of "ｃlipboard" is a full-width c, so a name that resembles another one
        // still passes. The owned names keep the "notes." prefix, since ownership is checked here
        // too.
        row("names of other scripts and punctuation",
            R"({"id":"notes","channels":{"own":["notes.заметки","notes.a:b","notes.2026/12"],)"
            R"("read":["notes:inbox","notes/2026","天気.今日","météo.jour","weather:today","weather/today","a+b","user@host",)"
            R"("clip<b>","ｃlipboard","عربي.*"],"write":["ελληνικά","notes.😀"]}})",
            {});
        row("name with a quote", "{\"channels\":{\"read\":[\"clip'board\"]}}", {});
        // fromUcs4 would drop a U+FEFF as a byte-order mark.
        const auto inside = [](char32_t c) {
            // Values above 0xffff, such as 0xe0001, need two UTF-16 units and go through fromUcs4.
            // The rest fit in one QChar, including 0x0000, which a QString can hold because it
            // stores its length.
            const QString character = c > 0xffff ? QString::fromUcs4(&c, 1) : QString(QChar(char16_t(c)));
            return QStringLiteral("clip") + character + QStringLiteral("board");
        };
        // The run of 122 line feeds becomes exactly 128 characters once "notes." (6) is put before
        // it. That is the longest length allowed, so the row tests the characters and not the
        // length limit.
        const QStringList badNames{QStringLiteral("clipboard\nitems"), QStringLiteral("\n"), QString(122, u'\n'),
                                   inside(u'\r'), inside(u'\t'), inside(0x0000), inside(0x001b), inside(0x007f),
                                   inside(0x0085), inside(0x2028), inside(0x2029), inside(0x200b), inside(0x200d),
                                   inside(0x202e), inside(0x2066), inside(0xfeff), inside(0xe0001), inside(0x00a0),
                                   inside(0x2002), inside(0x3000), inside(0x1680)};
        for (const QString& bad : badNames) {
            // The prefix makes the name one the plug-in could own, leaving the bad character as
            // the only reason for refusal.
            const QString owned = QStringLiteral("notes.") + bad;
            // The row name is the value written as JSON, where control characters are escaped. A
            // raw null character would end the C string and cut the name short.
            QTest::addRow("bad name %s", qPrintable(QString::fromUtf8(QJsonDocument(QJsonArray{bad}).toJson(QJsonDocument::Compact))))
                << QJsonObject{{"channels", QJsonObject{{"own", QJsonArray{owned}}, {"read", QJsonArray{bad}}, {"write", QJsonArray{bad}}}}}
                << QStringList{"Channel '" + owned + "' is not this plugin's to own", "Channel '" + bad + "' is not a valid target",
                               "Channel '" + bad + "' is not a valid target"};
        }
        row("back end", R"({"backend":{"runtime":"node","script":"server.js"}})", {});
        // The empty script adds no message of its own; only the runtime is reported. "node" and
        // "python3" are accepted in the neighbouring rows.
        row("back end runtime", R"({"backend":{"runtime":"python","script":""}})", {"Unknown backend runtime 'python'"});
        row("back end script", R"({"backend":{"runtime":"python3","script":"../x.py"}})",
            {"Invalid backend script path '../x.py'"});
        row("back end absolute script", R"({"backend":{"runtime":"python3","script":"/x.py"}})",
            {"Invalid backend script path '/x.py'"});
        // validate() has no opinion on these fields: an icon path with "..", a "*" key, an odd
        // export and a negative manifestVersion all pass.
        row("unexamined fields", R"({"description":"","icon":"/../x","capturesKeys":["*"],"exports":[".."],"manifestVersion":-3})", {});

        // 1 << 20 is 1,048,576 characters. The final hyphen makes the id fail only at its very
        // end, after the whole text has been matched, and the message quotes it uncut. A name of
        // this size is valid, as names have no length limit.
        const QString huge(1 << 20, QLatin1Char('a'));
        QTest::newRow("1 MB id") << QJsonObject{{"id", huge + "-"}} << QStringList{badId.arg(huge + "-")};
        QTest::newRow("1 MB name") << QJsonObject{{"name", huge}} << QStringList{};

        // The names a manifest asks for are capped in length and number,
        // and a name past the cap is quoted by its start only.
        const auto names = [](const QString& stem, int count) {
            // Numbers from 1 up keep the names distinct. With the stem "notes.c" each one is also
            // owned by "notes", so such a list can fail only by its count.
            QJsonArray list;
            for (int n = 1; n <= count; ++n)
                list.append(stem + QString::number(n));
            return list;
        };
        const auto channels = [](const char* list, const QJsonArray& names) {
            return QJsonObject{{"channels", QJsonObject{{list, names}}}};
        };
        // "notes." is 6 characters, so 122 more make 128, the longest name allowed; one more makes
        // 129. The message for a longer name shows its first 64 characters and an ellipsis.
        const QString atCap = QStringLiteral("notes.") + QString(122, u'x');
        const QString pastCap = atCap + u'y';
        const QString tooLong = QStringLiteral("Channel '%1\u2026' is longer than 128 characters");
        QTest::newRow("channel of 128 characters") << channels("read", {atCap}) << QStringList{};
        // The "*" after the long name shows that checking goes on past it, and that the long name
        // itself gets just the length message. The comparison with QByteArray is by content, where
        // two char pointers would compare addresses.
        for (const char* list : {"own", "read", "write"})
            QTest::addRow("%s channel of 129 characters", list)
                << channels(list, {pastCap, "*"})
                << QStringList{tooLong.arg(pastCap.left(64)), QStringLiteral("Channel '*' is not %1")
                                                                  .arg(list == QByteArray("own") ? "this plugin's to own"
                                                                                                 : "a valid target")};
        // Like the catalogue plug-in that filled the settings file: 63
        // channels under "settings." (of 2 MB each there), and names of 2 MB.
        const QString settingsName = QStringLiteral("settings.") + QString(2 << 20, u'q');
        QJsonArray flood;
        // Each name has 65,545 characters, far over the length limit, yet the row expects a single
        // message. A list with too many names is reported by its count, and its names are not
        // examined one by one.
        for (int n = 0; n < 63; ++n)
            flood.append(QStringLiteral("settings.") + QString(64 * 1024, u'q'));
        QTest::newRow("63 channels") << channels("read", flood) << QStringList{"Too many channels to read: 63, at most 32"};
        // Three names are within the count, so each is checked: both long ones are reported,
        // though they are equal, and "settings" passes.
        QTest::newRow("3 channels of 2 MB") << channels("write", {settingsName, settingsName, "settings"})
                                            << QStringList{tooLong.arg(settingsName.left(64)), tooLong.arg(settingsName.left(64))};
        // The limit of 32 holds for each list separately, since 128 names in four lists pass
        // together. Repeated permissions are allowed.
        QTest::newRow("32 names in each list")
            << QJsonObject{{"permissions", QJsonArray::fromStringList(QStringList(32, "notes"))},
                           {"channels", QJsonObject{{"own", names("notes.c", 32)}, {"read", names("r.", 32)}, {"write", names("w.", 32)}}}}
            << QStringList{};
        for (const char* list : {"own", "read", "write"})
            QTest::addRow("33 channels to %s", list)
                << channels(list, names("notes.c", 33)) << QStringList{QStringLiteral("Too many channels to %1: 33, at most 32").arg(list)};
        // Repeats count towards the limit: 33 times the same known permission is too many.
        QTest::newRow("33 permissions") << QJsonObject{{"permissions", QJsonArray::fromStringList(QStringList(33, "notes"))}}
                                        << QStringList{"Too many permissions: 33, at most 32"};
        // A permission past the length limit gets the length message instead of being called
        // unknown.
        QTest::newRow("permission of 2 MB") << QJsonObject{{"permissions", QJsonArray{"notes", settingsName}}}
                                            << QStringList{QStringLiteral("Permission '%1\u2026' is longer than 128 characters")
                                                               .arg(settingsName.left(64))};
    }
    void validate()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QStringList, problems);
        // Whole lists are compared, so a missing, extra or reordered message fails the row.
        QCOMPARE(with(changes).validate(), problems);
    }

    // Characters that show nothing, though they are letters, marks,
    // symbols or unassigned rather than controls or spaces, are refused in
    // every text the consent alert shows of a manifest: its target names,
    // its name (alone, a name that looks empty) and its author. Their
    // visible neighbours pass.
    void blankLookingCharactersAreRefused_data()
    {
        QTest::addColumn<uint>("character");
        QTest::addColumn<bool>("refused");
        const uint showingNothing[] = {
            0x00AD,  0x034F,  0x061C,  0x115F,  0x1160,  0x17B4,  0x17B5,  0x180B,  0x180E,  0x180F,
            0x200B,  0x200F,  0x202A,  0x202E,  0x2060,  0x2065,  0x206F,  0x3164,  0xFE00,  0xFE0F,
            0xFEFF,  0xFFA0,  0xFFF0,  0xFFF8,  0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE0001,
            0xE0020, 0xE0100, 0xE01EF, 0xE0FFF, 0x2800};
        for (const uint c : showingNothing)
            QTest::addRow("U+%04X", c) << c << true;
        // Most of these sit right beside a refused value and pin the edge of a range: 0x115E
        // before 0x115F, 0x1161 after 0x1160, 0xE1000 after 0xE0FFF. A range widened by one would
        // fail here.
        for (const uint c : {0x115Eu, 0x1161u, 0x3165u, 0x2801u, 0xFFA1u, 0x17B6u, 0xE1000u, 0x0300u})
            QTest::addRow("U+%04X, visible", c) << c << false;
    }
    void blankLookingCharactersAreRefused()
    {
        QFETCH(uint, character);
        QFETCH(bool, refused);
        const char32_t c = character;
        // fromUcs4 would drop a U+FEFF as a byte-order mark.
        const QString one = c > 0xffff ? QString::fromUcs4(&c, 1) : QString(QChar(char16_t(c)));
        // Messages write the code in upper case with at least four digits: 0xAD becomes "00AD",
        // while 0xE0001 keeps its five.
        const QString hex = QString::number(character, 16).toUpper().rightJustified(4, u'0');
        // The read channel that wrote a sentence into the consent alert.
        const QString channel = QStringLiteral("x.") + one + QStringLiteral("your") + one + QStringLiteral("clipboard");
        // One manifest carries the character in three places, so one validate() call must report
        // name, author and channel, in that order. A name made of nothing else is reported for the
        // character, not as empty.
        const PluginManifest manifest = with({{"name", one},
                                              {"author", QStringLiteral("Some") + one + QStringLiteral("one")},
                                              {"channels", QJsonObject{{"read", QJsonArray{channel}}}}});
        const QStringList problems{
            "Plugin name holds a character that shows nothing (U+" + hex + ")",
            "Plugin author holds a character that shows nothing (U+" + hex + ")",
            "Channel '" + channel + "' is not a valid target"};
        QCOMPARE(manifest.validate(), refused ? problems : QStringList());
        QCOMPARE(PluginManifest::isWellFormedTarget(channel), !refused);
        // The search must look past the visible "Notes" and return the full code point. For
        // 0xE0001 that means joining two UTF-16 units, not returning the first.
        QCOMPARE(PluginManifest::firstCharacterShowingNothing(QStringLiteral("Notes") + one),
                 refused ? std::optional<char32_t>(c) : std::nullopt);
    }

    void idRuleIsTheValidationsRule()
    {
        QVERIFY(PluginManifest::isValidId(QStringLiteral("notes")));
        QVERIFY(!PluginManifest::isValidId(QStringLiteral("../x")));
        QVERIFY(!PluginManifest::isValidId(QStringLiteral("Notes")));
        // Lower case alone is not enough: letters outside a to z are refused.
        QVERIFY(!PluginManifest::isValidId(QString::fromUtf8("nötes")));
    }

    void decodeRefusesWhatIsNotAManifest_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("string") << QByteArray("\"notes\"");
        QTest::newRow("number") << QByteArray("3");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("garbage") << QByteArray("{\"id\":");
        QTest::newRow("empty") << QByteArray();
        // Unlike with(), this inserts a null as it is, so the decoder gets to see a key that is
        // present but null. Leaving a key out is a separate case, built by hand below.
        auto changed = [](const char* changes) {
            QJsonObject object = validObject();
            const QJsonObject patch = json(changes);
            for (auto it = patch.begin(); it != patch.end(); ++it)
                object.insert(it.key(), it.value());
            return QJsonDocument(object).toJson();
        };
        QByteArray missing = QJsonDocument([] {
                                 QJsonObject object = validObject();
                                 object.remove("permissions");
                                 return object;
                             }())
                                 .toJson();
        QTest::newRow("no permissions") << missing;
        QTest::newRow("null permissions") << changed(R"({"permissions":null})");
        QTest::newRow("null id") << changed(R"({"id":null})");
        QTest::newRow("numeric id") << changed(R"({"id":7})");
        QTest::newRow("permission not a string") << changed(R"({"permissions":["notes",1]})");
        QTest::newRow("permissions an object") << changed(R"({"permissions":{}})");
        QTest::newRow("channels not an object") << changed(R"({"channels":["notes"]})");
        QTest::newRow("own not an array") << changed(R"({"channels":{"own":"notes"}})");
        QTest::newRow("back end without runtime") << changed(R"({"backend":{"script":"s.py"}})");
        QTest::newRow("back end null script") << changed(R"({"backend":{"runtime":"node","script":null}})");
        QTest::newRow("fractional port") << changed(R"({"backend":{"runtime":"node","script":"s","port":1.5}})");
        QTest::newRow("port beyond 64 bits") << changed(R"({"backend":{"runtime":"node","script":"s","port":1e300}})");
        // 2^63 is one more than a signed 64-bit integer can hold. It is spliced into the text so
        // that the decoder receives these very digits, not a number already converted by
        // QJsonValue.
        QTest::newRow("port of 2^63") << changed("{}").replace("\"author\"", "\"backend\":{\"runtime\":\"node\",\"script\":\"s\",\"port\":9223372036854775808},\"author\"");
        QTest::newRow("port a text") << changed(R"({"backend":{"runtime":"node","script":"s","port":"80"}})");
        QTest::newRow("version a number") << changed(R"({"version":1})");
        QTest::newRow("icon a number") << changed(R"({"icon":1})");
        QTest::newRow("exports not strings") << changed(R"({"exports":[null]})");
    }
    void decodeRefusesWhatIsNotAManifest()
    {
        QFETCH(QByteArray, text);
        QString error;
        // The wording is left open, but a refusal must come with some message. The string starts
        // empty, so whatever it holds afterwards was written by the decoder.
        QVERIFY(!PluginManifest::fromJson(text, &error));
        QVERIFY(!error.isEmpty());
    }

    // Null optional keys and unknown keys decode to nothing and are not
    // written back; the keys come out in the manifest's order.
    void minimalManifestEncodesInOrder()
    {
        QJsonObject object = validObject();
        object.insert("homepage", "https://x.example");
        object.insert("icon", QJsonValue::Null);
        object.insert("channels", QJsonValue::Null);
        object.insert("manifestVersion", QJsonValue::Null);
        object.insert("permissions", QJsonArray());
        const auto manifest = PluginManifest::fromJson(QJsonDocument(object).toJson());
        QVERIFY(manifest);
        QVERIFY(!manifest->icon && !manifest->channels && !manifest->manifestVersion);
        // QJsonObject sorts its keys, so the order expected here has to come from the encoder. An
        // empty permissions list is still written, because the key is required.
        QCOMPARE(manifest->encoded(),
                 QByteArray(R"({"id":"notes","name":"Notes","version":"1.0.0","description":"d","author":"Zephraxis",)"
                            R"("entry":"index.html","permissions":[]})"));
    }

    void fullManifestEncodesInOrderAndRoundTrips()
    {
        // 9007199254740993 is 2^53 + 1, which a double cannot hold; it survives only if the number
        // stays an integer throughout. The text is already in the encoder's own form, without
        // spaces and with its choice of escapes, so it can serve as the expected output below.
        const QByteArray text =
            "{\"manifestVersion\":9007199254740993,\"id\":\"notes\",\"name\":\"N\\\"o\\\\tes\\n\\u0001\\u001f\",\"version\":\"1.0\","
            R"("description":"ü 𝄞 ","author":"a","entry":"index.html","icon":"i.png","permissions":["notes"],)"
            R"("channels":{"own":["notes"],"read":[],"write":["notes.items"]},)"
            R"("backend":{"runtime":"python3","script":"s.py","port":-1,"deps":"none"},)"
            R"("capturesKeys":["enter","escape"],"exports":["list"]})";
        const auto manifest = PluginManifest::fromJson(text);
        QVERIFY(manifest);
        QCOMPARE(*manifest->manifestVersion, 9007199254740993LL);
        // replace() changes the array it is called on, hence the copy. Together with the next
        // check this covers both ends of the signed 64-bit range.
        const QByteArray largest = QByteArray(text).replace("9007199254740993", "9223372036854775807");
        QCOMPARE(PluginManifest::fromJson(largest)->manifestVersion, std::optional<qint64>(9223372036854775807LL));
        QCOMPARE(PluginManifest::fromJson(QByteArray(text).replace("9007199254740993", "-9223372036854775808"))->manifestVersion,
                 std::optional<qint64>(std::numeric_limits<qint64>::min()));
        QCOMPARE(manifest->name, QStringLiteral("N\"o\\tes\n\x01\x1f"));
        QCOMPARE(manifest->encoded(), text);
        QCOMPARE(PluginManifest::fromJson(manifest->encoded()), manifest);
        // toJson() is a second way out of a manifest, and it must lose nothing either, not even
        // the integer beyond 2^53.
        QCOMPARE(PluginManifest::fromJson(manifest->toJson()), manifest);
        // An empty list stays apart from an absent one.
        QCOMPARE(manifest->channels->read, std::optional<QStringList>(QStringList()));

        const QByteArray list = PluginManifest::encodeList({*manifest, *manifest});
        // The list is the single encodings joined by commas inside brackets, with no spaces or
        // line ends.
        QCOMPARE(list, "[" + text + "," + text + "]");
        QCOMPARE(PluginManifest::encodeList({}), QByteArray("[]"));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file,
// not in a header.
ZX_TEST_MAIN(TestPluginManifest)
#include "TestPluginManifest.moc"
