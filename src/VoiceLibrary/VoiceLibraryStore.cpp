#include "VoiceLibraryStore.h"

#include "Database/DatabaseError.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Database/Row.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QHash>
#include <QSet>
#include <algorithm>

namespace {

QString errorText(const std::exception& error)
{
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->localizedDescription();
    return QString::fromUtf8(error.what());
}

std::optional<QString> payloadText(const QJsonObject& object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

const QString storedColumns = QStringLiteral("id, channel, content, metadata, contentPath");

void callIfSet(const std::function<void()>& call)
{
    if (call)
        call();
}

} // namespace

VoiceLibraryStore::VoiceLibraryStore(DatabasePool& pool, QObject* parent) : QObject(parent), m_pool(pool)
{
    observationDebounceTimer.setSingleShot(true);
    connect(&observationDebounceTimer, &QTimer::timeout, this, &VoiceLibraryStore::loadVoiceRecordings);
    transcriptSaveTimer.setSingleShot(true);
    connect(&transcriptSaveTimer, &QTimer::timeout, this, &VoiceLibraryStore::transcriptSaveTimerFired);
}

VoiceLibraryStore::~VoiceLibraryStore() = default;

// ---- Loading ----------------------------------------------------------------

void VoiceLibraryStore::loadVoiceRecordings()
{
    VoiceRecordingList loaded;
    try {
        const std::vector<EventRecord> events =
            m_pool.read([](Database& db) { return EventRecord::fetchVoiceItems(db, false); });
        loaded.reserve(events.size());
        for (const EventRecord& event : events) {
            if (VoiceRecordingPtr recording = VoiceRecording::fromEventRecord(event))
                loaded.push_back(std::move(recording));
        }
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to load voice recordings from database: ") + errorText(error));
        if (DatabasePool::isMoving(error)) {
            // The list keeps what it shows and loads once the move is over,
            // once however many loads met it.
            if (!m_reloadAfterMove) {
                m_reloadAfterMove = true;
                m_pool.afterMove(this, [this] {
                    m_reloadAfterMove = false;
                    loadVoiceRecordings();
                });
            }
            return;
        }
        // Recordings in progress stay: a running capture or a transcription
        // still writes into them, and the stop's save must find them.
        loaded.clear();
    }
    voiceRecordings = mergeLoadedRecordings(loaded, voiceRecordings);
    callIfSet(applyFilter);
}

VoiceRecordingList VoiceLibraryStore::mergeLoadedRecordings(const VoiceRecordingList& loaded,
                                                            const VoiceRecordingList& current)
{
    // By id; a later duplicate replaces an earlier one.
    QHash<QUuid, VoiceRecordingPtr> inProgress;
    VoiceRecordingList inProgressOrder;
    for (const VoiceRecordingPtr& recording : current) {
        if (recording && recording->isTranscribing) {
            inProgress.insert(recording->id, recording);
            inProgressOrder.push_back(recording);
        }
    }
    if (inProgress.isEmpty())
        return loaded;

    VoiceRecordingList merged;
    merged.reserve(loaded.size() + inProgressOrder.size());
    QSet<QUuid> loadedIds;
    for (const VoiceRecordingPtr& recording : loaded) {
        loadedIds.insert(recording->id);
        merged.push_back(inProgress.value(recording->id, recording));
    }
    // Those without an event yet stay at the top, in their previous order.
    VoiceRecordingList front;
    for (const VoiceRecordingPtr& recording : inProgressOrder) {
        if (!loadedIds.contains(recording->id))
            front.push_back(recording);
    }
    merged.insert(merged.begin(), front.begin(), front.end());
    return merged;
}

// ---- Saving -----------------------------------------------------------------

QString VoiceLibraryStore::audioFileName(const VoiceRecording& recording)
{
    if (recording.audioFileURL)
        return QFileInfo(*recording.audioFileURL).fileName();
    return UUIDString::string(recording.id) + QStringLiteral(".m4a");
}

bool VoiceLibraryStore::isRunningPlaceholder(const VoiceRecording& recording)
{
    return recording.isTranscribing && !recording.hasAudio();
}

std::optional<QString> VoiceLibraryStore::storeAudioFile(VoiceRecording& recording, const QString& audioDirectory,
                                                         const QSet<QString>* listed)
{
    if (!recording.hasAudio())
        return std::nullopt;
    const QString name = audioFileName(recording);
    if (listed && listed->contains(name))
        return name;
    // Asked again even when the listing lacks it: the file may have come
    // since, and it is never overwritten.
    const QString path = QDir(audioDirectory).filePath(name);
    if (!QFileInfo::exists(path)) {
        if (const std::optional<QByteArray> bytes = recording.audioData(); bytes && !bytes->isEmpty()) {
            // Written whole or not at all; a failure leaves the event without
            // playable audio, which loading and playback cope with.
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly) && file.write(*bytes) == bytes->size())
                file.commit();
        }
    }
    return name;
}

VoiceLibraryStore::SavePlan VoiceLibraryStore::planSave(Database& db, const VoiceRecording& recording,
                                                        const std::optional<QString>& fileName,
                                                        const QHash<QString, Row>* prefetched)
{
    SavePlan plan;
    const QString id = UUIDString::string(recording.id);
    std::optional<Row> row;
    if (prefetched) {
        if (const auto found = prefetched->constFind(id); found != prefetched->cend())
            row = *found;
    }
    // Looked up as EventRecord::fetchById does (letter cases, deleted rows),
    // but only the columns the comparison needs.
    for (const QString& key : EventRecord::idVariants(id)) {
        if (row)
            break;
        row = db.fetchOne(QStringLiteral("SELECT ") + storedColumns + QStringLiteral(" FROM event WHERE id = ?"), {key});
    }
    if (!row) {
        plan.insert = true;
        return plan;
    }
    EventRecord& existing = plan.existing;
    existing.id = row->text(QStringLiteral("id"));
    existing.channel = row->text(QStringLiteral("channel"));
    existing.content = row->optionalText(QStringLiteral("content"));
    existing.metadata = row->text(QStringLiteral("metadata"));
    existing.contentPath = row->optionalText(QStringLiteral("contentPath"));

    // While a recording is transcribing its text is a status or a partial
    // transcript: other devices get the finished text only.
    plan.content = !recording.isTranscribing && existing.content.value_or(QString()) != recording.transcription;
    const QJsonValue storedFavorite = existing.metadataObject().value(QStringLiteral("isFavorite"));
    plan.meta = storedFavorite.isBool() ? storedFavorite.toBool() != recording.isFavorite : recording.isFavorite;
    // The file's name only: no operation, the rest of the row kept.
    plan.contentPath = fileName && existing.contentPath != fileName;
    return plan;
}

bool VoiceLibraryStore::applySave(Database& db, const SavePlan& plan, const VoiceRecording& recording,
                                  const std::optional<QString>& fileName, const QString& deviceId)
{
    if (plan.insert) {
        Records::save(db, recording.toEventRecord(fileName, deviceId));
        return false;
    }
    if (plan.content) {
        EventOpRecord::recordAndApply(
            EventOpRecord::local(plan.existing, EventOpRecord::contentKind,
                                 payloadText({{QStringLiteral("content"), recording.transcription}}), deviceId),
            db);
    }
    if (plan.meta) {
        EventOpRecord::recordAndApply(
            EventOpRecord::local(plan.existing, EventOpRecord::metaKind,
                                 payloadText({{QStringLiteral("isFavorite"), recording.isFavorite}}), deviceId),
            db);
    }
    if (plan.contentPath)
        db.execute(QStringLiteral("UPDATE event SET contentPath = ? WHERE id = ?"), {*fileName, plan.existing.id});
    return plan.content || plan.meta;
}

void VoiceLibraryStore::saveRecording(const VoiceRecordingPtr& recording, const QString& audioDirectory)
{
    // The placeholder's "Recording… m:ss" would stay on other devices for
    // good if its capture is discarded; the stop saves the real recording.
    if (!recording || isRunningPlaceholder(*recording))
        return;
    const std::optional<QString> fileName = storeAudioFile(*recording, audioDirectory);
    const QString deviceId = SyncConfiguration::deviceID();
    // As it is now: the write may wait for a move of the database.
    const VoiceRecording saved = *recording;
    auto changed = std::make_shared<bool>(false);
    m_pool.writeSoon(
        this,
        [saved, fileName, deviceId, changed](Database& db) {
            *changed = applySave(db, planSave(db, saved, fileName), saved, fileName, deviceId);
        },
        [changed](std::exception_ptr failure) { savedOrLogged(failure, *changed); });
}

void VoiceLibraryStore::saveVoiceRecordings()
{
    const QString folder = VoicePersistence::audioDirectory();
    QDir().mkpath(folder);
    struct Pending {
        // As it is now: the write may wait for a move of the database.
        VoiceRecording recording;
        std::optional<QString> fileName;
    };
    // Saving all comes often (a favourite toggle) with a thousand recordings
    // and files: one listing of the folder and one read of the live rows
    // stand in for a look-up each.
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    const QSet<QString> listed(entries.begin(), entries.end());
    std::vector<Pending> pending;
    pending.reserve(voiceRecordings.size());
    for (const VoiceRecordingPtr& recording : voiceRecordings) {
        if (!recording || isRunningPlaceholder(*recording))
            continue;
        std::optional<QString> fileName = storeAudioFile(*recording, folder, &listed);
        pending.push_back({*recording, std::move(fileName)});
    }
    if (pending.empty())
        return;

    const QString deviceId = SyncConfiguration::deviceID();
    auto changed = std::make_shared<bool>(false);
    // One commit for the whole list (a favourite toggle saves them all);
    // a savepoint around each recording that writes undoes a failing one
    // alone, as if each had its own transaction.
    m_pool.writeSoon(
        this,
        [pending = std::move(pending), deviceId, changed](Database& db) {
            QHash<QString, Row> live;
            try {
                for (Row& row : db.fetchAll(QStringLiteral("SELECT ") + storedColumns +
                                                QStringLiteral(" FROM event WHERE channel = ? AND isDeleted = 0"),
                                            {EventRecord::voiceChannel}))
                    live.insert(row.text(QStringLiteral("id")), std::move(row));
            } catch (const DatabaseError&) {
                live.clear(); // each recording is looked up by itself
            }
            bool any = false;
            for (const Pending& item : pending) {
                SavePlan plan;
                try {
                    plan = planSave(db, item.recording, item.fileName, &live);
                } catch (const DatabaseError&) {
                    continue;
                }
                if (!plan.writes())
                    continue;
                db.execute(QStringLiteral("SAVEPOINT voiceRecording"));
                try {
                    any = applySave(db, plan, item.recording, item.fileName, deviceId) || any;
                } catch (const DatabaseError&) {
                    db.execute(QStringLiteral("ROLLBACK TO SAVEPOINT voiceRecording"));
                }
                db.execute(QStringLiteral("RELEASE SAVEPOINT voiceRecording"));
            }
            *changed = any;
        },
        [changed](std::exception_ptr failure) { savedOrLogged(failure, *changed); });
}

void VoiceLibraryStore::savedOrLogged(const std::exception_ptr& failure, bool changed)
{
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to save voice recordings: ") + errorText(error));
        }
        return;
    }
    if (changed)
        SyncService::shared().schedulePush();
}

void VoiceLibraryStore::guardLocalWrite(const std::function<void()>& write)
{
    isHandlingLocalRecording = true;
    ++m_localWrites;
    write();
    // The observation re-reads on its own queue after each commit and hands
    // the count to the main queue from there. The reset travels the same
    // way behind it, so the count this write caused arrives while the guard
    // still holds however long the re-read takes; a write that waits for a
    // move of the database is waited for first.
    QPointer<VoiceLibraryStore> self(this);
    m_pool.afterQueuedWrites(this, [self] {
        if (!self)
            return;
        self->m_pool.scheduleObservation([self] {
            Dispatch::mainAsync([self] {
                if (!self)
                    return;
                if (--self->m_localWrites == 0)
                    self->isHandlingLocalRecording = false;
            });
        });
    });
}

// ---- Transcript edits and favourites ---------------------------------------------

void VoiceLibraryStore::scheduleTranscriptSave(const VoiceRecordingPtr& recording)
{
    m_pendingTranscriptSave = recording;
    transcriptSaveTimer.start(transcriptSaveIntervalMs);
}

void VoiceLibraryStore::transcriptSaveTimerFired()
{
    const VoiceRecordingPtr recording = std::exchange(m_pendingTranscriptSave, nullptr);
    if (!recording)
        return;
    guardLocalWrite([&] { saveRecording(recording, VoicePersistence::audioDirectory()); });
}

void VoiceLibraryStore::textDidChange(const VoiceRecordingPtr& selected, const QString& text)
{
    if (!selected)
        return;
    selected->transcription = text;
    if (reloadRow)
        reloadRow(selected);
    scheduleTranscriptSave(selected);
}

bool VoiceLibraryStore::toggleFavorite(const VoiceRecordingPtr& recording)
{
    if (!recording)
        return false;
    recording->isFavorite = !recording->isFavorite;
    guardLocalWrite([this] { saveVoiceRecordings(); });
    SyncService::shared().schedulePush();
    return recording->isFavorite;
}

// ---- Deleting -----------------------------------------------------------------

void VoiceLibraryStore::deleteRecording(const VoiceRecordingPtr& recording)
{
    if (!recording)
        return;
    const QUuid id = recording->id;
    callIfSet(stopPlayback);

    std::optional<int> position;
    if (filteredRecordings) {
        const VoiceRecordingList shown = filteredRecordings();
        const auto found = std::find_if(shown.begin(), shown.end(),
                                        [&](const VoiceRecordingPtr& item) { return item && item->id == id; });
        if (found != shown.end())
            position = int(found - shown.begin());
    }

    VoicePersistence::deleteAudioFile(id);
    std::erase_if(voiceRecordings, [&](const VoiceRecordingPtr& item) { return item && item->id == id; });

    const QString deviceId = SyncConfiguration::deviceID();
    // A failure leaves the event live; the next load brings the recording
    // back without its audio.
    // Pushed once stored: during a move of the database that is later.
    m_pool.writeSoon(
        this,
        [id, deviceId](Database& db) {
            if (const auto event = EventRecord::fetchById(db, UUIDString::string(id)))
                EventOpRecord::recordAndApply(
                    EventOpRecord::local(*event, EventOpRecord::deleteKind, std::nullopt, deviceId), db);
        },
        [](std::exception_ptr failure) { savedOrLogged(failure, true); });

    guardLocalWrite([this] { callIfSet(applyFilter); });

    const int remaining = filteredRecordings ? int(filteredRecordings().size()) : 0;
    if (position && remaining > 0) {
        if (selectRow)
            selectRow(std::min(*position, remaining - 1));
    } else {
        callIfSet(clearPreview);
    }
}

// ---- Observation ----------------------------------------------------------------

void VoiceLibraryStore::startObservation()
{
    if (dbObservationCancellable)
        return;
    // The handle is this object's: dropping it with the store stops every
    // later delivery, so the callbacks may use `this`.
    dbObservationCancellable = m_pool.observe<qint64>(
        [](Database& db) {
            return db
                .fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE channel = ? AND isDeleted = 0"),
                            {EventRecord::voiceChannel})
                .toLongLong();
        },
        [this](const qint64&) {
            if (isHandlingLocalRecording)
                return;
            observationDebounceTimer.start(observationDebounceIntervalMs);
        },
        [this](const DatabaseError& error) {
            LOG(QStringLiteral("Voice DB observation error: ") + error.localizedDescription());
            // Logged once; the observation is not restarted.
            dbObservationCancellable.reset();
        });
}
