// The Clipboard tab's voice memo: the thin side of ClipboardVoiceMemo.
#include "ClipboardView/ClipboardViewController.h"

#include "ClipboardView/ClipboardListModel.h"
#include "Kit/RecordButtonIcon.h"
#include "VoiceCapture/ClipboardVoiceMemo.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QRandomGenerator>
#include <QToolButton>
#include <QVariantAnimation>

namespace {

constexpr int meterHeight = 24;
constexpr int restingBarHeight = 3;

// Clamps the height to 3..24 and centres the bar vertically in the meter, leaving x and width
// alone: a height of 10 gives y = (24 - 10) / 2 = 7, the full 24 gives y = 0.
void setBarHeight(QFrame* bar, int height)
{
    height = std::clamp(height, restingBarHeight, meterHeight);
    bar->setGeometry(bar->x(), (meterHeight - height) / 2, bar->width(), height);
}

} // namespace

void ClipboardViewController::setupVoiceMemo()
{
    voiceMemo = new ClipboardVoiceMemo(m_manager, m_pool, this);
    ClipboardVoiceMemo::Display& display = voiceMemo->display;
    display.updateMicButton = [this] { updateMicButton(); };
    display.showAudioLevelMeter = [this] { showAudioLevelMeter(); };
    display.hideAudioLevelMeter = [this] { hideAudioLevelMeter(); };
    display.updateAudioLevelBars = [this](double level) { updateAudioLevelBars(level); };
    // The order matters: the list is rebuilt before its first row is selected, and the preview
    // comes last because it reads the selection.
    display.reloadAndSelectFirst = [this] {
        reloadHistory();
        selectFirstRow();
        updatePreview();
    };
    display.reloadList = [this] { reloadHistory(); };
    display.updateStatusLabel = [this] { updateStatusLabel(); };
}

void ClipboardViewController::micButtonClicked()
{
    voiceMemo->micButtonClicked();
}

void ClipboardViewController::updateMicButton()
{
    // The same microphone and recording dot as the Voice tab's record button.
    micButton->setIcon(RecordButtonIcon::icon(voiceMemo->isVoiceRecording() ? RecordButtonIcon::Look::stop
                                                                            : RecordButtonIcon::Look::microphone));
}

void ClipboardViewController::showAudioLevelMeter()
{
    // Back to rest before the container shows, so no heights from an earlier recording appear.
    for (QFrame* bar : audioLevelBars)
        setBarHeight(bar, restingBarHeight);
    audioLevelContainer->show();
}

void ClipboardViewController::hideAudioLevelMeter()
{
    // The bars settle over 0.2 s, then the meter goes.
    auto* settle = new QVariantAnimation(this);
    settle->setDuration(200);
    settle->setStartValue(1.0);
    settle->setEndValue(0.0);
    // The heights at the start, captured by value below: each step scales from them, not from the
    // bar's current height, which has already shrunk.
    std::vector<int> from;
    for (QFrame* bar : audioLevelBars)
        from.push_back(bar->height());
    connect(settle, &QVariantAnimation::valueChanged, this, [this, from](const QVariant& value) {
        // t runs from 1 down to 0: a bar that began at 23 is at 3 + 20 * 0.5 = 13 halfway and ends
        // at the resting 3.
        const double t = value.toDouble();
        for (size_t index = 0; index < audioLevelBars.size() && index < from.size(); ++index)
            setBarHeight(audioLevelBars[index], int(restingBarHeight + (from[index] - restingBarHeight) * t));
    });
    QPointer<ClipboardViewController> self(this);
    connect(settle, &QVariantAnimation::finished, this, [self] {
        // A recording started within these 200 ms has shown the meter again, and hiding it now
        // would take it from that recording.
        if (self && !self->voiceMemo->isVoiceRecording())
            self->audioLevelContainer->hide();
    });
    // The animation deletes itself once stopped, so each call makes its own.
    settle->start(QAbstractAnimation::DeleteWhenStopped);
}

void ClipboardViewController::updateAudioLevelBars(double level)
{
    for (size_t index = 0; index < audioLevelBars.size(); ++index) {
        // Each bar draws its own factor from 0.7 up to just below 1.0 on each update; setBarHeight
        // then clamps the result to the meter.
        const double random = 0.7 + 0.3 * QRandomGenerator::global()->generateDouble();
        setBarHeight(audioLevelBars[index], int(std::lround(ClipboardVoiceMemo::barHeight(int(index), level, random))));
    }
}
