#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

// The hourly "Recording Active" window: how long the recording has run, the
// auto-stop countdown and the two answers. Title bar only, 340 × 160,
// centred, above the floating main window. The countdown and the answers'
// effects live in RecordingFeedback.
class RecordingReminderWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 340;
    static constexpr int height = 160;

    RecordingReminderWindow(const QString& elapsedText, const QString& countdownText);

    void setCountdownText(const QString& text);
    // Up, centred, key and in front, the application with it.
    void present();

    QLabel* elapsedLabel = nullptr;
    QLabel* countdownLabel = nullptr;
    QPushButton* continueButton = nullptr;
    QPushButton* stopButton = nullptr;

    std::function<void()> reminderContinue;
    std::function<void()> reminderStop;
};
