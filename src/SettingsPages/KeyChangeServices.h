#pragma once

#include <functional>

class APIClient;
class ClipboardManager;
class E2EEManager;

// What a password change and a move to a device key work on: the content
// key, the stored history, the service and the sync engine's start.
struct KeyChangeServices {
    E2EEManager& keys;
    ClipboardManager& history;
    APIClient& api;
    // Runs on the main thread, whether or not the page is still there.
    std::function<void()> startSync;

    // The process-wide services.
    static KeyChangeServices shared();
};
