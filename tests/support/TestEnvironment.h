#pragma once

#include <QString>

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
};
