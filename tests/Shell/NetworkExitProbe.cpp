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
#include <mutex>
#include <optional>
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

// How a finished future ended; read on the thread that finished it.
template <typename T>
QString describe(QFuture<T> future)
{
    try {
        future.waitForFinished();
    } catch (const NetworkError& error) {
        return QStringLiteral("failed: ") + error.localizedDescription();
    } catch (const std::exception& error) {
        return QStringLiteral("failed: ") + QString::fromUtf8(error.what());
    }
    return future.resultCount() > 0 ? QStringLiteral("answered") : QStringLiteral("cancelled");
}

// How a future ends, read by a continuation on the thread that finishes it
// (attached at once, before that can happen) and handed over under a lock
// the thread sanitizer sees: Qt's own are invisible to it.
class Watch {
public:
    template <typename T>
    explicit Watch(const QFuture<T>& future)
    {
        QFuture<T>(future).then(QtFuture::Launch::Sync, [outcome = m_outcome](QFuture<T> done) {
            const QString text = describe(done);
            std::lock_guard guard(outcome->lock);
            outcome->text = text;
        });
    }

    // "unfinished" when it did not end within 30 s.
    QString howItEnded() const
    {
        const auto ended = [this] {
            std::lock_guard guard(m_outcome->lock);
            return m_outcome->text.has_value();
        };
        if (!waitFor(ended))
            return QStringLiteral("unfinished");
        std::lock_guard guard(m_outcome->lock);
        return *m_outcome->text;
    }

private:
    struct Outcome {
        std::mutex lock;
        std::optional<QString> text;
    };
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
};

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

// One request of each client: how the two with a future end, and whether
// the update check's completion ran.
struct Requests {
    std::optional<Watch> service;
    std::optional<Watch> model;
    std::shared_ptr<bool> checked = std::make_shared<bool>(false);
};

Requests request(const QUrl& server, const QString& prefix = {})
{
    Requests made;
    APIRequest probe;
    probe.request.setUrl(server.resolved(QUrl(prefix + QStringLiteral("/api/probe/"))));
    made.service.emplace(APIClient::shared().send(probe));
    made.model.emplace(ModelHub::shared().download(QStringLiteral("tiny"), ModelHub::defaultRepository,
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
            .arg(before.service->howItEnded(), before.model->howItEnded(),
                 waitFor([&] { return *before.checked; }) ? QStringLiteral("checked") : QStringLiteral("unfinished")));

    // Requests that the server never answers are still under way (or still
    // queued for the network thread) as the application object goes.
    const Requests pending = request(server, QStringLiteral("/never"));

    delete app;
    say(QStringLiteral("GONE"));
    say(QStringLiteral("PENDING service ") + pending.service->howItEnded());
    say(QStringLiteral("PENDING model ") + pending.model->howItEnded());
    std::string line;
    std::getline(std::cin, line);

    int left = 0;
    const QStringList names = threadNames();
    for (const QString& name : {QStringLiteral("APIClient netwo"), QStringLiteral("ModelHub networ"),
                                QStringLiteral("QNetworkAccessM")}) {
        if (names.contains(name)) {
            say(QStringLiteral("LEFT ") + name);
            ++left;
        }
    }

    // Used again with no application object: nothing may crash or hang.
    const Requests after = request(server);
    say(QStringLiteral("AFTER service ") + after.service->howItEnded());
    say(QStringLiteral("AFTER model ") + after.model->howItEnded());
    say(QStringLiteral("AFTER update"));
    return left == 0 ? 0 : 1;
}
