#pragma once

#include "Platform/KeyMonitorRegistry.h"
#include "Platform/NotificationCenter.h"
#include "VoiceLibrary/RecordingControl.h"
#include "VoiceLibrary/TranscriptDelivery.h"
#include "VoiceLibrary/TranscriptionPipeline.h"
#include "VoiceLibrary/TranscriptionProgressDisplay.h"
#include "VoiceLibrary/TranscriptionSettings.h"
#include "VoiceLibrary/VoiceLibraryStore.h"
#include "VoiceLibrary/VoiceListFilter.h"
#include "VoiceLibrary/VoicePlayback.h"
#include "VoiceLibrary/VoiceTableView.h"

#include <QWidget>
#include <optional>
#include <vector>

class FullAreaButton;
class SpinningProgressIndicator;
class QAbstractScrollArea;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QKeyEvent;
class VoiceCellView;
class VoiceListModel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSplitter;
class QTabBar;
class QTextEdit;
class QToolButton;
class QVariantAnimation;

// The Voice tab's page: the search bar with the record and attach buttons
// and the level meter; on the left the list of recordings with its
// Recent/Favorites tabs and the status bar holding the transcription
// settings panel; on the right the transcription toolbar (task tabs,
// language and model pop-ups), the transcript preview with the progress
// area floating over it, and the playback controls.
//
// The tree is built once, every view that other code reaches is a member
// named after its role, and no view is ever replaced. Sizes are
// device-independent pixels. What the controls do lives in plain classes
// beside the page (the store, the list filter, recording control, the
// transcription pipeline with its delivery and progress display, the
// settings); the page builds the views, wires the classes to each other
// and to the views, and keeps their operations' names as thin entries.
//
// Split by concern: VoiceManagerViewController.cpp (life cycle, fonts, the
// settings panel), VoiceManagerViewControllerLayout.cpp (the view tree) and
// VoiceManagerViewControllerWiring.cpp (the classes joined up, the list,
// the preview, the keys and the progress area).
class VoiceManagerViewController : public QWidget {
    Q_OBJECT
public:
    // The page over the application's database.
    explicit VoiceManagerViewController(QWidget* parent = nullptr);
    ~VoiceManagerViewController() override;

    // ---- the plain classes, in the order they depend on one another ----
    // The recordings and their durable copy: the one list of recordings.
    VoiceLibraryStore store;
    // What the list shows, and the list's commands.
    VoiceListFilter listFilter{store.voiceRecordings};
    RecordingControl recordingControl;
    TranscriptionProgressDisplay progressDisplay;
    TranscriptDelivery transcriptDelivery;
    TranscriptionPipeline transcriptionPipeline;
    VoicePlayback voicePlayback;

    // Every recording (the store's) and the ones the list shows.
    VoiceRecordingList& voiceRecordings = store.voiceRecordings;
    const VoiceRecordingList& filteredRecordings = listFilter.filteredRecordings;

    // ---- recording ----
    bool isRecording() const { return recordingControl.isRecording; }
    void startRecording();
    void stopRecording();
    void handleVoiceHotkeyRecord();
    void handleCaptureSettingsChanged();
    void updateRecordButton();
    // The page has built its views (on construction); the voice hot key
    // asks before it starts or stops.
    void loadViewIfNeeded() {}

    // ---- the store ----
    void loadVoiceRecordings();
    // Every recording, under the store's local-write guard.
    void saveVoiceRecordings();
    void deleteRecording(const VoiceRecordingPtr& recording);

    // ---- transcription ----
    // `previousTranscript`: the transcript the recording had before the
    // caller marked it transcribing (re-transcription); none for a new one.
    void transcribeRecording(const VoiceRecordingPtr& recording, std::optional<DecodingTask> task = std::nullopt,
                             RecordedSegmentList earlierSegments = {},
                             std::optional<QString> previousTranscript = std::nullopt);
    // Runs the selected recording again with the active toolbar task.
    void retranscribe();
    void retranscribeSelected();
    void translateSelected();
    void endTranscriptionProgress(bool cancelled);
    void hideTranscriptionProgress(const VoiceRecordingPtr& recording);

    // ---- list, filter and preview ----
    void applyFilter();
    void showRecentTab();
    void showFavoritesTab();
    void updateStatusCount();
    // Reloads the recording's row when the list shows it.
    void reloadRow(const VoiceRecordingPtr& recording);
    // Selects that row alone and scrolls it into view.
    void selectRow(int row);
    void showPreview(const VoiceRecordingPtr& recording);
    // Shows the recording again when it is the first selected row's.
    void refreshRecording(const VoiceRecordingPtr& recording);
    void attributedPreview(const QString& text, const VoiceRecordingPtr& recording);
    void tableViewDoubleClick(int clickedRow);
    void handleSpacebarToggle();
    void quickRecordFromSearch();
    void attachButtonClicked();
    QFuture<VoiceRecordingPtr> importAudioFile(const QString& path);
    // The recording of the first selected row; null when none.
    VoiceRecordingPtr selectedRecording() const;
    // Stops playback before the preview or the list changes what it plays.
    void stopPlayback();

    // Geometry.
    static constexpr int topBarHeight = 60;
    static constexpr int listToolbarHeight = 28;
    static constexpr int rowHeight = 56;
    static constexpr int playbackControlsHeight = 130;
    static constexpr int downloadBoxWidth = 250;
    // The divider stays this far from the split view's leading and trailing edges.
    static constexpr int minimumListPaneWidth = 300;
    static constexpr int minimumPreviewPaneWidth = 200;
    // The progress bar's range: 0 to this many steps for a fraction of 0 to 1.
    static constexpr int progressBarScale = 1000;
    // The sliders of the settings panel: 0 to this many steps for 0 to 1.
    static constexpr int settingsSliderScale = 1000;

    // Fonts from the settings "listFontSize" and "previewFontSize" (14 when
    // absent, not a number or not above 0): the list's rows reload and read
    // theirs; the preview is set here.
    void handleSettingsChanged(const QVariantMap& userInfo);
    void applyListFont();
    void applyPreviewFont();

    // The looks of the active and inactive list and toolbar tabs.
    void styleListTabs(bool showingFavorites);
    void styleToolbarTabs(DecodingTask activeToolbarTask);

    // The settings panel: the gear button's open/close (animated over
    // `settingsAnimationMs`), and the controls shown from the settings.
    void toggleSettings();
    void showTranscriptionSettings();
    int settingsAnimationMs = 200;

    // What the transcription pipeline reads and the panel changes.
    TranscriptionSettings transcriptionSettings;

    // Under the top bar: why a recording could not start, else why the last
    // transcription failed while its recording kept the transcript it had;
    // hidden when there is nothing to say.
    QLabel* messageLabel = nullptr;

    // Top bar.
    QLineEdit* searchField = nullptr;
    QWidget* audioLevelContainer = nullptr;
    std::vector<QFrame*> audioLevelBars;
    QToolButton* attachButton = nullptr;
    QToolButton* micButton = nullptr;

    // List.
    QWidget* listToolbar = nullptr;
    QWidget* recentTab = nullptr;
    QWidget* favoritesTab = nullptr;
    QFrame* listTabSep = nullptr;
    FullAreaButton* recentButton = nullptr;
    FullAreaButton* favoritesButton = nullptr;
    QFrame* listToolbarSeparator = nullptr;
    VoiceTableView* tableView = nullptr;
    VoiceListModel* listModel = nullptr;
    VoiceCellView* cellView = nullptr;
    // The list scrolls itself: the same object as tableView.
    QAbstractScrollArea* scrollView = nullptr;

    // Status bar and settings panel.
    QWidget* statusBarView = nullptr;
    QLabel* statusLabel = nullptr;
    QToolButton* gearButton = nullptr;
    QWidget* settingsPanel = nullptr;
    QTabBar* taskSegment = nullptr;
    QTabBar* engineSegment = nullptr;
    QSlider* temperatureSlider = nullptr;
    QSlider* silenceSlider = nullptr;
    QLabel* temperatureValueLabel = nullptr;
    QLabel* silenceValueLabel = nullptr;
    QCheckBox* wordTimestampsCheckbox = nullptr;
    QLabel* apiKeyLabel = nullptr;
    QLineEdit* apiKeyField = nullptr;
    QPushButton* apiKeyTestButton = nullptr;
    QLabel* apiKeyStatusLabel = nullptr;

    // Transcription toolbar.
    QWidget* transcriptionToolbar = nullptr;
    QWidget* transcribeTab = nullptr;
    QWidget* translateTab = nullptr;
    QFrame* tabSep1 = nullptr;
    QFrame* tabSep2 = nullptr;
    QFrame* tabSep3 = nullptr;
    FullAreaButton* transcribeButton = nullptr;
    FullAreaButton* translateButton = nullptr;
    QComboBox* languagePopup = nullptr;
    QComboBox* modelPopup = nullptr;
    QFrame* toolbarSeparator = nullptr;

    // Preview and progress area.
    QTextEdit* previewTextView = nullptr;
    // The preview scrolls itself: the same object as previewTextView.
    QAbstractScrollArea* previewScrollView = nullptr;
    SpinningProgressIndicator* transcriptionSpinner = nullptr;
    QFrame* downloadProgressContainer = nullptr;
    QLabel* downloadPhaseLabel = nullptr;
    QLabel* downloadPctLabel = nullptr;
    QLabel* downloadEtaLabel = nullptr;
    QProgressBar* downloadProgressBar = nullptr;
    QFrame* downloadCancelSeparator = nullptr;
    QPushButton* downloadCancelButton = nullptr;

    // Playback.
    QWidget* playbackControlsContainer = nullptr;
    QLabel* currentTimeLabel = nullptr;
    QLabel* totalTimeLabel = nullptr;
    QSlider* playbackSlider = nullptr;
    QToolButton* skipBackwardButton = nullptr;
    QToolButton* playButton = nullptr;
    QToolButton* skipForwardButton = nullptr;
    QToolButton* deleteAudioButton = nullptr;
    // Why a start played nothing, under the buttons; hidden otherwise.
    QLabel* playbackMessageLabel = nullptr;

    QSplitter* splitView = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupUI();
    QWidget* buildTopBar();
    void buildAudioLevelMeter(QWidget* parent);
    QWidget* buildListPane();
    QWidget* buildStatusBar(QWidget* parent);
    void buildSettingsPanel();
    QWidget* buildPreviewPane();
    QWidget* buildTranscriptionToolbar(QWidget* parent);
    void buildProgressArea(QWidget* pane);
    QWidget* buildPlaybackControls(QWidget* parent);
    void setupTabOrder();
    void connectSettingsPanel();
    // VoiceManagerViewControllerWiring.cpp
    void wireStore();
    void wireListFilter();
    void wireRecordingControl();
    void wireTranscription();
    void wirePlayback();
    void showPlaybackDisplay();
    void connectControls();
    void installKeyMonitor();
    bool handleKeyDown(const QKeyEvent& event);
    void showProgressDisplay();
    void showMessage();
    // A start that failed where the page is not on screen (the voice hot
    // key): the window comes up on this tab, showing why.
    void showStartFailure();
    // Runs a re-transcribing command of the filter on the selected rows,
    // handing the pipeline the transcript it overwrites.
    void retranscribeSelectedWith(void (VoiceListFilter::*command)(const QList<int>&));
    // The selected rows, lowest first.
    QList<int> selectedRows() const;
    // Keeps the spinner and the download box centred on the preview.
    void placeProgressArea();
    void setStatusBarHeight(int height, bool animated);

    QVariantAnimation* m_statusBarAnimation = nullptr;
    NotificationCenter::Token m_settingsObserver = 0;
    KeyMonitorRegistry::Token m_keyMonitor = 0;
    // Set while a re-transcription hands its recording to the pipeline: the
    // transcript from before it was marked transcribing.
    std::optional<std::pair<QUuid, QString>> m_retranscribing;
};
