/*
 * Derives the visible rows from the shared list of recordings and runs the commands that act on
 * them. A command turns a row number into a recording through filteredRecordings, changes that
 * shared object, then calls hooks so the page can redraw, save or transcribe; an unset hook is
 * skipped. applyFilter() replaces filteredRecordings, so a row number taken before it may mean
 * another recording afterwards. An import reads and probes the file on a worker thread, then
 * returns to this object's thread to insert, filter, save, select and start transcription, in that
 * order.
 */
#include "VoiceLibrary/VoiceListFilter.h"

#include "Kit/ClipboardSharing.h"
#include "Logging/Logger.h"
#include "Platform/AudioFileReader.h"
#include "Platform/Clock.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"
#include "Sync/SyncService.h"
#include "VoiceLibrary/VoiceListModel.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These placeholders are written into the recording's transcription itself, so until it is
// replaced, search and copy work on this text.
const QString transcribingText = QStringLiteral("Transcribing...");
const QString translatingText = QStringLiteral("Translating...");

// The rows may come in any order: {5, 2, 9} gives 2. An empty selection gives -1, which
// recordingAt() turns into null.
int lowestRow(const QList<int>& rows)
{
    return rows.isEmpty() ? -1 : *std::min_element(rows.begin(), rows.end());
}

QString systemError(const QString& path, int code)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(::strerror(code));
}

// Frames ÷ rate of the audio in `bytes`: the length the container declares,
// else counted by decoding. Nothing when the bytes are no audio.
std::optional<double> probeDuration(const QByteArray& bytes, QString* error)
{
    AudioFileReader reader;
    // Decoding only counts frames here; mono at a low rate keeps it cheap.
    if (!reader.openData(bytes, {16000, 1, AudioFileReader::SampleType::float32})) {
        *error = reader.hasNoAudioStream() ? QStringLiteral("the file holds no audio") : reader.errorString();
        return std::nullopt;
    }
    // A declared length ends the probe without decoding a block. One that is infinite, NaN, zero
    // or negative becomes 0.0, which still counts as audio, unlike nullopt.
    if (const auto declared = reader.declaredDuration())
        return std::isfinite(*declared) && *declared > 0 ? *declared : 0.0;
    std::vector<float> block;
    while (true) {
        const AudioFileReader::Status status = reader.readBlock(block);
        if (status == AudioFileReader::Status::end)
            break;
        if (status == AudioFileReader::Status::failed) {
            *error = reader.errorString();
            return std::nullopt;
        }
    }
    // The cast keeps the fraction whatever type the rate has: 40000 frames at 16000 per second
    // give 2.5, not 2.
    return double(reader.framesRead()) / reader.format().sampleRate;
}

} // namespace

VoiceListFilter::VoiceListFilter(VoiceRecordingList& voiceRecordings, QObject* parent)
    : QObject(parent), voiceRecordings(voiceRecordings)
{
}

// --- Filter -------------------------------------------------------------------

const QByteArray& VoiceListFilter::loweredTranscript(const VoiceRecording& recording)
{
    const QString& transcript = recording.transcription;
    // Each entry keeps a copy of the transcript it was made from. Comparing shared buffers is a
    // cheap test that settles an untouched transcript; the character comparison runs when the
    // buffers differ.
    auto cached = m_lowered.find(recording.id);
    // A transcript changed in place is another string: lower-case it again.
    if (cached == m_lowered.end() || !(cached->source.isSharedWith(transcript) || cached->source == transcript))
        cached = m_lowered.insert(recording.id, {transcript, transcript.toLower().toUtf8()});
    // The reference points into m_lowered and holds until the next insert or clear, so
    // applyFilter() uses it up within one pass of its loop.
    return cached->lowered;
}

void VoiceListFilter::applyFilter()
{
    // The search text must go through the same conversion as the transcripts, or the bytes would
    // not match: "MEET" becomes "meet" and is found in "Meeting notes", stored as "meeting notes".
    const QByteArray needle = searchText.toLower().toUtf8();
    VoiceRecordingList result;
    result.reserve(voiceRecordings.size());
    for (const VoiceRecordingPtr& recording : voiceRecordings) {
        if (!recording || (showingFavorites && !recording->isFavorite))
            continue;
        // Lower-cased also without a search: the first keystroke then finds
        // the library ready, as every later one does.
        const QByteArray& lowered = loweredTranscript(*recording);
        // An empty search text keeps each recording that passed the tab test above.
        if (needle.isEmpty() || ::memmem(lowered.constData(), size_t(lowered.size()), needle.constData(),
                                         size_t(needle.size())))
            result.push_back(recording);
    }
    // The new rows must be in place before the hooks below run, since those read
    // filteredRecordings.
    filteredRecordings = std::move(result);
    // Forget the transcripts of recordings that have gone.
    if (m_lowered.size() > qsizetype(voiceRecordings.size()) * 2 + 64)
        m_lowered.clear();
    // The cache limit above leaves slack: with 10 recordings up to 84 entries are kept, and a run
    // that ends with more empties the cache, live entries included. The next run fills it again.
    if (reloadData)
        reloadData();
    if (updateStatusCount)
        updateStatusCount();
}

QString VoiceListFilter::statusCountText(qsizetype count)
{
    return QString::number(count)
           + (count == 1 ? QStringLiteral(" voice recording") : QStringLiteral(" voice recordings"));
}

QString VoiceListFilter::statusCountText() const
{
    return statusCountText(qsizetype(filteredRecordings.size()));
}

void VoiceListFilter::showRecentTab()
{
    showingFavorites = false;
    if (styleListTabs)
        styleListTabs(false);
    applyFilter();
}

void VoiceListFilter::showFavoritesTab()
{
    showingFavorites = true;
    if (styleListTabs)
        styleListTabs(true);
    applyFilter();
}

// --- Commands -----------------------------------------------------------------

VoiceRecordingPtr VoiceListFilter::recordingAt(int row) const
{
    return VoiceListModel::recordingAt(filteredRecordings, row);
}

int VoiceListFilter::rowOfRecording(const QUuid& id) const
{
    return VoiceListModel::rowOfRecording(filteredRecordings, id);
}

bool VoiceListFilter::shouldSelectRow(int row)
{
    const VoiceRecordingPtr recording = recordingAt(row);
    if (!recording)
        return true;
    if (showPreview)
        showPreview(recording);
    LOG(QStringLiteral("Selected voice recording: ") + UUIDString::string(recording->id));
    return true;
}

void VoiceListFilter::retranscribeSelected(const QList<int>& selectedRows)
{
    // The task is set first because retranscribe() reads it for both the placeholder and the
    // pipeline. It stays set even when no row is selected.
    activeToolbarTask = DecodingTask::transcribe;
    if (styleToolbarTabs)
        styleToolbarTabs(true);
    retranscribe(selectedRows);
}

void VoiceListFilter::translateSelected(const QList<int>& selectedRows)
{
    activeToolbarTask = DecodingTask::translate;
    if (styleToolbarTabs)
        styleToolbarTabs(false);
    retranscribe(selectedRows);
}

void VoiceListFilter::retranscribe(const QList<int>& selectedRows)
{
    const VoiceRecordingPtr recording = recordingAt(lowestRow(selectedRows));
    // Leaving here keeps the old transcript, which the lines below would replace.
    if (!recording || !recording->hasAudio())
        return;
    // The flag and placeholder are set before the row and preview are refreshed, so both show
    // them. The pipeline starts last; a result it delivered at once would otherwise be overwritten
    // by the placeholder.
    recording->isTranscribing = true;
    recording->transcription = activeToolbarTask == DecodingTask::translate ? translatingText : transcribingText;
    const int row = rowOfRecording(recording->id);
    if (row >= 0 && reloadRow)
        reloadRow(row);
    if (attributedPreview)
        attributedPreview(recording->transcription, recording);
    if (transcribeRecording)
        transcribeRecording(recording, activeToolbarTask);
}

void VoiceListFilter::tableViewDoubleClick(int clickedRow)
{
    const VoiceRecordingPtr recording = recordingAt(clickedRow);
    if (!recording)
        return;
    Pasteboard& target = pasteboard ? *pasteboard : Pasteboard::general();
    target.clearContents();
    target.writeString(recording->transcription);
    LOG("Copied voice transcription to clipboard");
}

void VoiceListFilter::handleSpacebarToggle(int selectedRow)
{
    const VoiceRecordingPtr recording = recordingAt(selectedRow);
    if (!recording)
        return;
    // While Favorites shows, a recording that loses its mark stays in the list until the next
    // applyFilter(), so the row does not vanish under the cursor.
    recording->isFavorite = !recording->isFavorite;
    LOG(QStringLiteral("Toggling favorite for voice recording at row %1").arg(selectedRow));
    if (saveVoiceRecordings)
        saveVoiceRecordings();
    SyncService::shared().schedulePush();
    if (reloadData)
        reloadData();
    // The row is looked up again by id after the reload, so the selection follows the recording
    // rather than the old row number.
    const int row = rowOfRecording(recording->id);
    if (row >= 0 && selectRow)
        selectRow(row);
}

void VoiceListFilter::quickRecordFromSearch()
{
    LOG("Quick record from search microphone icon clicked");
    // A running recording without a stopRecording hook does nothing here; it does not fall through
    // to starting another. Without an isRecording hook the click counts as a start.
    if (isRecording && isRecording()) {
        if (stopRecording)
            stopRecording();
    } else if (startRecording) {
        startRecording();
    }
}

// --- Import -------------------------------------------------------------------

VoiceListFilter::ImportedAudio VoiceListFilter::readAudioFile(const QString& path)
{
    ImportedAudio audio;
    // Non-blocking, so a FIFO cannot hold the open; regular files ignore it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        audio.error = systemError(path, errno);
        return audio;
    }
    QFile file;
    // AutoCloseHandle makes the QFile close the descriptor on each later return. When this open
    // fails, the branch closes it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        audio.error = file.errorString();
        return audio;
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        audio.error = systemError(path, errno);
        return audio;
    }
    if (!S_ISREG(info.st_mode)) {
        audio.error = QStringLiteral("%1 is not a regular file").arg(path);
        return audio;
    }
    // The limit itself is refused: 2147483647 bytes pass, 2147483648 do not.
    if (info.st_size >= maxImportBytes) {
        audio.error = QStringLiteral("%1 is too large to import: %2 bytes, files must be smaller than %3 bytes")
                          .arg(path)
                          .arg(qint64(info.st_size))
                          .arg(maxImportBytes);
        return audio;
    }
    if (info.st_size == 0) {
        audio.isEmpty = true;
        return audio;
    }
    audio.bytes = file.readAll();
    // readAll() has no error result of its own, so a failure part way shows up in error(); the
    // bytes read so far are dropped.
    if (file.error() != QFileDevice::NoError) {
        audio.bytes.clear();
        audio.error = file.errorString();
        return audio;
    }
    // The file may have been cut short after its size was taken, so emptiness is tested again on
    // what was read.
    if (audio.bytes.isEmpty()) {
        audio.isEmpty = true;
        return audio;
    }
    QString error;
    const std::optional<double> duration = probeDuration(audio.bytes, &error);
    if (!duration) {
        audio.bytes.clear();
        audio.error = error.isEmpty() ? QStringLiteral("the file is not audio") : error;
        return audio;
    }
    audio.duration = *duration;
    return audio;
}

QFuture<VoiceRecordingPtr> VoiceListFilter::importAudioFile(const QString& path)
{
    // The worker gets its own copy of the path and calls a static method, so it touches no member.
    // The continuation names this object as its context and therefore runs on its thread, where
    // the lists may be changed.
    return QtConcurrent::run([path] { return readAudioFile(path); })
        .then(this, [this, path](const ImportedAudio& audio) -> VoiceRecordingPtr {
            if (!audio.error.isEmpty()) {
                LOG(QStringLiteral("Failed to import audio file: ") + audio.error);
                return nullptr;
            }
            if (audio.isEmpty) {
                LOG("Imported audio file is empty");
                return nullptr;
            }
            return addImported(path, audio);
        });
}

VoiceRecordingPtr VoiceListFilter::addImported(const QString& path, const ImportedAudio& audio)
{
    auto recording = std::make_shared<VoiceRecording>(QUuid::createUuid(), transcribingText, audio.bytes,
                                                      Clock::now(), audio.duration, RecordingMode::mic);
    recording->isTranscribing = true;
    // The recording goes into the full list first, because applyFilter() rebuilds the visible one
    // from it and would discard a direct insert there.
    voiceRecordings.insert(voiceRecordings.begin(), recording);
    applyFilter();
    if (saveVoiceRecordings)
        saveVoiceRecordings();
    if (!filteredRecordings.empty() && selectRow)
        selectRow(0);
    LOG(QStringLiteral("Imported audio: %1, %2 bytes, %3s")
            .arg(QFileInfo(path).fileName())
            .arg(audio.bytes.size())
            .arg(QString::asprintf("%.1f", audio.duration)));
    // No task is passed, so the active toolbar tab has no influence on an import, unlike in
    // retranscribe().
    if (transcribeRecording)
        transcribeRecording(recording, std::nullopt);
    return recording;
}

QStringList VoiceListFilter::importNameFilters()
{
    return {QStringLiteral("Audio files (*.wav *.mp3 *.m4a *.aif *.aiff *.flac)")};
}

void VoiceListFilter::showImportPanel(QWidget* window)
{
    auto* panel = new QFileDialog(window, QStringLiteral("Select Audio File"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilters(importNameFilters());
    // The floating main window would cover the panel.
    ClipboardSharing::lowerMainWindow();
    // The main window is restored for a cancelled panel too, to match the lowering above. The
    // chosen path is read while the panel still exists, and value(0) gives an empty string when
    // nothing was chosen.
    connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
        ClipboardSharing::restoreMainWindow();
        const QString chosen = panel->selectedFiles().value(0);
        if (result == QDialog::Accepted && !chosen.isEmpty())
            importAudioFile(chosen);
    });
    panel->open();
}
