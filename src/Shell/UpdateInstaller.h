#pragma once

#include "HelperLink/HelperClient.h"
#include "Shell/UpdateChecker.h"
#include "Shell/UpdateProgressPanel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>

// Installs an offered update through the companion helper: asks it over the
// helper link to fetch and install the version, follows its progress
// messages with a deadline per stage, and quits when the helper is ready to
// replace the application. Every failure ends in an alert, then the download
// opens in the browser so the user can still update by hand. Main thread.
class UpdateInstaller : public QObject, public HelperClientDelegate {
    Q_OBJECT
public:
    static UpdateInstaller& shared();

    // Sends "install_update" for the offer and shows the progress panel; an
    // install already under way is replaced.
    void start(const UpdateChecker::Available& offer);
    // Moves the install by one stage of the helper's progress.
    void advance(const QString& stage, const std::optional<QString>& error);
    // The failure path: alert with the reason, then the download in the browser.
    void fail(const QString& reason);

    void helperDidConnect() override {}
    void helperDidDisconnect() override;
    void helperDidReceiveMessage(const QString& text) override;

    // The install under way; none when idle.
    std::optional<QString> requestId() const { return m_requestId; }
    std::optional<UpdateChecker::Available> offered() const { return m_offered; }
    // The panel once made (it is reused), else null.
    UpdateProgressPanel* panel() const { return m_panel; }
    // The interval of the pending deadline in ms; -1 when none is armed.
    int pendingDeadlineMs() const;

    // How long each stage may last before the helper counts as silent.
    static constexpr int firstAnswerDeadlineMs = 15'000;
    static constexpr int downloadingDeadlineMs = 900'000;
    static constexpr int verifyingDeadlineMs = 300'000;
    // Tests shorten them.
    int firstAnswerDeadlineIntervalMs = firstAnswerDeadlineMs;
    int downloadingDeadlineIntervalMs = downloadingDeadlineMs;
    int verifyingDeadlineIntervalMs = verifyingDeadlineMs;

private:
    UpdateInstaller();
    void showPanel(const QString& text);
    void armDeadline(int ms);

    std::optional<QString> m_requestId;
    std::optional<UpdateChecker::Available> m_offered;
    QTimer m_deadline;
    QPointer<UpdateProgressPanel> m_panel;
};
