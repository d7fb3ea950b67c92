/*
 * Builds a real voice page for each test and checks what it looks like and how it answers to
 * settings, keys, drags and resizes. A test first stores the settings it needs, then calls
 * makePage(), which constructs, sizes and shows the page, and then reads the page's public widget
 * pointers directly. Rectangles are compared in page coordinates, so that views at different
 * depths of the tree can be measured against one another. Stored settings, keychains and the
 * notification centre are shared by the whole process, so settings and keychains are reset before
 * a test and the page is destroyed after it. Checks that depend on a later layout or paint wait
 * for it instead of reading once.
 */
#include "TestKeychains.h"
#include "TestMain.h"

#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/SpinningProgressIndicator.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "VoiceLibrary/VoiceManagerViewController.h"
#include "WholeText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Rows that say how often the list asked for their size and drew them.
class CountingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The counters are mutable because the delegate functions that raise them are const.
    mutable int sizeHints = 0;
    mutable int paints = 0;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        ++sizeHints;
        // The height is a constant, so a change of font shows up in these tests as new calls and
        // not as taller rows.
        return QSize(option.rect.width(), VoiceManagerViewController::rowHeight);
    }
    // Draws nothing at all; a test can only learn that a row was painted, not what it looked like.
    void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override { ++paints; }
};

// Gives a widget's rectangle in the page's coordinates, however deeply it is nested; the page must
// be one of its ancestors, as mapTo() requires. QRect's right() and bottom() are the last pixel
// inside, which is why many comparisons below add or subtract 1.
QRect inPage(const QWidget* widget, const QWidget* page)
{
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
}

} // namespace

// The Voice tab's view tree, offscreen: its named views, geometry, the
// divider's limits, fonts from the settings, keyboard order and resizing.
class TestVoiceManagerLayout : public QObject {
    Q_OBJECT

    std::unique_ptr<VoiceManagerViewController> m_page;

    // Dereferences without a check, so makePage() must have run first, and it must not be called
    // after m_page has been reset.
    VoiceManagerViewController& page() { return *m_page; }

    // Settings that should shape the page from the start have to be stored before this call, as
    // fontSizes() and settingsPanelControls() do.
    void makePage(const QSize& size = QSize(1000, 500))
    {
        m_page = std::make_unique<VoiceManagerViewController>();
        // With no animation the panel reaches its final height within toggleSettings(), so tests
        // can read the height on the next line. A test that wants the animation sets the duration
        // again itself.
        m_page->settingsAnimationMs = 0;
        m_page->resize(size);
        m_page->show();
        // Geometry is only worth reading once the window is exposed, since showing it is what
        // gives the layouts their sizes.
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    // The views that do not contain one another: none may overlap.
    QList<QWidget*> leaves()
    {
        // The level meter is left out because it shares its place with the attach button, which
        // geometry() checks. The delete button is in although it starts hidden, so the caller has
        // to show it first.
        VoiceManagerViewController& p = page();
        QList<QWidget*> views = {p.searchField,        p.attachButton,     p.micButton,        p.recentButton,
                                 p.favoritesButton,    p.tableView,        p.statusLabel,      p.gearButton,
                                 p.transcribeButton,   p.translateButton,  p.languagePopup,    p.modelPopup,
                                 p.previewTextView,    p.currentTimeLabel, p.playbackSlider,   p.totalTimeLabel,
                                 p.skipBackwardButton, p.playButton,       p.skipForwardButton, p.deleteAudioButton};
        // Direct children only: a control's own inner widgets lie over their parent and would
        // count as overlaps.
        for (QWidget* control : p.settingsPanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // isVisibleTo() also takes the panel's own state into account, so a closed panel adds
            // nothing, and the key row is added only while it is shown.
            if (control->isVisibleTo(&p))
                views << control;
        }
        return views;
    }

    // Walks the focus with real Tab presses from the search field until it comes back there, and
    // returns the object names in the order met. The window must be active, or there is no focus
    // widget to follow.
    QStringList tabChain()
    {
        page().searchField->setFocus();
        QStringList names;
        // The limit ends the walk if the focus never returns to the search field. The names then
        // repeat, and the comparison with the expected list fails instead of the test hanging.
        for (int step = 0; step < 60; ++step) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused)
                return names << QStringLiteral("(no focus)");
            // Step 0 is the search field itself; only a later meeting closes the circle.
            if (step > 0 && focused == page().searchField)
                break;
            // The key goes to the focused widget, so a view that keeps Tab for itself, as a text
            // editor may, shows up as a repeated name.
            names << focused->objectName();
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        return names;
    }

private slots:
    // Qt Test runs this before each test function and each of its data rows, so no row sees a
    // setting or key stored by an earlier one.
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
    }

    // Runs after a failed test too, so a page left by an early return does not go on listening for
    // notifications in the next test. Resetting an already empty pointer is harmless.
    void cleanup() { m_page.reset(); }

    // Every view other code reaches exists under its name, once, and the
    // page starts at rest: hidden panel, box, spinner, delete button and
    // meter; Recent and Transcribe active; nothing counted yet.
    void treeHasNamedViews()
    {
        makePage();
        VoiceManagerViewController& p = page();
        const QList<QPair<QString, QWidget*>> named = {
            {"searchField", p.searchField},
            {"audioLevelContainer", p.audioLevelContainer},
            {"attachButton", p.attachButton},
            {"micButton", p.micButton},
            {"listToolbar", p.listToolbar},
            {"recentButton", p.recentButton},
            {"favoritesButton", p.favoritesButton},
            {"tableView", p.tableView},
            {"statusBarView", p.statusBarView},
            {"statusLabel", p.statusLabel},
            {"gearButton", p.gearButton},
            {"settingsPanel", p.settingsPanel},
            {"taskSegment", p.taskSegment},
            {"engineSegment", p.engineSegment},
            {"temperatureSlider", p.temperatureSlider},
            {"silenceSlider", p.silenceSlider},
            {"wordTimestampsCheckbox", p.wordTimestampsCheckbox},
            {"apiKeyField", p.apiKeyField},
            {"apiKeyTestButton", p.apiKeyTestButton},
            {"apiKeyStatusLabel", p.apiKeyStatusLabel},
            {"transcriptionToolbar", p.transcriptionToolbar},
            {"transcribeButton", p.transcribeButton},
            {"translateButton", p.translateButton},
            {"languagePopup", p.languagePopup},
            {"modelPopup", p.modelPopup},
            {"previewTextView", p.previewTextView},
            {"transcriptionSpinner", p.transcriptionSpinner},
            {"downloadProgressContainer", p.downloadProgressContainer},
            {"downloadPhaseLabel", p.downloadPhaseLabel},
            {"downloadPctLabel", p.downloadPctLabel},
            {"downloadEtaLabel", p.downloadEtaLabel},
            {"downloadProgressBar", p.downloadProgressBar},
            {"downloadCancelSeparator", p.downloadCancelSeparator},
            {"downloadCancelButton", p.downloadCancelButton},
            {"playbackControlsContainer", p.playbackControlsContainer},
            {"currentTimeLabel", p.currentTimeLabel},
            {"totalTimeLabel", p.totalTimeLabel},
            {"playbackSlider", p.playbackSlider},
            {"skipBackwardButton", p.skipBackwardButton},
            {"playButton", p.playButton},
            {"skipForwardButton", p.skipForwardButton},
            {"deleteAudioButton", p.deleteAudioButton},
            {"splitView", p.splitView},
        };
        for (const auto& [name, view] : named) {
            QVERIFY2(view, qPrintable(name));
            // The search goes through the whole tree, and comparing with a list of one proves
            // three things together: the name is set, nothing else carries it, and it belongs to
            // this very pointer.
            QCOMPARE(p.findChildren<QWidget*>(name), QList<QWidget*>{view});
        }
        // These views are only required to exist; their names are not checked. The casts give the
        // list a single element type.
        for (QWidget* view : {p.recentTab, p.favoritesTab, static_cast<QWidget*>(p.listTabSep),
                              static_cast<QWidget*>(p.listToolbarSeparator), p.transcribeTab, p.translateTab,
                              static_cast<QWidget*>(p.tabSep1), static_cast<QWidget*>(p.tabSep2),
                              static_cast<QWidget*>(p.tabSep3), static_cast<QWidget*>(p.toolbarSeparator),
                              static_cast<QWidget*>(p.temperatureValueLabel),
                              static_cast<QWidget*>(p.silenceValueLabel), static_cast<QWidget*>(p.apiKeyLabel)})
            QVERIFY(view);
        // The list and the text view scroll by themselves, so the scroll view pointers must name
        // the same objects and not wrappers around them.
        QCOMPARE(p.scrollView, p.tableView);
        QCOMPARE(p.previewScrollView, p.previewTextView);

        for (QWidget* hidden : {p.settingsPanel, static_cast<QWidget*>(p.downloadProgressContainer),
                                static_cast<QWidget*>(p.transcriptionSpinner), static_cast<QWidget*>(p.deleteAudioButton),
                                p.audioLevelContainer})
            QVERIFY2(!hidden->isVisible(), qPrintable(hidden->objectName()));
        // Checked apart from visibility, since a hidden spinner could still be running its
        // animation.
        QVERIFY(!p.transcriptionSpinner->isAnimating());
        QCOMPARE(p.statusLabel->text(), "0 voice recordings");
        QCOMPARE(p.statusBarView->height(), 24);
        // The weight of the font marks the active choice: Medium for the chosen button of a pair,
        // Normal for the other.
        QCOMPARE(p.recentButton->font().weight(), QFont::Medium);
        QCOMPARE(p.favoritesButton->font().weight(), QFont::Normal);
        QCOMPARE(p.transcribeButton->font().weight(), QFont::Medium);
        QCOMPARE(p.translateButton->font().weight(), QFont::Normal);
        QCOMPARE(p.searchField->placeholderText(), "Search voice recordings...");
        QCOMPARE(p.apiKeyField->echoMode(), QLineEdit::Password);
        QCOMPARE(p.temperatureValueLabel->text(), "0.0");
        QCOMPARE(p.silenceValueLabel->text(), "0.6");
        QCOMPARE(p.currentTimeLabel->text(), "0:00");
        QCOMPARE(p.totalTimeLabel->text(), "0:00");
        QCOMPARE(p.downloadCancelButton->text(), "Cancel");
        // The recogniser on this computer knows English only; Russian and the
        // rest failed every transcription.
        QCOMPARE(p.languagePopup->count(), 2);
        // Entry 0 is "Auto", which settingsPanelControls() checks, so English is the one language
        // that can be named.
        QCOMPARE(p.languagePopup->itemText(1), "English");
        QCOMPARE(p.modelPopup->count(), 11);
        // The last of the 11 entries has index 10, so this also pins the end of the list.
        QCOMPARE(p.modelPopup->itemText(10), "ifw-large-v3");
        QCOMPARE(p.taskSegment->tabText(1), "Translate");
        QCOMPARE(p.engineSegment->tabText(1), "Groq");
        QCOMPARE(p.wordTimestampsCheckbox->text(), "Word timestamps");
        QCOMPARE(p.tableView->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(p.tableView->selectionMode(), QAbstractItemView::ExtendedSelection);

        // The level meter: five red bars 3 wide, 5 apart, resting 3 high.
        QCOMPARE(int(p.audioLevelBars.size()), 5);
        // The bars start at x = 0, 5, 10, 15 and 20, which leaves a gap of 2 between them; the
        // last one ends at x = 22. At rest each covers rows 10 to 12.
        for (int index = 0; index < 5; ++index)
            QCOMPARE(p.audioLevelBars[index]->geometry(), QRect(5 * index, 10, 3, 3));

        // The symbols come from the bundled set, drawn at paint time.
        const QList<QPair<QToolButton*, QString>> symbols = {
            {p.micButton, "mic.fill"},         {p.attachButton, "paperclip"},  {p.gearButton, "gearshape"},
            {p.skipBackwardButton, "backward.fill"}, {p.playButton, "play.fill"}, {p.skipForwardButton, "forward.fill"},
            {p.deleteAudioButton, "trash"}};
        for (const auto& [button, symbol] : symbols) {
            // The icon's name alone does not prove that there is a picture for it, so the set is
            // asked as well.
            QVERIFY2(IconProvider::hasIcon(symbol), qPrintable(symbol));
            QCOMPARE(button->icon().name(), symbol);
            // These buttons are checked for a symbol, not a text, so the accessible name is what a
            // screen reader can announce.
            QVERIFY(!button->accessibleName().isEmpty());
        }
        // Neither symbol is on a button while the page is at rest; the filled gear appears when
        // the settings panel opens.
        QVERIFY(IconProvider::hasIcon("gearshape.fill"));
        QVERIFY(IconProvider::hasIcon("magnifyingglass"));
    }

    // Sizes of the bars and rows, the toolbar's quarters, and the meter and
    // the attach button sharing their place left of the record button.
    void geometry()
    {
        makePage();
        VoiceManagerViewController& p = page();
        // The top bar is reached through the record button, so moving that button into another
        // container would make these checks measure the wrong widget.
        QWidget* topBar = p.micButton->parentWidget();
        QCOMPARE(topBar->height(), 60);
        QCOMPARE(inPage(topBar, &p).top(), 0);
        QCOMPARE(p.listToolbar->height(), 28);
        QCOMPARE(p.transcriptionToolbar->height(), 28);
        QCOMPARE(p.playbackControlsContainer->height(), 130);
        // bottom() is the last row inside the rectangle: in a page 500 high, a view that touches
        // the lower edge has a bottom of 499, not 500.
        QCOMPARE(inPage(p.playbackControlsContainer, &p).bottom(), p.height() - 1);
        QCOMPARE(inPage(p.statusBarView, &p).bottom(), p.height() - 1);
        // The top bar covers rows 0 to 59, so one row, number 60, lies between it and the split
        // view.
        QCOMPARE(inPage(p.splitView, &p).top(), 61);

        // The division drops the remainder, and the tolerance of 2 makes up for it: a toolbar 699
        // wide gives 174, and parts from 172 to 176 pass.
        const int quarter = p.transcriptionToolbar->width() / 4;
        for (QWidget* part : {p.transcribeTab, p.translateTab, static_cast<QWidget*>(p.languagePopup),
                              static_cast<QWidget*>(p.modelPopup)})
            QVERIFY2(qAbs(part->width() - quarter) <= 2, qPrintable(QString::number(part->width())));

        const QRect mic = inPage(p.micButton, &p);
        QCOMPARE(mic.size(), QSize(20, 20));
        // In a page 1000 wide this is 983, so columns 984 to 999 stay free as a margin of 16. With
        // its width of 20 the button starts at column 964.
        QCOMPARE(mic.right(), p.width() - 16 - 1);
        QCOMPARE(mic.top(), 20);
        const QRect meter = inPage(p.audioLevelContainer, &p);
        const QRect attach = inPage(p.attachButton, &p);
        // right() + 1 is the first column after the view. With the record button at 964 the meter
        // ends before 954 and the attach button before 950, so their gaps are 10 and 14.
        QCOMPARE(meter.right() + 1, mic.left() - 10);
        QCOMPARE(attach.right() + 1, mic.left() - 14);
        QCOMPARE(attach.size(), QSize(22, 22));
        // The two must overlap: they take turns in one place, and the meter is hidden at rest.
        QVERIFY(meter.intersects(attach));
        QVERIFY(inPage(p.searchField, &p).right() < attach.left());

        // Transport: play centred in the container, the skips beside it.
        const QRect play = inPage(p.playButton, &p);
        const QRect container = inPage(p.playbackControlsContainer, &p);
        // The centre of an even width is rounded to a whole pixel, so the two centres may differ
        // by 1.
        QVERIFY2(qAbs(play.center().x() - container.center().x()) <= 1, qPrintable(QString::number(play.center().x())));
        QCOMPARE(play.size(), QSize(60, 60));
        QCOMPARE(p.skipBackwardButton->size(), QSize(50, 50));
        QCOMPARE(inPage(p.currentTimeLabel, &p).left(), container.left() + 20);

        // The progress area floats centred over the preview.
        p.downloadProgressContainer->show();
        p.transcriptionSpinner->show();
        // Both views were hidden until now; handling the pending events lets them be laid out
        // before they are measured.
        QCoreApplication::processEvents();
        const QRect preview = inPage(p.previewTextView, &p);
        for (QWidget* floating : {static_cast<QWidget*>(p.downloadProgressContainer),
                                  static_cast<QWidget*>(p.transcriptionSpinner)}) {
            // manhattanLength() adds the horizontal and vertical distance, so the limit of 2
            // covers both directions together.
            const QPoint offset = inPage(floating, &p).center() - preview.center();
            QVERIFY2(offset.manhattanLength() <= 2, qPrintable(floating->objectName()));
        }
        QCOMPARE(p.downloadProgressContainer->width(), 250);
        QCOMPARE(p.downloadCancelButton->height(), 30);
        // At the bottom, inside the box's 1-pixel border.
        QTRY_COMPARE(inPage(p.downloadCancelButton, &p).bottom(), inPage(p.downloadProgressContainer, &p).bottom() - 1);
        // Stacked above the preview.
        QVERIFY(p.downloadProgressContainer->parentWidget()->children().indexOf(p.downloadProgressContainer)
                > p.downloadProgressContainer->parentWidget()->children().indexOf(p.previewTextView));
    }

    // A failure's reason is long: the line under the search bar wraps it
    // whole, inside the page, and the progress box has gone, at a wide and
    // at a narrow window.
    void aLongFailureShowsWhole_data()
    {
        // The narrow size forces the text onto more lines, which is where a label of fixed height
        // would cut it off.
        QTest::addColumn<QSize>("size");
        QTest::newRow("1000x500") << QSize(1000, 500);
        QTest::newRow("520x420") << QSize(520, 420);
    }
    void aLongFailureShowsWhole()
    {
        QFETCH(QSize, size);
        makePage(size);
        VoiceManagerViewController& p = page();
        const QString failure =
            QStringLiteral("Transcription failed: Recognition of the language 'de' is not available on this device: "
                           "only English speech can be recognised");
        // The box must really be up first; otherwise finding it hidden after the failure would
        // prove nothing.
        p.progressDisplay.showTranscriptionStart(DecodingTask::transcribe, false);
        QVERIFY(p.downloadProgressContainer->isVisible());
        p.progressDisplay.showTranscriptionFailure(failure);
        QVERIFY(!p.downloadProgressContainer->isVisible());
        QVERIFY(!p.transcriptionSpinner->isVisible());
        QLabel* label = p.messageLabel;
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), failure);
        // A wrapped label gets its height from its width, which may take another layout pass, so
        // the check is repeated until it holds or times out.
        QTRY_VERIFY(showsWholeText(label));
        QCOMPARE(visiblePart(label), label->rect());
        // Being whole is not enough: the label must also lie inside the page and leave the search
        // field and the record button uncovered.
        QVERIFY(p.rect().contains(inPage(label, &p)));
        QVERIFY(!inPage(label, &p).intersects(inPage(p.searchField, &p)));
        QVERIFY(!inPage(label, &p).intersects(inPage(p.micButton, &p)));
    }

    // The divider stops 300 from the leading edge and 200 from the
    // trailing one; a resize shares out the width in proportion.
    void splitLimits()
    {
        makePage(QSize(1200, 600));
        QSplitter* split = page().splitView;
        // QSplitter numbers its handles by the widget to their right, and handle 0 is never shown,
        // so 1 is the divider between the two halves.
        QSplitterHandle* handle = split->handle(1);
        // Drags the divider towards x, given in the splitter's coordinates. The position goes
        // through global coordinates because the handle expects its own. It is worked out again
        // for the release, as the handle has moved by then.
        const auto drag = [&](int x) {
            const QPoint start(handle->width() / 2, handle->height() / 2);
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            QTest::mouseMove(handle, handle->mapFromGlobal(split->mapToGlobal(QPoint(x, start.y()))));
            QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(split->mapToGlobal(QPoint(x, start.y()))));
        };
        // Aims far past the limit, so the result has to be exactly the limit and does not depend
        // on where the handle was gripped.
        drag(20);
        QCOMPARE(split->sizes().first(), 300);
        drag(split->width() - 5);
        QCOMPARE(split->sizes().first(), split->width() - 200);
        // Between the limits the divider follows the mouse; gripping the handle at its middle can
        // shift the result slightly, hence the tolerance of 2.
        drag(600);
        QVERIFY(qAbs(split->sizes().first() - 600) <= 2);

        // Taken after the drag, so the proportion that has to survive is one the user has set and
        // not the one the page started with.
        const QList<int> before = split->sizes();
        page().resize(1800, 600);
        QCoreApplication::processEvents();
        const QList<int> after = split->sizes();
        // Compares the quotient of the two widths: about 600 beside 600 has to become about 900
        // beside 900, a quotient near 1 both times. Keeping one side fixed would give 600 beside
        // 1200, or 0.5, and fail.
        QVERIFY2(qAbs(double(after[0]) / after[1] - double(before[0]) / before[1]) < 0.02,
                 qPrintable(QStringLiteral("%1/%2 then %3/%4").arg(before[0]).arg(before[1]).arg(after[0]).arg(after[1])));
    }

    // Font sizes from the settings: 14 when absent, 0, negative or not a
    // number, else the stored size, for the list and the preview alike.
    void fontSizes_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<int>("size");
        QTest::newRow("absent") << QVariant() << 14;
        QTest::newRow("zero") << QVariant(0) << 14;
        QTest::newRow("negative") << QVariant(-3) << 14;
        // NaN makes every ordered comparison false, so a plain test for "zero or less" would let
        // it through.
        QTest::newRow("not a number") << QVariant(std::numeric_limits<double>::quiet_NaN()) << 14;
        // Infinity is greater than zero and still no usable pixel size.
        QTest::newRow("infinite") << QVariant(std::numeric_limits<double>::infinity()) << 14;
        // A QVariant can turn this text into the number 18, but only a stored number counts, so
        // the default is expected.
        QTest::newRow("text") << QVariant("18") << 14;
        QTest::newRow("whole") << QVariant(18) << 18;
        QTest::newRow("fraction") << QVariant(16.4) << 16;
    }
    void fontSizes()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, size);
        // An invalid value stands for a missing one, so nothing is written and both keys stay
        // unset.
        if (stored.isValid()) {
            UserDefaults::shared().set("listFontSize", stored);
            UserDefaults::shared().set("previewFontSize", stored);
        }
        // Built after the settings are stored, because this test posts no notification: the sizes
        // must be picked up as the page is made.
        makePage();
        QCOMPARE(page().tableView->font().pixelSize(), size);
        QCOMPARE(page().previewTextView->font().pixelSize(), size);
    }

    // "SettingsChanged" re-applies the font of its key only: the preview
    // font, or the list's rows laid out and drawn again; bad sizes give 14.
    void fontsFollowSettingsChanged()
    {
        makePage();
        // The view does not take ownership of the model, which lives on the stack. The page is
        // reset at the end of the test, before the model goes.
        QStandardItemModel model;
        for (int row = 0; row < 3; ++row)
            model.appendRow(new QStandardItem(QStringLiteral("row %1").arg(row)));
        // The table view is the delegate's parent and deletes it with the page, so the counters
        // must not be read after m_page is reset.
        auto* rows = new CountingDelegate(page().tableView);
        page().tableView->setItemDelegate(rows);
        page().tableView->setModel(&model);
        // Waits for the first drawing, so that it is not mistaken later for the redraw caused by
        // the new font size.
        QTRY_VERIFY(rows->paints > 0);

        const auto post = [](const QVariantMap& userInfo) {
            NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), userInfo);
        };
        // Storing a size changes nothing by itself. The three posts that follow carry no key, an
        // unrelated key, and the right name under the wrong entry, and both fonts must stay at 14.
        UserDefaults::shared().set("previewFontSize", 20);
        UserDefaults::shared().set("listFontSize", 22);
        post({});
        post({{"key", "theme"}});
        post({{"other", "previewFontSize"}});
        QCOMPARE(page().previewTextView->font().pixelSize(), 14);
        QCOMPARE(page().tableView->font().pixelSize(), 14);

        post({{"key", "previewFontSize"}});
        QCOMPARE(page().previewTextView->font().pixelSize(), 20);
        // The list size of 22 is already stored, but its key has not been posted, so the list must
        // keep 14.
        QCOMPARE(page().tableView->font().pixelSize(), 14);

        // Counting starts afresh, so only calls made after the notification are seen.
        rows->sizeHints = 0;
        rows->paints = 0;
        post({{"key", "listFontSize"}});
        QCOMPARE(page().tableView->font().pixelSize(), 22);
        QCOMPARE(page().previewTextView->font().pixelSize(), 20);
        // Painting is deferred to the event loop, hence the wait; 3 stands for one drawing of each
        // row. The size hints show that the rows were measured again and not just redrawn.
        QTRY_VERIFY(rows->paints >= 3);
        QVERIFY(rows->sizeHints > 0);

        // A bad size has to bring back the default of 14, not leave the last good size, 20 here
        // and 22 for the list below.
        UserDefaults::shared().set("previewFontSize", -3);
        post({{"key", "previewFontSize"}});
        QCOMPARE(page().previewTextView->font().pixelSize(), 14);
        UserDefaults::shared().set("listFontSize", std::numeric_limits<double>::quiet_NaN());
        post({{"key", "listFontSize"}});
        QCOMPARE(page().tableView->font().pixelSize(), 14);

        // A page that is gone hears nothing.
        m_page.reset();
        // No check follows: a handler still registered would now run on a destroyed page, so
        // getting past this line is the test.
        post({{"key", "previewFontSize"}});
    }

    // Tab reaches every control in reading order, the open panel's controls
    // after the gear button, the key row only for the cloud engine.
    void keyboardTabOrder()
    {
        makePage();
        // Qt tracks the focus widget only in an active window, so tabChain() would find none
        // without this and the wait.
        page().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get()));
        const QStringList head = {"searchField", "attachButton", "micButton", "recentButton", "favoritesButton",
                                  "tableView", "gearButton"};
        // The cancel and delete buttons are missing here because Tab skips hidden widgets; they
        // join the order at the end of the test.
        const QStringList tail = {"transcribeButton", "translateButton", "languagePopup", "modelPopup",
                                  "previewTextView", "playbackSlider", "skipBackwardButton", "playButton",
                                  "skipForwardButton"};
        QCOMPARE(tabChain(), head + tail);

        // The gear opens the panel from the keyboard.
        page().gearButton->setFocus();
        // Space is how a focused button is pressed from the keyboard, so this also shows that the
        // gear can be used without a mouse.
        QTest::keyClick(page().gearButton, Qt::Key_Space);
        QVERIFY(page().transcriptionSettings.settingsExpanded);
        const QStringList panel = {"taskSegment", "temperatureSlider", "silenceSlider", "wordTimestampsCheckbox",
                                   "engineSegment"};
        QCOMPARE(tabChain(), head + panel + tail);

        // Index 1 is the cloud engine. Its key row appears after the engine control, and the rest
        // of the order must not change.
        page().engineSegment->setCurrentIndex(1);
        const QStringList keyRow = {"apiKeyField", "apiKeyTestButton"};
        QCOMPARE(tabChain(), head + panel + keyRow + tail);

        page().downloadProgressContainer->show();
        page().deleteAudioButton->show();
        QStringList withBox = head + panel + keyRow + tail;
        // Inserting at the index of the slider puts the cancel button just before it, so right
        // after the preview, over which the box floats.
        withBox.insert(withBox.indexOf("playbackSlider"), "downloadCancelButton");
        withBox << "deleteAudioButton";
        QCOMPARE(tabChain(), withBox);
    }

    // From the smallest size the page allows to a large screen, closed and
    // open panel: every control inside the page, none over another.
    void resizeWithoutOverlap_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("panelOpen");
        // 100x100 is a request for less than the page's content needs, so the page is expected to
        // stop at its minimum size.
        for (const QSize& size : {QSize(100, 100), QSize(520, 420), QSize(1000, 500), QSize(2560, 1440)}) {
            const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + " closed")) << size << false;
            QTest::newRow(qPrintable(name + " open")) << size << true;
        }
    }
    void resizeWithoutOverlap()
    {
        QFETCH(QSize, size);
        QFETCH(bool, panelOpen);
        // The cloud engine shows the panel's fourth row.
        UserDefaults::shared().set("WhisperEngine", "groq");
        // The engine is already stored here, so the page starts with the cloud engine and the
        // panel opens with its key row.
        makePage(size);
        if (panelOpen)
            page().toggleSettings();
        // leaves() always includes this button, and a layout gives a hidden widget no place, so it
        // has to be shown before it is measured.
        page().deleteAudioButton->show();
        // Asks for the size again, since the open panel and the delete button have changed what
        // the page has to fit in.
        page().resize(size);
        QCoreApplication::processEvents();
        QCOMPARE(page().statusBarView->height(), panelOpen ? 96 : 24);
        // For a request of 100 this only asks for a width of at least 100; for the larger sizes it
        // asks for at least 501.
        QVERIFY(page().width() >= qMin(size.width(), 501));

        const QRect bounds = page().rect();
        // Collected after the panel was toggled, because the list depends on which of the panel's
        // controls are shown.
        const QList<QWidget*> views = leaves();
        for (QWidget* view : views) {
            const QRect rect = inPage(view, &page());
            // Emptiness is tested as well because a view squeezed to nothing covers no other and
            // could slip through the overlap check.
            QVERIFY2(!rect.isEmpty() && bounds.contains(rect),
                     qPrintable(view->objectName() + u' ' + view->metaObject()->className()));
        }
        for (qsizetype a = 0; a < views.size(); ++a) {
            // Starting at a + 1 compares each pair once and no view with itself; the 20 views of a
            // closed panel make 190 pairs.
            for (qsizetype b = a + 1; b < views.size(); ++b) {
                const QRect first = inPage(views[a], &page());
                const QRect second = inPage(views[b], &page());
                // Only shared pixels count, so views that touch edge to edge pass.
                QVERIFY2(!first.intersects(second),
                         qPrintable(QStringLiteral("%1 %2 over %3 %4")
                                        .arg(views[a]->objectName(), views[a]->metaObject()->className(),
                                             views[b]->objectName(), views[b]->metaObject()->className())));
            }
        }
    }

    // The settings panel's controls write through the settings and show
    // what they hold; the open panel grows at once for the key row.
    void settingsPanelControls()
    {
        UserDefaults::shared().set("WhisperLanguage", "en");
        UserDefaults::shared().set("WhisperModel", "small");
        UserDefaults::shared().set("WhisperTemperature", 0.3);
        makePage();
        VoiceManagerViewController& p = page();
        // Only what the recogniser on this computer understands.
        QCOMPARE(p.languagePopup->count(), 2);
        QCOMPARE(p.languagePopup->itemText(0), "Auto");
        QCOMPARE(p.languagePopup->currentText(), "English");
        QCOMPARE(p.modelPopup->currentText(), "small");
        // The slider counts in thousandths: 0.3 is stored as a setting and shown as position 300.
        QCOMPARE(p.temperatureSlider->value(), 300);
        QCOMPARE(p.temperatureValueLabel->text(), "0.3");

        p.toggleSettings();
        // The open panel adds 46 to the resting height of 24; the key row of the cloud engine adds
        // another 26, which gives 96.
        QCOMPARE(p.statusBarView->height(), 70);
        QVERIFY(p.settingsPanel->isVisible());
        QCOMPARE(p.gearButton->icon().name(), "gearshape.fill");
        QVERIFY(!p.apiKeyField->isVisible());

        p.temperatureSlider->setValue(460);
        // The label rounds to one decimal, so position 460 reads "0.5", while the setting keeps
        // the finer value.
        QCOMPARE(p.temperatureValueLabel->text(), "0.5");
        // The value passes through a float on its way. 0.46f widened to double is about
        // 0.4600000083, too far from the double 0.46 for QCOMPARE's tolerance. The -1 makes a
        // missing setting fail.
        QCOMPARE(UserDefaults::shared().optionalDouble("WhisperTemperature").value_or(-1), double(0.46f));

        p.engineSegment->setCurrentIndex(1);
        QCOMPARE(p.transcriptionSettings.selectedEngine, "groq");
        QCOMPARE(p.statusBarView->height(), 96);
        QVERIFY(p.apiKeyField->isVisible());
        QVERIFY(p.apiKeyStatusLabel->isVisible());

        // A key typed and committed is stored, the field emptied.
        p.apiKeyField->setText(" gsk_typed ");
        // Return commits the text. The field is then empty, and the placeholder and the status
        // label report that a key is stored.
        QTest::keyClick(p.apiKeyField, Qt::Key_Return);
        QVERIFY(p.apiKeyField->text().isEmpty());
        QCOMPARE(p.apiKeyField->placeholderText(), "saved — type to replace");
        QCOMPARE(p.apiKeyStatusLabel->text(), "✓ saved to the keyring");

        p.taskSegment->setCurrentIndex(1);
        // A missing setting counts as false, so this passes only if the choice was really written.
        QVERIFY(UserDefaults::shared().optionalBool("WhisperTranslate").value_or(false));

        // The pop-up's language goes to the pipeline's setting.
        p.languagePopup->setCurrentIndex(0);
        // Setting the index in code does not emit activated(), which QComboBox sends only for a
        // user's choice, so the test emits it. The index is set first so that the pop-up already
        // shows the entry.
        emit p.languagePopup->activated(0);
        // "Auto" is held as no language at all, not as a code of its own.
        QCOMPARE(p.transcriptionSettings.selectedLanguage, std::nullopt);

        p.engineSegment->setCurrentIndex(0);
        // Going back to the first engine takes the key row away, and the open panel shrinks to 70
        // at once.
        QCOMPARE(p.statusBarView->height(), 70);
        p.toggleSettings();
        QCOMPARE(p.statusBarView->height(), 24);
        QVERIFY(!p.settingsPanel->isVisible());
        QCOMPARE(p.gearButton->icon().name(), "gearshape");

        // Opening animates to the height when the animation runs.
        p.settingsAnimationMs = 200;
        p.toggleSettings();
        // With a duration of 200 ms the height changes while events are handled, so the test waits
        // for 70 instead of reading it straight after the toggle.
        QTRY_COMPARE(p.statusBarView->height(), 70);
    }
};

// The test class with its Q_OBJECT is defined in a .cpp, so the moc output has to be included in
// the same source after the class.
ZX_TEST_MAIN(TestVoiceManagerLayout)
#include "TestVoiceManagerLayout.moc"
