// Re-sealing after a password change: 10,000 stored events whose content is
// sealed under the password key ("e2ee:v1:"), two in three short texts and
// one in three 2 KB, re-sealed under the new key in one pass that holds the
// database's writer throughout (so every other write waits that long). Each
// pass starts from the same sealed texts; putting them back is not measured.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ContentSealer.h"
#include "Keys/E2EEManager.h"
#include "Database/RecordMapping.h"
#include "FakePasteboard.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/SecureBytes.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <utility>
#include <vector>

namespace {

// Builds one database of sealed clipboard events, then times a full pass that moves them from one
// key to another. main installs the sealing functions and builds the shared store before the
// benchmark asks for it. The benchmark and the store each derive the old key from the same fill
// character, so the two must stay in step. Before each pass the rows get their old-key content
// back, because the previous pass left them under the new key.
constexpr int kSealedEvents = 10'000;

SecureBytes key(char fill)
{
    return SecureBytes::copyOf(QByteArray(32, fill));
}

QString sentence(QRandomGenerator& random, int targetLength)
{
    // Whole words are added until the target is reached, so the text can run past it by part of a
    // word.
    const QStringList words = everydayWords();
    QString text;
    while (text.size() < targetLength) {
        if (!text.isEmpty())
            text += u' ';
        text += words.at(int(random.bounded(quint32(words.size()))));
    }
    return text;
}

struct Store {
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> manager;
    // Each row's id and its content sealed under the old key.
    std::vector<std::pair<QString, QString>> sealedRows;
};

Store& store()
{
    // Built on the first call and never deleted, so no destructor of the pool or manager runs at
    // process exit.
    static Store* instance = [] {
        auto* created = new Store;
        const QString path = QDir(TestEnvironment::root()).filePath(QStringLiteral("bench-reencrypt.sqlite"));
        created->pool = std::make_unique<DatabasePool>(path, launchConfiguration());
        DatabaseManager::migrator().migrate(*created->pool);
        const SecureBytes oldKey = key('o');
        QRandomGenerator random(20250105);
        const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        created->pool->write([&](Database& db) {
            for (int index = 0; index < kSealedEvents; ++index) {
                // Indexes 0, 3, ... 9999 give 3,334 long texts; the other 6,666 aim for 20 to 99
                // characters.
                const QString text = sentence(random, index % 3 == 0 ? 2048 : 20 + int(random.bounded(80u)));
                EventRecord event = clipboardTextEvent(text, start.addSecs(index * 60),
                                                       QJsonObject{{QStringLiteral("isFavorite"), false}});
                event.content = QStringLiteral("e2ee:v1:")
                                + Base64::encode(*Crypto::aesGcmSeal(oldKey.view(), text.toUtf8()));
                event.encrypted = true;
                Records::insert(db, event);
                // Keeps the exact sealed text, so a restore needs no new sealing.
                created->sealedRows.emplace_back(event.id, *event.content);
            }
        });
        created->manager = std::make_unique<ClipboardManager>(*created->pool, created->pasteboard);
        // Lets work queued during construction finish here rather than inside the first timed
        // pass.
        created->manager->drainWrites();
        TestEnvironment::drainMainQueue();
        return created;
    }();
    return *instance;
}

void restoreSealedRows(Store& s)
{
    s.pool->write([&](Database& db) {
        for (const auto& [id, content] : s.sealedRows)
            db.execute(QStringLiteral("UPDATE event SET content = ?, synced = 1 WHERE id = ?"), {content, id});
    });
}

void BM_ReEncryptAllEvents(benchmark::State& state)
{
    Store& s = store();
    const SecureBytes oldKey = key('o');
    const SecureBytes newKey = key('n');
    ClipboardManager::ReEncryptionCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        restoreSealedRows(s);
        state.ResumeTiming();
        counts = s.manager->reEncryptAllEvents(oldKey, newKey);
    }
    // counts holds the last pass only, so this checks that pass alone.
    if (counts.reEncrypted != kSealedEvents || counts.skipped != 0)
        state.SkipWithError("not every row was re-sealed");
    state.counters["rows"] = double(counts.processed);
    // The rate multiplies the rows by the iterations before dividing by the time: 10 passes of
    // 10,000 rows in 5 s give 20,000 rows a second.
    state.counters["rows_per_second"] =
        benchmark::Counter(double(counts.reEncrypted), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReEncryptAllEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        ContentSealer::install(&E2EEManager::encrypt, &E2EEManager::decrypt);
        store();
    });
}
