#include "Service/MailboxPendingReader.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

// The pending answer read as it arrives: envelopes one at a time, one over
// the cap known by its seq wherever that stands, the spool's cap cutting a
// long answer at an envelope's end, and hostile or broken bodies read as
// the empty answer without holding more than one envelope.
namespace {

constexpr qint64 kAfter = 5;
constexpr qint64 kCap = 4096;
constexpr qint64 kSpool = 64 * 1024;

// What a reader made of a body: a line per record ("seq:id" for an
// envelope, with " (lenient)" when Qt's reader refused it as it came,
// "over:seq:bytes" for one over the cap), then next_after, cursor_stale and
// whether it was cut short.
struct Reading {
    QStringList records;
    qint64 nextAfter = 0;
    bool stale = false;
    bool cut = false;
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
        if (record->oversized)
            reading.records << QStringLiteral("over:%1:%2")
                                   .arg(record->seq ? QString::number(*record->seq) : QStringLiteral("none"))
                                   .arg(record->bytes);
        else
            reading.records << QStringLiteral("%1:%2%3")
                                   .arg(record->envelope.value(u"seq").toInteger())
                                   .arg(record->envelope.value(u"id").toString())
                                   .arg(record->readLeniently ? QStringLiteral(" (lenient)")
                                        : record->unreadable  ? QStringLiteral(" (unreadable)")
                                                              : QString());
    }
    if (qsizetype(reading.records.size()) != reader.recordCount())
        reading.records << QStringLiteral("count mismatch");
    reading.nextAfter = reader.nextAfter();
    reading.stale = reader.cursorStale();
    reading.cut = reader.cutShort();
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
        const QByteArray big = envelope(7, "big", 3 * kCap);
        const QByteArray bigSeqLast =
            "{\"id\":\"big\",\"payload\":{\"text\":\"" + QByteArray(3 * kCap, 'y') + "\",\"seq\":1},\"seq\":7}";
        const QByteArray bigEscapedKey =
            "{\"s\\u0065q\":7,\"payload\":{\"seq\":2,\"text\":\"" + QByteArray(3 * kCap, '\\') .replace("\\", "\\\\") + "\"}}";
        QTest::newRow("two envelopes") << answer({envelope(6, "a"), envelope(7, "b")}) << QStringList{"6:a", "7:b"}
                                       << qint64(9) << false;
        QTest::newRow("keys in another order, stale")
            << QByteArray("{\"cursor_stale\":true,\"next_after\":12,\"results\":[" + envelope(6, "a") + "]}")
            << QStringList{"6:a"} << qint64(12) << true;
        QTest::newRow("small, then one over the cap")
            << answer({envelope(6, "small"), big}) << QStringList{"6:small", QStringLiteral("over:7:%1").arg(big.size())}
            << qint64(9) << false;
        QTest::newRow("seq after the payload, a nested seq before it")
            << answer({bigSeqLast, envelope(8, "c")})
            << QStringList{QStringLiteral("over:7:%1").arg(bigSeqLast.size()), "8:c"} << qint64(9) << false;
        QTest::newRow("seq written with an escape")
            << answer({bigEscapedKey}) << QStringList{QStringLiteral("over:7:%1").arg(bigEscapedKey.size())}
            << qint64(9) << false;
        const QByteArray bigSeqText = "{\"payload\":\"" + QByteArray(2 * kCap, 'z') + "\",\"seq\":\"7\"}";
        QTest::newRow("over the cap, its seq not a number")
            << answer({bigSeqText}) << QStringList{QStringLiteral("over:none:%1").arg(bigSeqText.size())} << qint64(9)
            << false;
        QTest::newRow("exactly the cap") << answer({"{\"p\":\"" + QByteArray(kCap - 8, 'q') + "\"}"})
                                         << QStringList{"0:"} << qint64(9) << false;
        QTest::newRow("a later results replaces the first")
            << QByteArray("{\"results\":[" + envelope(6, "a") + "],\"results\":[" + envelope(8, "b") + "]}")
            << QStringList{"8:b"} << kAfter << false;
        QTest::newRow("results not all objects") << answer({envelope(6, "a"), "3"}) << QStringList{} << qint64(9)
                                                 << false;
        QTest::newRow("results not an array") << QByteArray("{\"results\":{},\"next_after\":9}") << QStringList{}
                                              << qint64(9) << false;
        QTest::newRow("next_after not whole") << answer({}, ",\"next_after\":9.5") << QStringList{} << kAfter << false;
        QTest::newRow("next_after beyond 32 bits")
            << answer({}, ",\"next_after\":8589934592") << QStringList{} << qint64(8589934592) << false;
        QTest::newRow("next_after as text") << answer({}, ",\"next_after\":\"9\",\"cursor_stale\":\"true\"")
                                            << QStringList{} << kAfter << false;
        QTest::newRow("numbers of every form")
            << answer({"{\"seq\":6,\"n\":[-0,0.5e-3,1E+2,-12.25]}"}) << QStringList{"6:"} << qint64(9) << false;
        QTest::newRow("whitespace everywhere")
            << QByteArray(" {\r\n \"results\" : [ { \"seq\" : 6 , \"id\" : \"a\" } ] ,\t\"next_after\" : 9 } \n")
            << QStringList{"6:a"} << qint64(9) << false;
        // Broken and hostile bodies: the relay's empty answer.
        const QStringList none;
        QTest::newRow("empty body") << QByteArray() << none << kAfter << false;
        QTest::newRow("not an object") << QByteArray("[1,2]") << none << kAfter << false;
        QTest::newRow("cut in an envelope") << answer({envelope(6, "a")}).first(20) << none << kAfter << false;
        QTest::newRow("cut after the results") << answer({envelope(6, "a")}).chopped(1) << none << kAfter << false;
        QTest::newRow("unterminated string") << QByteArray("{\"results\":[{\"id\":\"a}]}") << none << kAfter << false;
        QTest::newRow("control byte in a string")
            << QByteArray("{\"results\":[{\"id\":\"a\nb\"}],\"next_after\":9}") << none << kAfter << false;
        QTest::newRow("bad escape") << QByteArray("{\"results\":[{\"id\":\"\\x\"}],\"next_after\":9}") << none
                                    << kAfter << false;
        QTest::newRow("short unicode escape")
            << QByteArray("{\"results\":[{\"id\":\"\\u12\"}],\"next_after\":9}") << none << kAfter << false;
        QTest::newRow("trailing comma") << QByteArray("{\"results\":[{\"seq\":6},],\"next_after\":9}") << none
                                        << kAfter << false;
        QTest::newRow("leading zero") << QByteArray("{\"results\":[],\"next_after\":09}") << none << kAfter << false;
        QTest::newRow("a broken byte-order mark") << QByteArray("\xEF\xBB" + answer({envelope(6, "a")})) << none
                                                  << kAfter << false;
        QTest::newRow("bad literal") << QByteArray("{\"results\":[],\"cursor_stale\":tru}") << none << kAfter << false;
        QTest::newRow("mismatched close") << QByteArray("{\"results\":[}],\"next_after\":9}") << none << kAfter
                                          << false;
        QTest::newRow("text after the object") << QByteArray(answer({}) + "{}") << none << kAfter << false;
        QTest::newRow("nesting past the limit")
            << answer({"{\"seq\":6,\"deep\":" + QByteArray(MailboxPendingReader::maxDepth, '[')
                       + QByteArray(MailboxPendingReader::maxDepth, ']') + "}"})
            << none << kAfter << false;
        QTest::newRow("nesting within the limit")
            << answer({"{\"seq\":6,\"deep\":" + QByteArray(MailboxPendingReader::maxDepth - 4, '[')
                       + QByteArray(MailboxPendingReader::maxDepth - 4, ']') + "}"})
            << QStringList{"6:"} << qint64(9) << false;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" + answer({envelope(6, "a")}))
                                         << QStringList{"6:a"} << qint64(9) << false;
        // What Qt's reader refuses in an envelope is read again leniently.
        QTest::newRow("bytes that are no UTF-8 in an envelope")
            << answer({"{\"seq\":6,\"id\":\"a\",\"payload\":{\"note\":\"\xFF\xC3(\xED\xA0\x80\"}}", envelope(7, "b")})
            << QStringList{"6:a (lenient)", "7:b"} << qint64(9) << false;
        QTest::newRow("numbers beyond a double in an envelope")
            << answer({"{\"seq\":6,\"id\":\"a\",\"payload\":{\"tiny\":1e-400,\"huge\":-1E+400,\"fine\":1e-320}}"})
            << QStringList{"6:a (lenient)"} << qint64(9) << false;
        QTest::newRow("a key far longer than the cap")
            << QByteArray("{\"" + QByteArray(8 * kCap, 'k') + "\":1,\"results\":[" + envelope(6, "a")
                          + "],\"next_after\":9}")
            << QStringList{"6:a"} << qint64(9) << false;
    }
    void bodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, records);
        QFETCH(qint64, nextAfter);
        QFETCH(bool, stale);
        for (const qsizetype piece : {std::max<qsizetype>(body.size(), 1), qsizetype(7), qsizetype(1)}) {
            const Reading reading = read(body, piece);
            QCOMPARE(reading.records, records);
            QCOMPARE(reading.nextAfter, nextAfter);
            QCOMPARE(reading.stale, stale);
            QVERIFY(!reading.cut);
        }
    }

    // An answer longer than the spool's cap stops at the end of the last
    // envelope that fits, and says so; an envelope over the cap on one costs
    // the spool nothing.
    void spoolCap()
    {
        QList<QByteArray> envelopes;
        for (int seq = 6; seq < 26; ++seq)
            envelopes << envelope(seq, "e" + QByteArray::number(seq), seq == 8 ? 5 * kCap : kCap / 2);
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
