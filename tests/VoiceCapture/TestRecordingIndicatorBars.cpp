#include "TestMain.h"
#include "VoiceCapture/RecordingIndicatorBars.h"

#include <cmath>
#include <limits>

namespace {
using Heights = QList<double>;

// A random source that always answers the same factor.
RecordingIndicatorBars::RandomSource fixed(double factor)
{
    return [factor] { return factor; };
}

bool near(const Heights& actual, const Heights& expected)
{
    if (actual.size() != expected.size())
        return false;
    for (qsizetype index = 0; index < actual.size(); ++index)
        if (std::abs(actual.at(index) - expected.at(index)) > 1e-9)
            return false;
    return true;
}

QByteArray describe(const Heights& heights)
{
    QStringList parts;
    for (double height : heights)
        parts.append(QString::number(height, 'f', 4));
    return parts.join(QStringLiteral(", ")).toUtf8();
}

// One step up from the shortest height toward a target.
double rise(double target)
{
    return 3.5 + (target - 3.5) * 0.7;
}
} // namespace

// The level bars of the recording panel: peaks from levels, the hump across a
// group, the random factor, the clamp, and the fast rise and slow fall.
class TestRecordingIndicatorBars : public QObject {
    Q_OBJECT

private slots:
    void oneStepFromRest_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("mic");
        QTest::addColumn<double>("system");
        QTest::addColumn<double>("factor");
        QTest::addColumn<Heights>("expected");

        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Level 1.0 peaks at 18; the middle bar's target is 18 x r.
        QTest::newRow("full, lowest factor") << 5 << 1.0 << 0.0 << 0.82
                                             << Heights{rise(9 * 0.82), rise(14.04 * 0.82), rise(18 * 0.82),
                                                        rise(14.04 * 0.82), rise(9 * 0.82)};
        QTest::newRow("full, highest factor clamps the middle")
            << 5 << 1.0 << 0.0 << 1.0 << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
        // 0.61^0.6 x 1.35 is just above 1: already the full peak.
        QTest::newRow("0.61 is already full") << 5 << 0.61 << 0.0 << 1.0
                                              << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
        const double quiet = std::pow(0.1, 0.6) * 1.35 * 18;
        QTest::newRow("quiet: short outer bars stay at the minimum")
            << 5 << 0.1 << 0.0 << 1.0
            << Heights{3.5, rise(0.78 * quiet), rise(quiet), rise(0.78 * quiet), 3.5};
        QTest::newRow("silence stays down") << 5 << 0.0 << 0.0 << 1.0 << Heights(5, 3.5);
        QTest::newRow("negative is silence") << 5 << -3.0 << -1.0 << 1.0 << Heights(5, 3.5);
        QTest::newRow("undefined is silence") << 5 << nan << nan << 1.0 << Heights(5, 3.5);
        QTest::newRow("infinite is the full peak")
            << 5 << inf << 0.0 << 1.0 << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
        // One group: the louder of the two drives it.
        QTest::newRow("one group follows the louder system")
            << 5 << 0.0 << 1.0 << 1.0 << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
        QTest::newRow("one group, undefined mic, loud system")
            << 5 << nan << 1.0 << 1.0 << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
        // Two groups: each follows its own source.
        QTest::newRow("two groups, loud mic, silent system")
            << 10 << 1.0 << 0.0 << 1.0
            << Heights{rise(9), rise(14.04), rise(18), rise(14.04), rise(9), 3.5, 3.5, 3.5, 3.5, 3.5};
        QTest::newRow("two groups, silent mic, loud system")
            << 10 << 0.0 << 1.0 << 1.0
            << Heights{3.5, 3.5, 3.5, 3.5, 3.5, rise(9), rise(14.04), rise(18), rise(14.04), rise(9)};
    }

    void oneStepFromRest()
    {
        QFETCH(int, count);
        QFETCH(double, mic);
        QFETCH(double, system);
        QFETCH(double, factor);
        QFETCH(Heights, expected);

        RecordingIndicatorBars bars(fixed(factor));
        bars.reset(count);
        bars.updateLevels(mic, system);
        QVERIFY2(near(bars.heights(), expected), describe(bars.heights()) + " != " + describe(expected));
    }

    // Bars rise by 70 % of the way and fall by a quarter of it per step.
    void risesFastAndFallsSlowly()
    {
        RecordingIndicatorBars bars(fixed(1.0));
        bars.reset(5);
        bars.updateLevels(1.0, 0);
        const Heights high = bars.heights();
        bars.updateLevels(0, 0);
        Heights expected;
        for (double height : high)
            expected.append(height + (3.5 - height) * 0.25);
        QVERIFY2(near(bars.heights(), expected), describe(bars.heights()));

        // Many silent steps settle every bar at the minimum, never below.
        for (int step = 0; step < 200; ++step)
            bars.updateLevels(0, 0);
        for (double height : bars.heights())
            QVERIFY(height >= 3.5 && height < 3.5 + 1e-6);
    }

    // Each bar draws its own factor at each step.
    void everyBarDrawsAFactor()
    {
        int draws = 0;
        RecordingIndicatorBars bars([&draws] {
            ++draws;
            return draws % 2 ? 0.82 : 1.0;
        });
        bars.reset(10);
        bars.updateLevels(1.0, 1.0);
        QCOMPARE(draws, 10);
        QVERIFY(near({bars.heights().at(2), bars.heights().at(7)}, {rise(18 * 0.82), rise(18)}));
    }

    void withoutBarsNothingMoves()
    {
        int draws = 0;
        RecordingIndicatorBars bars([&draws] { return ++draws, 1.0; });
        bars.updateLevels(1.0, 1.0);
        QCOMPARE(draws, 0);
        QVERIFY(bars.heights().isEmpty());
    }

    void theUniformSourceStaysInItsRange()
    {
        const auto source = RecordingIndicatorBars::uniformSource();
        double lowest = 1, highest = 0;
        for (int draw = 0; draw < 20000; ++draw) {
            const double factor = source();
            QVERIFY(factor >= 0.82 && factor <= 1.0);
            lowest = std::min(lowest, factor);
            highest = std::max(highest, factor);
        }
        // Spread over the range, not stuck at one value.
        QVERIFY(lowest < 0.83);
        QVERIFY(highest > 0.99);
    }
};

ZX_TEST_MAIN(TestRecordingIndicatorBars)
#include "TestRecordingIndicatorBars.moc"
