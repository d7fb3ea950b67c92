#pragma once

#include <QString>

// The system log (syslog). The text is always the argument of a fixed "%s"
// format, never the format itself.
class SystemLog {
public:
    static void write(const QString& text);
};
