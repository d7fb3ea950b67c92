// A process whose long-lived network clients (the service client, the model
// hub, the update checker) have each made a request, against the server at
// the first argument, which keeps their connections open, and two requests
// the server never answers are under way. It then destroys its application
// object, prints "GONE", how the unanswered requests ended ("PENDING
// <client> <how>") and waits for a line on its standard input: the server
// closes its connections meanwhile. Then it prints
// "LEFT <name>" for each of the clients' network threads still running,
// calls each client once more, prints "AFTER <client> <how it ended>" and
// exits, 1 when a thread was left.
#include "Platform/ModelHub.h"
#include "Platform/NetworkError.h"
#include "Service/APIClient.h"
#include "Shell/UpdateChecker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <memory>
#include <iostream>
#include <string>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Runs the event loop (while there is one) until `done` or 30 s.
template <typename Done>
bool waitFor(Done done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 30000)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        else
            QThread::msleep(20);
    }
    return true;
}

// How a future ended: "answered", "failed" or "cancelled", "unfinished"
// when it did not end within 30 s. A future finished on this thread also
// gives its failure's text ("failed: <text>"). Of one finished on a network
// thread, the error is not read: what that thread wrote is ordered only by
// Qt's own locks, which the thread sanitizer does not see.
template <typename T>
QString howItEnded(QFuture<T> future, bool finishedHere)
{
    if (!waitFor([&] { return future.isFinished(); }))
        return QStringLiteral("unfinished");
    if (!finishedHere) {
        try {
            future.waitForFinished();
        } catch (...) {
            // The error is not looked at.
            return QStringLiteral("failed");
        }
        return future.resultCount() > 0 ? QStringLiteral("answered") : QStringLiteral("cancelled");
    }
    try {
        future.waitForFinished();
    } catch (const NetworkError& error) {
        return QStringLiteral("failed: ") + error.localizedDescription();
    } catch (const std::exception& error) {
        return QStringLiteral("failed: ") + QString::fromUtf8(error.what());
    }
    return future.resultCount() > 0 ? QStringLiteral("answered") : QStringLiteral("cancelled");
}

// The names the kernel gives the running threads of this process (at most
// 15 bytes of each thread's name).
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

// Keeps a future to the end of the process. The last owner of a future that
// a network thread failed frees the error that thread wrote, ordered only by
// Qt's own locks, which the thread sanitizer does not see; it then reports
// the free against the write.
template <typename T>
QFuture<T> kept(QFuture<T> future)
{
    static auto* toTheEnd = new QList<QFuture<void>>;
    toTheEnd->append(QFuture<void>(future));
    return future;
}

// One request of each client: the futures of the two that have one, and
// whether the update check's completion ran.
struct Requests {
    QFuture<APIReply> service;
    QFuture<QString> model;
    std::shared_ptr<bool> checked = std::make_shared<bool>(false);
};

Requests request(const QUrl& server, const QString& prefix = {})
{
    Requests made;
    APIRequest probe;
    probe.request.setUrl(server.resolved(QUrl(prefix + QStringLiteral("/api/probe/"))));
    made.service = kept(APIClient::shared().send(probe));
    made.model = kept(ModelHub::shared().download(QStringLiteral("tiny"), ModelHub::defaultRepository,
                                                  server.resolved(QUrl(prefix + QStringLiteral("/hub")))));
    if (!prefix.isEmpty())
        return made;
    UpdateChecker::shared().feedBaseURL = server.toString();
    UpdateChecker::shared().fetchAvailable(
        [checked = made.checked](const UpdateChecker::FeedResult&) { *checked = true; });
    return made;
}

} // namespace

int main(int argc, char** argv)
{
    auto* app = new QCoreApplication(argc, argv);
    if (argc < 2)
        return 2;
    const QUrl server(QString::fromUtf8(argv[1]));

    const Requests before = request(server);
    say(QStringLiteral("USED service %1, model %2, update %3")
            .arg(howItEnded(before.service, true), howItEnded(before.model, false),
                 waitFor([&] { return *before.checked; }) ? QStringLiteral("checked") : QStringLiteral("unfinished")));

    // Requests that the server never answers are still under way (or still
    // queued for the network thread) as the application object goes.
    const Requests pending = request(server, QStringLiteral("/never"));

    delete app;
    say(QStringLiteral("GONE"));
    say(QStringLiteral("PENDING service ") + howItEnded(pending.service, false));
    say(QStringLiteral("PENDING model ") + howItEnded(pending.model, false));
    std::string line;
    std::getline(std::cin, line);

    // A thread that was waited for may still be leaving the kernel's list
    // for a moment.
    const QStringList networkThreads{QStringLiteral("APIClient netwo"), QStringLiteral("ModelHub networ"),
                                     QStringLiteral("QNetworkAccessM")};
    const auto running = [&] {
        const QStringList names = threadNames();
        QStringList found;
        for (const QString& name : networkThreads)
            if (names.contains(name))
                found << name;
        return found;
    };
    waitFor([&] { return running().isEmpty(); });
    const QStringList left = running();
    for (const QString& name : left)
        say(QStringLiteral("LEFT ") + name);

    // Used again with no application object: nothing may crash or hang.
    const Requests after = request(server);
    // Refused at once, on this thread.
    say(QStringLiteral("AFTER service ") + howItEnded(after.service, true));
    say(QStringLiteral("AFTER model ") + howItEnded(after.model, true));
    say(QStringLiteral("AFTER update"));
    return left.isEmpty() ? 0 : 1;
}
