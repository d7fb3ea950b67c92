/*
 * Looks after the audio files of voice recordings: their folder, names and deletion, and a
 * one-time conversion from WAV to M4A. migrateWAVtoM4A() lists the files and hands them to
 * convertFiles() as a background task. That writes each new file, moves the database rows to its
 * name through renameContentPath(), and only then removes the old file. A stored flag, set at the
 * end of the pass, keeps the migration from running again.
 */
#include "VoicePersistence.h"

#include "AudioConverter.h"
#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystemError.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString VoicePersistence::audioDirectory()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/audio");
}

bool VoicePersistence::isPlainFileName(const QString& name)
{
    // A name with a slash, or "..", could lead out of the folder, and "." is the folder itself. A
    // null character would cut the name short wherever it is passed on as a C string.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

void VoicePersistence::deleteAudioFile(const QUuid& recording)
{
    const QString upper = UUIDString::string(recording);
    const QDir folder(audioDirectory());
    // The id is tried as UUIDString gives it and in lower case, because a case-sensitive file
    // system keeps the two apart. remove() just returns false for a name that is not there.
    for (const QString& id : {upper, upper.toLower()}) {
        for (const char* ending : {".m4a", ".wav", "_system.m4a"})
            QFile::remove(folder.filePath(id + QLatin1String(ending)));
    }
    LOG(QStringLiteral("Deleted audio file(s) for recording ") + upper);
}

QString VoicePersistence::audioFileExtension(QByteArrayView bytes)
{
    // A WAV file has "RIFF", four bytes of size, then "WAVE". The length is tested first because
    // first() and sliced() need their range to lie within the view. All other data, even none,
    // gets "m4a" without a look at its content.
    if (bytes.size() >= 12 && bytes.first(4) == "RIFF" && bytes.sliced(8, 4) == "WAVE")
        return QStringLiteral("wav");
    return QStringLiteral("m4a");
}

void VoicePersistence::migrateWAVtoM4A()
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(migrationCompleteKey).value_or(false))
        return;
    const QDir folder(audioDirectory());
    // A folder that is missing or cannot be listed holds nothing to move.
    QStringList wavFiles;
    if (folder.exists()) {
        // Only the exact lower-case extension names a recording.
        for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
            if (entry.suffix() == QStringLiteral("wav"))
                wavFiles << entry.filePath();
        }
    }
    // Nothing to convert counts as done too, so later calls return at the flag without listing the
    // folder.
    if (wavFiles.isEmpty()) {
        defaults.set(migrationCompleteKey, true);
        return;
    }
    LOG(QStringLiteral("Starting WAV→M4A migration: %1 files").arg(wavFiles.size()));
    Dispatch::globalAsync([wavFiles] { convertFiles(wavFiles); });
}

void VoicePersistence::convertFiles(const QStringList& wavFiles)
{
    int converted = 0;
    int failed = 0;
    for (const QString& wav : wavFiles) {
        const QFileInfo info(wav);
        // completeBaseName() drops only the last suffix: "a.b.wav" becomes "a.b.m4a".
        const QString target = info.path() + u'/' + info.completeBaseName() + QStringLiteral(".m4a");
        const QString targetName = QFileInfo(target).fileName();
        // These record how far the file got, for the catch block below. Once `renamed` is set, a
        // failure leaves the new file in place, since events may already name it.
        bool wroteTarget = false;
        bool renamed = false;
        try {
            // A target already there is not converted again, so a pass that was cut short can go
            // on with the renaming.
            if (!QFileInfo::exists(target)) {
                QFile input(wav);
                if (!input.open(QIODevice::ReadOnly))
                    throw FileSystemError(input.errorString(), wav);
                const QByteArray m4a = AudioConverter::convertToM4ABlocking(input.readAll(), QStringLiteral("wav"));
                // QSaveFile puts the data under the final name only at commit(), so a write cut
                // short leaves no partial target that a later pass would take for a finished one.
                QSaveFile output(target);
                if (!output.open(QIODevice::WriteOnly) || output.write(m4a) != m4a.size() || !output.commit())
                    throw FileSystemError(output.errorString(), target);
                wroteTarget = true;
            }
            // Events of older recordings still name the ".wav": they move to
            // the new name before that file goes, or their audio would be lost.
            renameContentPath(info.fileName(), targetName);
            renamed = true;
            // Where the ".m4a" was there already, a ".wav" that stays is harmless.
            if (!QFile::remove(wav) && wroteTarget)
                throw FileSystemError(QStringLiteral("cannot remove the file"), wav);
            ++converted;
        } catch (const QException& error) {
            // A new ".m4a" no event names yet goes again; the ".wav" stays.
            if (wroteTarget && !renamed)
                QFile::remove(target);
            ++failed;
            LOG(QStringLiteral("  ") + info.fileName() + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        }
    }
    // Set whatever the counts, so files that failed are not tried again. If the process ends
    // during the loop, the flag stays unset and the next migration call lists the remaining files.
    UserDefaults::shared().set(migrationCompleteKey, true);
    LOG(QStringLiteral("Migration complete: %1 converted, %2 failed").arg(converted).arg(failed));
}

void VoicePersistence::renameContentPath(const QString& from, const QString& to)
{
    // The values follow the order of the placeholders, so the new name comes first. The lambda
    // holds references to the arguments, so it has to run before this function returns.
    DatabaseManager::shared().dbPool().write([&](Database& db) {
        db.execute(QStringLiteral("UPDATE event SET contentPath = ? WHERE contentPath = ?"), {to, from});
    });
}
