#pragma once

// Tells the user, once, that the settings file could not be read and where
// it was kept: the launch started with fresh settings, so set-up, hot keys,
// the server and grants are gone until the user restores them.
class UnreadableSettingsAlert {
public:
    // Shows the alert when the settings kept an unreadable file aside and no
    // earlier call told of it. Main thread.
    static void showIfNeeded();

    UnreadableSettingsAlert() = delete;
};
