#pragma once

#include "Platform/AlertPresenter.h"
#include "Service/ServiceConstants.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// Learns of new versions from the service's update feed: once a day at
// launch and on demand from the menu. An offer newer than the running
// version is shown in an alert that installs it through the helper,
// downloads it in the browser, or skips that version. Main thread only; the
// request itself runs in the network stack without blocking.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    // A newer version the feed offers.
    struct Available {
        QString version;
        QUrl url;
        QString notes;
        bool operator==(const Available&) const = default;
    };

    // What one read of the feed gave: an offer, no offer (the feed names no
    // newer version), or a failure with its reason (the feed could not be
    // read, or what it said was not usable).
    struct FeedResult {
        std::optional<Available> offer;
        QString failure;
        bool failed() const { return !failure.isEmpty(); }
    };

    static UpdateChecker& shared();

    // Launch: checks when the last automatic check began more than a day
    // ago; an offer the user skipped stays silent.
    void checkIfDue();
    // The menu command: always ends in an alert.
    void checkNow();
    // Reads the feed; `completion` runs on the main thread.
    void fetchAvailable(std::function<void(const FeedResult&)> completion);
    void presentAvailable(const Available& offer, bool manual);
    void presentManualResult(const FeedResult& result);

    // True when the dotted version `a` is newer than `b`.
    static bool isNewer(const QString& a, const QString& b);
    // The running version; "0" when the application names none.
    static QString currentVersion();
    // Activates the application, lifts the alert above the main window and
    // runs it modally; the update installer's alerts go the same way.
    static int runLiftedAlert(const AlertPresenter::Alert& alert);

    QUrl feedURL() const;

    static inline const QString lastCheckKey = QStringLiteral("UpdateLastCheckAt");
    static inline const QString mutedVersionKey = QStringLiteral("UpdateMutedVersion");
    static inline const QString feedPath = QStringLiteral("/updates/appcast.json");
    // Exactly a day since the last automatic check is not yet due.
    static constexpr double checkIntervalSeconds = 86400;
    static constexpr int requestTimeoutMs = 10000;

    // The feed's host: the service's built-in one; tests point it at their
    // own server.
    QString feedBaseURL = ServiceConstants::builtInServerURL;
    int requestTimeoutIntervalMs = requestTimeoutMs;

signals:
    // A check finished, after its alert (if any) was answered.
    void checkFinished();

private:
    UpdateChecker() = default;
    static FeedResult readFeed(QNetworkReply* reply);
    // Ends the network manager and its transfers; once, as the application
    // object goes. A check asked for later fails without a request.
    void endNetwork();

    // Made on first use; gone with the application object.
    QNetworkAccessManager* m_network = nullptr;
    bool m_networkEnded = false;
};
