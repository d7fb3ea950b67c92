/*
 * Paints list and table views through AppTableRowView and reads the pixels back. A test stores the
 * selectionColor default, lets makeView build and show a view, selects a row through the selection
 * model, then compares points of a grabbed image with the expected colour. The fixture owns the
 * current view in m_view, so the pointers the tests hold are borrowed and end with cleanup. The
 * defaults are shared by the whole process, which is why init resets them before each test.
 */
#include "Kit/AppTableRowView.h"
#include "Platform/UserDefaults.h"
#include "TestMain.h"

#include <QListView>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QTableView>
#include <QHeaderView>
#include <memory>

// The shared row painting on real item views, offscreen: the selected row
// is filled with the setting's colour across the whole row, never the
// platform highlight, and not at all in a view without selection.
class TestAppTableRowView : public QObject {
    Q_OBJECT

    std::unique_ptr<QAbstractItemView> m_view;

    static void setSelectionColor(const QString& text)
    {
        UserDefaults::shared().set(QStringLiteral("selectionColor"), text);
    }

    // "list", "table" (three columns) or either with " alternating" row colours.
    QAbstractItemView* makeView(const QString& kind)
    {
        if (kind.startsWith(QLatin1String("list"))) {
            auto* view = new QListView;
            // The view is the model's parent because setModel does not take ownership; the model
            // goes away with the view in cleanup.
            auto* model = new QStringListModel({"alpha", "beta", "gamma", "delta"}, view);
            view->setModel(model);
            m_view.reset(view);
        } else {
            auto* view = new QTableView;
            auto* model = new QStandardItemModel(4, 3, view);
            for (int row = 0; row < 4; ++row)
                for (int column = 0; column < 3; ++column)
                    model->setItem(row, column, new QStandardItem(QStringLiteral("r%1c%2").arg(row).arg(column)));
            view->setModel(model);
            // Grid lines would run through the row at the column borders and be picked up as
            // pixels that differ from the fill.
            view->setShowGrid(false);
            view->horizontalHeader()->hide();
            view->verticalHeader()->hide();
            // The last column has to reach the viewport's right edge, otherwise the rightmost
            // sample points would lie beside the cells instead of in them.
            view->horizontalHeader()->setStretchLastSection(true);
            m_view.reset(view);
        }
        m_view->setAlternatingRowColors(kind.endsWith(QLatin1String(" alternating")));
        m_view->setItemDelegate(new AppTableRowView(m_view.get()));
        m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
        m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        m_view->resize(320, 200);
        m_view->show();
        // On a timeout the caller gets nullptr and fails its QVERIFY, while m_view still owns the
        // view, so cleanup deletes it as usual.
        if (!QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS))
            return nullptr;
        return m_view.get();
    }

    static void selectRow(QAbstractItemView* view, int row)
    {
        // The Rows flag widens the index in column 0 to the whole row. Going through the selection
        // model bypasses the view's selection mode, and noSelectionModeShowsNoFill depends on
        // that.
        view->selectionModel()->select(view->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // The row's band across the viewport's full width, in viewport pixels.
    static QRect rowBand(QAbstractItemView* view, int row)
    {
        // Column 0 only supplies the top and the height. Left and width come from the viewport, so
        // the band also covers the other columns and any space beyond the cells.
        const QRect first = view->visualRect(view->model()->index(row, 0));
        return QRect(0, first.top(), view->viewport()->width(), first.height());
    }

    static QImage viewportImage(QAbstractItemView* view)
    {
        return view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Points of the band's top line (above the text), from edge to edge.
    static QList<QPoint> acrossTheRow(const QRect& band)
    {
        QList<QPoint> points;
        const int y = band.top() + 1;
        // Steps of 7 seldom land on the last pixel: in a band 300 wide the loop ends at x = 294,
        // so the right edge at 299 is added afterwards, together with both bottom corners.
        for (int x = band.left(); x <= band.right(); x += 7)
            points << QPoint(x, y);
        points << QPoint(band.right(), y) << QPoint(band.left(), band.bottom());
        points << QPoint(band.right(), band.bottom());
        return points;
    }

private slots:
    void init() { UserDefaults::shared().resetForTesting(); }
    void cleanup() { m_view.reset(); }

    void selectedRowIsFilledAcrossTheRow_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QColor>("fill");

        for (const char* kind : {"list", "table", "list alternating", "table alternating"}) {
            // The hex pairs 1E, 90 and FF are 30, 144 and 255.
            QTest::addRow("%s, dodger blue", kind) << kind << "#1E90FF" << QColor(30, 144, 255);
            // A null string means that the test body never stores the setting. The malformed value
            // in the next row, with five hex digits, is stored and must lead to the same fallback
            // fill.
            QTest::addRow("%s, absent setting", kind) << kind << QString() << QColor(245, 245, 245);
            QTest::addRow("%s, malformed setting", kind) << kind << "#12345" << QColor(245, 245, 245);
        }
    }

    void selectedRowIsFilledAcrossTheRow()
    {
        QFETCH(QString, kind);
        QFETCH(QString, setting);
        QFETCH(QColor, fill);

        if (!setting.isNull())
            setSelectionColor(setting);
        QAbstractItemView* view = makeView(kind);
        QVERIFY(view);
        selectRow(view, 1);

        const QImage image = viewportImage(view);
        const QRect selected = rowBand(view, 1);
        QVERIFY(selected.height() > 4);
        for (const QPoint& point : acrossTheRow(selected))
            QCOMPARE(image.pixelColor(point), fill);

        // The rows around it keep the view's base.
        const QColor base = view->palette().color(QPalette::Base);
        // Rows 0 and 2 are even, so they show the plain base colour in the alternating kinds too.
        for (int row : {0, 2})
            for (const QPoint& point : acrossTheRow(rowBand(view, row)))
                QCOMPARE(image.pixelColor(point), base);
    }

    void noSelectionModeShowsNoFill_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"list", "table", "list alternating", "table alternating"})
            QTest::newRow(kind) << kind;
    }

    void noSelectionModeShowsNoFill()
    {
        QFETCH(QString, kind);

        setSelectionColor(QStringLiteral("#1E90FF"));
        QAbstractItemView* view = makeView(kind);
        QVERIFY(view);
        view->setSelectionMode(QAbstractItemView::NoSelection);
        selectRow(view, 1);
        // Proves that row 1 really is selected, so the missing fill can only come from the view's
        // selection mode.
        QVERIFY(view->selectionModel()->isRowSelected(1, {}));
        view->viewport()->repaint();

        // Row 1 is an odd row: the alternate colour where rows alternate.
        const QImage image = viewportImage(view);
        const QColor plain = view->palette().color(
            view->alternatingRowColors() ? QPalette::AlternateBase : QPalette::Base);
        for (const QPoint& point : acrossTheRow(rowBand(view, 1)))
            QCOMPARE(image.pixelColor(point), plain);
    }

    // A dark selection keeps the cells' normal (dark) text colour: no pixel
    // of the row is lighter than the fill, and the text is there.
    void selectedCellsKeepTheirNormalTextColour()
    {
        setSelectionColor(QStringLiteral("#000080"));
        QAbstractItemView* view = makeView(QStringLiteral("table"));
        QVERIFY(view);
        view->setFocus();
        selectRow(view, 1);
        // Puts the current cell inside the selected row while the view has focus, so the pixels
        // are also checked with a current cell in the row.
        view->setCurrentIndex(view->model()->index(1, 1));

        const QImage image = viewportImage(view);
        const QRect band = rowBand(view, 1);
        const QColor fill(0, 0, 128);
        int textPixels = 0;
        for (int y = band.top(); y <= band.bottom(); ++y) {
            for (int x = band.left(); x <= band.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // The fill #000080 is (0, 0, 128). Smoothed text edges lie between the fill and
                // the dark text, so blue may not exceed 128, and red and green get a small
                // tolerance of 8.
                QVERIFY2(pixel.red() <= 8 && pixel.green() <= 8 && pixel.blue() <= 128,
                         qPrintable(QStringLiteral("light pixel at %1,%2: %3").arg(x).arg(y).arg(pixel.name())));
                // Without this count a row painted with no text at all would pass the check above.
                if (pixel != fill)
                    ++textPixels;
            }
        }
        QVERIFY(textPixels > 0);
    }

    void aChangedSettingShowsAtTheNextPaint()
    {
        setSelectionColor(QStringLiteral("#1E90FF"));
        QAbstractItemView* view = makeView(QStringLiteral("list"));
        QVERIFY(view);
        selectRow(view, 2);
        // One pixel in from the right edge and one below the top keeps the point inside the fill
        // and clear of the short text at the left.
        const QPoint point = rowBand(view, 2).topRight() + QPoint(-1, 1);
        QCOMPARE(viewportImage(view).pixelColor(point), QColor(30, 144, 255));

        setSelectionColor(QStringLiteral("#FF8800"));
        view->viewport()->repaint();
        QCOMPARE(viewportImage(view).pixelColor(point), QColor(255, 136, 0));
    }
};

ZX_TEST_MAIN(TestAppTableRowView)
#include "TestAppTableRowView.moc"
