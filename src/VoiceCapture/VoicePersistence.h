#pragma once

#include <QByteArrayView>
#include <QString>

// Where the audio of voice recordings lives, and the one-time move of older
// WAV recordings to M4A.
class VoicePersistence {
public:
    static inline const QString migrationCompleteKey = QStringLiteral("VoiceM4AMigrationComplete");

    // "<application folder>/audio"; composed only, not created.
    static QString audioDirectory();

    // "wav" for bytes that begin with a RIFF header naming "WAVE" (bytes 8
    // to 11), "m4a" for anything else, fewer than 12 bytes included.
    static QString audioFileExtension(QByteArrayView bytes);

    // Returns at once. Unless the migration is marked complete, looks at the
    // audio folder in the background: with no ".wav" recording there, marks
    // it complete. WAV files cannot be converted by this build, so when some
    // are there they stay, the flag stays unset and a later build converts
    // them.
    static void migrateWAVtoM4A();
};
