// Searching from the Clipboard tab over 100,000 stored clipboard events:
// - a keystroke in the search field, on the main thread (goal: at most 2 ms);
// - the filter pass the debounce runs, on the main thread, and the main
//   thread's whole share of one search (dispatch plus showing the result);
// - a rare word from the keystroke's filter pass to its rows in the list,
//   through the page's own search path (goal: median at most 10 ms);
// - beside it, the same word as the bare full-text query, its floor.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardListModel.h"
#include "ClipboardView/ClipboardViewController.h"
#include "Database/RecordMapping.h"
#include "FakePasteboard.h"
#include "Kit/Debouncer.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTest>
#include <cmath>
#include <limits>

namespace {

constexpr int kStoredEvents = 100'000;
// A word in a handful of the stored texts only.
const QString kRareWord = QStringLiteral("zanzibar");
constexpr int kRareCount = 3;

struct Store {
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> manager;
    std::unique_ptr<ClipboardViewController> page;
};

Store& store()
{
    static Store* instance = [] {
        auto* created = new Store;
        const QString path = QDir(TestEnvironment::root()).filePath(QStringLiteral("bench-clipboard-search.sqlite"));
        created->pool = std::make_unique<DatabasePool>(path, launchConfiguration());
        DatabaseManager::migrator().migrate(*created->pool);
        QRandomGenerator random(20261213);
        const QStringList words = everydayWords();
        const QDateTime start = QDateTime(QDate(2022, 1, 1), QTime(0, 0), Qt::UTC);
        created->pool->write([&](Database& db) {
            for (int index = 0; index < kStoredEvents; ++index) {
                QStringList picked;
                const int count = 4 + int(random.bounded(30));
                for (int word = 0; word < count; ++word)
                    picked << words.at(int(random.bounded(quint32(words.size()))));
                if (index % (kStoredEvents / kRareCount) == 7)
                    picked.insert(int(random.bounded(quint32(picked.size()))), kRareWord);
                Records::insert(db, clipboardTextEvent(picked.join(u' '), start.addSecs(index * 30), QJsonObject{}));
            }
        });
        created->manager =
            std::make_unique<ClipboardManager>(*created->pool, created->pasteboard, ClipboardServices::shared());
        created->manager->drainWrites();
        created->page = std::make_unique<ClipboardViewController>(*created->manager, *created->pool);
        // The store's first count reloads the list once; let that happen
        // before anything is measured.
        created->page->observationDebounceTimer->intervalMs = 1;
        created->page->resize(1000, 600);
        created->page->show();
        created->pool->drainObservations();
        TestEnvironment::drainMainQueue(200);
        QTest::qWait(20);
        return created;
    }();
    return *instance;
}

// Runs the main thread until the page's search result is in its rows; gives
// the main thread's time for showing it (from the rows' reset to the status
// text), in milliseconds.
double shownOrNaN(bool shown, double ms)
{
    return shown ? ms : std::numeric_limits<double>::quiet_NaN();
}

double runUntilSearchShown(ClipboardViewController& page, const std::function<void()>& start)
{
    bool shown = false;
    double showingMs = 0;
    QElapsedTimer showing;
    const auto begin = QObject::connect(page.listModel, &QAbstractItemModel::modelAboutToBeReset,
                                        [&] { showing.start(); });
    const auto end = QObject::connect(page.listModel, &ClipboardListModel::searchResultArrived, [&](bool applied) {
        if (applied && showing.isValid()) {
            shown = true;
            showingMs = double(showing.nsecsElapsed()) / 1e6;
        }
    });
    start();
    QElapsedTimer guard;
    guard.start();
    while (!shown && guard.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(begin);
    QObject::disconnect(end);
    return shownOrNaN(shown, showingMs);
}

void resetToRecent(ClipboardViewController& page)
{
    page.searchField->clear();
    page.applyFilter();
    TestEnvironment::drainMainQueue(0);
}

// One keystroke in the search field: the edit and the debounce re-armed.
void BM_KeystrokeInSearchField(benchmark::State& state)
{
    ClipboardViewController& page = *store().page;
    page.searchDebounceTimer->intervalMs = 60'000; // never fires inside the loop
    page.searchField->setFocus();
    for (auto _ : state) {
        QTest::keyClick(page.searchField, Qt::Key_Z);
        state.PauseTiming();
        if (page.searchField->text().size() > 20)
            page.searchField->clear();
        state.ResumeTiming();
    }
    page.searchDebounceTimer->cancel();
    page.searchDebounceTimer->intervalMs = ClipboardViewController::searchDebounceMs;
    resetToRecent(page);
}
BENCHMARK(BM_KeystrokeInSearchField)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The filter pass the debounce runs for a query: it starts the search and
// returns; the rows arrive later.
void BM_FilterPassStartsSearch(benchmark::State& state)
{
    ClipboardViewController& page = *store().page;
    for (auto _ : state) {
        state.PauseTiming();
        resetToRecent(page);
        page.searchField->setText(kRareWord);
        runUntilSearchShown(page, [&] {
            state.ResumeTiming();
            page.applyFilter();
            state.PauseTiming();
        });
        state.ResumeTiming();
    }
    resetToRecent(page);
}
BENCHMARK(BM_FilterPassStartsSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A rare word from the filter pass to its rows in the list, and the main
// thread's share of it (counter "main_ms": the filter pass plus showing the
// result).
void BM_RareWordThroughThePage(benchmark::State& state)
{
    ClipboardViewController& page = *store().page;
    double mainMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetToRecent(page);
        page.searchField->setText(kRareWord);
        state.ResumeTiming();
        double passMs = 0;
        const double showingMs = runUntilSearchShown(page, [&] {
            QElapsedTimer pass;
            pass.start();
            page.applyFilter();
            passMs = double(pass.nsecsElapsed()) / 1e6;
        });
        if (std::isnan(showingMs)) {
            state.SkipWithError("the search result never showed");
            break;
        }
        mainMs += passMs + showingMs;
    }
    state.counters["main_ms"] = benchmark::Counter(mainMs / double(std::max<benchmark::IterationCount>(1, state.iterations())));
    state.counters["rows"] = double(page.rowCount());
    resetToRecent(page);
}
BENCHMARK(BM_RareWordThroughThePage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The same word as the bare full-text query: the floor of the search.
void BM_RareWordBareFullTextQuery(benchmark::State& state)
{
    DatabasePool& pool = *store().pool;
    const QString query = EventRecord::clipboardFullTextQuery(kRareWord);
    size_t found = 0;
    for (auto _ : state) {
        found = pool.read([&](Database& db) {
            return db
                .fetchAll(QStringLiteral("SELECT * FROM event NOT INDEXED "
                                         "WHERE rowid IN (SELECT rowid FROM eventFts WHERE eventFts MATCH ?) "
                                         "AND channel = 'clipboard.items' AND isDeleted = 0 "
                                         "ORDER BY createdAt DESC LIMIT 200"),
                          {query})
                .size();
        });
        benchmark::DoNotOptimize(found);
    }
    state.counters["results"] = double(found);
}
BENCHMARK(BM_RareWordBareFullTextQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The manager's search as the page's background task runs it.
void BM_RareWordManagerSearch(benchmark::State& state)
{
    ClipboardManager& manager = *store().manager;
    size_t found = 0;
    for (auto _ : state) {
        found = manager.searchHistory(kRareWord).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["results"] = double(found);
}
BENCHMARK(BM_RareWordManagerSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        SyncService::shared().pushDebounceIntervalMs = 60'000;
        store();
    });
}
