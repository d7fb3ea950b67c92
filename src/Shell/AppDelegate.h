#pragma once

#include <QObject>

// The application shell: runs the launch sequence that starts the long-lived
// services in their fixed order, and the termination steps.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);

    void applicationDidFinishLaunching();
    void setupCompleteApp();
    void applicationWillTerminate();

    // How long termination waits for background work before abandoning it.
    static constexpr int defaultBackgroundWorkGraceMs = 2000;
    int backgroundWorkGraceMs = defaultBackgroundWorkGraceMs;
    // The bound on the whole quit, from its first step to the end of the
    // process (the stored-write drain, the grace above, and Qt's own
    // teardown after them): past it the process is ended.
    static constexpr int defaultQuitBoundMs = 10000;
    int quitBoundMs = defaultQuitBoundMs;
};
