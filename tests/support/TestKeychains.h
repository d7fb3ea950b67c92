#pragma once

#include <QByteArray>

class QDateTime;

class MemoryRawKeychain;

// Keeps every test off the user's keychain. The keychain layer runs over
// two in-memory stores, and the session and system bus addresses point at
// sockets that do not exist, so nothing reaches (or, under Xvfb, starts) a
// session bus through GLib, nor the machine's logind. TestEnvironment::setUp() calls isolate().
class TestKeychains {
public:
    static void isolate();

    // The stores installed for the login kind and the vault kind.
    static MemoryRawKeychain& login();
    static MemoryRawKeychain& vault();
    // Fresh, empty stores in place of the current ones, and a vault that
    // has not refused this process.
    static void reset();
    // Where every key test starts: fresh stores, empty defaults, and the
    // clock standing at `now`.
    static void resetAt(const QDateTime& now);

    // The session bus address the process started with (empty when none),
    // for the one test that talks to a real Secret Service.
    static QByteArray originalSessionBus();
};
