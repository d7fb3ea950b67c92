#pragma once

#include <QByteArrayView>
#include <QString>
#include <QUuid>

// Where the audio of voice recordings lives, how its files are named, and
// the one-time move of older WAV recordings to M4A.
class VoicePersistence {
public:
    static inline const QString migrationCompleteKey = QStringLiteral("VoiceM4AMigrationComplete");

    // "<application folder>/audio"; composed only, not created.
    static QString audioDirectory();

    // Whether the name stays one entry of the folder it is put in: not
    // empty, not "." or "..", without "/" or NUL. File names of recordings
    // also come from other devices; any other name would reach outside the
    // audio folder.
    static bool isPlainFileName(const QString& name);

    // Removes "<ID>.m4a", "<ID>.wav" and "<ID>_system.m4a", with the
    // identifier in upper and then in lower case; missing files and failed
    // removals are passed over silently. Logs the deletion either way.
    static void deleteAudioFile(const QUuid& recording);

    // "wav" for bytes that begin with a RIFF header naming "WAVE" (bytes 8
    // to 11), "m4a" for anything else, fewer than 12 bytes included.
    static QString audioFileExtension(QByteArrayView bytes);

    // Returns at once. Unless the migration is marked complete, converts each
    // "<name>.wav" of the audio folder into "<name>.m4a", one file after the
    // other on a worker, and then marks it complete. Events naming a file
    // are pointed at its new name before the old file goes.
    static void migrateWAVtoM4A();

private:
    static void convertFiles(const QStringList& wavFiles);
    // Points every event whose contentPath is `from` at `to` (that one
    // column, no sync operation). Throws DatabaseError.
    static void renameContentPath(const QString& from, const QString& to);
};
