// The local search index at the size a long-used history gives it: 100,000
// stored clipboard entries. Measures what indexing one more copied text costs
// (CPU of every thread of the process, the index's worker included) and what
// the process holds in memory afterwards, the same after one 50 MB text went
// into an otherwise small index, and the rebuild of the clipboard entries
// from 100,000 stored clipboard events (the first launch's reindex).
// Goals: RSS after the copies within a few MiB of RSS before the index was
// opened; the cost of a copy independent of the size of the index and of
// the texts already in it.

#include "BenchSupport.h"
#include "Clipboard/SpotlightIndexer.h"
#include "Database/RecordMapping.h"
#include "Platform/SpotlightIndex.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <atomic>
#include <thread>
#include <malloc.h>

namespace {

constexpr int kStoredEntries = 100'000;
constexpr int kBatch = 5'000;
constexpr qsizetype kHugeTextBytes = 50 * 1024 * 1024;

double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

double fileMiB(const QString& path)
{
    return double(QFileInfo(path).size()) / (1024.0 * 1024.0);
}

// Returns freed heap to the system, so that RSS shows what is still held.
void releaseFreedMemory()
{
    malloc_trim(0);
}

QString sentence(QRandomGenerator& random)
{
    static const QStringList words = everydayWords();
    QStringList picked;
    const int count = 4 + int(random.bounded(60));
    for (int index = 0; index < count; ++index)
        picked << words.at(int(random.bounded(quint32(words.size()))));
    return picked.join(u' ');
}

struct Fixture {
    std::unique_ptr<DatabasePool> pool;
    QString fullIndexPath;
    QString hugeTextIndexPath;
};

Fixture& fixture()
{
    static Fixture* instance = [] {
        auto* created = new Fixture;
        const QDir root(TestEnvironment::root());
        const QString databasePath = root.filePath(QStringLiteral("bench-spotlight.sqlite"));
        created->pool = std::make_unique<DatabasePool>(databasePath);
        DatabaseManager::migrator().migrate(*created->pool);
        {
            QRandomGenerator random(20261214);
            const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
            created->pool->write([&](Database& db) {
                for (int n = 0; n < kStoredEntries; ++n) {
                    // Now and then a long text, as pasted logs and documents are.
                    const QString text = n % 1000 == 0 ? sentence(random).repeated(2000) : sentence(random);
                    Records::insert(db, clipboardTextEvent(text, start.addSecs(n * 60),
                                                           QJsonObject{{QStringLiteral("isFavorite"), n % 50 == 0}}));
                }
            });
        }
        created->fullIndexPath = root.filePath(QStringLiteral("full/spotlight-index.sqlite"));
        created->hugeTextIndexPath = root.filePath(QStringLiteral("huge/spotlight-index.sqlite"));
        {
            SpotlightIndex index(created->fullIndexPath);
            SpotlightIndexer indexer(index, *created->pool);
            QRandomGenerator random(20261213);
            std::vector<SearchableItem> batch;
            for (int n = 0; n < kStoredEntries; ++n) {
                const QString text = QStringLiteral("%1 #%2").arg(sentence(random)).arg(n);
                batch.push_back(*indexer.makeClipboardEntry(UUIDString::newString(), text, n % 50 == 0));
                if (batch.size() == size_t(kBatch)) {
                    index.indexSearchableItems(std::move(batch));
                    batch.clear();
                    index.waitUntilIdle();
                }
            }
        }
        {
            SpotlightIndex index(created->hugeTextIndexPath);
            SpotlightIndexer indexer(index, *created->pool);
            indexer.indexClipboardItem(UUIDString::newString(), QString(kHugeTextBytes, u'x'), ClipboardItemType::text,
                                       false);
            index.waitUntilIdle();
        }
        releaseFreedMemory();
        return created;
    }();
    return *instance;
}

// Opens the index as the application does at its first copy, then indexes
// one new text per iteration, waiting until it is written.
void copyInto(benchmark::State& state, const QString& indexPath)
{
    Fixture& data = fixture();
    releaseFreedMemory();
    const double before = rssMiB();
    double afterFirst = 0;
    {
        SpotlightIndex index(indexPath);
        SpotlightIndexer indexer(index, *data.pool);
        QRandomGenerator random(7);
        for (auto _ : state) {
            indexer.indexClipboardItem(UUIDString::newString(), sentence(random), ClipboardItemType::text, false);
            index.waitUntilIdle();
            if (afterFirst == 0)
                afterFirst = rssMiB();
        }
        releaseFreedMemory();
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_after_first_copy_MiB"] = afterFirst;
        state.counters["rss_after_MiB"] = rssMiB();
        state.counters["rss_growth_MiB"] = rssMiB() - before;
        state.counters["index_file_MiB"] = fileMiB(indexPath);
    }
}

void BM_CopyWith100kEntries(benchmark::State& state)
{
    copyInto(state, fixture().fullIndexPath);
}
BENCHMARK(BM_CopyWith100kEntries)->Iterations(20)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_CopyAfterA50MBText(benchmark::State& state)
{
    copyInto(state, fixture().hugeTextIndexPath);
}
BENCHMARK(BM_CopyAfterA50MBText)->Iterations(20)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The first launch's rebuild of the entries from the stored events (on the
// index's thread, as the application runs it), into a fresh index each time.
void BM_ReindexAllFrom100kEvents(benchmark::State& state)
{
    Fixture& data = fixture();
    releaseFreedMemory();
    const double before = rssMiB();
    double peak = before;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = QDir(TestEnvironment::root()).filePath(QStringLiteral("rebuild-%1/index.sqlite").arg(++round));
        state.ResumeTiming();
        SpotlightIndex index(path);
        SpotlightIndexer indexer(index, *data.pool);
        // RSS is sampled while the rebuild runs.
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, rssMiB());
                QThread::msleep(5);
            }
        });
        indexer.reindexAll();
        index.waitUntilIdle();
        done.store(true);
        sampler.join();
    }
    releaseFreedMemory();
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = rssMiB();
}
BENCHMARK(BM_ReindexAllFrom100kEvents)->Iterations(2)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv, [] { fixture(); });
}
