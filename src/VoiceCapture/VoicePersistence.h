#pragma once

#include <QString>

// Where the audio of voice recordings lives, and the one-time move of older
// WAV recordings to M4A.
class VoicePersistence {
public:
    static inline const QString migrationCompleteKey = QStringLiteral("VoiceM4AMigrationComplete");

    // "<application folder>/audio"; composed only, not created.
    static QString audioDirectory();

    // Returns at once. Unless the migration is marked complete, looks at the
    // audio folder in the background: with no ".wav" recording there, marks
    // it complete. WAV files cannot be converted by this build, so when some
    // are there they stay, the flag stays unset and a later build converts
    // them.
    static void migrateWAVtoM4A();
};
