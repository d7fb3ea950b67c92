#pragma once

#include "VoiceCapture/VoiceRecording.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class AudioPlayer;
class QWidget;

// Playback of the Voice tab's selected recording: the player of the
// recording shown, play and pause, the progress timer moving the slider and
// the two time labels, seeking by slider and by 15-second skips, the end of
// playback, and deleting a recording's audio while keeping its transcript.
//
// The widgets stay thin: they draw `display()` whenever `changed` runs and
// forward their actions. Main thread only.
class VoicePlayback : public QObject {
    Q_OBJECT
public:
    static constexpr int playbackTimerIntervalMs = 100;
    static constexpr double skipSeconds = 15;
    // Tests shorten it.
    int playbackTimerInterval = playbackTimerIntervalMs;

    static inline const QString playSymbol = QStringLiteral("play.fill");
    static inline const QString pauseSymbol = QStringLiteral("pause.fill");

    // What the playback controls show. The play button's symbol is drawn at
    // 40 points, regular weight, with its description as accessible text.
    struct Display {
        bool controlsVisible = false;          // playbackControlsContainer
        bool deleteAudioButtonVisible = false; // deleteAudioButton (inside the container)
        QString playButtonSymbol = playSymbol;
        QString playButtonDescription = QStringLiteral("Play");
        double sliderValue = 0; // 0 to 100: percent of the duration
        QString currentTimeText = QStringLiteral("0:00");
        QString totalTimeText = QStringLiteral("0:00");
        // Why the last start played nothing; empty otherwise.
        QString playbackMessage;
        bool operator==(const Display&) const = default;
    };

    explicit VoicePlayback(QObject* parent = nullptr);
    ~VoicePlayback() override;

    const Display& display() const { return m_display; }
    // Runs after every change of display().
    std::function<void()> changed;

    // For the preview, which shows and hides the controls and resets the
    // slider when it shows a recording.
    void setControlsVisible(bool visible);
    void setDeleteAudioButtonVisible(bool visible);
    void setSliderValue(double value);

    // The player of the recording shown; none while its preparation runs and
    // after it failed.
    AudioPlayer* audioPlayer() const { return m_audioPlayer.get(); }
    bool isPlaybackTimerActive() const { return m_playbackTimer.isActive(); }
    bool isDraggingSlider = false;

    // Makes a player of the bytes the current player. The earlier player is
    // let go of at once, so it can never play in place of the recording now
    // shown; bytes that are no audio leave no player and hide the controls.
    // The preparation runs off the main thread.
    void prepareAudioPlayer(const QByteArray& data);
    void togglePlayback();
    // Plays, shows Pause and polls the progress. A player that cannot play
    // (no sound server, or its stream ended) leaves Play showing and polls
    // nothing; a new player is made from the same bytes and plays once
    // ready, and when that one cannot play either the controls say why.
    void startPlayback();
    void pausePlayback();
    void stopPlayback();
    void updatePlaybackProgress();
    // The slider's action with its new value; `mouseDown` tells whether the
    // left mouse button is held on it (pressed or dragging). The final
    // action of a drag comes with it released. Values the progress sets are
    // not the user's and must not be sent back here.
    void sliderValueChanged(double value, bool mouseDown);
    void skipBackward();
    void skipForward();
    // Asks, as a sheet on the view's window, whether to delete the audio of
    // the first selected recording, and does so.
    void deleteAudioTrack();
    void updateTimeLabels(double current, double total);

    // The player's callbacks.
    void audioPlayerDidFinishPlaying(bool successfully);
    void audioPlayerDecodeErrorDidOccur(const std::optional<QString>& error);

    // What the controls say when a start played nothing, for the player's
    // reason (empty when it gave none).
    static QString cannotPlayText(const QString& reason);

    // "%d:%02d" of the whole minutes and remaining whole seconds; a time
    // that is no number or negative reads 0:00.
    static QString timeText(double seconds);

    // Calls out to the rest of the Voice tab, wired by its controller:
    // The first selected row of the table; -1 when none is selected.
    std::function<int()> selectedRow;
    // The recordings the table shows, in its order.
    std::function<VoiceRecordingList()> filteredRecordings;
    // The window of the controller's view; null while it has none.
    std::function<QWidget*()> viewWindow;
    // Reloads the list row that shows the recording (found by id), if any.
    std::function<void(const VoiceRecordingPtr& recording)> reloadRow;
    // Shows the recording again when it is the one selected.
    std::function<void(const VoiceRecordingPtr& recording)> refreshRecording;
    // Saves every recording under the local-write guard (the store's
    // guardLocalWrite around its saveVoiceRecordings).
    std::function<void()> saveVoiceRecordings;

private:
    void update(const std::function<void(Display&)>& change);
    void makePlayer(bool playWhenReady);
    void startPlayback(bool mayRetry);
    void showCannotPlay(const QString& reason);
    void setPlayButton(bool pause);
    void seekTo(double time, double duration);

    Display m_display;
    std::unique_ptr<AudioPlayer> m_audioPlayer;
    std::unique_ptr<AudioPlayer> m_preparing;
    QByteArray m_audioData; // of the recording shown, for a player made again
    std::optional<long> m_lastLoggedSecond;
    quint64 m_preparations = 0;
    QTimer m_playbackTimer;
};
