#pragma once

#include <QString>

// Where the service is and who this machine is. Read afresh from the user
// defaults on every call, so a changed setting applies at the next use.
class SyncConfiguration {
public:
    // `SyncServerURL` when set and not empty, else the built-in address.
    static QString serverURL();
    // `SyncDeviceID` when set and not empty; otherwise a new "mac-XXXXXXXX"
    // id is created and stored first.
    static QString deviceID();
};
