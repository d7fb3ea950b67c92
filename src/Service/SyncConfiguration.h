#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Where the service is and who this machine is. Read afresh from the user
// defaults on every call, so a changed setting applies at the next use.
class SyncConfiguration {
public:
    // `SyncServerURL` when set and not empty, else the built-in address.
    static QString serverURL();
    // The REST base: serverURL without "/" at either end, plus "/api";
    // none when that text is no valid URL.
    static std::optional<QUrl> apiBaseURL();
    // The channel socket: serverURL without "/" at either end, "https://"
    // made "wss://" and "http://" made "ws://", plus "/ws/sync/"; none when
    // that text is no valid URL.
    static std::optional<QUrl> webSocketURL();
    // `SyncDeviceID` when set and not empty; otherwise a new "mac-XXXXXXXX"
    // id is created and stored first.
    static QString deviceID();
    // Stores a new id in place of the old one and logs the change: this
    // machine's identity key had to be replaced.
    static void rotateDeviceID();
};
