#pragma once

#include <QString>
#include <QVariant>

// Channel patterns of the events namespace as SQL conditions. In a pattern
// only "*" is a wildcard (any run of characters); every other character
// stands for itself, letter case included, as it does for subscriptions.
// LIKE would not do: its "%" and "_" match anything and it ignores ASCII
// case, so "my_app.*" would also reach "myXapp.secret" and "My_App.x". GLOB
// is case-sensitive and has no wildcards but "*", "?" and "[", and the last
// two are made literal here.
class ChannelPattern {
public:
    // The GLOB text matching exactly what the pattern stands for.
    static QString glob(const QString& pattern);

    // One condition on `event.channel` with its bound value.
    struct Condition {
        QString sql;
        QVariant value;
    };
    // A "query" channel argument: a text with "*" is a pattern ("ns.*"
    // reaches the channels under "ns" but not "ns" itself), any other text
    // the one channel of that name.
    static Condition queryCondition(const QString& channel);
    // A "search" channel: a pattern when it ends in "*", otherwise the one
    // channel of that name ("*" inside it included).
    static Condition searchCondition(const QString& channel);
};
