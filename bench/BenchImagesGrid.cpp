// The Screenshots grid at a large library: 2,000 image items, each a
// screenshot-sized PNG file. Measures the main thread's time per frame while
// the grid scrolls from top to bottom by one row of tiles a frame, once every
// thumbnail is in the cache; the opening of the tab (the store read, the
// filter pass and the first paint); and how much memory the thumbnails add
// (resident size before and after every tile was made once).
// Goal: a frame under 16 ms; memory grows by tile-sized thumbnails only.

#include "BenchSupport.h"
#include "Clipboard/ClipboardItem.h"
#include "Database/RecordMapping.h"
#include "Images/ImageGridCellView.h"
#include "Images/ImageGridThumbnailCache.h"
#include "Images/ImagesListModel.h"
#include "Platform/Dispatch.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QThread>
#include <unistd.h>

namespace {

constexpr int kImageCount = 2000;
constexpr int kGridWidth = 504; // tiles of 100 points
constexpr int kGridHeight = 640;

struct Store {
    std::unique_ptr<DatabasePool> pool;
};

Store& store()
{
    static Store* instance = [] {
        auto* created = new Store;
        const QDir root(TestEnvironment::root());
        const QString path = root.filePath(QStringLiteral("bench-images-grid.sqlite"));
        removeDatabase(path);
        created->pool = std::make_unique<DatabasePool>(path);
        DatabaseManager::migrator().migrate(*created->pool);
        root.mkpath(QStringLiteral("bench-grid-images"));
        const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        created->pool->write([&](Database& db) {
            for (int index = 0; index < kImageCount; ++index) {
                // A screenshot-sized picture with some structure, so making a
                // thumbnail is real decoding work.
                QImage image(1280, 800, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(index % 360, 120, 240));
                QPainter painter(&image);
                painter.fillRect(40, 40, 600, 300, QColor::fromHsv((index * 7) % 360, 200, 160));
                painter.drawText(60, 420, QStringLiteral("Screenshot %1").arg(index));
                painter.end();
                const QString file = root.filePath(QStringLiteral("bench-grid-images/%1.png").arg(index));
                image.save(file);
                auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(),
                                                start.addSecs(index * 60));
                item->_imagePath = file;
                Records::insert(db, fromClipboardItem(*item, false, QStringLiteral("mac-BENCH001")));
            }
        });
        return created;
    }();
    return *instance;
}

double residentMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

// The grid as the Screenshots tab shows it: a list view in icon mode with
// uniform tiles over the library.
struct Grid {
    ImagesListModel model{[](const ClipboardItem&) { return false; }};
    QListView view;
    ImageGridCellView* delegate = nullptr;

    Grid()
    {
        view.setViewMode(QListView::IconMode);
        view.setUniformItemSizes(true);
        view.setMovement(QListView::Static);
        view.setResizeMode(QListView::Adjust);
        view.setSpacing(0);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        delegate = new ImageGridCellView(&view);
        delegate->tileSide = ImagesListModel::gridTileSide(kGridWidth);
        view.setItemDelegate(delegate);
        view.setModel(&model);
        view.resize(kGridWidth, kGridHeight);
        view.show();
    }

    void open()
    {
        model.loadImages(*store().pool);
        model.applyFilter(QString(), false);
        QCoreApplication::processEvents();
        view.verticalScrollBar()->setValue(0);
        view.viewport()->repaint();
    }

    // One frame: one row of tiles further, then the paint. False at the end.
    bool frame()
    {
        QScrollBar* bar = view.verticalScrollBar();
        if (bar->value() >= bar->maximum())
            return false;
        bar->setValue(bar->value() + delegate->tileSide);
        QCoreApplication::processEvents();
        view.viewport()->repaint();
        return true;
    }

    bool anyPending() const
    {
        for (int row = 0; row < model.rowCount(); ++row) {
            if (ImageGridThumbnailCache::shared().isPending(model.itemAt(row)->id))
                return true;
        }
        return false;
    }

    // Scrolls through once and waits until every tile's thumbnail is made.
    void warm()
    {
        open();
        while (frame()) {
        }
        while (true) {
            TestEnvironment::drainMainQueue(0);
            if (!anyPending())
                break;
            QThread::msleep(5);
        }
    }
};

Grid& grid()
{
    static Grid* instance = new Grid;
    return *instance;
}

// The reload after the store's image count changed: every live image event
// read and turned into an item (each file's existence checked).
void BM_LoadImages(benchmark::State& state)
{
    Grid& shown = grid();
    for (auto _ : state)
        shown.model.loadImages(*store().pool);
    state.counters["items"] = double(shown.model.imageItems().size());
}
BENCHMARK(BM_LoadImages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Showing the tab: the filter pass over the loaded library and the first
// paint of the grid, thumbnails cached.
void BM_ShowTab(benchmark::State& state)
{
    Grid& shown = grid();
    shown.warm();
    for (auto _ : state) {
        shown.model.applyFilter(QString(), false);
        QCoreApplication::processEvents();
        shown.view.verticalScrollBar()->setValue(0);
        shown.view.viewport()->repaint();
    }
    state.counters["items"] = double(shown.model.rowCount());
}
BENCHMARK(BM_ShowTab)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// Every tile's thumbnail made once: what the cache and the process grew by.
void BM_MakeAllThumbnails(benchmark::State& state)
{
    Grid& shown = grid();
    double before = 0;
    double after = 0;
    for (auto _ : state) {
        ImageGridThumbnailCache::shared().clear();
        Dispatch::waitForGlobalWork(60'000);
        before = residentMegabytes();
        shown.warm();
        after = residentMegabytes();
    }
    const double bytes = double(ImageGridThumbnailCache::shared().totalCost());
    state.counters["thumbnailMB"] = bytes / (1024.0 * 1024.0);
    state.counters["perThumbnailKB"] = bytes / 1024.0 / std::max(1, shown.model.rowCount());
    state.counters["rssGrowthMB"] = after - before;
    state.counters["rssMB"] = after;
}
BENCHMARK(BM_MakeAllThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ScrollGridCached(benchmark::State& state)
{
    Grid& shown = grid();
    shown.warm();
    shown.open();
    qint64 frames = 0;
    for (auto _ : state) {
        if (!shown.frame()) {
            state.PauseTiming();
            shown.open();
            state.ResumeTiming();
            shown.frame();
        }
        ++frames;
    }
    state.counters["frames"] = double(frames);
    state.counters["tileSide"] = shown.delegate->tileSide;
}
BENCHMARK(BM_ScrollGridCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv, [] { store(); });
}
