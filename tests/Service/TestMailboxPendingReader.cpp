#include "Service/MailboxPendingReader.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

// The pending answer read as it arrives: envelopes one at a time, one over
// the cap known by its seq wherever that stands, the spool's cap cutting a
// long answer at an envelope's end, and hostile or broken bodies read up to
// their damage without holding more than one envelope.
namespace {

constexpr qint64 kAfter = 5;
constexpr qint64 kCap = 4096;
constexpr qint64 kSpool = 64 * 1024;
// The deepest envelope Qt's reader reads alone, its object counted.
constexpr int kQtDepth = 1024;

// What a reader made of a body: a line per record ("seq:id" for an
// envelope, with " (lenient)" when Qt's reader refused it as it came,
// "over:seq:bytes" for one over the cap, "unreadable:seq" for one Qt's
// reader refused even so), then next_after, cursor_stale, whether it was cut
// short, damaged or followed by more bytes.
struct Reading {
    QStringList records;
    qint64 nextAfter = 0;
    bool stale = false;
    bool cut = false;
    bool damaged = false;
    bool trailing = false;
};

Reading read(const QByteArray& body, qsizetype piece, qint64 spool = kSpool)
{
    MailboxPendingReader reader(kAfter, kCap, spool);
    for (qsizetype at = 0; at < body.size(); at += piece)
        if (!reader.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at))))
            break;
    reader.finish();
    Reading reading;
    while (const std::optional<MailboxPendingRecord> record = reader.next()) {
        const QString seq = record->seq ? QString::number(*record->seq) : QStringLiteral("none");
        if (record->oversized)
            reading.records << QStringLiteral("over:%1:%2").arg(seq).arg(record->bytes);
        else if (record->unreadable)
            reading.records << QStringLiteral("unreadable:%1").arg(seq);
        else
            reading.records << QStringLiteral("%1:%2%3")
                                   .arg(record->envelope.value(u"seq").toInteger())
                                   .arg(record->envelope.value(u"id").toString())
                                   .arg(record->readLeniently ? QStringLiteral(" (lenient)") : QString());
    }
    if (qsizetype(reading.records.size()) != reader.recordCount())
        reading.records << QStringLiteral("count mismatch");
    reading.nextAfter = reader.nextAfter();
    reading.stale = reader.cursorStale();
    reading.cut = reader.cutShort();
    reading.damaged = reader.damage().has_value();
    reading.trailing = reader.trailingBytes();
    return reading;
}

QByteArray envelope(int seq, const QByteArray& id, qsizetype padding = 0)
{
    return "{\"seq\":" + QByteArray::number(seq) + ",\"id\":\"" + id + "\",\"payload\":{\"text\":\""
           + QByteArray(padding, 'x') + "\"}}";
}

QByteArray answer(const QList<QByteArray>& envelopes, const QByteArray& tail = ",\"next_after\":9,\"cursor_stale\":false")
{
    QByteArray results;
    for (const QByteArray& one : envelopes)
        results += (results.isEmpty() ? "" : ",") + one;
    return "{\"results\":[" + results + "]" + tail + "}";
}

} // namespace

class TestMailboxPendingReader : public QObject {
    Q_OBJECT

private slots:
    // Every body read whole, in pieces of 7 bytes and byte by byte gives
    // the same reading.
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<qint64>("nextAfter");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<bool>("trailing");
        const auto row = [](const char* name, const QByteArray& body, const QStringList& records, qint64 nextAfter,
                            bool stale = false, bool damaged = false, bool trailing = false) {
            QTest::newRow(name) << body << records << nextAfter << stale << damaged << trailing;
        };
        const QByteArray big = envelope(7, "big", 3 * kCap);
        const QByteArray bigSeqLast =
            "{\"id\":\"big\",\"payload\":{\"text\":\"" + QByteArray(3 * kCap, 'y') + "\",\"seq\":1},\"seq\":7}";
        const QByteArray bigEscapedKey =
            "{\"s\\u0065q\":7,\"payload\":{\"seq\":2,\"text\":\"" + QByteArray(3 * kCap, '\\') .replace("\\", "\\\\") + "\"}}";
        row("two envelopes", answer({envelope(6, "a"), envelope(7, "b")}), {"6:a", "7:b"}, 9);
        row("keys in another order, stale",
            "{\"cursor_stale\":true,\"next_after\":12,\"results\":[" + envelope(6, "a") + "]}", {"6:a"}, 12, true);
        row("small, then one over the cap", answer({envelope(6, "small"), big}),
            {"6:small", QStringLiteral("over:7:%1").arg(big.size())}, 9);
        row("seq after the payload, a nested seq before it", answer({bigSeqLast, envelope(8, "c")}),
            {QStringLiteral("over:7:%1").arg(bigSeqLast.size()), "8:c"}, 9);
        row("seq written with an escape", answer({bigEscapedKey}),
            {QStringLiteral("over:7:%1").arg(bigEscapedKey.size())}, 9);
        const QByteArray bigSeqText = "{\"payload\":\"" + QByteArray(2 * kCap, 'z') + "\",\"seq\":\"7\"}";
        row("over the cap, its seq not a number", answer({bigSeqText}),
            {QStringLiteral("over:none:%1").arg(bigSeqText.size())}, 9);
        row("exactly the cap", answer({"{\"p\":\"" + QByteArray(kCap - 8, 'q') + "\"}"}), {"0:"}, 9);
        row("a later results replaces the first",
            "{\"results\":[" + envelope(6, "a") + "],\"results\":[" + envelope(8, "b") + "]}", {"8:b"}, kAfter);
        row("results not all objects", answer({envelope(6, "a"), "3"}), {}, 9);
        row("results not an array", "{\"results\":{},\"next_after\":9}", {}, 9);
        row("next_after not whole", answer({}, ",\"next_after\":9.5"), {}, kAfter);
        row("next_after beyond 32 bits", answer({}, ",\"next_after\":8589934592"), {}, 8589934592);
        row("next_after as text", answer({}, ",\"next_after\":\"9\",\"cursor_stale\":\"true\""), {}, kAfter);
        row("numbers of every form", answer({"{\"seq\":6,\"n\":[-0,0.5e-3,1E+2,-12.25]}"}), {"6:"}, 9);
        row("whitespace everywhere",
            " {\r\n \"results\" : [ { \"seq\" : 6 , \"id\" : \"a\" } ] ,\t\"next_after\" : 9 } \n", {"6:a"}, 9);
        row("byte-order mark", "\xEF\xBB\xBF" + answer({envelope(6, "a")}), {"6:a"}, 9);
        // What Qt's reader refuses in an envelope is read again leniently.
        row("bytes that are no UTF-8 in an envelope",
            answer({"{\"seq\":6,\"id\":\"a\",\"payload\":{\"note\":\"\xFF\xC3(\xED\xA0\x80\"}}", envelope(7, "b")}),
            {"6:a (lenient)", "7:b"}, 9);
        row("numbers beyond a double in an envelope",
            answer({"{\"seq\":6,\"id\":\"a\",\"payload\":{\"tiny\":1e-400,\"huge\":-1E+400,\"fine\":1e-320}}"}),
            {"6:a (lenient)"}, 9);
        row("a key far longer than the cap",
            "{\"" + QByteArray(8 * kCap, 'k') + "\":1,\"results\":[" + envelope(6, "a") + "],\"next_after\":9}",
            {"6:a"}, 9);
        // What leaves an envelope's end plain is left to Qt's reader, which
        // reads a control byte in a text and refuses nesting deeper than it
        // reads: that envelope alone is unreadable, the ones around it read.
        const auto nested = [](int seq, int depth) {
            return "{\"seq\":" + QByteArray::number(seq) + ",\"deep\":" + QByteArray(depth - 1, '[')
                   + QByteArray(depth - 1, ']') + "}";
        };
        row("nesting within what Qt reads of an envelope",
            answer({envelope(6, "a"), nested(7, kQtDepth), envelope(8, "c")}), {"6:a", "7:", "8:c"}, 9);
        row("nesting past what Qt reads of an envelope",
            answer({envelope(6, "a"), nested(7, kQtDepth + 1), envelope(8, "c")}), {"6:a", "unreadable:7", "8:c"},
            9);
        row("nesting far past it", answer({envelope(6, "a"), nested(7, kCap / 3), envelope(8, "c")}),
            {"6:a", "unreadable:7", "8:c"}, 9);
        row("a raw NUL in a text",
            answer({envelope(6, "a"), "{\"seq\":7,\"id\":\"b\",\"note\":\"x" + QByteArray(1, '\0') + "y\"}",
                    envelope(8, "c")}),
            {"6:a", "7:b", "8:c"}, 9);
        row("a control byte in a text", answer({envelope(6, "a"), "{\"seq\":7,\"id\":\"a\nb\"}"}),
            {"6:a", "7:a\nb"}, 9);
        // Bytes after the answer's end are no part of it.
        row("text after the object", answer({envelope(6, "a")}) + "{}", {"6:a"}, 9, false, false, true);
        row("a NUL after the object", answer({envelope(6, "a")}) + " \n" + QByteArray(1, '\0'), {"6:a"}, 9, false,
            false, true);
        // Damaged bodies: the envelopes that came whole before the damage,
        // nothing known of what would follow it.
        const QStringList none;
        row("empty body", {}, none, kAfter, false, true);
        row("not an object", "[1,2]", none, kAfter, false, true);
        row("cut in an envelope", answer({envelope(6, "a")}).first(20), none, kAfter, false, true);
        row("cut after the results", answer({envelope(6, "a")}).chopped(1), {"6:a"}, kAfter, false, true);
        row("unterminated string", "{\"results\":[{\"id\":\"a}]}", none, kAfter, false, true);
        row("control byte outside the results", "{\"results\":[],\"x\":\"a\nb\",\"next_after\":9}", none, kAfter,
            false, true);
        row("bad escape", "{\"results\":[" + envelope(6, "a") + ",{\"id\":\"\\x\"}],\"next_after\":9}", {"6:a"},
            kAfter, false, true);
        row("short unicode escape", "{\"results\":[{\"id\":\"\\u12\"}],\"next_after\":9}", none, kAfter, false,
            true);
        row("trailing comma", "{\"results\":[{\"seq\":6},],\"next_after\":9}", {"6:"}, kAfter, false, true);
        row("leading zero", "{\"results\":[],\"next_after\":09}", none, kAfter, false, true);
        row("a broken byte-order mark", "\xEF\xBB" + answer({envelope(6, "a")}), none, kAfter, false, true);
        row("a doubled byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + answer({envelope(6, "a")}), none, kAfter,
            false, true);
        row("a UTF-16 byte-order mark", "\xFF\xFE" + answer({envelope(6, "a")}), none, kAfter, false, true);
        row("a big-endian UTF-16 byte-order mark", "\xFE\xFF" + answer({envelope(6, "a")}), none, kAfter, false,
            true);
        row("bad literal", "{\"results\":[],\"cursor_stale\":tru}", none, kAfter, false, true);
        row("mismatched close", "{\"results\":[" + envelope(6, "a") + ",{\"a\":[}],\"next_after\":9}", {"6:a"}, kAfter,
            false, true);
        row("nesting past the limit outside an envelope",
            answer({envelope(6, "a")},
                   ",\"x\":" + QByteArray(MailboxPendingReader::maxDepth, '[')
                       + QByteArray(MailboxPendingReader::maxDepth, ']')),
            {"6:a"}, kAfter, false, true);
        row("an envelope over the cap still open at the bound",
            answer({envelope(6, "a"), envelope(7, "b")}).chopped(1).chopped(1) + ",{\"seq\":8,\"p\":\""
                + QByteArray(2 * kSpool, 'x'),
            {"6:a", "7:b"}, kAfter, false, true);
    }
    void bodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, records);
        QFETCH(qint64, nextAfter);
        QFETCH(bool, stale);
        QFETCH(bool, damaged);
        QFETCH(bool, trailing);
        for (const qsizetype piece : {std::max<qsizetype>(body.size(), 1), qsizetype(7), qsizetype(1)}) {
            const Reading reading = read(body, piece);
            QCOMPARE(reading.records, records);
            QCOMPARE(reading.nextAfter, nextAfter);
            QCOMPARE(reading.stale, stale);
            QCOMPARE(reading.damaged, damaged);
            QCOMPARE(reading.trailing, trailing);
            QVERIFY(!reading.cut);
        }
    }

    // An envelope over the cap that never ends is read no further than the
    // bound on one: the reader stops asking for bytes there, and the
    // envelopes before it are kept.
    void endlessEnvelope_data()
    {
        QTest::addColumn<qsizetype>("piece");
        QTest::newRow("whole pieces") << qsizetype(64 * 1024);
        QTest::newRow("pieces of 7") << qsizetype(7);
        QTest::newRow("byte by byte") << qsizetype(1);
    }
    void endlessEnvelope()
    {
        QFETCH(qsizetype, piece);
        MailboxPendingReader reader(kAfter, kCap, kSpool);
        const QByteArray head = "{\"results\":[" + envelope(6, "a") + "," + envelope(7, "b") + ",{\"seq\":8,\"p\":[\"";
        QVERIFY(reader.feed(head));
        const QByteArray endless = QByteArray(piece, 'x');
        qint64 fed = 0;
        while (reader.feed(endless)) {
            fed += piece;
            QVERIFY2(fed <= 2 * kSpool, "still reading past the bound on one envelope");
        }
        reader.finish();
        QVERIFY(reader.damage());
        QVERIFY(!reader.cutShort());
        QStringList seqs;
        while (const std::optional<MailboxPendingRecord> record = reader.next())
            seqs << QString::number(record->envelope.value(u"seq").toInteger());
        QCOMPARE(seqs, (QStringList{"6", "7"}));
    }

    // An answer longer than the spool's cap stops at the end of the last
    // envelope that fits, and says so; an envelope over the cap on one costs
    // the spool nothing.
    void spoolCap()
    {
        QList<QByteArray> envelopes;
        for (int seq = 6; seq < 26; ++seq)
            envelopes << envelope(seq, "e" + QByteArray::number(seq), seq == 8 ? 3 * kCap : kCap / 2);
        const QByteArray body = answer(envelopes);
        MailboxPendingReader reader(kAfter, kCap, 4 * kCap);
        bool stopped = false;
        for (qsizetype at = 0; at < body.size() && !stopped; at += 100)
            stopped = !reader.feed(QByteArrayView(body).sliced(at, std::min<qsizetype>(100, body.size() - at)));
        QVERIFY(stopped);
        reader.finish();
        QVERIFY(reader.cutShort());
        QStringList seqs;
        while (const std::optional<MailboxPendingRecord> record = reader.next())
            seqs << (record->oversized ? QStringLiteral("over:%1").arg(*record->seq)
                                       : QString::number(record->envelope.value(u"seq").toInteger()));
        // Envelopes of some 0.55 KiB each: seven fit into 4 KiB.
        QCOMPARE(seqs, (QStringList{"6", "7", "over:8", "9", "10", "11", "12", "13"}));
        QCOMPARE(reader.nextAfter(), kAfter);
        QVERIFY(!reader.cursorStale());
    }

    // Where the relay puts "cursor_stale" (before the results or after
    // them) and where the spool's cap cuts the answer do not hide the flag:
    // one read before the cut stays; one after it is found by reading on,
    // kept nowhere, within the bound; past the bound, or when the body breaks
    // off, it is unknown. The envelopes are those before the cut every time.
    void staleFlagOfACutAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("scan");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("stale");
        QList<QByteArray> envelopes;
        for (int seq = 6; seq < 16; ++seq)
            envelopes << envelope(seq, "e" + QByteArray::number(seq), kCap / 2);
        const QByteArray results = answer(envelopes, {}).chopped(1);
        const QByteArray flagFirst = "{\"cursor_stale\":true," + answer(envelopes, ",\"next_after\":15").mid(1);
        const QByteArray flagLast = results + ",\"next_after\":15,\"cursor_stale\":true}";
        const qint64 scan = 8 * kCap;
        QTest::newRow("before the results") << flagFirst << qint64(0) << true << true;
        QTest::newRow("after the results, read on") << flagLast << scan << true << true;
        QTest::newRow("after the results, false")
            << QByteArray(results + ",\"cursor_stale\":false,\"next_after\":15}") << scan << true << false;
        QTest::newRow("missing, read to the end") << QByteArray(results + "}") << scan << true << false;
        QTest::newRow("after the results, not read on") << flagLast << qint64(0) << false << false;
        QTest::newRow("after the results, beyond the bound") << flagLast << qint64(kCap) << false << false;
        QTest::newRow("the body breaks off before it") << flagLast.chopped(12) << scan << false << false;
        // A later key replaces an earlier one: a false flag before the cut
        // says nothing of the answer's last one.
        const QByteArray falseFirst = "{\"cursor_stale\":false," + results.mid(1);
        QTest::newRow("false before the results, true after, read on")
            << QByteArray(falseFirst + ",\"cursor_stale\":true}") << scan << true << true;
        QTest::newRow("false before the results, true after, not read on")
            << QByteArray(falseFirst + ",\"cursor_stale\":true}") << qint64(0) << false << false;
        QTest::newRow("false before the results and after them")
            << QByteArray(falseFirst + ",\"cursor_stale\":false,\"next_after\":15}") << scan << true << false;
        QTest::newRow("a later results is only read past")
            << QByteArray(results + ",\"results\":[" + envelope(20, "late") + "],\"cursor_stale\":true}") << scan
            << true << true;
    }
    void staleFlagOfACutAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, scan);
        QFETCH(bool, known);
        QFETCH(bool, stale);
        for (const qsizetype piece : {body.size(), qsizetype(100), qsizetype(1)}) {
            MailboxPendingReader reader(kAfter, kCap, 3 * kCap, scan);
            for (qsizetype at = 0; at < body.size(); at += piece)
                if (!reader.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at))))
                    break;
            reader.finish();
            QVERIFY(reader.cutShort());
            QCOMPARE(reader.cursorStaleKnown(), known);
            QCOMPARE(reader.cursorStale(), stale);
            QCOMPARE(reader.nextAfter(), kAfter);
            QStringList seqs;
            while (const std::optional<MailboxPendingRecord> record = reader.next())
                seqs << QString::number(record->envelope.value(u"seq").toInteger());
            QCOMPARE(seqs, (QStringList{"6", "7", "8", "9", "10"}));
        }
    }

    // A lenient read: bytes that are no UTF-8 read as U+FFFD, numbers Qt
    // refuses as null, everything else as it stands.
    void lenientValues()
    {
        MailboxPendingReader reader(kAfter, kCap, kSpool);
        QVERIFY(reader.feed(answer({"{\"seq\":6,\"id\":\"a\",\"payload\":{\"note\":\"x\xFFy\",\"tiny\":1e-400,"
                                    "\"fine\":-2.5e-3,\"text\":\"\u00e9\\u00e9\"}}"})));
        reader.finish();
        const std::optional<MailboxPendingRecord> record = reader.next();
        QVERIFY(record);
        QVERIFY(record->readLeniently);
        QCOMPARE(record->seq, std::optional<qint64>(6));
        const QJsonObject payload = record->envelope.value(u"payload").toObject();
        QCOMPARE(payload.value(u"note").toString(), QStringLiteral("x\uFFFDy"));
        QVERIFY(payload.value(u"tiny").isNull());
        QCOMPARE(payload.value(u"fine").toDouble(), -2.5e-3);
        QCOMPARE(payload.value(u"text").toString(), QStringLiteral("\u00e9\u00e9"));
        QCOMPARE(record->envelope.value(u"id").toString(), QStringLiteral("a"));
    }

    // The spool is unnamed: nothing is left in the temporary folder, even
    // while the reader still holds it.
    void spoolLeavesNoFile()
    {
        QTemporaryDir temporary;
        const QByteArray before = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", before); });
        MailboxPendingReader reader(kAfter, kCap, kSpool);
        QVERIFY(reader.feed(answer({envelope(6, "a"), envelope(7, "b")})));
        reader.finish();
        QCOMPARE(reader.recordCount(), 2);
        QVERIFY(QDir(temporary.path()).isEmpty());
    }
};

ZX_TEST_MAIN(TestMailboxPendingReader)
#include "TestMailboxPendingReader.moc"
