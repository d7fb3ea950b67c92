#pragma once

#include "Platform/SpeechRecognizer.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QFuture>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class Pasteboard;
class QWidget;

// What the Voice tab's list shows and the tab's commands other than
// recording, playback and the settings panel: the Recent/Favorites switch
// and the search text, the status count, re-transcription with the toolbar
// tab's task, copy by double click, the Space favourite toggle, the import
// of an audio file and the search bar's microphone button.
//
// Works on the page's one list of recordings, which the store owns, and
// owns what the list shows. Recordings are shared objects: the same
// recording is an element of both lists, so a change through one is seen
// through the other. Main thread only; widgets stay with the page, which reaches them
// through the hooks below (each may be left empty).
class VoiceListFilter : public QObject {
    Q_OBJECT
public:
    // `voiceRecordings` must outlive the filter.
    explicit VoiceListFilter(VoiceRecordingList& voiceRecordings, QObject* parent = nullptr);

    // Every recording, newest first; an import inserts at the front.
    VoiceRecordingList& voiceRecordings;
    // What the list shows, in the order of voiceRecordings; row i is element i.
    VoiceRecordingList filteredRecordings;
    bool showingFavorites = false;
    // The task of the active toolbar tab, used by re-transcription.
    DecodingTask activeToolbarTask = DecodingTask::transcribe;
    // The search field's text as typed; applyFilter() reads it.
    QString searchText;
    // Where a double click copies to; the system clipboard unless set.
    Pasteboard* pasteboard = nullptr;

    // --- Outward hooks, wired by the page ---------------------------------
    // Reload the whole list from filteredRecordings.
    std::function<void()> reloadData;
    // Reload one row of the list.
    std::function<void(int row)> reloadRow;
    // Write statusCountText() into the status label.
    std::function<void()> updateStatusCount;
    // Select `row` alone and scroll it into view.
    std::function<void(int row)> selectRow;
    // Restyle the list tabs; the argument: Favorites is active.
    std::function<void(bool favoritesActive)> styleListTabs;
    // Restyle the toolbar tabs; the argument: Transcribe is active.
    std::function<void(bool transcribeActive)> styleToolbarTabs;
    // Show `text` for the recording in the preview (attributedPreview).
    std::function<void(const QString& text, const VoiceRecordingPtr& recording)> attributedPreview;
    // Start the transcription pipeline; no task: the settings panel's task.
    std::function<void(const VoiceRecordingPtr& recording, std::optional<DecodingTask> task)> transcribeRecording;
    // Fill the preview and the playback controls for the recording.
    std::function<void(const VoiceRecordingPtr& recording)> showPreview;
    // Save every recording (the store sets its local-write guard around it).
    std::function<void()> saveVoiceRecordings;
    // Recording control: whether a recording runs, and its two entries.
    std::function<bool()> isRecording;
    std::function<void()> startRecording;
    std::function<void()> stopRecording;

    // --- Filter ------------------------------------------------------------
    // Rebuilds filteredRecordings from voiceRecordings (favourites only while
    // Favorites shows; then transcripts containing the lower-cased search
    // text as plain text, blanks included), reloads the list and refreshes
    // the status count.
    void applyFilter();
    // "<n> voice recording" for exactly one shown, "<n> voice recordings" otherwise.
    QString statusCountText() const;
    static QString statusCountText(qsizetype count);

    void showRecentTab();
    void showFavoritesTab();

    // --- Commands ------------------------------------------------------------
    // The toolbar tabs: make their task the active one, then retranscribe
    // the lowest of `selectedRows`.
    void retranscribeSelected(const QList<int>& selectedRows);
    void translateSelected(const QList<int>& selectedRows);
    // Marks the recording of the lowest selected row as transcribing with
    // the placeholder of the active task and runs the pipeline with that
    // task; nothing without a shown row or without audio.
    void retranscribe(const QList<int>& selectedRows);
    // Copies the transcript of the clicked row, when it is a shown row.
    void tableViewDoubleClick(int clickedRow);
    // Flips the selected row's favourite, saves, pushes, reloads and keeps
    // the row selected. The filter is not applied again.
    void handleSpacebarToggle(int selectedRow);
    // Starts or stops a recording.
    void quickRecordFromSearch();

    // --- Import --------------------------------------------------------------
    // A file read and probed for import: the bytes and the duration, or why not.
    struct ImportedAudio {
        QByteArray bytes;
        double duration = 0;
        // Empty when the file can be imported.
        QString error;
        bool isEmpty = false;
    };
    // Files of this size or more are refused: their bytes would be held in
    // memory whole, twice over while they are saved.
    static constexpr qint64 maxImportBytes = qint64(2) * 1024 * 1024 * 1024;
    // Blocking: reads a regular file whole and probes its content for audio.
    // A FIFO or device is refused without being read (it could block for
    // good); so are files of maxImportBytes or more.
    static ImportedAudio readAudioFile(const QString& path);

    // Reads and probes the file off the main thread, then, back on it, adds
    // the recording at the front, applies the filter, saves, selects row 0
    // and starts its transcription. The future ends with the new recording,
    // or null when the import failed (logged).
    QFuture<VoiceRecordingPtr> importAudioFile(const QString& path);
    // Asks for one audio file (window-modal, not blocking) and imports it;
    // the main window steps down to the normal level while the panel is up.
    void showImportPanel(QWidget* window);
    // The import panel's file types.
    static QStringList importNameFilters();

    // A row is about to be selected (by click or key): shows its preview
    // and logs it; a row outside the list is let through with nothing done.
    // Always allows the selection.
    bool shouldSelectRow(int row);

    // The recording shown in `row`; null outside the rows.
    VoiceRecordingPtr recordingAt(int row) const;
    // The row showing the recording with this id; -1 when none does.
    int rowOfRecording(const QUuid& id) const;

private:
    // The transcript lower-cased, in UTF-8: a byte search for a lower-cased
    // UTF-8 search text finds exactly the character matches, and faster.
    const QByteArray& loweredTranscript(const VoiceRecording& recording);
    VoiceRecordingPtr addImported(const QString& path, const ImportedAudio& audio);

    // The lower-cased form of each transcript, kept while the transcript
    // stays the same, so a keystroke does not lower-case the whole library.
    struct LoweredText {
        QString source;
        QByteArray lowered;
    };
    QHash<QUuid, LoweredText> m_lowered;
};
