#pragma once

#include <QDateTime>
#include <QString>

// A time as a short phrase relative to now, in abbreviated units: "now",
// "12 sec. ago", "5 min. ago", "3 hr. ago", "1 day ago", "2 wk. ago",
// "4 mo. ago", "1 yr. ago", and "in 5 min." for a time ahead. The largest
// unit of which at least one whole unit has passed is used.
class RelativeTimeFormatter {
public:
    // Relative to Clock::now().
    static QString string(const QDateTime& time);
    static QString string(const QDateTime& time, const QDateTime& now);
};
