#pragma once

#include <QWidget>
#include <chrono>

class QLabel;

// The small window a launch shows while it reads a damaged database into a
// new one: that work runs before any other window and may take up to the
// salvage's time limit, and a launch that shows nothing for that long looks
// hung.
class SalvageNoticeWindow : public QWidget {
    Q_OBJECT
public:
    explicit SalvageNoticeWindow(QWidget* parent = nullptr);

    QString text() const;

    // Installs the notice on the database's salvages, before the first
    // DatabaseManager::shared(). The window shows only for a salvage run on
    // the main thread before its event loop runs (the launch's): later in
    // the session the application's own windows are up, and pumping events
    // in the middle of a database access would run other work inside it.
    static void install();
    // Shows the window when `running`, painted at once, and closes it when
    // not. Main thread.
    static void salvageRunning(bool running);

    static constexpr int width = 400;
    static constexpr int height = 88;
    // The longest the launch waits for the window system to put the window
    // on screen before the salvage goes on.
    static constexpr std::chrono::milliseconds exposureWait{2000};

private:
    QLabel* m_label;
};
