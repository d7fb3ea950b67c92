#pragma once

#include "RecordingIndicatorState.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

class QAction;
class QMenu;
class RecordingIndicatorPanel;

// The small floating panel that shows a running voice recording wherever
// the user works: a menu chevron, a pulsing dot, level bars, the elapsed
// time and a stop button; after the stop a narrower "Transcribing..." look,
// and a fade when the transcription ends. It floats above every window,
// the main window included, on every desktop, and never takes the keyboard.
// It talks back only through "VoiceHotkeyStartRecord" (its stop button) and
// the settings its menu writes. Main thread only.
class RecordingIndicator : public QObject {
    Q_OBJECT
public:
    using PanelMode = RecordingIndicatorState::PanelMode;
    enum class TranscriptDelivery { paste, copy, none };

    static constexpr int tickIntervalMs = 500;
    static constexpr int fadeDurationMs = 180;
    static constexpr int pulseDurationMs = 900;
    // The panel floats one level above the main window.
    static int windowLevel();

    // A flat button of the panel that acts on the press, with a light
    // background while the pointer is over it.
    class Button : public QWidget {
    public:
        explicit Button(QWidget* parent);
        std::function<void()> onClick;
        bool hovering = false;

    protected:
        void enterEvent(QEnterEvent* event) override;
        void leaveEvent(QEvent* event) override;
        void mousePressEvent(QMouseEvent* event) override;
        void paintEvent(QPaintEvent* event) override;
        virtual void paintBackground(QPainter& painter) = 0;
        virtual void paintGlyph(QPainter& painter) = 0;
        QColor hoverBackground() const;
    };

    // Opens the settings menu: an open chevron pointing down.
    class ChevronButton : public Button {
    public:
        using Button::Button;

    protected:
        void paintBackground(QPainter& painter) override;
        void paintGlyph(QPainter& painter) override;
    };

    // Stops the recording: a rounded square in a ringed circle.
    class StopButton : public Button {
    public:
        using Button::Button;

    protected:
        void paintBackground(QPainter& painter) override;
        void paintGlyph(QPainter& painter) override;
    };

    static RecordingIndicator& shared();

    void show();
    void hide();
    void showTranscribing();
    void rebuildKeepingElapsedTime();
    static bool isMicAndSystemMode();

    // The settings menu, built anew from the settings and the input devices
    // and popped up just below the chevron.
    void showMenu(QWidget* chevron);
    // The same menu, not shown; the caller owns it.
    QMenu* makeMenu();
    static TranscriptDelivery transcriptDelivery();

    const RecordingIndicatorState& state() const { return m_state; }
    RecordingIndicatorPanel* panel() const;
    // The bars' factor source (tests fix it).
    void setRandomSource(RecordingIndicatorBars::RandomSource random);
    // What the tick does every half second: the label shows the time since
    // the start, or the notice.
    void refreshElapsedTime();
    // Why nothing is being recorded at the moment ("no sound server"), or
    // none: the panel then says "No sound" in place of its time and bars,
    // the reason in the label's tool tip.
    void setCaptureInterruption(const std::optional<QString>& reason);
    static constexpr const char* noSoundText = "No sound";

public slots:
    // The capture's levels at each metering tick.
    void updateLevels(double mic, double system);

    void pickMode(QAction* item);
    void pickDevice(QAction* item);
    void pickFormat(QAction* item);
    void pickDelivery(QAction* item);

private:
    RecordingIndicator();
    void tearDown();
    void openPanel();

    RecordingIndicatorState m_state;
    QPointer<RecordingIndicatorPanel> m_panel;
    QTimer m_tick;
};
