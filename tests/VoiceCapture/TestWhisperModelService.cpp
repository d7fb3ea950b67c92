// The Whisper model service against a loopback model hub serving a model
// built at test time, and against the packaged model: reports, name
// mapping, caching, shared runs, cancellation and the hub's bad answers.

#include "FakeModelHub.h"
#include "FakeService.h"
#include "LogMark.h"
#include "SpeechFixtures.h"
#include "TestFiles.h"
#include "TestMain.h"

#include "Platform/AppPaths.h"
#include "Platform/CancellationError.h"
#include "Platform/ModelHub.h"
#include "Platform/ModelHubError.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/SpeechRecognitionError.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

using namespace SpeechFixtures;
using Recognizer = WhisperModelService::Recognizer;

namespace {

const QString turboVariant = QStringLiteral("large-v3-v20240930_turbo");

// Reports arrive on the service's queue; the test reads them on its own.
struct Reports {
    mutable std::mutex lock;
    std::vector<WhisperDownloadProgress> list;

    WhisperModelService::ProgressCallback callback()
    {
        return [this](const WhisperDownloadProgress& progress) {
            std::lock_guard guard(lock);
            list.push_back(progress);
        };
    }
    std::vector<WhisperDownloadProgress> all() const
    {
        std::lock_guard guard(lock);
        return list;
    }
    std::vector<WhisperPhase> phases() const
    {
        std::vector<WhisperPhase> phases;
        for (const auto& report : all())
            if (phases.empty() || phases.back() != report.phase)
                phases.push_back(report.phase);
        return phases;
    }
};

// The outcome of a future: the recogniser, or the failure's type and text.
struct Outcome {
    Recognizer recognizer;
    QString errorType;
    QString error;
};

Outcome await(QFuture<Recognizer> future)
{
    Outcome outcome;
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000)) {
        outcome.errorType = QStringLiteral("unfinished");
        return outcome;
    }
    try {
        outcome.recognizer = future.result();
    } catch (const ModelHubError& error) {
        outcome.errorType = QStringLiteral("ModelHubError");
        outcome.error = error.localizedDescription();
    } catch (const CancellationError&) {
        outcome.errorType = QStringLiteral("CancellationError");
    } catch (const SpeechRecognitionError& error) {
        outcome.errorType = QStringLiteral("SpeechRecognitionError");
        outcome.error = error.localizedDescription();
    } catch (const std::exception& error) {
        outcome.errorType = QStringLiteral("other");
        outcome.error = QString::fromUtf8(error.what());
    }
    return outcome;
}

QString modelsFolder()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/models");
}

// Everything under the models folder, as relative paths.
QStringList modelEntries()
{
    QStringList entries;
    const QDir root(modelsFolder());
    for (const QString& repository : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        for (const QString& entry : QDir(root.filePath(repository)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            entries << repository + u'/' + entry;
    return entries;
}

} // namespace

Q_DECLARE_METATYPE(FakeModelHub::Fault)
Q_DECLARE_METATYPE(FakeService::Response)

class TestWhisperModelService : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_sentence;
    QMap<QString, QByteArray> m_model;
    std::unique_ptr<FakeModelHub> m_hub;
    // Made on first use, after the fixtures: the thread sanitizer takes the
    // helper programs the fixtures run (flite, sox) started beside a running
    // worker for forked children and misreads the main thread's stack.
    static WhisperModelService& service() { return WhisperModelService::shared(); }

    void publish(const QString& variant) { m_hub->publish(ModelHub::defaultRepository, variant, m_model); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sentence = m_dir.filePath(QStringLiteral("sentence.wav"));
        QVERIFY(sentences(m_sentence, {firstSentence}, 0));
        m_model = FakeModelHub::speechModel(
            QStringList{QStringLiteral("please"), QStringLiteral("my"), QStringLiteral("the"), QStringLiteral("is"),
                        QStringLiteral("and"), QStringLiteral("yesterday"), QStringLiteral("father"),
                        QStringLiteral("evening"), QStringLiteral("write")} +
            firstWords + secondWords);
    }

    void init()
    {
        m_hub = std::make_unique<FakeModelHub>();
        UserDefaults::shared().resetForTesting();
        service().clearPipe();
        service().setCancelled(false);
        service().setHubAddress(m_hub->address());
        ModelHub::shared().stallTimeoutMs = ModelHub::defaultStallTimeoutMs;
        ModelHub::shared().maxAnswerBytes = ModelHub::defaultMaxAnswerBytes;
        QDir(modelsFolder()).removeRecursively();
    }

    // The named model downloads as the hub's variant, with checking, rising
    // downloading and loading reports; then it transcribes, is remembered,
    // and comes back from disk without the network.
    void turboDownloadsChecksLoadsAndTranscribes()
    {
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), QStringLiteral("large-v3-turbo"));
        publish(turboVariant);
        m_hub->chunkBytes = 256 * 1024;
        // What a fetch cut off with its process left behind goes.
        const QString leftover = modelsFolder() + u'/' + ModelHub::defaultRepository + u'/' + u'.' + turboVariant + QStringLiteral(".partial-1234");
        QVERIFY(QDir().mkpath(leftover));
        QVERIFY(TestFiles::write(leftover + QStringLiteral("/means"), "half a file"));
        LogMark log;
        Reports reports;
        const Outcome outcome = await(service().ensureReady(reports.callback()));
        QVERIFY2(outcome.recognizer, qPrintable(outcome.errorType + u' ' + outcome.error));

        QCOMPARE(m_hub->requestedPaths().first(),
                 QStringLiteral("/%1/%2/manifest.json").arg(ModelHub::defaultRepository, turboVariant));
        const auto all = reports.all();
        QCOMPARE(reports.phases(), (std::vector{WhisperPhase::checking, WhisperPhase::downloading, WhisperPhase::loading}));
        QCOMPARE(all.front().pct, 0);
        QCOMPARE(all.front().fraction, -1.0);
        QCOMPARE(all.back().pct, 100);
        QCOMPARE(all.back().fraction, -1.0);
        double previous = 0;
        int downloading = 0;
        for (const auto& report : all) {
            QCOMPARE(report.model, QStringLiteral("large-v3-turbo"));
            if (report.phase != WhisperPhase::downloading) {
                QVERIFY(report.etaText.isEmpty());
                continue;
            }
            ++downloading;
            QVERIFY(report.fraction >= previous);
            QCOMPARE(report.pct, int(report.fraction * 100));
            QVERIFY(!report.etaText.isEmpty());
            previous = report.fraction;
        }
        // A busy reader may take several chunks at once, so only a few
        // distinct steps are certain.
        QVERIFY2(downloading >= 3, qPrintable(QString::number(downloading)));
        QCOMPARE(previous, 1.0);

        const QString folder = ModelHub::localFolder(ModelHub::defaultRepository, turboVariant);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(modelEntries(), QStringList{ModelHub::defaultRepository + u'/' + turboVariant});
        QCOMPARE(service().loadedModel(), QStringLiteral("large-v3-turbo"));
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("WhisperModelCached")), QStringLiteral("large-v3-turbo"));
        QVERIFY(WhisperModelService::isSelectedModelCached());
        const QStringList lines = log.messages();
        QVERIFY(lines.contains(QStringLiteral("WhisperModelService: Checking model 'large-v3-turbo'...")));
        QVERIFY(lines.contains(QStringLiteral("WhisperModelService: Loading model 'large-v3-turbo' from %1...").arg(folder)));
        QVERIFY(lines.last().endsWith(QStringLiteral(" ready with model 'large-v3-turbo'")));

        const QString text = transcriptOf(*outcome.recognizer, m_sentence);
        QVERIFY2(heard(text, firstWords), qPrintable(text));

        // Loaded: the same recogniser at once, without a report.
        Reports again;
        QCOMPARE(await(service().ensureReady(again.callback())).recognizer, outcome.recognizer);
        QVERIFY(again.all().empty());

        // Dropped but on disk: one loading report before and one after the
        // (network-free) download, none downloading.
        service().clearPipe();
        const qsizetype requestsBefore = m_hub->requestedPaths().size();
        Reports cached;
        const Outcome fromDisk = await(service().ensureReady(cached.callback()));
        QVERIFY(fromDisk.recognizer);
        QVERIFY(fromDisk.recognizer != outcome.recognizer);
        QCOMPARE(m_hub->requestedPaths().size(), requestsBefore);
        QCOMPARE(cached.all().size(), size_t(2));
        for (const auto& report : cached.all()) {
            QCOMPARE(report.phase, WhisperPhase::loading);
            QCOMPARE(report.pct, 100);
        }
    }

    // Files removed after a load: the remembered name only changes the
    // first report; the download fetches the model again, silently.
    void cachedNameWithoutFilesFetchesAgain()
    {
        publish(QStringLiteral("tiny"));
        UserDefaults::shared().set(QStringLiteral("WhisperModelCached"), QStringLiteral("tiny"));
        Reports reports;
        QVERIFY(await(service().ensureReady(reports.callback())).recognizer);
        QVERIFY(m_hub->requestedPaths().contains(QStringLiteral("/%1/tiny/manifest.json").arg(ModelHub::defaultRepository)));
        QCOMPARE(reports.phases(), std::vector{WhisperPhase::loading});
        QCOMPARE(reports.all().size(), size_t(2));
    }

    void nameMapping_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("variant");
        QTest::newRow("turbo") << QStringLiteral("large-v3-turbo") << turboVariant;
        QTest::newRow("plain large-v3") << QStringLiteral("large-v3") << QStringLiteral("large-v3");
        QTest::newRow("tiny") << QStringLiteral("tiny") << QStringLiteral("tiny");
        QTest::newRow("the variant's own name") << turboVariant << turboVariant;
    }
    void nameMapping()
    {
        QFETCH(QString, selected);
        QFETCH(QString, variant);
        QCOMPARE(WhisperModelService::variantFor(selected), variant);
    }

    // Settings of another type read as absent: the model is "tiny" and
    // nothing counts as cached.
    void wrongTypesReadAsAbsent()
    {
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), 42);
        UserDefaults::shared().set(QStringLiteral("WhisperModelCached"), true);
        QCOMPARE(WhisperModelService::selectedModel(), QStringLiteral("tiny"));
        QVERIFY(!WhisperModelService::isSelectedModelCached());
        publish(QStringLiteral("tiny"));
        Reports reports;
        QVERIFY(await(service().ensureReady(reports.callback())).recognizer);
        QCOMPARE(reports.all().front().phase, WhisperPhase::checking);
        QCOMPARE(service().loadedModel(), QStringLiteral("tiny"));
    }

    void etaText_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QString>("text");
        QTest::newRow("fraction at 0.05") << 0.05 << 30.0 << QStringLiteral("-:-");
        QTest::newRow("within 2 s") << 0.5 << 2.0 << QStringLiteral("-:-");
        QTest::newRow("half after 30 s") << 0.5 << 30.0 << QStringLiteral("30s left");
        QTest::newRow("quarter after 40 s") << 0.25 << 40.0 << QStringLiteral("2m 0s left");
        QTest::newRow("59.9 s left") << 0.5 << 59.9 << QStringLiteral("59s left");
        QTest::newRow("61 s left") << 0.5 << 61.0 << QStringLiteral("1m 1s left");
        QTest::newRow("done") << 1.0 << 10.0 << QStringLiteral("-:-");
    }
    void etaText()
    {
        QFETCH(double, fraction);
        QFETCH(double, elapsed);
        QFETCH(QString, text);
        QCOMPARE(WhisperModelService::etaText(fraction, elapsed), text);
    }

    void phaseRawValues()
    {
        for (WhisperPhase phase : {WhisperPhase::checking, WhisperPhase::downloading, WhisperPhase::loading})
            QCOMPARE(WhisperModelService::phaseFromRawValue(WhisperModelService::rawValue(phase)), phase);
        QCOMPARE(WhisperModelService::rawValue(WhisperPhase::checking), QStringLiteral("Checking model…"));
        QCOMPARE(WhisperModelService::phaseFromRawValue(QStringLiteral("checking")), std::nullopt);
        QCOMPARE(WhisperModelService::phaseFromRawValue(QStringLiteral("Checking model...")), std::nullopt);
    }

    // Overlapping calls for one model share one run and one recogniser.
    void overlappingCallsShareOneRun()
    {
        publish(QStringLiteral("tiny"));
        m_hub->chunkBytes = 64 * 1024;
        Reports first, second;
        QFuture<Recognizer> one = service().ensureReady(first.callback());
        QFuture<Recognizer> two = service().ensureReady(second.callback());
        const Outcome a = await(one);
        const Outcome b = await(two);
        QVERIFY(a.recognizer);
        QCOMPARE(b.recognizer, a.recognizer);
        QCOMPARE(m_hub->requestedPaths().count(QStringLiteral("/%1/tiny/manifest.json").arg(ModelHub::defaultRepository)), 1);
        QCOMPARE(second.all().back().phase, WhisperPhase::loading);
    }

    // A cancel during the download silences its progress, lets it finish,
    // then fails the call instead of loading; a cancel before a call is
    // cleared by it.
    void cancellation()
    {
        publish(QStringLiteral("tiny"));
        m_hub->chunkBytes = 64 * 1024;
        Reports reports;
        int afterCancel = 0;
        bool cancelled = false;
        std::mutex lock;
        QFuture<Recognizer> future = service().ensureReady([&](const WhisperDownloadProgress& progress) {
            std::lock_guard guard(lock);
            if (cancelled)
                ++afterCancel;
            if (progress.phase == WhisperPhase::downloading && !cancelled) {
                service().setCancelled(true);
                cancelled = true;
            }
        });
        const Outcome outcome = await(future);
        QCOMPARE(outcome.errorType, QStringLiteral("CancellationError"));
        QCOMPARE(afterCancel, 0);
        QVERIFY(!service().pipe());
        QCOMPARE(service().loadedModel(), std::nullopt);
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("WhisperModelCached")), std::nullopt);
        // The download itself ran to its end.
        QVERIFY(QFileInfo(ModelHub::localFolder(ModelHub::defaultRepository, QStringLiteral("tiny"))).isDir());

        service().setCancelled(true);
        QVERIFY(await(service().ensureReady()).recognizer);
        QVERIFY(!service().isCancelled());
    }

    // The hub's bad answers: a clear error, no folder left, nothing loaded
    // or remembered.
    void hubFaults_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<FakeModelHub::Fault>("fault");
        QTest::addColumn<QString>("message");
        const QString manifest = QStringLiteral("manifest.json");
        QTest::newRow("manifest 404") << manifest << FakeModelHub::Fault{.status = 404} << QStringLiteral("answered 404");
        QTest::newRow("manifest 500") << manifest << FakeModelHub::Fault{.status = 500} << QStringLiteral("answered 500");
        QTest::newRow("manifest not JSON") << manifest << FakeModelHub::Fault{.body = QByteArray("<html>busy</html>")}
                                           << QStringLiteral("not a JSON object");
        QTest::newRow("file 404") << QStringLiteral("means") << FakeModelHub::Fault{.status = 404} << QStringLiteral("answered 404 for 'means'");
        QTest::newRow("file 500") << QStringLiteral("model.lm") << FakeModelHub::Fault{.status = 500} << QStringLiteral("answered 500 for 'model.lm'");
        QTest::newRow("file shorter") << QStringLiteral("mdef") << FakeModelHub::Fault{.body = QByteArray("short")}
                                      << QStringLiteral("'mdef' has 5 bytes");
        QTest::newRow("file longer") << QStringLiteral("model.dict") << FakeModelHub::Fault{.body = QByteArray(1 << 20, 'x')}
                                     << QStringLiteral("'model.dict' is larger");
        QTest::newRow("file stalls") << QStringLiteral("means") << FakeModelHub::Fault{.stallAfter = 100000}
                                     << QStringLiteral("'means' from the model hub stalled");
    }
    void hubFaults()
    {
        QFETCH(QString, file);
        QFETCH(FakeModelHub::Fault, fault);
        QFETCH(QString, message);
        publish(QStringLiteral("tiny"));
        m_hub->setFault(ModelHub::defaultRepository, QStringLiteral("tiny"), file, fault);
        // Short only where a stall is the fault: a busy machine may pause a
        // healthy transfer for a second.
        if (fault.stallAfter)
            ModelHub::shared().stallTimeoutMs = 1000;
        UserDefaults::shared().set(QStringLiteral("WhisperModelCached"), QStringLiteral("base"));
        const Outcome outcome = await(service().ensureReady());
        QCOMPARE(outcome.errorType, QStringLiteral("ModelHubError"));
        QVERIFY2(outcome.error.contains(message), qPrintable(outcome.error));
        QCOMPARE(modelEntries(), QStringList());
        QVERIFY(!service().pipe());
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("WhisperModelCached")), QStringLiteral("base"));
    }

    // An answer the hub would have held in memory whole, the manifest or an
    // error page in place of a file, is stopped where it shows to pass the
    // cap: a declared length over it at the head, a chunked one as the bytes
    // received pass it, long before the hub could send the rest. A manifest
    // of exactly the cap is read whole (and this one then refused for what
    // it says).
    void answersOverTheCap_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<FakeService::Response>("response");
        QTest::addColumn<QString>("message");
        using Response = FakeService::Response;
        constexpr qint64 cap = 64 * 1024;
        // Far larger than the cap, and going on for as long as the client
        // reads it.
        constexpr qint64 endless = 64ll * 1024 * 1024;
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        const QByteArray missing = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n";
        const QByteArray chunked = "Transfer-Encoding: chunked\r\n\r\n5\r\n<html\r\n";
        const QString manifest = QStringLiteral("manifest.json");
        const QString tooLarge = QStringLiteral("The model hub's answer for '%1' is larger than %2 bytes and was stopped");
        QTest::newRow("manifest declares 3 GB")
            << manifest << Response{.raw = ok + "Content-Length: 3000000000\r\n\r\n"} << tooLarge.arg(manifest).arg(cap);
        QTest::newRow("manifest chunked past the cap")
            << manifest << Response{.raw = ok + chunked, .streamBytes = endless} << tooLarge.arg(manifest).arg(cap);
        QTest::newRow("manifest error page past the cap")
            << manifest << Response{.raw = missing + chunked, .streamBytes = endless} << tooLarge.arg(manifest).arg(cap);
        const QByteArray open = "{\"engine\":\"pocketsphinx\",\"files\":[],\"pad\":\"";
        QTest::newRow("manifest of exactly the cap")
            << manifest << Response{.body = open + QByteArray(cap - open.size() - 2, 'p') + "\"}"}
            << QStringLiteral("lists no files");
        QTest::newRow("file error page declares 3 GB")
            << QStringLiteral("mdef") << Response{.raw = missing + "Content-Length: 3000000000\r\n\r\n"}
            << tooLarge.arg(QStringLiteral("mdef")).arg(cap);
        QTest::newRow("file error page chunked past the cap")
            << QStringLiteral("mdef") << Response{.raw = missing + chunked, .streamBytes = endless}
            << tooLarge.arg(QStringLiteral("mdef")).arg(cap);
    }
    void answersOverTheCap()
    {
        QFETCH(QString, file);
        QFETCH(FakeService::Response, response);
        QFETCH(QString, message);
        FakeService hub;
        const QString folder = QStringLiteral("/hub/%1/tiny/").arg(ModelHub::defaultRepository);
        const QByteArray mdef = m_model.value(QStringLiteral("mdef"));
        const QJsonObject listing{
            {"engine", "pocketsphinx"},
            {"files", QJsonArray{QJsonObject{
                          {"name", "mdef"},
                          {"size", double(mdef.size())},
                          {"sha256", QString::fromLatin1(QCryptographicHash::hash(mdef, QCryptographicHash::Sha256).toHex())}}}}};
        hub.setJSON(folder + QStringLiteral("manifest.json"), QJsonDocument(listing).toJson());
        hub.setResponse(folder + QStringLiteral("mdef"), {.body = mdef});
        hub.setResponse(folder + file, response);
        service().setHubAddress(hub.url(QStringLiteral("/hub")));
        ModelHub::shared().maxAnswerBytes = 64 * 1024;
        const Outcome outcome = await(service().ensureReady());
        QCOMPARE(outcome.errorType, QStringLiteral("ModelHubError"));
        QVERIFY2(outcome.error.contains(message), qPrintable(outcome.error));
        // What a client that stops reading leaves the server able to push:
        // the cap, the socket buffers of both sides, a piece in flight.
        QVERIFY2(hub.streamedBytes() < response.streamBytes / 4 || response.streamBytes == 0,
                 qPrintable(QString::number(hub.streamedBytes())));
        QCOMPARE(modelEntries(), QStringList());
    }

    // A manifest whose file list would reach outside the model folder, lies
    // about a hash or names another engine is refused before any file lands.
    void badManifests_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("name with a slash") << QStringLiteral("name") << QJsonValue(QStringLiteral("sub/mdef")) << QStringLiteral("cannot be stored: 'sub/mdef'");
        QTest::newRow("name going up") << QStringLiteral("name") << QJsonValue(QStringLiteral("..")) << QStringLiteral("cannot be stored: '..'");
        QTest::newRow("name climbing out") << QStringLiteral("name") << QJsonValue(QStringLiteral("../../escaped")) << QStringLiteral("cannot be stored");
        QTest::newRow("wrong hash") << QStringLiteral("sha256") << QJsonValue(QString(64, u'0')) << QStringLiteral("does not match its SHA-256");
        QTest::newRow("hash not hex") << QStringLiteral("sha256") << QJsonValue(QStringLiteral("abc")) << QStringLiteral("no valid SHA-256");
        QTest::newRow("size negative") << QStringLiteral("size") << QJsonValue(-1) << QStringLiteral("no valid size");
        QTest::newRow("size as text") << QStringLiteral("size") << QJsonValue(QStringLiteral("12")) << QStringLiteral("no valid size");
        QTest::newRow("another engine") << QStringLiteral("engine") << QJsonValue(QStringLiteral("whisperkit")) << QStringLiteral("for the engine 'whisperkit'");
    }
    void badManifests()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(QString, message);
        publish(QStringLiteral("tiny"));
        QJsonObject manifest = QJsonDocument::fromJson(m_hub->manifest(ModelHub::defaultRepository, QStringLiteral("tiny"))).object();
        if (field == u"engine") {
            manifest.insert(field, value);
        } else {
            // The last file, so that earlier ones have landed in the partial folder.
            QJsonArray files = manifest.value(QStringLiteral("files")).toArray();
            QJsonObject last = files.last().toObject();
            last.insert(field, value);
            files.replace(files.size() - 1, last);
            manifest.insert(QStringLiteral("files"), files);
        }
        m_hub->setFault(ModelHub::defaultRepository, QStringLiteral("tiny"), QStringLiteral("manifest.json"),
                        {.body = QJsonDocument(manifest).toJson()});
        const Outcome outcome = await(service().ensureReady());
        QCOMPARE(outcome.errorType, QStringLiteral("ModelHubError"));
        QVERIFY2(outcome.error.contains(message), qPrintable(outcome.error));
        QCOMPARE(modelEntries(), QStringList());
        QVERIFY(!QFileInfo::exists(AppPaths::applicationSupportDirectory() + QStringLiteral("/escaped")));
        QVERIFY(!QFileInfo::exists(modelsFolder() + QStringLiteral("/escaped")));
    }

    // A model name that is not a plain name never reaches a path or the hub.
    void selectedNameNotPlain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << QStringLiteral("..");
        QTest::newRow("climbing") << QStringLiteral("../../../outside");
        QTest::newRow("slash") << QStringLiteral("tiny/evil");
        QTest::newRow("absolute") << QStringLiteral("/tmp/evil");
        QTest::newRow("empty") << QString();
    }
    void selectedNameNotPlain()
    {
        QFETCH(QString, name);
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), name);
        const Outcome outcome = await(service().ensureReady());
        QCOMPARE(outcome.errorType, QStringLiteral("ModelHubError"));
        QVERIFY(m_hub->requestedPaths().isEmpty());
        QVERIFY(!QFileInfo::exists(modelsFolder()));
    }

    // A model that downloads but will not load: the engine's error, nothing
    // remembered, and the background preparation logs the failure.
    void loadFailure()
    {
        auto broken = m_model;
        broken.insert(QStringLiteral("model.lm"), "this is no language model\n");
        m_hub->publish(ModelHub::defaultRepository, QStringLiteral("tiny"), broken);
        LogMark log;
        service().resetPipe();
        QTRY_VERIFY_WITH_TIMEOUT(!log.messages().filter(QStringLiteral("'tiny' failed after")).isEmpty(), 60000);
        const QString line = log.messages().filter(QStringLiteral("'tiny' failed after")).first();
        QVERIFY2(line.startsWith(QStringLiteral("WhisperModelService: 'tiny' failed after ")) && line.contains(QStringLiteral("could not be loaded")), qPrintable(line));
        QVERIFY(!service().pipe());
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("WhisperModelCached")), std::nullopt);
    }

    // The default hub is the packaged model: English out of the box. A reset
    // prepares the selected model and logs each step; an unchanged, loaded
    // model is left alone; a change drops the old recogniser at once.
    void resetPipeWithPackagedModel()
    {
        service().setHubAddress(ModelHub::packagedHub);
        LogMark log;
        service().resetPipe();
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().filter(QStringLiteral("ready in")).size() == 1, 60000);
        QStringList lines = log.messages();
        QCOMPARE(lines.first(), QStringLiteral("WhisperModelService: Pipe reset (model change)"));
        QVERIFY(lines.contains(QStringLiteral("WhisperModelService: tiny checking 0%")));
        QVERIFY(lines.contains(QStringLiteral("WhisperModelService: tiny loading 100%")));
        QVERIFY(lines.filter(QStringLiteral("downloading")).isEmpty());
        QVERIFY(lines.contains(QStringLiteral("WhisperModelService: Loading model 'tiny' from %1...").arg(PocketSphinxRecognizer::packagedModelFolder)));
        QVERIFY(QRegularExpression(QStringLiteral("^WhisperModelService: 'tiny' ready in \\d+s$")).match(lines.last()).hasMatch());
        QVERIFY(!QFileInfo::exists(modelsFolder())); // nothing copied
        const Recognizer tiny = service().pipe();
        QVERIFY(tiny);
        const QString text = transcriptOf(*tiny, m_sentence);
        QVERIFY2(heard(text, firstWords), qPrintable(text));

        // The decision is made within the call: no line means nothing started.
        log.mark();
        service().resetPipe();
        QCOMPARE(log.messages(), QStringList());
        QCOMPARE(service().pipe(), tiny);

        UserDefaults::shared().set(QStringLiteral("WhisperModel"), QStringLiteral("base"));
        service().resetPipe();
        QTRY_VERIFY_WITH_TIMEOUT(service().loadedModel() == QStringLiteral("base"), 60000);
        QVERIFY(service().pipe() != tiny);
        QCOMPARE(log.messages().first(), QStringLiteral("WhisperModelService: Pipe reset (model change)"));
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("WhisperModelCached")), QStringLiteral("base"));
    }
};

ZX_TEST_MAIN(TestWhisperModelService)
#include "TestWhisperModelService.moc"
