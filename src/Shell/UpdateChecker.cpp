#include "UpdateChecker.h"

#include "HelperLink/HelperClient.h"
#include "Kit/WindowLayering.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Shell/UpdateInstaller.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>

namespace {
// A version piece as a number: an optional sign, then ASCII digits, within
// 64 bits; anything else (3b, beta, an overflow) counts as 0.
qint64 versionPiece(const QString& piece)
{
    qsizetype start = (piece.startsWith(u'+') || piece.startsWith(u'-')) ? 1 : 0;
    if (start == piece.size())
        return 0;
    for (qsizetype i = start; i < piece.size(); ++i)
        if (piece[i] < u'0' || piece[i] > u'9')
            return 0;
    bool ok = false;
    const qint64 value = piece.toLongLong(&ok, 10);
    return ok ? value : 0;
}

QList<qint64> versionPieces(const QString& version)
{
    QList<qint64> pieces;
    for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts))
        pieces.append(versionPiece(piece));
    return pieces;
}

// What the feed may offer: dotted numbers only. A version such as 1.2.x
// would read as 1.2.0 and be offered under a name that is not a version.
bool isDottedNumber(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return pattern.match(version).hasMatch();
}

UpdateChecker::FeedResult failure(const QString& reason)
{
    return {.offer = std::nullopt, .failure = reason};
}
} // namespace

UpdateChecker& UpdateChecker::shared()
{
    static UpdateChecker* checker = [] {
        auto* made = new UpdateChecker;
        // The manager's own network thread, left running past the
        // application object, crashed the process on its way out when an
        // event (a closing kept-alive connection) reached it after that
        // object was gone.
        qAddPostRoutine([] { UpdateChecker::shared().endNetwork(); });
        return made;
    }();
    return *checker;
}

void UpdateChecker::endNetwork()
{
    m_networkEnded = true;
    // Its transfers go with it, their completions unrun.
    delete std::exchange(m_network, nullptr);
}

QString UpdateChecker::currentVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0") : version;
}

bool UpdateChecker::isNewer(const QString& a, const QString& b)
{
    const QList<qint64> first = versionPieces(a);
    const QList<qint64> second = versionPieces(b);
    const qsizetype count = std::max(first.size(), second.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < first.size() ? first[i] : 0;
        const qint64 y = i < second.size() ? second[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

QUrl UpdateChecker::feedURL() const
{
    // The feed sits on the service's host whatever path the base carries.
    QUrl url(feedBaseURL);
    url.setPath(feedPath);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

void UpdateChecker::checkIfDue()
{
    const double now = double(Clock::now().toMSecsSinceEpoch()) / 1000.0;
    const double last = UserDefaults::shared().doubleValue(lastCheckKey, 0);
    if (now - last <= checkIntervalSeconds)
        return;
    // Stored before the check runs: a check that fails counts as done.
    UserDefaults::shared().set(lastCheckKey, now);
    fetchAvailable([this](const FeedResult& result) {
        if (result.offer && UserDefaults::shared().string(mutedVersionKey) != result.offer->version)
            presentAvailable(*result.offer, false);
        emit checkFinished();
    });
}

void UpdateChecker::checkNow()
{
    fetchAvailable([this](const FeedResult& result) {
        presentManualResult(result);
        emit checkFinished();
    });
}

void UpdateChecker::fetchAvailable(std::function<void(const FeedResult&)> completion)
{
    if (m_networkEnded) {
        Dispatch::mainAsync([completion] { completion(failure(QStringLiteral("the application is closing"))); });
        return;
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(feedURL());
    request.setTransferTimeout(requestTimeoutIntervalMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        const FeedResult result = readFeed(reply);
        if (result.failed())
            LOG("[Update] could not check for updates: " + result.failure);
        // Alerts run modally; not inside the reply's own signal.
        Dispatch::mainAsync([completion, result] { completion(result); });
    });
}

UpdateChecker::FeedResult UpdateChecker::readFeed(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        return failure(QStringLiteral("the feed answered with status %1").arg(status.toInt()));
    if (reply->error() != QNetworkReply::NoError)
        return failure(QStringLiteral("the feed could not be reached (%1)").arg(reply->errorString()));
    if (!status.isValid())
        return failure(QStringLiteral("the feed's answer was not HTTP"));

    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isObject())
        return failure(QStringLiteral("the feed is not a JSON object"));
    const QJsonObject feed = document.object();

    const QJsonValue version = feed.value(QStringLiteral("version"));
    if (!version.isString())
        return failure(QStringLiteral("the feed names no version"));
    if (!isDottedNumber(version.toString()))
        return failure(QStringLiteral("the feed's version is not dotted numbers: ") + version.toString());

    const QJsonValue urlValue = feed.value(QStringLiteral("url"));
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    if (!urlValue.isString() || !url.isValid() || url.scheme() != QLatin1String("https"))
        return failure(QStringLiteral("the feed's download address is not https: ") + urlValue.toString());

    if (!isNewer(version.toString(), currentVersion()))
        return {};
    return {.offer = Available{version.toString(), url, feed.value(QStringLiteral("notes")).toString()}, .failure = {}};
}

int UpdateChecker::runLiftedAlert(const AlertPresenter::Alert& alert)
{
    return AlertPresenter::runModal(alert, [](QWidget* window) {
        WindowLayering::shared().lift(window);
        // Activation wants the shown window, and the modal run shows it.
        QTimer::singleShot(0, window, [window] { Workspace::shared().activateOwnWindow(window); });
    });
}

void UpdateChecker::presentAvailable(const Available& offer, bool manual)
{
    // One reading decides both the first button's title and its action.
    const bool connected = HelperClient::shared().connected();
    QString informative = QStringLiteral("You have ") + currentVersion() + QStringLiteral(".");
    if (!offer.notes.isEmpty())
        informative += QStringLiteral("\n\n") + offer.notes;
    const int choice = runLiftedAlert({
        .title = QStringLiteral("Version ") + offer.version + QStringLiteral(" is available"),
        .informativeText = informative,
        .buttons = {connected ? QStringLiteral("Install and Relaunch") : QStringLiteral("Download"),
                    manual ? QStringLiteral("Cancel") : QStringLiteral("Skip This Version")},
        // Skipping a version is a choice: Escape, a closed alert or a quit
        // while it is up leave the offer for the next launch.
        .cancelButton = manual ? std::optional<int>(1) : std::nullopt,
    });
    if (choice == 0) {
        if (connected)
            UpdateInstaller::shared().start(offer);
        else
            Workspace::shared().openURL(offer.url);
    } else if (choice == 1 && !manual) {
        UserDefaults::shared().set(mutedVersionKey, offer.version);
    }
}

void UpdateChecker::presentManualResult(const FeedResult& result)
{
    if (result.offer) {
        presentAvailable(*result.offer, true);
        return;
    }
    // A feed that could not be read says nothing about being up to date.
    if (result.failed()) {
        runLiftedAlert({
            .title = QStringLiteral("Could not check for updates"),
            .informativeText = QStringLiteral("The update information could not be loaded. "
                                              "Check your connection and try again later."),
            .style = AlertPresenter::Style::Warning,
            .buttons = {},
        });
        return;
    }
    runLiftedAlert({
        .title = QStringLiteral("You are up to date"),
        .informativeText = QStringLiteral("Zephraxis ") + currentVersion() + QStringLiteral(" is the newest version."),
        .style = AlertPresenter::Style::Informational,
        .buttons = {},
    });
}
