/*
 * Turns the signed number of seconds between two times into a count of a single unit. The table is
 * walked from the longest unit down and the first one that fits is used, so its order has to stay
 * descending.
 */
#include "Images/RelativeTimeFormatter.h"

#include "Platform/Clock.h"

#include <array>
#include <cstdlib>

namespace {

struct Unit {
    qint64 seconds;
    const char* single;
    const char* plural;
};

// Longest first. Months and years as calendar averages are close enough
// for a list label.
constexpr std::array<Unit, 7> units{{
    {365 * 86400LL, "yr.", "yr."},
    {30 * 86400LL, "mo.", "mo."},
    {7 * 86400LL, "wk.", "wk."},
    {86400LL, "day", "days"},
    {3600LL, "hr.", "hr."},
    {60LL, "min.", "min."},
    {1LL, "sec.", "sec."},
}};

} // namespace

QString RelativeTimeFormatter::string(const QDateTime& time)
{
    return string(time, Clock::now());
}

QString RelativeTimeFormatter::string(const QDateTime& time, const QDateTime& now)
{
    const qint64 delta = time.secsTo(now); // positive: in the past
    const qint64 magnitude = std::llabs(delta);
    for (const Unit& unit : units) {
        if (magnitude < unit.seconds)
            continue;
        // The division drops the remainder: 90 seconds give "1 min. ago", 13 days "1 wk. ago".
        const qint64 count = magnitude / unit.seconds;
        const QString amount = QString::number(count) + u' '
                               + QString::fromLatin1(count == 1 ? unit.single : unit.plural);
        return delta > 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
    }
    // Reached only for a delta of zero, since the one-second unit takes everything else.
    return QStringLiteral("now");
}
