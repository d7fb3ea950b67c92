#pragma once

// A shown main window at the floating level, and a watcher that answers the
// next modal alert with its first button after noting how it came up: its
// text, its window level, and whether the application was activated on it.

#include "ModalRuns.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <functional>

struct AlertAboveMainWindow {
    explicit AlertAboveMainWindow(RecordingWorkspace& workspace)
    {
        delegate.window = &main;
        main.show();
        levels.setLevel(&main, WindowLevel::floating);
        onceModal(&main, [this, &workspace](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return;
            text = box->text();
            level = levels.level(box);
            if (whenUp)
                whenUp();
            activated = QTest::qWaitFor([&] { return workspace.activatedOwnWindows.contains(box); }, ZX_TRY_TIMEOUT_MS);
            box->buttons().first()->click();
        });
    }
    ~AlertAboveMainWindow() { delegate.window = nullptr; }

    RecordingWindowLevel levels;
    AppDelegate delegate;
    KeyableWindow main;
    // Runs while the alert is up, before it is answered.
    std::function<void()> whenUp;
    QString text;
    int level = -1;
    bool activated = false;
};
