#pragma once

#include <QString>

// Where the machine draws its power from, as the kernel's power supply class
// tells it: each supply is a folder with a "type" file ("Mains", "Battery",
// "USB", ...) and, for a mains adapter, an "online" file ("1" or "0").
class PowerSource {
public:
    static inline const QString systemRoot = QStringLiteral("/sys/class/power_supply");

    // False only when at least one mains adapter is listed and every one of
    // them reads offline. A machine without any (a desktop, a virtual
    // machine), an unreadable folder or an unreadable "online" counts as
    // external power: the doubt goes to staying awake, as on mains.
    static bool isOnExternalPower(const QString& root = systemRoot);
};
