#pragma once

#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/Row.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

// The Voice tab's recordings in memory and their durable copy: one event of
// "voice.items" per recording plus its audio file in the audio folder.
// Loads the list from the events, keeps recordings in progress across
// loads, saves recordings (audio file once, event insert, then "content"
// and "meta" operations of the op log so sync carries each change), deletes
// them ("delete" operation), saves transcript edits after a pause, and
// reloads when another writer (sync) adds or removes live voice events.
//
// Main thread only: loads are synchronous reads of the pool, saves and
// deletes go through its writeSoon (at once, or after a move of the database
// to another file, never dropped), timers and observation deliveries run on
// the main loop. The calls into the
// rest of the tab go through the std::function members below; unset ones
// are skipped.
class VoiceLibraryStore : public QObject {
    Q_OBJECT
public:
    static constexpr int observationDebounceMs = 300;
    static constexpr int transcriptSaveDelayMs = 600;

    explicit VoiceLibraryStore(DatabasePool& pool, QObject* parent = nullptr);
    ~VoiceLibraryStore() override;

    // Every recording of the tab: newest first as loaded, recordings in
    // progress at the front.
    VoiceRecordingList voiceRecordings;
    // The local-write guard: while set, counts the observation delivers are
    // ignored. Set it through guardLocalWrite.
    bool isHandlingLocalRecording = false;
    // A load that met a move of the database waits for its end.
    bool m_reloadAfterMove = false;

    // The running observation of live voice events (startObservation).
    DatabaseObservationHandle dbObservationCancellable;
    // One-shot timers; their intervals are shortened by tests.
    QTimer observationDebounceTimer;
    QTimer transcriptSaveTimer;
    int observationDebounceIntervalMs = observationDebounceMs;
    int transcriptSaveIntervalMs = transcriptSaveDelayMs;

    // ---- Calls into the rest of the tab --------------------------------
    // Recomputes the filtered list from voiceRecordings and reloads the
    // table and the status count.
    std::function<void()> applyFilter;
    // Reloads the list row that shows the recording (found by id), if any.
    std::function<void(const VoiceRecordingPtr&)> reloadRow;
    // Stops playback before a recording goes.
    std::function<void()> stopPlayback;
    // What the list shows now (filteredRecordings).
    std::function<VoiceRecordingList()> filteredRecordings;
    // Selects that row of the list alone, scrolls it into view and shows
    // its preview.
    std::function<void(int row)> selectRow;
    // Sets the preview text to the empty string.
    std::function<void()> clearPreview;

    // ---- Operations -------------------------------------------------------
    // Replaces voiceRecordings from the live events (merged with the
    // recordings in progress), then applyFilter. A failed read is logged and
    // keeps only the recordings in progress; one that met a move of the
    // database keeps the list as it is and loads again after the move.
    void loadVoiceRecordings();
    // The loaded list with every recording in progress of `current` kept:
    // a loaded one with its id is replaced by the in-memory object, those
    // without an event go to the front in their previous order.
    static VoiceRecordingList mergeLoadedRecordings(const VoiceRecordingList& loaded,
                                                    const VoiceRecordingList& current);

    // Writes one recording: its audio file when the folder has none, then
    // its event (inserted the first time; afterwards only "content" and
    // "meta" operations and the file name), as the recording is now. Schedules
    // a push when it wrote an operation. A failure is logged. The running capture's placeholder is
    // never written, and while a recording is transcribing its text (a
    // status or a partial transcript) is never written as a change.
    void saveRecording(const VoiceRecordingPtr& recording, const QString& audioDirectory);
    // Every recording of voiceRecordings, in one transaction with a
    // savepoint per recording, so one that fails is undone alone.
    void saveVoiceRecordings();

    // The guard protocol of every saving path: sets the guard, runs the
    // write, and clears the guard once the observation has delivered what
    // the write changed (so that count is ignored).
    void guardLocalWrite(const std::function<void()>& write);

    // Restarts the 0.6 s timer that saves this recording (an earlier
    // pending recording is left to the next full save).
    void scheduleTranscriptSave(const VoiceRecordingPtr& recording);
    // An edit of the preview text: `selected` is the first selected row's
    // recording (null when none or outside the list). Sets its transcript,
    // reloads its row and schedules its save.
    void textDidChange(const VoiceRecordingPtr& selected, const QString& text);
    // A row's heart: flips the favourite flag, saves every recording under
    // the guard and schedules a push. Returns the new flag for the cell.
    bool toggleFavorite(const VoiceRecordingPtr& recording);
    // Removes the recording from the tab, its audio files and (as a
    // "delete" operation) the store, then selects the row that took its
    // place or clears the preview.
    void deleteRecording(const VoiceRecordingPtr& recording);

    // Observes the number of live "voice.items" events; a change reloads the
    // list 0.3 s later unless the guard is set. Once per store.
    void startObservation();

    // The audio file name of a recording: its file's name when it has one,
    // else "<UUID>.m4a".
    static QString audioFileName(const VoiceRecording& recording);
    // A recording still being captured: in progress and without audio yet
    // (a stop hands the captured bytes over before anything saves it).
    static bool isRunningPlaceholder(const VoiceRecording& recording);

private:
    // The audio step of a save: the file name to store (none without
    // audio), the bytes written when the folder has no such file.
    // `listed`, when given, holds the folder's file names as listed just
    // before.
    static std::optional<QString> storeAudioFile(VoiceRecording& recording, const QString& audioDirectory,
                                                 const QSet<QString>* listed = nullptr);
    // The event step of a save, read first and written only when something
    // differs, inside the caller's write. Both throw DatabaseError.
    struct SavePlan {
        bool insert = false;
        bool content = false;
        bool meta = false;
        bool contentPath = false;
        // The stored row's id, channel, content, metadata and contentPath.
        EventRecord existing;
        bool writes() const { return insert || content || meta || contentPath; }
    };
    // `prefetched`: live rows of the channel by id, read in the same
    // transaction; a recording not among them is looked up by itself.
    static SavePlan planSave(Database& db, const VoiceRecording& recording, const std::optional<QString>& fileName,
                             const QHash<QString, Row>* prefetched = nullptr);
    // True when it recorded an operation.
    static bool applySave(Database& db, const SavePlan& plan, const VoiceRecording& recording,
                          const std::optional<QString>& fileName, const QString& deviceId);
    void transcriptSaveTimerFired();
    // The end of a save: the failure logged, or a push when it wrote an
    // operation.
    static void savedOrLogged(const std::exception_ptr& failure, bool changed);

    DatabasePool& m_pool;
    VoiceRecordingPtr m_pendingTranscriptSave;
    // Local writes whose guard reset has not run yet.
    int m_localWrites = 0;
};
