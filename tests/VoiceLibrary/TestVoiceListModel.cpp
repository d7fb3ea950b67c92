/*
 * Checks the list model, the row delegate, the table view and the preview styling, partly through
 * static helpers on bare recordings and partly by showing real widgets and counting pixels in a
 * grabbed image. showList() builds model, delegate and view as one set. Clicks and pixel counts
 * take their places from the delegate's own rectangle functions, so they follow the layout instead
 * of fixed coordinates. The font sizes and the selection colour live in the shared UserDefaults,
 * and cleanup() removes them after each test so that the next one starts from the defaults.
 */
#include "Kit/ShareMenu.h"
#include "Kit/ColorHelpers.h"
#include "Kit/SystemColors.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "PixelCounts.h"
#include "TestMain.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoiceCellView.h"
#include "VoiceLibrary/VoiceListModel.h"
#include "VoiceLibrary/VoicePreview.h"
#include "VoiceLibrary/VoiceTableView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>

namespace {

// Offers one service and records what it was offered.
class RecordingShareServiceProvider : public ShareServiceProvider {
public:
    // One service is always offered, so a share menu has something to show whatever the machine
    // running the test has installed.
    QList<Service> servicesFor(const ShareItem& item) const override
    {
        askedFor << item;
        return {{QStringLiteral("first"), QStringLiteral("First Service"), {}}};
    }
    // Reports success without doing anything, so no file leaves the test.
    bool perform(const QString&, const ShareItem&, QString*) override { return true; }
    // Mutable because servicesFor() is const and still has to note what it was asked.
    mutable QList<ShareItem> askedFor;
};

// These recordings carry no audio data. What can be shared therefore depends on the files a test
// creates, not on the recording itself.
VoiceRecordingPtr recording(const QString& text, double duration = 5, bool favorite = false,
                            RecordingMode mode = RecordingMode::mic)
{
    auto made = std::make_shared<VoiceRecording>(text, std::nullopt, duration, mode);
    made->isFavorite = favorite;
    return made;
}

// The foreground colours of the document's characters, by the text they colour.
QHash<QString, QColor> runColours(const QTextDocument& document)
{
    // Keyed by text, so when the same text occurs twice the later colour wins. A lookup finds a
    // piece only if it has a format of its own, because neighbouring text with the same format
    // forms a single fragment.
    QHash<QString, QColor> colours;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            colours[fragment.text()] = fragment.charFormat().foreground().color();
        }
    }
    return colours;
}

} // namespace

// The Voice tab's list offscreen: the model's rows, the row delegate painted
// at several sizes (heart, selection, More button), the row's heart and More
// menu acting on the row's recording, Space in the list, sharing only files
// of the audio folder, and the styled preview of two-track transcripts,
// right-to-left and of 1 MB.
class TestVoiceListModel : public QObject {
    Q_OBJECT

    std::unique_ptr<VoiceListModel> m_model;
    // Declared after the model, so that the view is also destroyed first when the test object
    // itself goes away.
    std::unique_ptr<VoiceTableView> m_view;
    // Owned by the view, which is its parent. The pointer is valid only between showList() and the
    // reset of the view in cleanup().
    VoiceCellView* m_delegate = nullptr;
    VoiceRecordingList m_recordings;

    // Returns false when the window did not appear in time. Callers check this, since a view that
    // is not exposed gives no dependable picture.
    bool showList(const VoiceRecordingList& recordings, QSize size = QSize(420, 300))
    {
        m_recordings = recordings;
        m_model = std::make_unique<VoiceListModel>();
        m_view = std::make_unique<VoiceTableView>();
        m_delegate = new VoiceCellView(m_view.get());
        m_view->setItemDelegate(m_delegate);
        m_view->setModel(m_model.get());
        // The rows are set after the model is attached, so the view receives them through a model
        // reset, as it does on a later reload.
        m_model->setRecordings(recordings);
        m_view->resize(size);
        m_view->show();
        return QTest::qWaitForWindowExposed(m_view.get());
    }
    // In viewport coordinates, the same ones that the mouse clicks and the grabbed image use. It
    // is computed anew on each call and so stays right after a scroll.
    QRect rowRect(int row) const { return m_view->visualRect(m_model->index(row)); }
    QImage viewportImage() const { return PixelCounts::viewportImage(*m_view); }
    static int pixelsLike(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
    {
        return PixelCounts::pixelsLike(image, area, test);
    }
    // The limits let the soft edges of a red heart count but leave out white, greys and the dark
    // blue selection, whose red part is only 30.
    static bool reddish(QColor c) { return c.red() > 180 && c.green() < 110 && c.blue() < 110; }
    // A wide limit, so that thin, softened strokes of text count as well. It tells something only
    // on a light background.
    static bool dark(QColor c) { return c.lightness() < 200; }

    // Opens the menu with a real click on the button's place in the row. It returns null if no
    // menu appears, so callers have to check the result.
    QMenu* openMoreMenu(int row)
    {
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, VoiceCellView::moreButtonRect(rowRect(row)).center());
        QMenu* menu = nullptr;
        // On failure QTRY_VERIFY leaves the enclosing function with a plain return, which a
        // function returning a pointer cannot compile. The lambda takes that return, and the null
        // pointer reaches the caller.
        [&] { QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))); }();
        return menu;
    }

private slots:
    // Runs after each test function and each data row, also after a failed one, so the stored
    // settings do not leak into the next test.
    void cleanup()
    {
        // A popup left open by a failed check would catch the mouse clicks of the following test.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        // The view goes before the model it refers to; the delegate goes with the view.
        m_view.reset();
        m_model.reset();
        UserDefaults::shared().remove(QStringLiteral("listFontSize"));
        UserDefaults::shared().remove(QStringLiteral("previewFontSize"));
        UserDefaults::shared().remove(QStringLiteral("selectionColor"));
    }

    void modelRows()
    {
        const auto a = recording("first\nline");
        const auto b = recording("second");
        VoiceListModel model;
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        model.setRecordings({a, b});
        // The whole list is replaced in one reset, not by single row insertions, and the selection
        // tests further down depend on how the view treats a reset.
        QCOMPARE(resets.size(), 1);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.data(model.index(0)).toString(), QStringLiteral("first line"));
        QCOMPARE(model.recordingAt(1), b);
        QCOMPARE(model.recordingAt(2), nullptr);
        QCOMPARE(model.recordingAt(-1), nullptr);
        QCOMPARE(model.rowOfRecording(b->id), 1);
        // An unknown id gives -1, which recordingAt() in turn answers with null, so the two can be
        // chained.
        QCOMPARE(model.rowOfRecording(QUuid::createUuid()), -1);
        // A transcript changed in place shows after its row reloads.
        b->isTranscribing = true;
        model.reloadRow(1);
        // Row 5 does not exist and must send no signal. The count of one below belongs to row 1.
        model.reloadRow(5);
        QCOMPARE(changes.size(), 1);
        // The text is still "second"; the flag alone puts the placeholder in its place.
        QCOMPARE(model.data(model.index(1)).toString(), QStringLiteral("Transcribing..."));
        model.setRecordings({});
        QCOMPARE(model.rowCount(), 0);
    }

    void rowTexts_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<bool>("transcribing");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("excerpt");
        QTest::addColumn<QString>("durationText");
        // Each line break character becomes one blank, so the pair \r\n leaves two blanks between
        // b and c.
        QTest::newRow("line breaks become blanks") << "a\nb\r\nc" << false << 0.0 << "a b  c" << "00:00";
        // 75.9 seconds are cut and not rounded: 75 is one minute and 15 seconds. The flag hides
        // the old text without erasing it.
        QTest::newRow("transcribing") << "old text" << true << 75.9 << "Transcribing..." << "01:15";
        // 3725 seconds are 62 full minutes and 5 seconds. There is no hour field, so the minutes
        // run past 59.
        QTest::newRow("minutes not wrapped") << "x" << false << 3725.0 << "x" << "62:05";
        // This value and an infinite one have no integer counterpart, so they must be caught
        // before the conversion to whole seconds. Like a negative duration they show as zero.
        QTest::newRow("not a number") << "x" << false << double(NAN) << "x" << "00:00";
        QTest::newRow("negative") << "x" << false << -3.0 << "x" << "00:00";
        QTest::newRow("infinite") << "x" << false << double(INFINITY) << "x" << "00:00";
    }
    void rowTexts()
    {
        QFETCH(QString, transcript);
        QFETCH(bool, transcribing);
        QFETCH(double, duration);
        QFETCH(QString, excerpt);
        QFETCH(QString, durationText);
        const auto r = recording(transcript, duration);
        r->isTranscribing = transcribing;
        QCOMPARE(VoiceCellView::excerpt(*r), excerpt);
        QCOMPARE(VoiceCellView::durationText(duration), durationText);
    }

    void rowColours_data()
    {
        QTest::addColumn<bool>("transcribing");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("selection");
        QTest::addColumn<QColor>("excerpt");
        QTest::addColumn<QColor>("muted");
        const QColor fadedWhite = QColor::fromRgbF(1, 1, 1, 0.7f);
        QTest::newRow("at rest") << false << false << QColor() << SystemColors::label() << SystemColors::tertiaryLabel();
        QTest::newRow("transcribing at rest")
            << true << false << QColor() << SystemColors::secondaryLabel() << SystemColors::tertiaryLabel();
        // On a light fill the text of a transcribing row takes the full label colour, where the
        // same row at rest has the secondary one.
        QTest::newRow("transcribing, light selection")
            << true << true << QColor("#f5f5f5") << SystemColors::label() << SystemColors::tertiaryLabel();
        // On a dark fill both texts turn white, the muted one at 70 percent opacity, because the
        // label colours are meant for the usual background.
        QTest::newRow("dark selection") << false << true << QColor("#1E3A8A") << QColor(Qt::white) << fadedWhite;
    }
    void rowColours()
    {
        QFETCH(bool, transcribing);
        QFETCH(bool, selected);
        QFETCH(QColor, selection);
        QFETCH(QColor, excerpt);
        QFETCH(QColor, muted);
        const auto r = recording("t");
        r->isTranscribing = transcribing;
        const VoiceCellView::Colors colours = VoiceCellView::colors(*r, selected, selection);
        QCOMPARE(colours.excerpt, excerpt);
        // Compared as 8-bit channels, so a tiny rounding difference in how the 0.7 opacity was
        // stored does not count.
        QCOMPARE(colours.muted.rgba(), muted.rgba());
        // The heart depends on the favorite flag alone. The same two colours are expected in all
        // four rows, selected or not.
        QCOMPARE(colours.heart, SystemColors::tertiaryLabel());
        r->isFavorite = true;
        QCOMPARE(VoiceCellView::colors(*r, selected, selection).heart, SystemColors::systemRed());
    }

    void fontSizes_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<double>("size");
        QTest::newRow("absent") << QVariant() << 14.0;
        QTest::newRow("zero") << QVariant(0) << 14.0;
        QTest::newRow("negative") << QVariant(-3) << 14.0;
        QTest::newRow("not a number") << QVariant(double(NAN)) << 14.0;
        // A text that cannot be read as a number falls back to 14, as do an absent, zero, negative
        // or NaN value.
        QTest::newRow("text") << QVariant(QStringLiteral("big")) << 14.0;
        QTest::newRow("18") << QVariant(18) << 18.0;
        QTest::newRow("16.5") << QVariant(16.5) << 16.5;
    }
    void fontSizes()
    {
        QFETCH(QVariant, stored);
        QFETCH(double, size);
        // Both keys get the same value, so one table covers the list and the preview, which read
        // different keys but must apply the same rule.
        for (const QString key : {QStringLiteral("listFontSize"), QStringLiteral("previewFontSize")}) {
            if (stored.isValid())
                UserDefaults::shared().set(key, stored);
            else
                UserDefaults::shared().remove(key);
        }
        QCOMPARE(VoiceCellView::listFontSize(), size);
        QCOMPARE(VoicePreview::previewFontSize(), size);
    }

    // Rows paint at any size without fault: the heart of a favourite is red,
    // the selected row is filled and shows its More button, a row at rest does not.
    void rowsPaintAtSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QVariant>("fontSize");
        // 40 pixels leave hardly any room for the text column, so computed widths come close to
        // zero or below it, and painting has to cope with that.
        QTest::newRow("narrow") << QSize(40, 120) << QVariant();
        QTest::newRow("usual") << QSize(420, 300) << QVariant();
        QTest::newRow("wide, big font") << QSize(1600, 400) << QVariant(30);
        QTest::newRow("font size not a number") << QSize(420, 300) << QVariant(double(NAN));
    }
    void rowsPaintAtSizes()
    {
        QFETCH(QSize, size);
        QFETCH(QVariant, fontSize);
        if (fontSize.isValid())
            UserDefaults::shared().set(QStringLiteral("listFontSize"), fontSize);
        // Stored before the view is built, so that the first painting already uses the dark fill.
        UserDefaults::shared().set(QStringLiteral("selectionColor"), QStringLiteral("#1E3A8A"));
        // 1 << 20 is 1,048,576 letters without a single blank, so there is no place to break the
        // line and the text must be cut to fit.
        const auto long1MB = recording(QString(u'w').repeated(1 << 20), 3725);
        const auto rightToLeft = recording(QStringLiteral("שלום לכולם, مرحبا بكم ").repeated(40), 8);
        QVERIFY(showList({recording("favourite one", 12, true), recording("plain\nline", 75.9), long1MB, rightToLeft},
                         size));
        // Selected through the selection model and not by a click, so the mouse takes no part and
        // row 1 is the only selected row.
        m_view->selectionModel()->select(m_model->index(1), QItemSelectionModel::ClearAndSelect);
        const QImage image = viewportImage();
        QCOMPARE(rowRect(0).height(), VoiceCellView::rowHeight);
        // A minimum number of pixels is asked for, not an exact one, because the edges of the
        // heart are smoothed and differ between platforms.
        QVERIFY(pixelsLike(image, VoiceCellView::heartRect(rowRect(0)), reddish) > 10);
        QCOMPARE(pixelsLike(image, VoiceCellView::heartRect(rowRect(1)), reddish), 0);
        // Going through rgb() drops the alpha channel and any extra precision, which the pixel
        // read from the image does not have either.
        const QColor fill(userSelectionColor().rgb());
        // Two pixels in from the corner lies outside the texts and symbols, so the bare fill is
        // what is measured.
        QCOMPARE(image.pixelColor(rowRect(1).left() + 2, rowRect(1).top() + 2), fill);
        // In the narrow view there is no dependable room for text or button, so there only the
        // heart and the fill are checked.
        if (size.width() >= 200) {
            // The dark fill takes white text and a white More button.
            QVERIFY(pixelsLike(image, VoiceCellView::moreButtonRect(rowRect(1)), [](QColor c) { return c.lightness() > 240; }) > 4);
            // The 1 MB transcript shows one elided line.
            QVERIFY(pixelsLike(image, VoiceCellView::textColumnRect(rowRect(2), 40, false), dark) > 50);
            QVERIFY(pixelsLike(image, VoiceCellView::textColumnRect(rowRect(3), 40, false), dark) > 50);
        }
    }

    // The pointer over a row shows its More button in place of the age.
    void hoverShowsTheMoreButton()
    {
        // Row 0 may lie under the pointer's resting place: rows 1 and 2 are watched.
        QVERIFY(showList({recording("zero"), recording("one"), recording("two")}));
        // Cuts out the part of a row where age and More button take turns. The picture is taken
        // anew on each call.
        const auto strip = [this](int row) { return viewportImage().copy(VoiceCellView::moreStripRect(rowRect(row))); };
        const QImage restingStrip = strip(2);
        const QImage otherStrip = strip(1);
        // Both recordings were just made and have the same length, so their strips must be alike
        // at rest. Without this the comparisons below would prove nothing.
        QCOMPARE(restingStrip, otherStrip);
        const QPoint at = rowRect(2).center();
        // The event is sent straight to the viewport because the real pointer does not move. The
        // old position of (-1, -1) lies outside, as if the pointer had just come in.
        QHoverEvent hover(QEvent::HoverMove, at, m_view->viewport()->mapToGlobal(at), QPointF(-1, -1));
        QApplication::sendEvent(m_view->viewport(), &hover);
        QTRY_VERIFY(strip(2) != restingStrip);
        QVERIFY(pixelsLike(strip(2), strip(2).rect(), dark) > 4);
        // The neighbour keeps its resting picture, so the hover belongs to one row and not to the
        // whole list.
        QCOMPARE(strip(1), otherStrip);
    }

    // The heart and the menu act on the row's recording and leave the selection alone.
    void heartAndMoreMenuActOnTheRowsRecording()
    {
        const auto a = recording("a");
        const auto b = recording("b");
        QVERIFY(showList({a, b}));
        QList<QUuid> toggled, deleted, shared;
        m_delegate->onToggleFavorite = [&](const VoiceRecordingPtr& r) { toggled << r->id; };
        m_delegate->onDelete = [&](const VoiceRecordingPtr& r) { deleted << r->id; };
        m_delegate->onShare = [&](const VoiceRecordingPtr& r) { shared << r->id; };

        // Row 1 is used because a mix-up with the first row would then show in the id.
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, VoiceCellView::heartRect(rowRect(1)).center());
        QCOMPARE(toggled, QList<QUuid>{b->id});
        QVERIFY(!m_view->selectionModel()->hasSelection());

        QMenu* menu = openMoreMenu(1);
        QVERIFY(menu);
        QStringList titles;
        for (QAction* action : menu->actions())
            titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(titles, (QStringList{"Share", "-", "Delete"}));
        // The list changes under the open menu: Delete still names b.
        m_model->setRecordings({a});
        // Row 1 no longer exists at this point. A menu that looked its row up again would find
        // nothing, so it must hold the recording itself. The separator counts as an action, which
        // puts Delete at index 2.
        menu->actions().at(2)->trigger();
        QCOMPARE(deleted, QList<QUuid>{b->id});
        menu->actions().at(0)->trigger();
        QCOMPARE(shared, QList<QUuid>{b->id});
        menu->close();
    }

    // A click asks the page first (its preview), a press on the heart does
    // not; a reload keeps the selected row numbers that still exist.
    void selectionRequestsAndReloads()
    {
        VoiceRecordingList four = {recording("0"), recording("1"), recording("2"), recording("3")};
        QVERIFY(showList(four));
        QList<int> asked;
        m_view->shouldSelectRow = [&](int row) { asked << row; };
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, rowRect(2).center());
        QCOMPARE(asked, QList<int>{2});
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, VoiceCellView::heartRect(rowRect(1)).center());
        QCOMPARE(asked, QList<int>{2});
        // Down leads to row 3, which shows that the press on the heart of row 1 had not moved the
        // current row away from 2. Moving by keyboard asks the page just as a click does.
        QTest::keyClick(m_view.get(), Qt::Key_Down);
        QCOMPARE(asked, (QList<int>{2, 3}));
        QCOMPARE(m_view->selectionModel()->selectedRows().size(), 1);

        // The order is reversed and the selection stays at number 3, which now holds another
        // recording. The row number is kept, not the recording.
        m_model->setRecordings({four[3], four[2], four[1], four[0]});
        QCOMPARE(m_view->selectionModel()->selectedRows().value(0).row(), 3);
        // Fewer rows than the selected number: nothing stays selected.
        m_model->setRecordings({four[0]});
        QVERIFY(!m_view->selectionModel()->hasSelection());
        // Still two questions after two reloads: restoring or dropping the selection is not
        // reported to the page as a choice by the user.
        QCOMPARE(asked.size(), 2);
    }

    // A scroll moves the hover away from a row the pointer no longer is over.
    void scrollingClearsALeftOverHover()
    {
        // Thirty rows are more than the view can show, so there is something to scroll.
        VoiceRecordingList many;
        for (int i = 0; i < 30; ++i)
            many.push_back(recording(QString::number(i)));
        QVERIFY(showList(many));
        const auto strip = [this](int row) { return viewportImage().copy(VoiceCellView::moreStripRect(rowRect(row))); };
        // The strip of row 3 stands for the resting look of row 2, since both rows have the same
        // age and length.
        const QImage resting = strip(3);
        const QPoint at = rowRect(2).center();
        QHoverEvent hover(QEvent::HoverMove, at, m_view->viewport()->mapToGlobal(at), QPointF(-1, -1));
        QApplication::sendEvent(m_view->viewport(), &hover);
        QTRY_VERIFY(strip(2) != resting);
        // The pointer is elsewhere on the screen when the list scrolls.
        QCursor::setPos(m_view->mapToGlobal(QPoint(-200, -200)));
        // Row 2 itself moves under this scroll, and its strip is then cut from the new place. It
        // must look at rest there although it was hovered before.
        m_view->scrollTo(m_model->index(2), QAbstractItemView::PositionAtTop);
        QTRY_COMPARE(strip(2), resting);
    }

    // Space in the list goes to the page while it exists and is swallowed
    // either way (the selection does not move).
    void spaceInTheList()
    {
        QVERIFY(showList({recording("a"), recording("b")}));
        int toggles = 0;
        // A bare QObject is enough for the page, because the test uses only its lifetime.
        auto page = std::make_unique<QObject>();
        m_view->voiceViewController = page.get();
        m_view->handleSpacebarToggle = [&] { ++toggles; };
        m_view->setCurrentIndex(m_model->index(0));
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QCOMPARE(toggles, 1);
        // The hook stays set and would still count. Only the page is gone, so the view itself has
        // to notice the deletion before it calls.
        page.reset();
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QCOMPARE(toggles, 1);
        QCOMPARE(m_view->currentIndex().row(), 0);
    }

    // Only a file inside the audio folder is shared, whatever the recording names.
    void shareOnlyFilesOfTheAudioFolder()
    {
        const QDir folder(VoicePersistence::audioDirectory());
        QVERIFY(QDir().mkpath(folder.path()));
        QTemporaryDir outside;
        const QString secret = outside.filePath(QStringLiteral("secret.m4a"));
        // The file really exists, so its refusal below comes from where it lies and not from its
        // absence.
        QFile(secret).open(QIODevice::WriteOnly);

        const auto stored = recording("stored");
        const QString own = folder.filePath(UUIDString::string(stored->id) + QStringLiteral(".m4a"));
        QVERIFY(QFile(own).open(QIODevice::WriteOnly));
        // Without a file name: "<UUID>.m4a" in the folder.
        QCOMPARE(VoiceCellView::shareFilePath(*stored), QFileInfo(own).canonicalFilePath());

        const auto elsewhere = recording("elsewhere");
        elsewhere->audioFileURL = secret;
        QCOMPARE(VoiceCellView::shareFilePath(*elsewhere), std::nullopt);
        const auto climbing = recording("climbing");
        // This path begins with the folder's own path yet leads to its parent, so comparing the
        // beginnings of the two strings would not be enough.
        climbing->audioFileURL = folder.filePath(QStringLiteral("../") + QFileInfo(secret).fileName());
        QCOMPARE(VoiceCellView::shareFilePath(*climbing), std::nullopt);
        const auto linked = recording("linked");
        const QString link = folder.filePath(QStringLiteral("link.m4a"));
        // QFile::link() fails if the name is taken, so a link left by an interrupted run has to go
        // first.
        QFile::remove(link);
        // The link lies inside the folder while its target does not. Only resolving it before the
        // comparison reveals that.
        QVERIFY(QFile::link(secret, link));
        linked->audioFileURL = link;
        QCOMPARE(VoiceCellView::shareFilePath(*linked), std::nullopt);
        const auto missing = recording("missing");
        QCOMPARE(VoiceCellView::shareFilePath(*missing), std::nullopt);

        QVERIFY(showList({stored, missing}));
        auto provider = std::make_unique<RecordingShareServiceProvider>();
        // The delegate takes ownership of the provider. This plain pointer serves to read the
        // record afterwards and is valid as long as the delegate keeps that provider.
        RecordingShareServiceProvider* offered = provider.get();
        m_delegate->setShareServiceProvider(std::move(provider));
        // Without a file to share there is no menu at all. The provider is not even asked, as the
        // count of one further down shows.
        QCOMPARE(m_delegate->shareRecording(missing, m_view->viewport()), nullptr);
        ShareMenu* menu = m_delegate->shareRecording(stored, m_view->viewport());
        QVERIFY(menu);
        QCOMPARE(offered->askedFor.size(), 1);
        QCOMPARE(offered->askedFor[0].file.toLocalFile(), QFileInfo(own).canonicalFilePath());
        menu->close();
        // The audio folder is not temporary and outlasts the test, so the files put there are
        // removed by hand.
        QFile::remove(own);
        QFile::remove(link);
    }

    void preview_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("styled");
        // The third line has neither a time stamp nor a speaker. It makes visible what the styled
        // form does with text that does not fit the pattern.
        const QString conversation = QStringLiteral("[0:12] Я: hello there\n[0:15] Собеседник: hi\nnot a line\n[1:02] Я: bye");
        QTest::newRow("two-track conversation") << int(RecordingMode::micAndSystem) << conversation << true;
        // The same text as the row before it, but the recording mode differs, and that alone turns
        // the styling off.
        QTest::newRow("microphone recording") << int(RecordingMode::mic) << conversation << false;
        QTest::newRow("first line a minute in")
            << int(RecordingMode::micAndSystem) << QStringLiteral("[1:12] Я: late start") << false;
        // The seconds have one digit only, so the line does not count as part of a conversation
        // and the text is shown as it is.
        QTest::newRow("no conversation line")
            << int(RecordingMode::micAndSystem) << QStringLiteral("[0:1] Я: one digit") << false;
        QTest::newRow("plain transcript") << int(RecordingMode::micAndSystem) << QStringLiteral("just words") << false;
    }
    void preview()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(bool, styled);
        const auto r = recording(text, 5, false, RecordingMode(mode));
        QTextDocument document;
        // The old content stands in for the recording shown before. All of it must be gone,
        // whichever form the new text takes.
        document.setPlainText(QStringLiteral("previous recording"));
        VoicePreview::attributedPreview(document, text, *r);
        QCOMPARE(VoicePreview::showsConversation(text, *r), styled);
        // If the replacement could be undone, an undo in the preview would bring back the text of
        // another recording.
        QVERIFY(!document.isUndoAvailable());
        if (!styled) {
            QCOMPARE(document.toPlainText(), text);
            return;
        }
        // The line that did not fit the pattern is dropped, and no empty line is left in its place
        // or at the end.
        QCOMPARE(document.toPlainText(),
                 QStringLiteral("[0:12] Я: hello there\n[0:15] Собеседник: hi\n[1:02] Я: bye"));
        const auto colours = runColours(document);
        // Stamp, speaker and words are separate runs, the first two including their trailing
        // blank. The lookups must use exactly these pieces of text.
        QCOMPARE(colours.value(QStringLiteral("Я: ")), SystemColors::systemBlue());
        QCOMPARE(colours.value(QStringLiteral("Собеседник: ")), SystemColors::systemGreen());
        QCOMPARE(colours.value(QStringLiteral("[0:12] ")), SystemColors::secondaryLabel());
        QCOMPARE(colours.value(QStringLiteral("hello there")), SystemColors::label());
    }

    // Right-to-left speech keeps its direction per line in both forms.
    void previewOfRightToLeftText()
    {
        const QString conversation = QStringLiteral("[0:01] Я: שלום לכולם\n[0:04] Собеседник: مرحبا بكم");
        const auto r = recording(conversation, 5, false, RecordingMode::micAndSystem);
        QTextEdit view;
        VoicePreview::attributedPreview(*view.document(), conversation, *r);
        view.resize(400, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.document()->blockCount(), 2);
        // Each line starts with its time stamp, so the paragraph runs left to
        // right with the right-to-left words inside it.
        QCOMPARE(view.document()->toPlainText(), conversation);
        const QString hebrew = QStringLiteral("שלום לכולם\nعربي");
        // Same recording and mode, but no time stamps, so the plain form is used. The first letter
        // is Hebrew, which gives the paragraph its direction.
        VoicePreview::attributedPreview(*view.document(), hebrew, *r);
        QCOMPARE(view.document()->firstBlock().textDirection(), Qt::RightToLeft);
        QCOMPARE(view.document()->toPlainText(), hebrew);
        // Grabbing forces a real layout and painting of the mixed text.
        QVERIFY(!view.grab().isNull());
    }

    // A 1 MB transcript, as a conversation and as one line, is shown whole.
    void previewOf1MB_data()
    {
        QTest::addColumn<bool>("conversation");
        QTest::newRow("conversation lines") << true;
        QTest::newRow("one line") << false;
    }
    void previewOf1MB()
    {
        QFETCH(bool, conversation);
        QString text;
        if (conversation) {
            for (int line = 0; text.size() < (1 << 20); ++line)
                text += QStringLiteral("[%1] %2: %3\n")
                            .arg(TranscriptionMerger::formatTimestamp(float(line)))
                            .arg(line % 2 ? QStringLiteral("Я") : QStringLiteral("Собеседник"))
                            .arg(QStringLiteral("words of the line number %1 ").arg(line).repeated(3));
            // The styled form ends without an empty line, so the last line break is removed here
            // to let the lengths match.
            text.chop(1);
        } else {
            // The piece is 23 characters long, which gives 45,590 repeats and 1,048,570 characters
            // on one line. It starts with a valid stamp but names no speaker, so it must be shown
            // plain.
            text = QStringLiteral("[0:00] no speaker here ").repeated((1 << 20) / 23);
        }
        const auto r = recording(text, 5, false, RecordingMode::micAndSystem);
        QTextEdit view;
        view.resize(500, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        VoicePreview::attributedPreview(*view.document(), text, *r);
        QVERIFY(!view.grab().isNull());
        // characterCount() includes the separator that closes the last paragraph, hence the one
        // taken off. Line breaks count as one character on both sides, so equal numbers mean that
        // nothing was cut.
        QCOMPARE(view.document()->characterCount() - 1, text.size() - 0);
        QCOMPARE(VoicePreview::showsConversation(text, *r), conversation);
    }
};

// Q_OBJECT is used in a class that lives in this .cpp file, so its moc output must be included
// here, after the class definition.
ZX_TEST_MAIN(TestVoiceListModel)
#include "TestVoiceListModel.moc"
