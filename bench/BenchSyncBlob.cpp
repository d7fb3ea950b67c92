// A 10 MB media blob through the relay mailbox on loopback, as a recording
// and as an image, sealed with the account's content key: up (the file read
// and sealed, then uploaded) and down (downloaded, opened and stored as the
// event's file, its row updated). Goals: a recording under 0.5 s each way;
// the peak memory under three blob sizes.
//
// The fixture files and the relay's blobs are made in the relay's own
// process, so this process's peak (VmHWM) holds the transfer alone. The
// peak cannot be reset: run one case per process for its figure, e.g.
//   BenchSyncBlob --benchmark_filter='BM_BlobDown<audio>'
// "peak_over_start_MiB" is the peak over the memory in use before the
// first case began; "peak_in_blobs" the same in blob sizes, over every
// transfer of the run; "first_peak_in_blobs" after the first transfer only.
// The two differ by what the allocator keeps of freed blobs once its mmap
// threshold rose (MALLOC_MMAP_THRESHOLD_=1048576 keeps them equal).

#include "AccountKeys.h"
#include "BenchSupport.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/RecordMapping.h"
#include "Keys/E2EEManager.h"
#include "Platform/Crypto.h"
#include "Platform/Dispatch.h"
#include "RelayProcess.h"
#include "Service/APIClient.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QTimer>
#include <thread>

namespace {

// This process's resident memory once set up, before any case, and its
// peak up to then (a peak below that one cannot show).
qint64 g_startKiB = 0;
qint64 g_setupPeakKiB = 0;
// The peak once the first transfer of the process ended: the blobs later
// transfers leave with the allocator do not count in it.
qint64 g_firstPeakKiB = 0;

const QString kSelf = QStringLiteral("mac-BENCH001");
constexpr qint64 kBlobSize = 10 * 1024 * 1024;
// Noise of 1860 × 1860 RGB pixels compresses to nothing: a PNG just under
// the 10 MiB the history keeps of an image.
constexpr int kImageSide = 1860;

QByteArray contentKey()
{
    return QByteArray(32, 'k');
}

enum class Media { audio, image };

struct Fixture {
    QString eventId;
    QString upEnvelope;
    QString downEnvelope;
};

Fixture fixture(Media media)
{
    if (media == Media::audio)
        return {QStringLiteral("BENCH-VOICE"), QStringLiteral("UP-VOICE"), QStringLiteral("DOWN-VOICE")};
    return {QStringLiteral("6a1f3c2e-0b5d-4e27-9a61-1c0d2f3e4b5a"), QStringLiteral("UP-IMAGE"), QStringLiteral("DOWN-IMAGE")};
}

QString fixtureFolder()
{
    return TestEnvironment::root() + QStringLiteral("/fixtures");
}

QString audioFileName()
{
    return QStringLiteral("voice.m4a");
}

QString imagePath()
{
    return fixtureFolder() + QStringLiteral("/image.png");
}

QByteArray noiseImage()
{
    QImage image(kImageSide, kImageSide, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(image.scanLine(y)),
                                              image.bytesPerLine() / int(sizeof(quint32)));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// In the relay's process: the files the uploads read, and for each media
// an envelope to upload to and one addressed here with the sealed blob.
void seed(FakeService& relay, const QString& token)
{
    QDir().mkpath(fixtureFolder());
    const QByteArray audio = *Crypto::randomBytes(kBlobSize);
    const QByteArray image = noiseImage();
    writeFile(QDir(fixtureFolder()).filePath(audioFileName()), audio);
    writeFile(imagePath(), image);
    const SecureBytes key = SecureBytes::copyOf(contentKey());
    for (const auto& [media, bytes] : {std::pair{Media::audio, audio}, std::pair{Media::image, image}}) {
        const Fixture names = fixture(media);
        RelayProcess::postEnvelopeWithBlob(relay, token, names.downEnvelope, kSelf, *E2EEManager::encrypt(bytes, key));
        RelayProcess::postEnvelopeWithBlob(relay, token, names.upEnvelope, QStringLiteral("*"), QByteArray("placeholder"));
    }
}

E2EEManager& keys()
{
    static E2EEManager& held = accountKeys(contentKey());
    return held;
}

EventRecord row(Media media)
{
    const QDateTime at(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    EventRecord event = clipboardTextEvent(QStringLiteral("media"), at, QJsonObject{});
    event.id = fixture(media).eventId;
    if (media == Media::audio) {
        event.channel = EventRecord::voiceChannel;
        event.type = QStringLiteral("voice");
        event.contentType = QStringLiteral("audio");
        event.contentPath = audioFileName();
    } else {
        event.type = QStringLiteral("image");
        event.contentType = QStringLiteral("image");
        event.contentPath = imagePath();
    }
    return event;
}

// Kilobytes of a "Vm…:" line of /proc/self/status.
qint64 statusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

void noteFirstPeak()
{
    if (g_firstPeakKiB == 0)
        g_firstPeakKiB = statusKiB("VmHWM");
}

void reportMemory(benchmark::State& state, qint64 blobBytes)
{
    const double peakOverStart = double(statusKiB("VmHWM") - g_startKiB) * 1024;
    state.counters["blob_MiB"] = double(blobBytes) / (1024 * 1024);
    state.counters["peak_over_start_MiB"] = peakOverStart / (1024 * 1024);
    state.counters["peak_in_blobs"] = peakOverStart / double(blobBytes);
    state.counters["first_peak_in_blobs"] = double(g_firstPeakKiB - g_startKiB) * 1024 / double(blobBytes);
    state.counters["setup_peak_over_start_MiB"] = double(g_setupPeakKiB - g_startKiB) / 1024;
}

// Runs `work` on a thread of its own, as the engine's workers do, while
// the main thread turns its event loop.
void offMainThread(const std::function<void()>& work)
{
    bool done = false;
    std::thread thread([&] {
        work();
        Dispatch::mainAsync([&done] { done = true; });
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    thread.join();
}

template <Media media>
void BM_BlobUp(benchmark::State& state)
{
    const EventRecord event = row(media);
    const QString envelope = fixture(media).upEnvelope;
    qint64 sealedSize = 0;
    for (auto _ : state) {
        QString failure;
        offMainThread([&] {
            const std::optional<QByteArray> sealed = SyncService::sealedBytes(event, fixtureFolder(), keys());
            if (!sealed) {
                failure = QStringLiteral("nothing to upload");
                return;
            }
            sealedSize = sealed->size();
            try {
                APIClient::awaitResult(APIClient::shared().uploadEnvelopeBlob(*sealed, envelope));
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        });
        if (!failure.isEmpty()) {
            state.SkipWithError(qPrintable(failure));
            return;
        }
        noteFirstPeak();
    }
    state.SetBytesProcessed(state.iterations() * sealedSize);
    reportMemory(state, sealedSize);
}

template <Media media>
void BM_BlobDown(benchmark::State& state)
{
    const auto pool = TestDatabase::migratedPool(QStringLiteral("blob"));
    EventRecord stored = row(media);
    stored.contentPath.reset();
    stored.sourceDevice = QStringLiteral("mac-A");
    pool->write([&](Database& db) { Records::insert(db, stored); });

    SyncService sync;
    sync.mediaDatabase = pool.get();
    sync.mediaKeys = &keys();
    bool storedHere = false;
    sync.reloadHistory = [&storedHere] { storedHere = true; };
    SyncEvent received;
    received.id = stored.id;
    received.channel = stored.channel;
    received.type = stored.type;
    received.contentType = stored.contentType;
    received.encrypted = true;
    // Wakes the wait below when a fetch ends without storing anything.
    QTimer failureCheck;
    failureCheck.start(10);

    qint64 fileSize = 0;
    for (auto _ : state) {
        storedHere = false;
        sync.fetchEnvelopeBlob(fixture(media).downEnvelope, received, 0);
        while (!storedHere && sync.blobFetchesInFlight() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);

        state.PauseTiming();
        noteFirstPeak();
        const std::optional<QString> path = pool->read([&](Database& db) { return EventRecord::fetchById(db, stored.id)->contentPath; });
        if (!storedHere || !path) {
            state.SkipWithError("the blob was not stored");
            return;
        }
        const QString file = path->startsWith(u'/') ? *path : QDir(VoicePersistence::audioDirectory()).filePath(*path);
        fileSize = QFileInfo(file).size();
        QFile::remove(file);
        pool->write([&](Database& db) {
            db.execute(QStringLiteral("UPDATE event SET contentPath = NULL WHERE id = ?"), {stored.id});
        });
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    reportMemory(state, fileSize);
}

BENCHMARK_TEMPLATE(BM_BlobUp, Media::audio)->Name("BM_BlobUp<audio>")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BlobUp, Media::image)->Name("BM_BlobUp<image>")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BlobDown, Media::audio)->Name("BM_BlobDown<audio>")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BlobDown, Media::image)->Name("BM_BlobDown<image>")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return RelayProcess::runSignedIn<QGuiApplication>(argc, argv, kSelf, seed, [] {
        keys();
        g_startKiB = statusKiB("VmRSS");
        g_setupPeakKiB = statusKiB("VmHWM");
    });
}
