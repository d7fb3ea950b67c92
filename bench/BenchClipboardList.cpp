// The clipboard list at its working size: a history of 1,000 items, one in
// ten an image with its file. Measures the main thread's time per frame
// while the list scrolls through five pages (each frame moves the list by
// three rows and paints it, paging in the next 100 rows as the end comes
// near; thumbnails come from the cache), and the opening of the list: the
// history snapshot, the first filter pass and the first paint.
// Goal: a frame under 16 ms.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardCellView.h"
#include "ClipboardView/ClipboardListModel.h"
#include "Kit/ClipboardThumbnailCache.h"
#include "Kit/FavoritesTableView.h"
#include "Database/RecordMapping.h"
#include "FakePasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QScrollBar>

namespace {

constexpr int kHistorySize = 1000;
constexpr int kPagesScrolled = 5;
constexpr int kRowsPerFrame = 3;

struct Store {
    QString path;
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
};

QString sentence(QRandomGenerator& random, int words)
{
    QStringList picked;
    for (int index = 0; index < words; ++index)
        picked << everydayWords().at(int(random.bounded(quint32(everydayWords().size()))));
    return picked.join(u' ');
}

Store& store()
{
    static Store* instance = [] {
        auto* created = new Store;
        const QDir root(TestEnvironment::root());
        created->path = root.filePath(QStringLiteral("bench-clipboard-list.sqlite"));
        created->pool = std::make_unique<DatabasePool>(created->path);
        DatabaseManager::migrator().migrate(*created->pool);
        root.mkpath(QStringLiteral("bench-images"));
        QRandomGenerator random(20241213);
        const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        created->pool->write([&](Database& db) {
            for (int index = 0; index < kHistorySize; ++index) {
                const QDateTime at = start.addSecs(index * 60);
                if (index % 10 == 0) {
                    // A photo-sized image, so a thumbnail is real decoding work.
                    QImage image(1600, 1200, QImage::Format_RGB32);
                    image.fill(QColor::fromHsv(index % 360, 200, 220));
                    const QString file = root.filePath(QStringLiteral("bench-images/%1.png").arg(index));
                    image.save(file);
                    auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(), at);
                    item->_imagePath = file;
                    Records::insert(db, fromClipboardItem(*item, false, QStringLiteral("mac-BENCH001")));
                } else {
                    const QString text = QStringLiteral("%1 #%2").arg(sentence(random, 4 + int(random.bounded(30))))
                                             .arg(index);
                    Records::insert(db, clipboardTextEvent(text, at, QJsonObject{{QStringLiteral("isFavorite"),
                                                                                  index % 25 == 0}}));
                }
            }
        });
        return created;
    }();
    return *instance;
}

// The list as the Clipboard tab shows it, over a manager of the stored history.
struct List {
    std::unique_ptr<ClipboardManager> manager;
    std::unique_ptr<ClipboardListModel> model;
    std::unique_ptr<FavoritesTableView> view;

    List()
        : manager(std::make_unique<ClipboardManager>(*store().pool, store().pasteboard, ClipboardServices::shared()))
    {
        TestEnvironment::drainMainQueue();
        model = std::make_unique<ClipboardListModel>(*manager);
        view = std::make_unique<FavoritesTableView>();
        view->setItemDelegate(new ClipboardCellView(view.get()));
        view->setModel(model.get());
        view->resize(400, 640);
        QObject::connect(view.get(), &FavoritesTableView::scrolled, view.get(),
                         [this] { model->loadNextPageIfNear(view->distanceToEnd(), QString()); });
        view->show();
    }

    void open()
    {
        model->reloadHistory();
        model->applyFilter(QString());
        QCoreApplication::processEvents();
        view->verticalScrollBar()->setValue(0);
        view->viewport()->repaint();
    }

    // One frame of scrolling; false at the end of the scrolled pages.
    bool frame()
    {
        QScrollBar* bar = view->verticalScrollBar();
        const int rowsShown = model->rowCount();
        if (bar->value() >= bar->maximum() && rowsShown >= kPagesScrolled * ClipboardListState::pageSize)
            return false;
        bar->setValue(bar->value() + kRowsPerFrame * ClipboardCellView::rowHeight);
        // What the event loop does within a frame: the delayed layout of rows
        // paged in, posted events, then the paint.
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        return true;
    }
};

// Scrolls through the pages once so every thumbnail is in the cache.
void warmThumbnails(List& list)
{
    list.open();
    for (int frames = 0; frames < 10'000 && list.frame(); ++frames) {
    }
    while (true) {
        TestEnvironment::drainMainQueue(0);
        bool pending = false;
        for (int row = 0; row < list.model->rowCount(); ++row)
            pending |= ClipboardThumbnailCache::shared().isPending(list.model->itemAt(row)->id);
        if (!pending)
            break;
        QThread::msleep(5);
    }
}

void BM_ScrollFivePages(benchmark::State& state)
{
    List list;
    warmThumbnails(list);
    list.open();
    qint64 frames = 0;
    for (auto _ : state) {
        if (!list.frame()) {
            state.PauseTiming();
            list.open();
            state.ResumeTiming();
            list.frame();
        }
        ++frames;
    }
    state.counters["rows"] = double(list.model->rowCount());
    state.counters["frames"] = double(frames);
}
BENCHMARK(BM_ScrollFivePages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

void BM_OpenList(benchmark::State& state)
{
    List list;
    warmThumbnails(list);
    for (auto _ : state)
        list.open();
    state.counters["rows"] = double(list.model->rowCount());
}
BENCHMARK(BM_OpenList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv, [] {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(kHistorySize));
        SyncService::shared().pushDebounceIntervalMs = 60'000;
        store();
    });
}
