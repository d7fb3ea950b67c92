#pragma once

#include <QString>
#include <QStringList>

// Gives every test (and benchmark) process its own temporary XDG_DATA_HOME,
// XDG_CONFIG_HOME and TMPDIR, so nothing touches the real user's files.
// Must run before the Qt application object exists.
class TestEnvironment {
public:
    static void setUp();
    static QString root();

    // Runs queued main-thread work (posted notifications, deliveries) until
    // nothing is left or the timeout passes.
    static void drainMainQueue(int timeoutMs = 2000);

    // The command prefix that runs `program` as the unprivileged user nobody,
    // for cases root would pass by its privilege (read-only files). Empty when
    // this process is root but cannot switch (no setpriv, or nobody cannot
    // reach the program); {} as well as `ok` true when it is no root at all.
    static QStringList asNobody(const QString& program, bool* ok);
};
