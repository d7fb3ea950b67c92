#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "ClipboardView/ClipboardListModel.h"
#include "ClipboardView/ClipboardViewController.h"
#include "Kit/FavoritesTableView.h"
#include "Images/AnnotationView.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageListCellView.h"
#include "Images/ImageTableView.h"
#include "Images/ImagesListModel.h"
#include "Images/ImagesViewController.h"
#include "Images/ZoomGeometry.h"
#include "Images/ZoomView.h"
#include "MainWindow/DraggableTabButton.h"
#include "Kit/FullAreaButton.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "OpenboxSession.h"
#include "Platform/UserDefaults.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "XclipOwners.h"

#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <cmath>

// The Screenshots tab of the real main window on an X11 desktop with a
// window manager, used as a person would: three PNGs copied in another
// program (xclip) show up in the grid and the list; one is zoomed with the
// wheel, panned by dragging, drawn on with an arrow and a typed text, and
// applied. The pointer, wheel and keys are real X input (xdotool), so focus
// and window activation are the desktop's own. The drawing is judged by the
// stored image alone.
class TestImagesDesktop : public QObject {
    Q_OBJECT

    static constexpr int timeoutMs = 15000;
    static constexpr int imageWidth = 1600;
    static constexpr int imageHeight = 1200;

    OpenboxSession m_windowManager;
    XclipOwners m_clipboard;
    QTemporaryDir m_files;

    static bool xdotool(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
        return ok;
    }

    // Puts the pointer there. xdotool's --sync waits for a movement, which
    // never comes when the pointer is there already.
    static bool pointerTo(const QWidget* widget, QPoint position)
    {
        const QPoint global = widget->mapToGlobal(position);
        if (QCursor::pos() == global)
            return true;
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                        QString::number(global.y())});
    }

    static bool click(const QWidget* widget, QPoint position, int button = 1)
    {
        return pointerTo(widget, position) && xdotool({QStringLiteral("click"), QString::number(button)});
    }

    static bool click(const QWidget* widget) { return click(widget, widget->rect().center()); }

    // Button 1 down at `from`, the pointer through a few steps to `to`, up.
    static bool drag(const QWidget* widget, QPoint from, QPoint to)
    {
        if (!pointerTo(widget, from) || !xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}))
            return false;
        constexpr int steps = 6;
        for (int step = 1; step <= steps; ++step) {
            if (!pointerTo(widget, from + (to - from) * step / steps))
                return false;
        }
        return xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    }

    // Three images told apart at a glance, in greys and cool tints only, so
    // a pixel pulled towards a warm mark colour stands out.
    static QImage pattern(int kind)
    {
        QImage image(imageWidth, imageHeight, QImage::Format_RGB32);
        for (int y = 0; y < imageHeight; ++y) {
            for (int x = 0; x < imageWidth; ++x) {
                QColor colour;
                switch (kind) {
                case 0: // vertical stripes
                    colour = (x / 40) % 2 ? QColor(70, 70, 70) : QColor(110, 110, 110);
                    break;
                case 1: // checks
                    colour = ((x / 50) + (y / 50)) % 2 ? QColor(60, 80, 100) : QColor(100, 110, 120);
                    break;
                default: // a diagonal ramp
                    colour = QColor(50, 50 + (x + y) % 60, 90);
                    break;
                }
                image.setPixelColor(x, y, colour);
            }
        }
        return image;
    }

    // Whether `pixel` is `original` painted over with `colour` at an opacity
    // of at least a half (anti-aliased edges included).
    static bool carriesColour(QColor original, QColor pixel, QColor colour)
    {
        const double o[] = {original.redF(), original.greenF(), original.blueF()};
        const double p[] = {pixel.redF(), pixel.greenF(), pixel.blueF()};
        const double c[] = {colour.redF(), colour.greenF(), colour.blueF()};
        double along = 0;
        double length = 0;
        for (int i = 0; i < 3; ++i) {
            along += (p[i] - o[i]) * (c[i] - o[i]);
            length += (c[i] - o[i]) * (c[i] - o[i]);
        }
        if (length <= 0)
            return false;
        const double alpha = along / length;
        if (alpha < 0.5)
            return false;
        for (int i = 0; i < 3; ++i) {
            if (std::abs(o[i] + alpha * (c[i] - o[i]) - p[i]) > 0.08)
                return false;
        }
        return true;
    }

    // Whether a pixel within `radius` of `point` carries the colour.
    static bool carriesColourNear(const QImage& original, const QImage& drawn, QPointF point, QColor colour,
                                  int radius = 1)
    {
        const QPoint centre = point.toPoint();
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                const QPoint p = centre + QPoint(dx, dy);
                if (original.rect().contains(p) && carriesColour(original.pixelColor(p), drawn.pixelColor(p), colour))
                    return true;
            }
        }
        return false;
    }

    static int pixelsCarryingColour(const QImage& original, const QImage& drawn, QRect area, QColor colour)
    {
        area &= original.rect();
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += carriesColour(original.pixelColor(x, y), drawn.pixelColor(x, y), colour);
        return count;
    }

    static std::vector<ClipboardItemPtr> storedImages()
    {
        std::vector<ClipboardItemPtr> images;
        for (const ClipboardItemPtr& item : ClipboardManager::shared().historySnapshot()) {
            if (item->type == ClipboardItemType::image)
                images.push_back(item);
        }
        return images;
    }

    static QString storedFile(const QUuid& id)
    {
        return ClipboardPersistence::imagesDirectory() + "/" + id.toString(QUuid::WithoutBraces).toUpper() + ".png";
    }

    static int tabPosition(const MainTabViewControllerV2* tabs, const QString& identifier)
    {
        for (int position = 0; position < tabs->tabItems.size(); ++position) {
            if (tabs->tabItems[position].identifier == identifier)
                return position;
        }
        return -1;
    }

    // Whether the view shows `row` within its visible area.
    static bool showsRow(const QAbstractItemView* view, int row)
    {
        const QModelIndex index = view->model()->index(row, 0);
        const QRect cell = view->visualRect(index);
        return view->isVisible() && index.isValid() && !cell.isEmpty()
               && view->viewport()->rect().contains(cell.center());
    }

    static QColor meanColour(const QImage& image, QRect area)
    {
        area &= image.rect();
        if (area.isEmpty())
            return {};
        double sums[3] = {0, 0, 0};
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                sums[0] += pixel.red();
                sums[1] += pixel.green();
                sums[2] += pixel.blue();
            }
        }
        const double count = double(area.width()) * area.height();
        return QColor(qRound(sums[0] / count), qRound(sums[1] / count), qRound(sums[2] / count));
    }

    // Whether the middle of `area` (viewport coordinates) shows the image
    // whose colours average `expected`: its thumbnail, not the empty tile.
    static bool showsImage(const QAbstractItemView* view, const QRect& area, const QColor& expected)
    {
        const QImage shown = view->viewport()->grab().toImage();
        const qreal ratio = shown.devicePixelRatio();
        const QRect middle(area.x() + area.width() / 4, area.y() + area.height() / 4, area.width() / 2,
                           area.height() / 2);
        const QColor mean =
            meanColour(shown, QRect((QRectF(middle).topLeft() * ratio).toPoint(), middle.size() * ratio));
        constexpr int tolerance = 8;
        return mean.isValid() && std::abs(mean.red() - expected.red()) <= tolerance
               && std::abs(mean.green() - expected.green()) <= tolerance
               && std::abs(mean.blue() - expected.blue()) <= tolerance;
    }

    static QList<QUuid> rowIds(const ImagesListModel* model)
    {
        QList<QUuid> ids;
        for (int row = 0; row < model->rowCount(); ++row)
            ids << model->itemAt(row)->id;
        return ids;
    }

    // Maps a point of the preview's viewport into the shown image's pixels.
    static QPointF imagePoint(const ZoomView* preview, QPointF viewportPoint)
    {
        return (viewportPoint - preview->imageRect().topLeft()) / preview->magnification();
    }

private slots:
    void initTestCase()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        ZX_START_OPENBOX(m_windowManager);
        QVERIFY(m_files.isValid());
        UserDefaults::shared().resetForTesting();
        // Within a 1280×1024 screen where the shell places it.
        UserDefaults::shared().set(QStringLiteral("WindowWidth"), 1100.0);
        UserDefaults::shared().set(QStringLiteral("WindowHeight"), 600.0);
    }

    void cleanupTestCase()
    {
        ClipboardManager::shared().stopMonitoring();
        ClipboardManager::shared().drainWrites();
        m_clipboard.endAll();
    }

    void copiedImagesAreZoomedPannedAnnotatedAndApplied()
    {
        AppDelegate delegate;
        delegate.setupWindow();
        ClipboardManager::shared().startMonitoring();

        // Three PNG files copied in another program, each taken in before
        // the next replaces it.
        QList<QImage> originals;
        QList<QUuid> copied;
        for (int kind = 0; kind < 3; ++kind) {
            originals << pattern(kind);
            const QString file = m_files.filePath(QStringLiteral("copy%1.png").arg(kind));
            QVERIFY(originals.last().save(file, "PNG"));
            QVERIFY(m_clipboard.copy({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), file}));
            QTRY_COMPARE_WITH_TIMEOUT(int(storedImages().size()), kind + 1, timeoutMs);
            copied.prepend(storedImages().front()->id);
        }
        ClipboardManager::shared().drainWrites();
        for (const QUuid& id : copied)
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(storedFile(id)), timeoutMs);

        delegate.showWindow();
        KeyableWindow* window = delegate.window;
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, ZX_TRY_TIMEOUT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), timeoutMs);
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget());
        QVERIFY(tabs);
        ImagesViewController* page = tabs->imagesViewController;
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(tabs->tabView->currentWidget(), tabs->clipboardViewController.data(), timeoutMs);

        // The Screenshots tab, chosen with the pointer.
        const int imagesTab = tabPosition(tabs, QStringLiteral("images"));
        QVERIFY(imagesTab >= 0);
        QVERIFY(click(tabs->tabButtons[imagesTab]));
        QTRY_COMPARE_WITH_TIMEOUT(tabs->tabView->currentWidget(), static_cast<QWidget*>(page), timeoutMs);

        // The three, newest first, in the grid's visible tiles and then in
        // the list's rows.
        QTRY_COMPARE_WITH_TIMEOUT(rowIds(page->listModel), copied, timeoutMs);
        QCOMPARE(page->statusLabel->text(), QStringLiteral("3 images"));
        QVERIFY(page->isGridMode);
        QList<QColor> means;
        for (const QImage& image : originals)
            means.prepend(meanColour(image, image.rect()));
        for (int row = 0; row < 3; ++row) {
            QTRY_VERIFY_WITH_TIMEOUT(showsRow(page->collectionView, row), timeoutMs);
            const QRect tile = page->collectionView->visualRect(page->listModel->index(row));
            QTRY_VERIFY2_WITH_TIMEOUT(showsImage(page->collectionView, tile, means[row]),
                                      qPrintable(QStringLiteral("tile %1").arg(row)), timeoutMs);
        }
        QVERIFY(click(page->listButton));
        QTRY_VERIFY_WITH_TIMEOUT(!page->isGridMode, timeoutMs);
        for (int row = 0; row < 3; ++row) {
            QTRY_VERIFY_WITH_TIMEOUT(showsRow(page->tableView, row), timeoutMs);
            const QRect thumbnail =
                ImageListCellView::thumbnailRect(page->tableView->visualRect(page->listModel->index(row)));
            QTRY_VERIFY2_WITH_TIMEOUT(showsImage(page->tableView, thumbnail, means[row]),
                                      qPrintable(QStringLiteral("row %1").arg(row)), timeoutMs);
        }
        QVERIFY(!page->collectionView->isVisible());
        QVERIFY(click(page->gridButton));
        QTRY_VERIFY_WITH_TIMEOUT(page->isGridMode && page->collectionView->isVisible(), timeoutMs);

        // The middle one, clicked in the grid, fills the preview.
        const QUuid chosen = copied[1];
        const QImage original = originals[1];
        const QByteArray originalFile = TestFiles::read(storedFile(chosen));
        QVERIFY(!originalFile.isEmpty());
        QSignalSpy loaded(page, &ImagesViewController::previewLoaded);
        QTRY_VERIFY_WITH_TIMEOUT(showsRow(page->collectionView, 1), timeoutMs);
        QVERIFY(click(page->collectionView->viewport(),
                      page->collectionView->visualRect(page->listModel->index(1)).center()));
        QTRY_VERIFY_WITH_TIMEOUT(page->selectedImageItem() && page->selectedImageItem()->id == chosen, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && loaded.last().first().toUuid() == chosen, timeoutMs);
        ZoomView* preview = page->previewScrollView;
        QCOMPARE(preview->image().size(), original.size());
        const double fit = preview->fitMagnification();
        QVERIFY(fit > 0 && fit < 1);
        QCOMPARE(preview->magnification(), fit);

        // The wheel zooms in a notch at a time, until the image reaches
        // well past the visible area on both axes.
        QWidget* viewport = preview->viewport();
        const QPoint wheelAt = viewport->rect().center() + QPoint(30, 20);
        for (int notch = 0; notch < 30; ++notch) {
            if (preview->horizontalScrollBar()->maximum() >= 200 && preview->verticalScrollBar()->maximum() >= 200)
                break;
            const double before = preview->magnification();
            // Button 4 is the wheel turned away from the user.
            QVERIFY(click(viewport, wheelAt, 4));
            QTRY_VERIFY_WITH_TIMEOUT(preview->magnification() > before, timeoutMs);
            QCOMPARE(preview->magnification(), before + ZoomGeometry::wheelNotchStep);
        }
        QVERIFY2(preview->horizontalScrollBar()->maximum() >= 200 && preview->verticalScrollBar()->maximum() >= 200,
                 "the wheel did not zoom in far enough to pan");
        const double zoomed = preview->magnification();
        QVERIFY(zoomed > fit);

        // Dragging pans: the image follows the pointer.
        const QPointF originBefore = preview->visibleOrigin();
        const QPoint panFrom = viewport->rect().center();
        const QPoint panBy(-120, -90);
        const QPointF expectedOrigin = ZoomGeometry::constrainOrigin(originBefore - panBy, preview->imageRect().size(),
                                                                     QSizeF(viewport->size()));
        QVERIFY(expectedOrigin != originBefore);
        QVERIFY(drag(viewport, panFrom, panFrom + panBy));
        QTRY_COMPARE_WITH_TIMEOUT(preview->visibleOrigin(), expectedOrigin, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->isPanning(), timeoutMs);
        QCOMPARE(preview->magnification(), zoomed);

        // An arrow dragged across the upper part of the visible image.
        QVERIFY(click(page->annotationToolButtons[0]));
        QTRY_VERIFY_WITH_TIMEOUT(page->isAnnotating && page->annotationView, timeoutMs);
        QCOMPARE(preview->magnification(), zoomed);
        QCOMPARE(preview->visibleOrigin(), expectedOrigin);
        const QSize visible = viewport->size();
        const QPoint arrowFrom(visible.width() * 2 / 10, visible.height() * 2 / 10);
        const QPoint arrowTo(visible.width() * 7 / 10, visible.height() * 4 / 10);
        QVERIFY(drag(viewport, arrowFrom, arrowTo));
        QTRY_VERIFY_WITH_TIMEOUT(page->annotationApplyBtn->isVisible(), timeoutMs);
        QVERIFY(page->annotationCancelBtn->isVisible());

        // A text typed where the text tool was pressed, lower down.
        QVERIFY(click(page->annotationToolButtons[3]));
        const QPoint textAt(visible.width() * 2 / 10, visible.height() * 7 / 10);
        QVERIFY(click(viewport, textAt));
        QTRY_VERIFY_WITH_TIMEOUT(page->annotationView && page->annotationView->activeTextField()
                                     && page->annotationView->activeTextField()->hasFocus(),
                                 timeoutMs);
        QVERIFY(window->isActiveWindow());
        QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                         QStringLiteral("WHAM")}));
        QTRY_COMPARE_WITH_TIMEOUT(page->annotationView->activeTextField()->text(), QStringLiteral("WHAM"), timeoutMs);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(!page->annotationView->activeTextField(), timeoutMs);

        // Where the marks lie in the image, as the preview showed it.
        const QPointF arrowStart = imagePoint(preview, arrowFrom);
        const QPointF arrowEnd = imagePoint(preview, arrowTo);
        const QPointF textOrigin = imagePoint(preview, textAt);
        const QColor markColour = page->annotationColor();
        QVERIFY(markColour.isValid());

        QVERIFY(click(page->annotationApplyBtn));
        QTRY_COMPARE_WITH_TIMEOUT(int(storedImages().size()), 4, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page->isAnnotating && !page->annotationView, timeoutMs);
        const ClipboardItemPtr annotated = storedImages().front();
        QVERIFY(!copied.contains(annotated->id));
        ClipboardManager::shared().drainWrites();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(storedFile(annotated->id)), timeoutMs);

        // The new item: the chosen image at its own size with the marks
        // where they were drawn, untouched away from them.
        const QImage drawn = QImage(storedFile(annotated->id)).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(drawn.size(), original.size());
        for (int tenth = 1; tenth <= 7; ++tenth) {
            const QPointF point = arrowStart + (arrowEnd - arrowStart) * (tenth / 10.0);
            QVERIFY2(carriesColourNear(original, drawn, point, markColour),
                     qPrintable(QStringLiteral("no arrow at %1,%2").arg(point.x()).arg(point.y())));
        }
        const QRect textArea = QRectF(textOrigin, QSizeF(AnnotationView::textFieldSize) / zoomed)
                                   .toAlignedRect()
                                   .adjusted(-4, -4, 4, 4);
        QVERIFY2(pixelsCarryingColour(original, drawn, textArea, markColour) >= 20,
                 "the text is not in the image in its colour");
        const QRect farFromMarks(0, 0, 60, 60);
        QCOMPARE(pixelsCarryingColour(original, drawn, farFromMarks, markColour), 0);
        for (const QPoint corner : {QPoint(0, 0), QPoint(imageWidth - 1, imageHeight - 1)})
            QCOMPARE(drawn.pixelColor(corner), original.pixelColor(corner));

        // The item drawn on is as it was, file and all.
        QCOMPARE(TestFiles::read(storedFile(chosen)), originalFile);
        const QImage kept = QImage(storedFile(chosen)).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(kept, original);

        // The Screenshots tab lists the new item first, the three after it.
        QTRY_COMPARE_WITH_TIMEOUT(rowIds(page->listModel), (QList<QUuid>{annotated->id} + copied), timeoutMs);
        QCOMPARE(page->statusLabel->text(), QStringLiteral("4 images"));
        // The selection stays on the item drawn on; the preview shows the
        // drawing at the magnification it was made at.
        QVERIFY(page->selectedImageItem());
        QCOMPARE(page->selectedImageItem()->id, chosen);
        QCOMPARE(preview->image().convertToFormat(QImage::Format_RGB32), drawn);
        QCOMPARE(preview->magnification(), zoomed);
        for (int row = 0; row < 4; ++row)
            QTRY_VERIFY_WITH_TIMEOUT(showsRow(page->collectionView, row), timeoutMs);

        // And so does the Clipboard tab.
        const int clipboardTab = tabPosition(tabs, QStringLiteral("clipboard"));
        QVERIFY(clipboardTab >= 0);
        QVERIFY(click(tabs->tabButtons[clipboardTab]));
        ClipboardViewController* clipboard = tabs->clipboardViewController;
        QTRY_COMPARE_WITH_TIMEOUT(tabs->tabView->currentWidget(), static_cast<QWidget*>(clipboard), timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard->listModel->rowOfItem(annotated->id), 0, timeoutMs);
        for (const QUuid& id : copied)
            QVERIFY(clipboard->listModel->rowOfItem(id) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(showsRow(clipboard->tableView, 0), timeoutMs);
    }
};

ZX_TEST_MAIN(TestImagesDesktop)
#include "TestImagesDesktop.moc"
