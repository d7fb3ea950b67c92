#include "ModalRuns.h"
#include "OpenboxSession.h"
#include "Platform/AlertPresenter.h"
#include "Platform/X11Connection.h"
#include "TestMain.h"

#include <QMessageBox>
#include <QScreen>
#include <QWindow>

// The application's alerts on a desktop whose window manager writes each
// window's title across its frame: the alert is wide enough for the whole
// title to be written there, as it is on a wide window, not cut short in
// the middle ("Clear Cli… History?").
namespace {

// Which pixels of the frame's title bar are drawn on, row by row: those
// that stand out from the colour most of their row has (the bar's ground,
// a vertical gradient).
using InkMask = QList<QList<bool>>;

// The title bar of a shown top-level window as the screen has it; null until
// the window manager has framed it.
QImage titleBarOf(const QWidget* window)
{
    const QList<uint32_t> extents =
        X11Connection::values32(uint32_t(window->windowHandle()->winId()), X11Connection::atom("_NET_FRAME_EXTENTS"),
                                6 /* CARDINAL */);
    if (extents.size() != 4 || extents[2] < 8)
        return {};
    const int left = int(extents[0]), right = int(extents[1]), top = int(extents[2]);
    const QRect client = window->geometry();
    const QImage screen = window->screen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    // The bar without the frame's border lines above and below it.
    return screen.copy(client.left() - left, client.top() - top + 2, client.width() + left + right, top - 4);
}

InkMask inkOf(const QImage& bar)
{
    InkMask mask;
    for (int y = 0; y < bar.height(); ++y) {
        QHash<QRgb, int> counts;
        for (int x = 0; x < bar.width(); ++x)
            ++counts[bar.pixel(x, y)];
        QRgb ground = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most)
                most = it.value(), ground = it.key();
        QList<bool> row;
        for (int x = 0; x < bar.width(); ++x) {
            const QRgb p = bar.pixel(x, y);
            row << (std::abs(qRed(p) - qRed(ground)) + std::abs(qGreen(p) - qGreen(ground)) +
                        std::abs(qBlue(p) - qBlue(ground)) >
                    90);
        }
        mask << row;
    }
    return mask;
}

bool inkInColumn(const InkMask& mask, int x)
{
    for (const QList<bool>& row : mask)
        if (row.value(x))
            return true;
    return false;
}

// The columns of the longest stretch of writing, gaps narrower than a
// word's space within it: the title on a window wide enough for it.
std::pair<int, int> longestWriting(const InkMask& mask)
{
    const int width = mask.isEmpty() ? 0 : int(mask.first().size());
    std::pair<int, int> best{0, 0};
    int start = -1, lastInk = -1;
    for (int x = 0; x <= width; ++x) {
        const bool ink = x < width && inkInColumn(mask, x);
        if (ink) {
            if (start < 0 || x - lastInk > 5)
                start = x;
            lastInk = x;
            if (lastInk + 1 - start > best.second - best.first)
                best = {start, lastInk + 1};
        }
    }
    return best;
}

// The best share of agreeing drawn pixels when the writing of `reference`
// (columns `span`) is laid over `mask` at every place along it.
double bestMatch(const InkMask& reference, std::pair<int, int> span, const InkMask& mask)
{
    const int rows = int(std::min(reference.size(), mask.size()));
    const int width = int(mask.isEmpty() ? 0 : mask.first().size());
    const int length = span.second - span.first;
    double best = 0;
    for (int offset = 0; offset + length <= width; ++offset) {
        for (int shift = -1; shift <= 1; ++shift) {
            int agree = 0, drawn = 0;
            for (int y = 0; y < rows; ++y) {
                const int ry = y, my = y + shift;
                if (my < 0 || my >= mask.size())
                    continue;
                for (int x = 0; x < length; ++x) {
                    const bool a = reference[ry][span.first + x];
                    const bool b = mask[my][offset + x];
                    drawn += a || b;
                    agree += a && b;
                }
            }
            if (drawn > 0)
                best = std::max(best, double(agree) / drawn);
        }
    }
    return best;
}

} // namespace

class TestAlertTitleDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

private slots:
    void initTestCase()
    {
        ZX_START_OPENBOX(m_windowManager);
        // The process's first window is framed only once the window manager
        // has settled in; the rows' windows come after it.
        QWidget first;
        first.show();
        QTest::qWaitForWindowExposed(&first, ZX_TRY_TIMEOUT_MS);
        QTest::qWaitFor([&] { return !titleBarOf(&first).isNull(); }, ZX_TRY_TIMEOUT_MS);
    }

    void theWholeTitleIsWrittenOnTheAlertsFrame_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("clear history") << "Clear Clipboard History?"
                                       << "This will permanently delete all clipboard history. "
                                          "Your favorites and saved images will be preserved."
                                       << QStringList{"Cancel", "Clear History"};
        QTest::newRow("delete audio") << "Delete audio file?"
                                      << "The audio file will be permanently deleted. Transcription text will be kept."
                                      << QStringList{"Delete", "Cancel"};
        QTest::newRow("one short button") << "Accessibility Permission Active" << "" << QStringList{"OK"};
    }
    void theWholeTitleIsWrittenOnTheAlertsFrame()
    {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QStringList, buttons);

        // The same title on a window far wider than it: written whole.
        QWidget wide;
        wide.setWindowTitle(title);
        wide.resize(1100, 120);
        wide.show();
        // Framed by the window manager: its title bar is on the screen.
        QTRY_VERIFY_WITH_TIMEOUT(!titleBarOf(&wide).isNull(), 30000);
        QTest::qWait(200); // the frame drawn after it was placed
        const QImage bar = titleBarOf(&wide);
        const InkMask reference = inkOf(bar);
        const std::pair<int, int> writing = longestWriting(reference);
        QVERIFY2(writing.second - writing.first > 40, "no title written on the wide window's frame");

        double match = -1;
        QSize alertSize;
        onceModal(qApp, [&](QWidget* modal) {
            if (QTest::qWaitFor([&] { return !titleBarOf(modal).isNull(); }, ZX_TRY_TIMEOUT_MS)) {
                QTest::qWait(200);
                match = bestMatch(reference, writing, inkOf(titleBarOf(modal)));
            }
            alertSize = modal->size();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                box->done(QDialog::Rejected);
            else
                modal->close();
        });
        AlertPresenter::runModal({.title = title,
                                  .informativeText = text,
                                  .style = AlertPresenter::Style::Warning,
                                  .buttons = buttons,
                                  .cancelButton = int(buttons.size()) - 1});
        QVERIFY2(match >= 0, "the alert was not framed");
        QVERIFY2(match >= 0.85, qPrintable(QStringLiteral("the title matches %1 of the whole one at an alert %2 wide")
                                               .arg(match)
                                               .arg(alertSize.width())));
    }
};

ZX_TEST_MAIN(TestAlertTitleDesktop)
#include "TestAlertTitleDesktop.moc"
