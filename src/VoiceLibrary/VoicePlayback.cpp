/*
 * Turns the bytes of one recording into a player and keeps a display snapshot in step with it.
 * Bytes enter through prepareAudioPlayer; makePlayer prepares a player asynchronously in
 * m_preparing and moves it to m_audioPlayer on success, and play, pause, seek and skip act on that
 * one. While it plays, a timer polls the position into the slider and time labels. Changes to the
 * snapshot pass through update, which notifies the widgets only on a real difference. A failed
 * start gets one retry with a fresh player before a message is shown.
 */
#include "VoicePlayback.h"

#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AudioPlayer.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QFuture>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cmath>

namespace {

// An int converts equally well to bool and double, so calling text with one is ambiguous; integers
// in the log lines go through QString::number.
QString text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString text(double value) { return QString::number(value); }

} // namespace

VoicePlayback::VoicePlayback(QObject* parent) : QObject(parent)
{
    m_playbackTimer.setInterval(playbackTimerInterval);
    connect(&m_playbackTimer, &QTimer::timeout, this, &VoicePlayback::updatePlaybackProgress);
}

// Defaulted here because the header only forward-declares AudioPlayer, and destroying the
// unique_ptr members needs the complete type.
VoicePlayback::~VoicePlayback() = default;

// However many fields the change touches, changed runs at most once, synchronously, and after all
// of them are set. Setting the slider to 40 when it already reads 40 notifies nobody.
void VoicePlayback::update(const std::function<void(Display&)>& change)
{
    const Display before = m_display;
    change(m_display);
    if (m_display != before && changed)
        changed();
}

void VoicePlayback::setControlsVisible(bool visible)
{
    update([visible](Display& display) { display.controlsVisible = visible; });
}

void VoicePlayback::setDeleteAudioButtonVisible(bool visible)
{
    update([visible](Display& display) { display.deleteAudioButtonVisible = visible; });
}

void VoicePlayback::setSliderValue(double value)
{
    update([value](Display& display) { display.sliderValue = value; });
}

void VoicePlayback::setPlayButton(bool pause)
{
    // Symbol and description change in one step, so the widgets never draw one state with the
    // accessible text of the other.
    update([pause](Display& display) {
        display.playButtonSymbol = pause ? pauseSymbol : playSymbol;
        display.playButtonDescription = pause ? QStringLiteral("Pause") : QStringLiteral("Play");
    });
}

void VoicePlayback::prepareAudioPlayer(const QByteArray& data)
{
    // Whatever comes of it, the player of the recording shown before must
    // not play in place of this one.
    m_audioPlayer.reset();
    // Kept beyond this preparation: a retry after a failed start builds its player from the same
    // bytes.
    m_audioData = data;
    update([](Display& display) { display.playbackMessage.clear(); });
    makePlayer(false);
}

// Assigning m_preparing lets go of a preparation still pending. The current m_audioPlayer stays in
// place until the result arrives, then is replaced, or dropped on failure.
void VoicePlayback::makePlayer(bool playWhenReady)
{
    m_preparing = std::make_unique<AudioPlayer>(m_audioData);
    // Counted, not compared by address: the next player may take the
    // address of one let go of.
    const quint64 preparation = ++m_preparations;
    const qsizetype size = m_audioData.size();
    // With this as context the continuation runs in this object's thread, and not at all once the
    // object is destroyed, so the captured pointer stays valid.
    m_preparing->prepareToPlay().then(this, [this, preparation, size, playWhenReady](bool prepared) {
        // If recording A took number 1 and B took 2 before A was ready, A's result finds 1 != 2
        // and leaves B's player alone.
        if (preparation != m_preparations || !m_preparing)
            return; // another recording was shown meanwhile
        // Moving it out empties m_preparing, which startPlayback reads as no retry under way; the
        // local still owns the player for its error text.
        std::unique_ptr<AudioPlayer> player = std::move(m_preparing);
        if (!prepared) {
            LOG(QStringLiteral("Failed to prepare audio player: ") + player->errorString());
            m_audioPlayer.reset();
            setControlsVisible(false);
            return;
        }
        m_audioPlayer = std::move(player);
        m_audioPlayer->didFinishPlaying = [this](bool successfully) { audioPlayerDidFinishPlaying(successfully); };
        m_audioPlayer->decodeErrorDidOccur = [this](const QString& error) { audioPlayerDecodeErrorDidOccur(error); };
        m_audioPlayer->setVolume(1.0f);
        LOG(QStringLiteral("Audio player prepared - duration: ") + text(m_audioPlayer->duration()) +
            QStringLiteral("s, channels: ") + QString::number(m_audioPlayer->numberOfChannels()) +
            QStringLiteral(", data size: ") + QString::number(size) + QStringLiteral(" bytes"));
        // False caps the retries at one: if this fresh player cannot start either, the message
        // appears instead of yet another player.
        if (playWhenReady)
            startPlayback(false);
    });
}

// The player's own state picks the action, not the symbol on the button.
void VoicePlayback::togglePlayback()
{
    if (!m_audioPlayer) {
        LOG(QStringLiteral("No audio player available"));
        return;
    }
    LOG(QStringLiteral("Toggle playback - isPlaying: ") + text(m_audioPlayer->isPlaying()) +
        QStringLiteral(", currentTime: ") + text(m_audioPlayer->currentTime()) + QStringLiteral(", duration: ") +
        text(m_audioPlayer->duration()));
    if (m_audioPlayer->isPlaying())
        pausePlayback();
    else
        startPlayback();
}

void VoicePlayback::startPlayback() { startPlayback(true); }

void VoicePlayback::startPlayback(bool mayRetry)
{
    if (!m_audioPlayer)
        return;
    m_audioPlayer->setVolume(1.0f);
    const bool success = m_audioPlayer->play();
    LOG(QStringLiteral("Play command sent, success: ") + text(success) + QStringLiteral(", isPlaying: ") +
        text(m_audioPlayer->isPlaying()));
    if (!success) {
        // Nothing plays: Pause would be a lie, and a timer would only log
        // the same standstill ten times a second.
        m_playbackTimer.stop();
        setPlayButton(false);
        if (mayRetry) {
            // The sound server may be back since this player found it gone:
            // a player made afresh from the same bytes connects again and
            // plays once ready. A retry under way is left to end.
            if (!m_preparing) {
                LOG(QStringLiteral("Audio playback not available, preparing the player again"));
                makePlayer(true);
            }
            // No message yet: the continuation in makePlayer will start playing, show the reason
            // or hide the controls.
            return;
        }
        showCannotPlay(m_audioPlayer->errorString());
        return;
    }
    update([](Display& display) { display.playbackMessage.clear(); });
    setPlayButton(true);
    // Forgotten at each start, so resuming within a second already logged logs it once more.
    m_lastLoggedSecond.reset();
    m_playbackTimer.stop();
    // Read again here, so an interval assigned after construction takes effect at the next start.
    m_playbackTimer.setInterval(playbackTimerInterval);
    m_playbackTimer.start();
    LOG(QStringLiteral("Started audio playback - duration: ") + text(m_audioPlayer->duration()) +
        QStringLiteral(" seconds"));
}

void VoicePlayback::showCannotPlay(const QString& reason)
{
    update([&](Display& display) { display.playbackMessage = cannotPlayText(reason); });
    LOG(QStringLiteral("Audio playback did not start: ") + (reason.isEmpty() ? QStringLiteral("unknown reason") : reason));
}

// Leaves the position where it is, whereas stopPlayback sets it back to 0.
void VoicePlayback::pausePlayback()
{
    if (!m_audioPlayer)
        return;
    const bool wasPlaying = m_audioPlayer->isPlaying();
    m_audioPlayer->pause();
    LOG(QStringLiteral("Paused audio playback - was playing: ") + text(wasPlaying));
    setPlayButton(false);
    m_playbackTimer.stop();
    LOG(QStringLiteral("Paused audio playback"));
}

// Works without a player too: the button and the timer are reset in either case.
void VoicePlayback::stopPlayback()
{
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        m_audioPlayer->setCurrentTime(0);
    }
    setPlayButton(false);
    m_playbackTimer.stop();
    LOG(QStringLiteral("Stopped audio playback"));
}

void VoicePlayback::updatePlaybackProgress()
{
    // During a drag the timer must not pull the slider away from the user's hand.
    if (!m_audioPlayer || isDraggingSlider)
        return;
    const double current = m_audioPlayer->currentTime();
    const double duration = m_audioPlayer->duration();
    // About once a second of playing: once for each whole second reached,
    // so a position that stands still is not logged at every tick.
    const long tenths = std::lround(std::floor(current * 10));
    // At 3.07 s tenths is 30, so second 3 is logged; at 3.17 s it is 31 and nothing is. A second
    // tick at 30 finds 3 already stored.
    if (tenths % 10 == 0 && m_lastLoggedSecond != tenths / 10) {
        m_lastLoggedSecond = tenths / 10;
        LOG(QStringLiteral("Progress update - current: ") + text(current) + QStringLiteral(", duration: ") +
            text(duration) + QStringLiteral(", isPlaying: ") + text(m_audioPlayer->isPlaying()));
    }
    // A duration of 0 would divide by zero, so the slider then keeps its value. 30 s of 120 s
    // gives 25.
    if (duration > 0)
        setSliderValue(current / duration * 100);
    updateTimeLabels(current, duration);
}

void VoicePlayback::sliderValueChanged(double value, bool mouseDown)
{
    if (!m_audioPlayer)
        return;
    isDraggingSlider = mouseDown;
    const double duration = m_audioPlayer->duration();
    // Percent back to seconds, the inverse of the progress update: 25 on a 120 s recording seeks
    // to 30 s.
    const double time = duration * value / 100;
    m_audioPlayer->setCurrentTime(time);
    setSliderValue(value); // where the user put it
    updateTimeLabels(time, duration);
}

// Callers must have checked that a player exists. Labels and slider are set here directly, so a
// skip shows even while paused, when no timer runs.
void VoicePlayback::seekTo(double time, double duration)
{
    m_audioPlayer->setCurrentTime(time);
    updateTimeLabels(time, duration);
    if (duration > 0)
        setSliderValue(time / duration * 100);
}

void VoicePlayback::skipBackward()
{
    if (!m_audioPlayer)
        return;
    // Clamped at the start: from 10 s, the skip gives -5, which becomes 0.
    seekTo(std::max(m_audioPlayer->currentTime() - skipSeconds, 0.0), m_audioPlayer->duration());
    LOG(QStringLiteral("Skipped backward 15 seconds"));
}

void VoicePlayback::skipForward()
{
    if (!m_audioPlayer)
        return;
    const double duration = m_audioPlayer->duration();
    // Clamped at the end: from 110 s of 120 s, the skip lands on 120, not 125.
    seekTo(std::min(m_audioPlayer->currentTime() + skipSeconds, duration), duration);
    LOG(QStringLiteral("Skipped forward 15 seconds"));
}

QString VoicePlayback::cannotPlayText(const QString& reason)
{
    return QStringLiteral("Cannot play the recording: ") +
           (reason.isEmpty() ? QStringLiteral("the sound output is not available") : reason);
}

QString VoicePlayback::timeText(double seconds)
{
    // Clamped first: a converted NaN or huge value has no defined result.
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(std::min(seconds, 1e12)) : 0;
    // Fractions are cut off and minutes do not roll over into hours: 125.9 reads 2:05 and 3725
    // reads 62:05.
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

void VoicePlayback::updateTimeLabels(double current, double total)
{
    update([&](Display& display) {
        display.currentTimeText = timeText(current);
        display.totalTimeText = timeText(total);
    });
}

// The recording is fetched before the alert opens, so the one deleted is the one the user was
// asked about, even if the selection moves meanwhile.
void VoicePlayback::deleteAudioTrack()
{
    const int row = selectedRow ? selectedRow() : -1;
    const VoiceRecordingList shown = filteredRecordings ? filteredRecordings() : VoiceRecordingList{};
    // An unset callback gives row -1 or an empty list, and both end here.
    if (row < 0 || size_t(row) >= shown.size())
        return;
    const VoiceRecordingPtr recording = shown[size_t(row)];
    if (!recording || !recording->hasAudio())
        return;
    const QPointer<QWidget> window = viewWindow ? viewWindow() : nullptr;
    if (!window)
        return;

    // Turns null if this object is destroyed while the alert is open; it is tested before any
    // member is touched again.
    const QPointer<VoicePlayback> self(this);
    const int choice = AlertPresenter::runModal(
        {.title = QStringLiteral("Delete audio file?"),
         .informativeText = QStringLiteral("The audio file will be permanently deleted. Transcription text will be kept."),
         .style = AlertPresenter::Style::Warning,
         .buttons = {QStringLiteral("Delete"), QStringLiteral("Cancel")},
         .cancelButton = 1},
        [window](QWidget* alert) {
            // A sheet of the view's window: modal to it and kept above it.
            alert->setWindowModality(Qt::WindowModal);
            // Forces the native window into being; until then windowHandle() may be null and no
            // parent could be set.
            alert->winId();
            if (window && alert->windowHandle() && window->window()->windowHandle())
                alert->windowHandle()->setTransientParent(window->window()->windowHandle());
        });
    // 0 is the index of Delete in the button list.
    if (choice != 0 || !self)
        return;

    if (m_audioPlayer)
        m_audioPlayer->stop();
    m_playbackTimer.stop();
    // Removing the files keeps nobody waiting; nothing reads them any more.
    const QUuid id = recording->id;
    // The task captures only a copy of the id, so it depends on neither this object nor the
    // recording.
    Dispatch::globalAsync([id] { VoicePersistence::deleteAudioFile(id); });
    // The audio fields are cleared before the callbacks below, so the row, the preview and the
    // save all see a recording without audio.
    recording->setAudioData(std::nullopt);
    recording->audioFileURL.reset();
    recording->duration = 0;
    update([](Display& display) {
        display.controlsVisible = false;
        display.deleteAudioButtonVisible = false;
    });
    if (reloadRow)
        reloadRow(recording);
    if (refreshRecording)
        refreshRecording(recording);
    if (saveVoiceRecordings)
        saveVoiceRecordings();
    LOG(QStringLiteral("Deleted audio for recording ") + UUIDString::string(id));
}

// Shares the path of a manual stop, which rewinds to 0 and shows Play again; the flag is only
// logged.
void VoicePlayback::audioPlayerDidFinishPlaying(bool successfully)
{
    stopPlayback();
    LOG(QStringLiteral("Audio playback finished successfully: ") + text(successfully));
}

void VoicePlayback::audioPlayerDecodeErrorDidOccur(const std::optional<QString>& error)
{
    // Playing ended without the user: the controls say why. A stream lost
    // while nothing played is told at the next press of Play, if that one
    // cannot play either.
    const bool wasPlaying = m_playbackTimer.isActive();
    // Must follow the reading of wasPlaying, since it stops the timer that tells.
    stopPlayback();
    if (error)
        LOG(QStringLiteral("Audio playback decode error: ") + *error);
    if (wasPlaying)
        update([&](Display& display) { display.playbackMessage = cannotPlayText(error.value_or(QString())); });
}
