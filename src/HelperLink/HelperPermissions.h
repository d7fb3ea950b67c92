#pragma once

#include "HelperLink/HelperClient.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the companion helper can read: asks it over the helper link to probe
// its own folder access, keeps the latest answer, logs and announces it, and
// once per run offers to set up Full Disk Access when an answer shows the
// helper without it. Main thread only.
class HelperPermissions : public QObject, public HelperClientDelegate {
    Q_OBJECT
public:
    struct State {
        bool appContainer = false;
        bool documents = false;
        bool downloads = false;
        bool desktop = false;
        bool fullDiskAccess = false;
        std::optional<QString> helperBundlePath;
        std::optional<QDateTime> lastChecked;
        // The four folder fields hold real answers only after an
        // interactive probe has answered.
        bool foldersChecked = false;

        bool canReadEverything() const;
        QStringList missingItems() const;
    };

    static HelperPermissions& shared();

    const State& state() const { return m_state; }
    bool hasOfferedSetup() const { return m_hasOfferedSetup; }
    int pollsRemaining() const { return m_pollsRemaining; }

    // Sends a probe when the link is up; nothing otherwise.
    void requestProbe(bool interactive);

    void helperDidConnect() override;
    void helperDidReceiveMessage(const QString& text) override;

    // The Full Disk Access offer; at most once per run.
    void presentFullDiskAccessSetup();
    // Lowers the window for the settings pane (Permissions::openSystemSettings).
    void openFullDiskAccessSettings();
    // Shows the helper's bundle in the file manager when it exists.
    void revealHelperInFinder();
    void scheduleFollowUpProbe();

    static inline const QString defaultHelperBundlePath = QStringLiteral("/Applications/ZephraxisHelper.app");
    static inline const QString fullDiskAccessSettingsURL =
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
    static constexpr int followUpProbeLimit = 12;

    // Intervals; tests shorten them.
    static constexpr int connectProbeDelayMs = 1500;
    int connectProbeIntervalMs = connectProbeDelayMs;
    static constexpr int revealDelayMs = 1000;
    int revealIntervalMs = revealDelayMs;
    static constexpr int followUpProbeDelayMs = 5000;
    int followUpProbeIntervalMs = followUpProbeDelayMs;

    // The link as this class sees it; tests may point both elsewhere.
    std::function<bool()> isLinkConnected;
    std::function<void(const QString&)> sendFrame;

    // Tests: back to the state of a fresh run, pending delayed steps dropped.
    void reset();

private:
    HelperPermissions();
    void apply(const State& state);

    State m_state;
    bool m_hasOfferedSetup = false;
    int m_pollsRemaining = 0;
    // Parent of the delayed steps, so a reset drops them.
    QObject* m_pending = nullptr;
};
