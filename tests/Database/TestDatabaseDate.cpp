/*
 * Checks that DatabaseDate reads stored date text as UTC and writes times back as UTC text. The
 * process first moves to a zone with daylight saving; then each text in a table goes through
 * fromText, where an expected QDateTime() means the text must be refused. A last case takes a
 * Berlin time to text and back.
 */
#include "Database/DatabaseDate.h"
#include "TestMain.h"

#include <QTimeZone>
#include <ctime>

class TestDatabaseDate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A zone with daylight saving, so that local-time parsing would go wrong.
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void readsStoredForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
        };
        QTest::newRow("stored form") << "2025-03-04 09:05:07.123" << utc(2025, 3, 4, 9, 5, 7, 123);
        QTest::newRow("no milliseconds") << "2025-03-04 09:05:07" << utc(2025, 3, 4, 9, 5, 7, 0);
        QTest::newRow("minutes only") << "2025-03-04 09:05" << utc(2025, 3, 4, 9, 5, 0, 0);
        QTest::newRow("T and Z") << "2025-03-04T09:05:07.123Z" << utc(2025, 3, 4, 9, 5, 7, 123);
        // Berlin clocks jump from 02:00 to 03:00 on this day, so 02:30 exists in UTC but not in
        // local time.
        QTest::newRow("skipped local hour") << "2024-03-31 02:30:00.000" << utc(2024, 3, 31, 2, 30, 0, 0);
        QTest::newRow("epoch") << "1970-01-01 00:00:01.000" << utc(1970, 1, 1, 0, 0, 1, 0);
        QTest::newRow("empty") << "" << QDateTime();
        QTest::newRow("letters") << "2025-0x-04 09:05:07.123" << QDateTime();
        QTest::newRow("month 13") << "2025-13-04 09:05:07.123" << QDateTime();
        QTest::newRow("hour 24") << "2025-03-04 24:05:07.123" << QDateTime();
        QTest::newRow("wrong separator") << "2025/03/04 09:05:07.123" << QDateTime();
        QTest::newRow("offset") << "2025-03-04T09:05:07+02:00" << QDateTime();
    }

    void readsStoredForms()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const QDateTime parsed = DatabaseDate::fromText(text);
        // Validity is compared first because an invalid date has no instant to compare.
        QCOMPARE(parsed.isValid(), expected.isValid());
        if (expected.isValid())
            QCOMPARE(parsed.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void writesUtcTextThatSortsByTime()
    {
        // Berlin is two hours ahead of UTC in July, so 12:00 becomes 10:00; the 5 ms are padded to
        // .005, since unpadded digits would not sort by time.
        const QDateTime local(QDate(2025, 7, 1), QTime(12, 0, 0, 5), QTimeZone("Europe/Berlin"));
        QCOMPARE(DatabaseDate::toText(local), QString("2025-07-01 10:00:00.005"));
        QCOMPARE(DatabaseDate::fromText(DatabaseDate::toText(local)), local.toUTC());
    }
};

ZX_TEST_MAIN(TestDatabaseDate)
#include "TestDatabaseDate.moc"
