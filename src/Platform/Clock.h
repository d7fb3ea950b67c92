#pragma once

#include <QDateTime>
#include <functional>

// "Now" for every rule that depends on time; tests may replace it.
class Clock {
public:
    static QDateTime now();
    static void setNowProvider(std::function<QDateTime()> provider);
    static void reset();
};
