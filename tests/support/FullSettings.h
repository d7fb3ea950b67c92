#pragma once

#include "Platform/UserDefaults.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>

// The settings file filled with one value to within `room` bytes of its
// cap, so that every change growing it by more is refused as it is on a
// full disk of settings; the value goes with the object.
class FullSettings {
public:
    static inline const QString fillerKey = QStringLiteral("zz.test.filler");

    explicit FullSettings(qint64 room)
    {
        UserDefaults& defaults = UserDefaults::shared();
        defaults.remove(fillerKey);
        const qint64 now = QFileInfo(defaults.filePath()).size();
        // Bytes are stored as base64: four characters for every three.
        const qint64 characters = UserDefaults::maximumFileSize - room - now - UserDefaults::storedSize(fillerKey, QByteArray());
        filled = defaults.set(fillerKey, QByteArray(characters / 4 * 3, 'f')) &&
                 QFileInfo(defaults.filePath()).size() > UserDefaults::maximumFileSize - room - 8;
    }
    ~FullSettings() { UserDefaults::shared().remove(fillerKey); }
    FullSettings(const FullSettings&) = delete;
    FullSettings& operator=(const FullSettings&) = delete;

    // Whether the file stands as asked.
    bool filled = false;
};
