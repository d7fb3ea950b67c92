#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// The sound server's microphone-like inputs, its default input, and
// switching that default. Microphone capture records from the default
// input, so switching it is how a choice reaches the next recording.
// Every call reads the server afresh; nothing is kept.
class AudioInputDevices {
public:
    struct Device {
        uint32_t id = 0;   // the server's index of the source
        QString name;      // its description, for people
        QString uid;       // its name, stable across restarts
        bool operator==(const Device&) const = default;
    };

    AudioInputDevices() = delete;

    // Sources that record something (monitors of outputs are left out), in
    // the server's order; empty when the server cannot be read.
    static QList<Device> inputDevices();
    // The default input; none without one, or when the default is an
    // output's monitor.
    static std::optional<Device> defaultInputDevice();
    // Makes the device the default input of the whole session; false, and a
    // log line, when the server refuses.
    static bool setInput(const Device& device);
};
