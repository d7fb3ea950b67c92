// The page's plain classes joined to one another and to the views: the
// store's list shown through the filter, recording control, the
// transcription pipeline with its delivery and progress display, the
// preview, the list's rows and the arrow keys.

#include "VoiceLibrary/VoiceManagerViewController.h"

#include "Kit/AppHost.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/SpinningProgressIndicator.h"
#include "Kit/SystemColors.h"
#include "Kit/TabItem.h"
#include "VoiceLibrary/RecordingFeedback.h"
#include "VoiceLibrary/VoiceCellView.h"
#include "VoiceLibrary/VoiceKeyRouter.h"
#include "VoiceLibrary/VoiceListModel.h"
#include "VoiceLibrary/VoicePreview.h"
#include "VoiceLibrary/VoiceTableView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTextEdit>
#include <QToolButton>
#include <algorithm>

// ---- the classes joined up ---------------------------------------------------

void VoiceManagerViewController::wireStore()
{
    // The lambdas read the page when they are called, not when they are set, so the store gets the
    // filter and the list as they stand at that moment.
    store.applyFilter = [this] { applyFilter(); };
    store.reloadRow = [this](const VoiceRecordingPtr& recording) { reloadRow(recording); };
    store.stopPlayback = [this] { stopPlayback(); };
    store.filteredRecordings = [this] { return listFilter.filteredRecordings; };
    // Moving the selection and showing the preview are separate steps: selectRow ignores a row
    // outside the list, and the preview is left as it was when the filter has no recording for the
    // row.
    store.selectRow = [this](int row) {
        selectRow(row);
        if (const VoiceRecordingPtr recording = listFilter.recordingAt(row))
            showPreview(recording);
    };
    // A null recording takes the plain text branch of attributedPreview, which empties the editor
    // with its signals blocked. Without the block the empty text would reach textDidChange as an
    // edit of the selected recording.
    store.clearPreview = [this] { attributedPreview(QString(), nullptr); };
}

void VoiceManagerViewController::wireListFilter()
{
    VoiceListFilter& filter = listFilter;
    // The model is given the filter's own list, so a table row and an index into
    // filteredRecordings mean the same recording. selectedRecording and reloadRow rely on that
    // match.
    filter.reloadData = [this] { listModel->setRecordings(listFilter.filteredRecordings); };
    filter.reloadRow = [this](int row) { listModel->reloadRow(row); };
    filter.updateStatusCount = [this] { updateStatusCount(); };
    filter.selectRow = [this](int row) { selectRow(row); };
    filter.styleListTabs = [this](bool favoritesActive) { styleListTabs(favoritesActive); };
    filter.styleToolbarTabs = [this](bool transcribeActive) {
        styleToolbarTabs(transcribeActive ? DecodingTask::transcribe : DecodingTask::translate);
    };
    filter.attributedPreview = [this](const QString& text, const VoiceRecordingPtr& recording) {
        attributedPreview(text, recording);
    };
    filter.transcribeRecording = [this](const VoiceRecordingPtr& recording, std::optional<DecodingTask> task) {
        // A re-transcription hands over the transcript it overwrote, so a
        // failure or a cancel gives it back; an import has none.
        std::optional<QString> previous;
        // The ids are compared because just one transcript is held, that of the topmost selected
        // row. With rows 2 and 5 selected, a request for row 2's recording carries its old text,
        // and one for row 5's would go out with no previous transcript.
        if (m_retranscribing && recording && m_retranscribing->first == recording->id)
            previous = m_retranscribing->second;
        transcribeRecording(recording, task, {}, previous);
    };
    filter.showPreview = [this](const VoiceRecordingPtr& recording) { showPreview(recording); };
    filter.saveVoiceRecordings = [this] { saveVoiceRecordings(); };
    filter.isRecording = [this] { return isRecording(); };
    filter.startRecording = [this] { startRecording(); };
    filter.stopRecording = [this] { stopRecording(); };
}

void VoiceManagerViewController::wireRecordingControl()
{
    RecordingControl& control = recordingControl;
    // These are pointers to the lists that the store and the filter own, not copies, so recording
    // control works on their present contents. Both owners must stay alive for as long as it uses
    // them.
    control.voiceRecordings = &store.voiceRecordings;
    control.filteredRecordings = &listFilter.filteredRecordings;
    // The save itself sets and clears the store's guard.
    control.saveVoiceRecordings = [this] { saveVoiceRecordings(); };
    control.applyFilter = [this] { applyFilter(); };
    control.reloadRow = [this](int row) { listModel->reloadRow(row); };
    control.selectFirstRow = [this] { selectRow(0); };
    control.showPreview = [this](const VoiceRecordingPtr& recording) { showPreview(recording); };
    control.refreshRecording = [this](const VoiceRecordingPtr& recording) { refreshRecording(recording); };
    // The earlier segments come by value and are moved on, through transcribeRecording, into the
    // pipeline. No previous transcript is passed on this path.
    control.transcribeRecording = [this](const VoiceRecordingPtr& recording, std::optional<DecodingTask> task,
                                         RecordedSegmentList earlierSegments) {
        transcribeRecording(recording, task, std::move(earlierSegments));
    };
    control.setAttachButtonHidden = [this](bool hidden) { attachButton->setHidden(hidden); };
    // The message is refreshed whether a failure was set or cleared. Once it is cleared,
    // showMessage falls back to the transcription failure or hides the label; the page is brought
    // forward just when there is a text to read.
    control.startFailureChanged = [this] {
        showMessage();
        if (!recordingControl.startFailure.isEmpty())
            showStartFailure();
    };

    RecordingFeedback& feedback = control.feedback;
    feedback.applyRecordButtonLook = [this](RecordingFeedback::RecordButtonLook look) {
        micButton->setIcon(RecordingFeedback::recordButtonIcon(look));
        micButton->setAccessibleName(RecordingFeedback::recordButtonAccessibilityText(look));
        micButton->setToolTip(RecordingFeedback::recordButtonAccessibilityText(look));
    };
    feedback.animateAudioLevelBars = [this](const QList<double>& heights, int) {
        const int containerHeight = audioLevelContainer->height();
        // The loop ends at the shorter of the two lists, so a count of heights that differs from
        // the number of bars never reads past either. The casts keep the comparison between signed
        // values.
        for (size_t index = 0; index < audioLevelBars.size() && qsizetype(index) < heights.size(); ++index) {
            QFrame* bar = audioLevelBars[index];
            // A silent bar keeps one pixel and does not vanish. Each bar is centred by its top
            // edge: a height of 11.6 in a container of 30 rounds to 12 and is placed at (30 - 12)
            // / 2 = 9.
            const int height = qMax(1, qRound(heights[qsizetype(index)]));
            bar->setGeometry(bar->x(), (containerHeight - height) / 2, bar->width(), height);
        }
    };
    feedback.setAudioLevelMeterVisible = [this](bool visible) { audioLevelContainer->setVisible(visible); };
    // The clock rewrites the preview text just while its own recording is selected. It calls
    // attributedPreview and not showPreview, which would also stop playback and read the audio
    // again at each update.
    feedback.updateRecordingRowClock = [this](const VoiceRecordingPtr& placeholder) {
        const VoiceRecordingPtr selected = selectedRecording();
        if (selected && placeholder && selected->id == placeholder->id)
            attributedPreview(placeholder->transcription, placeholder);
    };
}

void VoiceManagerViewController::wireTranscription()
{
    TranscriptionPipeline& pipeline = transcriptionPipeline;
    // A fresh copy is built at each call, so the pipeline gets the settings as they are when it
    // asks, and a later change on the page does not alter a copy it already holds.
    pipeline.settings = [this] {
        const TranscriptionSettings& chosen = transcriptionSettings;
        TranscriptionPipeline::Settings settings;
        settings.selectedModel = chosen.selectedModel;
        settings.selectedLanguage = chosen.selectedLanguage;
        settings.selectedTask = chosen.selectedTask;
        settings.temperature = chosen.temperature;
        settings.noSpeechThreshold = chosen.noSpeechThreshold;
        settings.wordTimestamps = chosen.wordTimestamps;
        settings.selectedEngine = chosen.selectedEngine;
        return settings;
    };
    pipeline.showTranscriptionStart = [this](DecodingTask task, bool coldStart) {
        // Each job reports through callbacks of its own (fresh throttles,
        // its own recording's row); the pipeline takes them as it starts.
        VoiceRecordingPtr recording;
        // The search goes through the store's whole list and not the filtered one, so a recording
        // hidden by the search text or the favorites tab still gets its progress callbacks.
        if (const std::optional<QUuid> id = transcriptionPipeline.activeRecordingId())
            recording = VoiceListModel::recordingAt(
                store.voiceRecordings, VoiceListModel::rowOfRecording(store.voiceRecordings, *id));
        transcriptionPipeline.handleModelProgress = progressDisplay.modelProgressCallback();
        if (recording) {
            transcriptionPipeline.handleLiveProgress = progressDisplay.liveProgressCallback(recording);
            transcriptionPipeline.handleChunkProgress = progressDisplay.chunkProgressCallback(recording);
        } else {
            // With no recording to report to, the callbacks are emptied. Otherwise those of the
            // job before would stay in place and write this job's progress to the wrong recording.
            transcriptionPipeline.handleLiveProgress = {};
            transcriptionPipeline.handleChunkProgress = {};
        }
        progressDisplay.selectedModel = transcriptionSettings.selectedModel;
        progressDisplay.showTranscriptionStart(task, coldStart);
    };
    pipeline.showTranscribingStatus = [this](const QString& text, const VoiceRecordingPtr& recording) {
        progressDisplay.showTranscribingStatus(text, recording);
    };
    pipeline.showTranscriptionPhase = [this](const QString& text) { progressDisplay.showTranscriptionPhase(text); };
    pipeline.showChannelStatus = [this](const QString& label, const QString& row, const VoiceRecordingPtr& recording) {
        progressDisplay.showChannelStatus(label, row, recording);
    };
    pipeline.endTranscriptionProgress = [this](bool cancelled) { endTranscriptionProgress(cancelled); };
    pipeline.hideTranscriptionProgress = [this](const VoiceRecordingPtr& recording) {
        hideTranscriptionProgress(recording);
    };
    pipeline.formatSegmentLine = &TranscriptDelivery::formatSegmentLine;
    pipeline.finishTranscription = [this](const VoiceRecordingPtr& recording, const QString& text,
                                          const QStringList& earlierTexts) {
        transcriptDelivery.finishTranscription(recording, text, earlierTexts);
    };
    // The previous transcript here is the one retranscribeSelectedWith took down; it travels
    // through the pipeline with the job and reaches the delivery when the job fails.
    pipeline.failTranscription = [this](const VoiceRecordingPtr& recording, const QString& error,
                                        const std::optional<QString>& previousTranscript) {
        transcriptDelivery.failTranscription(recording, error, previousTranscript);
    };
    pipeline.deliver = [this](const QString& transcript) { transcriptDelivery.deliver(transcript); };
    pipeline.reloadRow = [this](const VoiceRecordingPtr& recording) { reloadRow(recording); };
    pipeline.refreshRecording = [this](const VoiceRecordingPtr& recording) { refreshRecording(recording); };
    pipeline.saveVoiceRecordings = [this] { saveVoiceRecordings(); };

    CloudTranscription& cloud = pipeline.cloud;
    // The callbacks are copied from the pipeline, so these lines must follow the assignments
    // above; copied earlier, they would be empty. A callback replaced in the pipeline later has to
    // be set here again as well.
    cloud.showTranscribingStatus = pipeline.showTranscribingStatus;
    cloud.endTranscriptionProgress = pipeline.endTranscriptionProgress;
    cloud.reloadRow = pipeline.reloadRow;
    cloud.refreshRecording = pipeline.refreshRecording;
    cloud.saveVoiceRecordings = pipeline.saveVoiceRecordings;
    cloud.composeTranscript = &TranscriptDelivery::composeTranscript;

    TranscriptDelivery& delivery = transcriptDelivery;
    // The delivery shares the pipeline's ways back to the page, so a transcript that is finished
    // and one that is still running update the row, the preview and the saved list by the same
    // methods.
    delivery.endTranscriptionProgress = pipeline.endTranscriptionProgress;
    delivery.showTranscriptionFailure = [this](const QString& text) { progressDisplay.showTranscriptionFailure(text); };
    delivery.reloadRow = pipeline.reloadRow;
    delivery.refreshRecording = pipeline.refreshRecording;
    delivery.saveVoiceRecordings = pipeline.saveVoiceRecordings;
    delivery.hideTranscriptionProgress = pipeline.hideTranscriptionProgress;

    // The progress display keeps the state and the page paints it: on each change
    // showProgressDisplay reads the whole of display() again, so no single value has to be passed
    // along.
    progressDisplay.changed = [this] { showProgressDisplay(); };
    progressDisplay.reloadRow = pipeline.reloadRow;
    progressDisplay.refreshRecording = pipeline.refreshRecording;

    // This goes through the page's retranscribe and not straight to the filter, so that the
    // present transcript is put aside before the new run starts.
    transcriptionSettings.retranscribe = [this] { retranscribe(); };
    transcriptionSettings.cancelActiveTranscription = [this] { transcriptionPipeline.cancelActiveTranscription(); };
    transcriptionSettings.endTranscriptionProgress = pipeline.endTranscriptionProgress;
}

void VoiceManagerViewController::wirePlayback()
{
    VoicePlayback& playback = voicePlayback;
    playback.changed = [this] { showPlaybackDisplay(); };
    // The topmost selected row stands for the selection; -1 means that nothing is selected.
    playback.selectedRow = [this] { return selectedRows().value(0, -1); };
    playback.filteredRecordings = [this] { return listFilter.filteredRecordings; };
    playback.viewWindow = [this] { return window(); };
    playback.reloadRow = [this](const VoiceRecordingPtr& recording) { reloadRow(recording); };
    playback.refreshRecording = [this](const VoiceRecordingPtr& recording) { refreshRecording(recording); };
    playback.saveVoiceRecordings = [this] { saveVoiceRecordings(); };

    connect(playButton, &QToolButton::clicked, &playback, &VoicePlayback::togglePlayback);
    connect(skipBackwardButton, &QToolButton::clicked, &playback, &VoicePlayback::skipBackward);
    connect(skipForwardButton, &QToolButton::clicked, &playback, &VoicePlayback::skipForward);
    connect(deleteAudioButton, &QToolButton::clicked, &playback, &VoicePlayback::deleteAudioTrack);
    // The display's own moves of the slider are blocked (showPlaybackDisplay).
    connect(playbackSlider, &QSlider::valueChanged, this,
            [this](int value) { voicePlayback.sliderValueChanged(value, playbackSlider->isSliderDown()); });
    // Letting go of the handle does not change the value again, so valueChanged alone would never
    // report the end of a drag. Dragging from 10 to 40 reports values with true, and the release
    // then reports 40 with false.
    connect(playbackSlider, &QSlider::sliderReleased, this,
            [this] { voicePlayback.sliderValueChanged(playbackSlider->value(), false); });
    // The controls keep the layout's first look until a preview shows a
    // recording.
}

void VoiceManagerViewController::showPlaybackDisplay()
{
    const VoicePlayback::Display& display = voicePlayback.display();
    playbackControlsContainer->setVisible(display.controlsVisible);
    deleteAudioButton->setVisible(display.deleteAudioButtonVisible);
    // The accessible name serves as the record of which icon is on the button, so the icon is not
    // built again at each playback update. Two symbols must therefore not share a description, or
    // the switch between them would not be drawn.
    if (playButton->accessibleName() != display.playButtonDescription) {
        playButton->setIcon(IconProvider::icon(display.playButtonSymbol, SystemColors::label(), 40));
        playButton->setAccessibleName(display.playButtonDescription);
    }
    {
        // The blocker keeps a position written by playback from coming back through
        // sliderValueChanged as if the user had moved the slider. While the handle is held down
        // the value is not written at all, so it is not pulled from under the pointer.
        const QSignalBlocker still(playbackSlider);
        if (!playbackSlider->isSliderDown())
            playbackSlider->setValue(qRound(display.sliderValue));
    }
    currentTimeLabel->setText(display.currentTimeText);
    totalTimeLabel->setText(display.totalTimeText);
    playbackMessageLabel->setText(display.playbackMessage);
    playbackMessageLabel->setVisible(!display.playbackMessage.isEmpty());
}

void VoiceManagerViewController::connectControls()
{
    // The wired callbacks use listModel when they run, so none that touches the list may be called
    // before this line. The page is the model's parent and deletes it.
    listModel = new VoiceListModel(this);
    cellView = new VoiceCellView(tableView);
    // A view does not take ownership of its delegate, which is why the cell view was given the
    // table as its parent.
    tableView->setItemDelegate(cellView);
    // The table has a selection model from here on; selectRow and selectedRows use it without a
    // check and must not run earlier.
    tableView->setModel(listModel);
    tableView->voiceViewController = this;
    tableView->handleSpacebarToggle = [this] { handleSpacebarToggle(); };
    tableView->shouldSelectRow = [this](int row) { listFilter.shouldSelectRow(row); };
    connect(tableView, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { tableViewDoubleClick(index.row()); });

    // The guarded pointer turns a call that comes after the page is gone into nothing, here and in
    // the favorite callback below.
    cellView->onDelete = [self = QPointer(this)](const VoiceRecordingPtr& recording) {
        if (self)
            self->deleteRecording(recording);
    };
    cellView->onShare = [this](const VoiceRecordingPtr& recording) { cellView->shareRecording(recording, tableView); };
    cellView->onToggleFavorite = [self = QPointer(this)](const VoiceRecordingPtr& recording) {
        if (!self)
            return;
        // The store changes first, so the row is redrawn with the new state. If the recording is
        // no longer in the filtered list, reloadRow finds no row and leaves the table alone.
        self->store.toggleFavorite(recording);
        self->reloadRow(recording);
    };

    connect(searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        // applyFilter takes no argument and works from the filter's own fields, so the text has to
        // be stored before the call.
        listFilter.searchText = text;
        applyFilter();
    });
    connect(recentButton, &QPushButton::clicked, this, [this] { showRecentTab(); });
    connect(favoritesButton, &QPushButton::clicked, this, [this] { showFavoritesTab(); });
    connect(transcribeButton, &QPushButton::clicked, this, [this] { retranscribeSelected(); });
    connect(translateButton, &QPushButton::clicked, this, [this] { translateSelected(); });
    connect(attachButton, &QToolButton::clicked, this, [this] { attachButtonClicked(); });
    connect(micButton, &QToolButton::clicked, this, [this] { quickRecordFromSearch(); });
    // Only the user's edits: the page's own writes block the signal.
    connect(previewTextView, &QTextEdit::textChanged, this,
            [this] { store.textDidChange(selectedRecording(), previewTextView->toPlainText()); });
}

// ---- recording -------------------------------------------------------------------

void VoiceManagerViewController::startRecording()
{
    recordingControl.startRecording();
}

void VoiceManagerViewController::stopRecording()
{
    recordingControl.stopRecording();
}

void VoiceManagerViewController::handleVoiceHotkeyRecord()
{
    recordingControl.handleVoiceHotkeyRecord();
}

void VoiceManagerViewController::handleCaptureSettingsChanged()
{
    recordingControl.handleCaptureSettingsChanged();
}

void VoiceManagerViewController::updateRecordButton()
{
    recordingControl.feedback.updateRecordButton();
}

// ---- the store -------------------------------------------------------------------

void VoiceManagerViewController::loadVoiceRecordings()
{
    store.loadVoiceRecordings();
}

void VoiceManagerViewController::saveVoiceRecordings()
{
    // The save callbacks given to the filter, recording control, the pipeline and playback end
    // here, so their writes are all made inside the store's guard. A new caller should use this
    // method and not the store's save.
    store.guardLocalWrite([this] { store.saveVoiceRecordings(); });
}

void VoiceManagerViewController::deleteRecording(const VoiceRecordingPtr& recording)
{
    store.deleteRecording(recording);
}

// ---- transcription ---------------------------------------------------------------

void VoiceManagerViewController::transcribeRecording(const VoiceRecordingPtr& recording,
                                                     std::optional<DecodingTask> task,
                                                     RecordedSegmentList earlierSegments,
                                                     std::optional<QString> previousTranscript)
{
    transcriptionPipeline.transcribeRecording(recording, task, std::move(earlierSegments),
                                              std::move(previousTranscript));
}

// Runs one of the filter's commands on the sorted selection. The command comes back through the
// page's transcribeRecording callback, which picks up the transcript held in m_retranscribing.
// That works because the callback is made while the command is still running.
void VoiceManagerViewController::retranscribeSelectedWith(void (VoiceListFilter::*command)(const QList<int>&))
{
    const QList<int> rows = selectedRows();
    // The transcript is taken before the filter writes its status text over
    // it: a failed or cancelled run gives it back.
    if (const VoiceRecordingPtr recording = listFilter.recordingAt(rows.value(0, -1)))
        m_retranscribing = std::pair(recording->id, recording->transcription);
    (listFilter.*command)(rows);
    // Cleared as soon as the command returns, so that a later request for the same recording does
    // not carry an outdated transcript.
    m_retranscribing.reset();
}

void VoiceManagerViewController::retranscribe()
{
    retranscribeSelectedWith(&VoiceListFilter::retranscribe);
}

void VoiceManagerViewController::retranscribeSelected()
{
    retranscribeSelectedWith(&VoiceListFilter::retranscribeSelected);
}

void VoiceManagerViewController::translateSelected()
{
    retranscribeSelectedWith(&VoiceListFilter::translateSelected);
}

void VoiceManagerViewController::endTranscriptionProgress(bool cancelled)
{
    progressDisplay.endTranscriptionProgress(cancelled);
}

void VoiceManagerViewController::hideTranscriptionProgress(const VoiceRecordingPtr& recording)
{
    // Recording control says which recording the indicator shows.
    progressDisplay.capsuleRecordingId = recordingControl.capsuleRecordingId;
    progressDisplay.hideTranscriptionProgress(recording);
    // The id is copied in before the call and back after it, so a change made while hiding reaches
    // recording control. Without the copy back the two would disagree on which recording the
    // indicator belongs to.
    recordingControl.capsuleRecordingId = progressDisplay.capsuleRecordingId;
}

void VoiceManagerViewController::showProgressDisplay()
{
    const TranscriptionProgressDisplay::Display& display = progressDisplay.display();
    transcriptionSpinner->setVisible(display.spinnerVisible);
    if (display.spinnerAnimating)
        transcriptionSpinner->startAnimation();
    else
        transcriptionSpinner->stopAnimation();
    downloadProgressContainer->setVisible(display.containerVisible);
    // A range of 0 to 0 makes the progress bar show its busy animation. An indeterminate bar that
    // is not animating gets the normal range and the value 0, so it stands still and empty.
    if (display.barIndeterminate && display.barAnimating) {
        downloadProgressBar->setRange(0, 0);
    } else {
        // The range is restored before the value is set, since a value is judged against the range
        // in force. The fraction is clamped first: if the scale were 1000, 0.25 would give 250,
        // and 1.2 would give 1000 and not overshoot.
        downloadProgressBar->setRange(0, progressBarScale);
        downloadProgressBar->setValue(
            display.barIndeterminate ? 0 : qRound(std::clamp(display.barValue, 0.0, 1.0) * progressBarScale));
    }
    downloadPhaseLabel->setText(display.phaseText);
    downloadPctLabel->setText(display.percentageText);
    downloadEtaLabel->setText(display.remainingTimeText);
    // This comes after the visibility and the texts are set, so the area is placed for what it now
    // shows.
    placeProgressArea();
    showMessage();
}

void VoiceManagerViewController::showMessage()
{
    // One label serves two sources. A recording that could not start takes precedence over a
    // failed transcription, whose text shows again once startFailure is empty.
    const QString text = !recordingControl.startFailure.isEmpty() ? recordingControl.startFailure
                                                                  : progressDisplay.display().failureText;
    messageLabel->setText(text);
    messageLabel->setVisible(!text.isEmpty());
}

void VoiceManagerViewController::showStartFailure()
{
    // A page on show already has the message in its label. Otherwise the host is asked to bring
    // the page up, and without a host the message waits in the label.
    if (isVisible())
        return;
    if (AppHost* host = AppHost::current())
        host->showPage(TabItem::voiceIdentifier);
}

// ---- list, filter and preview --------------------------------------------------

void VoiceManagerViewController::applyFilter()
{
    listFilter.applyFilter();
}

void VoiceManagerViewController::showRecentTab()
{
    listFilter.showRecentTab();
}

void VoiceManagerViewController::showFavoritesTab()
{
    listFilter.showFavoritesTab();
}

void VoiceManagerViewController::updateStatusCount()
{
    statusLabel->setText(listFilter.statusCountText());
}

void VoiceManagerViewController::reloadRow(const VoiceRecordingPtr& recording)
{
    if (!recording)
        return;
    // The row is looked up by id at each call, because searching and switching tabs move
    // recordings about. A negative row means the recording is not in the list on show, so there is
    // nothing to redraw.
    const int row = listFilter.rowOfRecording(recording->id);
    if (row >= 0)
        listModel->reloadRow(row);
}

void VoiceManagerViewController::selectRow(int row)
{
    // The bounds are checked against the model, so callers may pass row 0 for an empty list, as
    // recording control's selectFirstRow does, or a row that has since gone.
    if (row < 0 || row >= listModel->rowCount())
        return;
    const QModelIndex index = listModel->index(row, 0);
    // This sets the current index and the selection together and drops any earlier selection, so
    // the arrow keys go on from the row that is highlighted.
    tableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    tableView->scrollTo(index);
}

QList<int> VoiceManagerViewController::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : tableView->selectionModel()->selectedIndexes())
        rows << index.row();
    // The selection model gives the indexes in no promised order. Sorted, a selection of row 5 and
    // then row 2 becomes 2, 5, and the callers that take the first entry get the topmost row.
    std::sort(rows.begin(), rows.end());
    return rows;
}

VoiceRecordingPtr VoiceManagerViewController::selectedRecording() const
{
    return listFilter.recordingAt(selectedRows().value(0, -1));
}

void VoiceManagerViewController::attributedPreview(const QString& text, const VoiceRecordingPtr& recording)
{
    // Our own writes are no edits of the user's.
    const QSignalBlocker quiet(previewTextView);
    // Filling the document directly makes the editor report a text change just as setPlainText
    // does, so both branches need the blocker above.
    if (recording)
        VoicePreview::attributedPreview(*previewTextView->document(), text, *recording);
    else
        previewTextView->setPlainText(text);
}

void VoiceManagerViewController::showPreview(const VoiceRecordingPtr& recording)
{
    if (!recording)
        return;
    attributedPreview(recording->transcription, recording);
    // The old playback is stopped before the controls are reset and the new audio is prepared, so
    // it cannot go on under another recording's preview.
    stopPlayback();
    const std::optional<QByteArray> bytes = recording->audioData();
    // When the audio cannot be read, the recording itself loses its file URL, not just this view
    // of it. The text stays in the preview, the controls are hidden and no player is prepared.
    if (!bytes)
        recording->audioFileURL.reset();
    voicePlayback.setControlsVisible(bytes.has_value());
    if (!bytes) {
        voicePlayback.setDeleteAudioButtonVisible(false);
        return;
    }
    // The button is kept away while the recording is being transcribed; a refreshRecording after
    // the flag is cleared runs this again and brings it back.
    voicePlayback.setDeleteAudioButtonVisible(!recording->isTranscribing);
    voicePlayback.updateTimeLabels(0, recording->duration);
    voicePlayback.setSliderValue(0);
    voicePlayback.prepareAudioPlayer(*bytes);
}

void VoiceManagerViewController::refreshRecording(const VoiceRecordingPtr& recording)
{
    // A recording that is not selected is skipped, so a background job does not replace the
    // preview the user is reading. For the selected one the full showPreview runs, which also
    // stops playback and puts the slider back to 0.
    const VoiceRecordingPtr selected = selectedRecording();
    if (recording && selected && selected->id == recording->id)
        showPreview(recording);
}

void VoiceManagerViewController::stopPlayback()
{
    voicePlayback.stopPlayback();
}

void VoiceManagerViewController::tableViewDoubleClick(int clickedRow)
{
    listFilter.tableViewDoubleClick(clickedRow);
}

void VoiceManagerViewController::handleSpacebarToggle()
{
    listFilter.handleSpacebarToggle(selectedRows().value(0, -1));
}

void VoiceManagerViewController::quickRecordFromSearch()
{
    listFilter.quickRecordFromSearch();
}

void VoiceManagerViewController::attachButtonClicked()
{
    listFilter.showImportPanel(window());
}

QFuture<VoiceRecordingPtr> VoiceManagerViewController::importAudioFile(const QString& path)
{
    return listFilter.importAudioFile(path);
}

// ---- keys ------------------------------------------------------------------------

void VoiceManagerViewController::installKeyMonitor()
{
    // The registry keeps the lambda apart from the page, so it holds a guarded pointer. Once the
    // page is gone it returns false, and the key counts as not handled.
    QPointer<VoiceManagerViewController> self(this);
    m_keyMonitor = KeyMonitorRegistry::shared().addLocalMonitor(
        [self](QKeyEvent* event) { return self && self->handleKeyDown(*event); });
}

bool VoiceManagerViewController::handleKeyDown(const QKeyEvent& event)
{
    using Focus = VoiceKeyInput::Focus;
    using Kind = VoiceKeyAction::Kind;
    // The router decides from plain values alone: the event gives the key, the lines below add the
    // state of the page, and the switch at the end carries out the answer.
    VoiceKeyInput input = VoiceKeyRouter::keyInput(event);
    QWidget* focus = QApplication::focusWidget();
    // A hidden page stays in the window's page stack: only the page on show
    // in the active window takes keys.
    input.inWindow = isVisible() && window() && window()->isActiveWindow() && focus;
    // Keys whose focus is outside the page (the tab strip above it) are the
    // window's other monitors' to handle.
    if (!input.inWindow || !isAncestorOf(focus))
        return false;
    // A scroll area's viewport can be the widget in focus, so the list and the preview are each
    // tested with theirs. Any other widget of the page, such as the slider or the record button,
    // counts as the search field.
    if (focus == recentButton || focus == favoritesButton)
        input.focus = Focus::listTabs;
    else if (focus == tableView || focus == tableView->viewport())
        input.focus = Focus::list;
    else if (focus == previewTextView || focus == previewTextView->viewport())
        input.focus = Focus::preview;
    else
        input.focus = Focus::search;
    // Without a selection this is the cursor's position, so 0 means the cursor or the selection
    // begins at the very start of the text.
    input.previewSelectionStart = previewTextView->textCursor().selectionStart();
    input.showingFavorites = listFilter.showingFavorites;
    input.rowCount = int(listFilter.filteredRecordings.size());
    input.selectedRow = selectedRows().value(0, -1);

    const VoiceKeyAction action = VoiceKeyRouter::route(input);
    // The color is set on this one button's own palette and stays until the tabs are styled again,
    // which is why the actions that leave the tabs call styleListTabs.
    const auto tintAndFocus = [](FullAreaButton* button) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, SystemColors::systemBlue());
        button->setPalette(palette);
        button->setFocus(Qt::OtherFocusReason);
    };
    FullAreaButton* activeTabButton = listFilter.showingFavorites ? favoritesButton : recentButton;
    switch (action.kind) {
    case Kind::pass:
        return false;
    case Kind::focusList:
        tableView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::focusPreview:
        previewTextView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::focusRecentTab:
        // The switch comes before the tint because the filter can restyle both tabs through its
        // styleListTabs callback, which would paint over a tint set earlier.
        if (action.switchFilter)
            showRecentTab();
        tintAndFocus(recentButton);
        break;
    case Kind::focusFavoritesTab:
        if (action.switchFilter)
            showFavoritesTab();
        tintAndFocus(favoritesButton);
        break;
    case Kind::focusActiveTab:
        tintAndFocus(activeTabButton);
        break;
    // The focus does not move here, yet the key still counts as handled.
    case Kind::restyleTabs:
        styleListTabs(listFilter.showingFavorites);
        break;
    case Kind::leaveTabsForList:
        styleListTabs(listFilter.showingFavorites);
        // With an empty list selectRow does nothing, but the focus still moves to the table.
        selectRow(action.row);
        tableView->setFocus(Qt::OtherFocusReason);
        break;
    case Kind::leaveTabsForSearch:
        styleListTabs(listFilter.showingFavorites);
        searchField->setFocus(Qt::OtherFocusReason);
        break;
    }
    // Each action but pass ends here, and true tells the monitor that the key has been used.
    return true;
}
