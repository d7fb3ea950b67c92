#include "VoicePersistence.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>

QString VoicePersistence::audioDirectory()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/audio");
}

QString VoicePersistence::audioFileExtension(QByteArrayView bytes)
{
    if (bytes.size() >= 12 && bytes.first(4) == "RIFF" && bytes.sliced(8, 4) == "WAVE")
        return QStringLiteral("wav");
    return QStringLiteral("m4a");
}

void VoicePersistence::migrateWAVtoM4A()
{
    if (UserDefaults::shared().optionalBool(migrationCompleteKey).value_or(false))
        return;
    Dispatch::globalAsync([] {
        // A folder that is missing or cannot be listed lists nothing: nothing
        // to move. Only the exact lower-case extension names a recording.
        int wavFiles = 0;
        for (const QFileInfo& entry : QDir(audioDirectory()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (entry.suffix() == QStringLiteral("wav"))
                ++wavFiles;
        }
        if (wavFiles == 0) {
            UserDefaults::shared().set(migrationCompleteKey, true);
            return;
        }
        LOG(QStringLiteral("WAV→M4A migration: %1 files wait for the audio converter, which this build lacks; "
                           "they stay as they are")
                .arg(wavFiles));
    });
}
