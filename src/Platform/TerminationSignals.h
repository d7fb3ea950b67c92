#pragma once

// Turns SIGTERM and SIGINT into an orderly quit of the Qt event loop, so that
// termination runs the same clean-exit path as a quit from the application.
class TerminationSignals {
public:
    // Call once on the main thread after the application object exists.
    static void install();
};
