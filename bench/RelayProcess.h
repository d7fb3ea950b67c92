#pragma once

// The fake relay on loopback in a process of its own, for the sync
// benchmarks: the measured process then holds and does only the client's
// share (its memory peak, its threads' time), as with a real relay. The
// relay's own time is read from /proc, so a figure can be split.

#include "BenchSupport.h"
#include "FakeService.h"
#include "ServiceTestSetup.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/prctl.h>
#include <unistd.h>

namespace RelayProcess {

struct Session {
    pid_t pid = 0;
    quint16 port = 0;
    QString accessToken;
    QString refreshToken;
};

inline Session& session()
{
    static Session current;
    return current;
}

// A POST to the relay as the signed-in user, awaited on a loop of its own;
// in the relay's process, to fill it before the measurements.
inline void post(const QUrl& url, const QString& token, const QByteArray& contentType, const QByteArray& body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setRawHeader("Authorization", "Token " + token.toUtf8());
    QNetworkReply* reply = network.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status / 100 != 2)
        qFatal("the relay refused a fixture (status %d at %s)", status, qPrintable(url.path()));
}

// An envelope from "mac-A" to `recipient`, with `blob` as its blob.
inline void postEnvelopeWithBlob(const FakeService& relay, const QString& token, const QString& envelopeId,
                                 const QString& recipient, const QByteArray& blob)
{
    const QJsonObject envelope{{"id", envelopeId},
                               {"kind", "event_upsert"},
                               {"channel", "clipboard"},
                               {"recipient_device_id", recipient},
                               {"sender_device_id", "mac-A"},
                               {"client_created_at", "2026-03-01T09:30:00Z"},
                               {"payload", QJsonObject{}}};
    post(relay.url(QStringLiteral("/api/mailbox/envelopes/")), token, "application/json",
         QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    post(relay.url(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelopeId)), token,
         "application/octet-stream", blob);
}

// Forks the relay. Call after TestEnvironment::setUp (both processes share
// its folders) and before the Qt application object exists. In the child,
// `seed` runs once the relay listens and before its address is handed
// over; the child serves until this process ends.
inline void start(int argc, char** argv, const std::function<void(FakeService&, const QString& token)>& seed = {})
{
    int address[2];
    int lifetime[2];
    if (::pipe(address) != 0 || ::pipe(lifetime) != 0)
        qFatal("no pipe for the relay process");
    const pid_t pid = ::fork();
    if (pid < 0)
        qFatal("cannot fork the relay process");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(address[0]);
        ::close(lifetime[1]);
        QCoreApplication application(argc, argv);
        FakeService relay;
        relay.issueTokens(7);
        if (seed)
            seed(relay, relay.accessToken());
        const QByteArray line = QByteArray::number(relay.port()) + ' ' + relay.accessToken().toUtf8() + ' '
            + relay.refreshTokenValue().toUtf8() + '\n';
        if (::write(address[1], line.constData(), size_t(line.size())) != line.size())
            ::_exit(1);
        ::close(address[1]);
        // The measured process's end closes the pipe.
        QSocketNotifier ended(lifetime[0], QSocketNotifier::Read);
        QObject::connect(&ended, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
        application.exec();
        ::_exit(0);
    }
    ::close(address[1]);
    ::close(lifetime[0]);
    QByteArray line;
    char c = 0;
    while (::read(address[0], &c, 1) == 1 && c != '\n')
        line.append(c);
    ::close(address[0]);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3)
        qFatal("the relay process did not start");
    session() = {pid, quint16(parts[0].toUInt()), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2])};
}

// In the measured process, once the application exists: the relay is the
// configured server and its session is signed in.
inline void signIn()
{
    UserDefaults::shared().set(QStringLiteral("SyncServerURL"),
                               QStringLiteral("http://127.0.0.1:%1").arg(session().port));
    AuthManager::shared().setTokens(session().accessToken, session().refreshToken);
}

// User plus system CPU time of the relay process so far, in seconds.
inline double cpuSeconds()
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(session().pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

// The main of a sync benchmark: the relay forked (and seeded), then the
// benchmarks run as `device`, signed in to it, after `prepare`.
template <class Application>
int runSignedIn(int argc, char** argv, const QString& device,
                const std::function<void(FakeService&, const QString& token)>& seed = {},
                const std::function<void()>& prepare = {})
{
    TestEnvironment::setUp();
    start(argc, argv, seed);
    return runBenchmarks<Application>(argc, argv, [&] {
        ServiceTestSetup::installSigningKey();
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), device);
        signIn();
        if (prepare)
            prepare();
    });
}

} // namespace RelayProcess
