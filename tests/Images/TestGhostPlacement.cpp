/*
 * Checks stored ghost state, ghost geometry and key handling by feeding in plain values and
 * comparing the results. Each function ending in _data fills a table, and the test of the same
 * name runs once per row. The storage tests share one UserDefaults object, which init() resets
 * before every test and every row, so no row sees what another stored. They go in through
 * GhostStore or directly through the defaults, and read back through load(), the typed getters or
 * the JSON file. The geometry and key tests call static functions and take all their input from
 * the row.
 */
#include "Images/GhostGeometry.h"
#include "Images/GhostKeyAction.h"
#include "Images/GhostStore.h"
#include "Platform/UserDefaults.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using Entries = QVariantMap;
using Origin = std::optional<QPointF>;
using Screens = QList<GhostScreen>;
using Screen = std::optional<GhostScreen>;
// QTest keeps table cells by meta type, so custom column types are declared here, at global scope
// and before addColumn or QFETCH uses them. Entries needs no line because QVariantMap is already
// known to Qt.
Q_DECLARE_METATYPE(Origin)
Q_DECLARE_METATYPE(Screens)
Q_DECLARE_METATYPE(Screen)
Q_DECLARE_METATYPE(GhostKeyAction::Kind)

namespace {
// The image whose state the tests save and load.
const QString id = QStringLiteral("0F8E4B2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B");
// A second image, used to show that one image's entries stay out of another's state, apart from
// the shared last opacity.
const QString otherId = QStringLiteral("11111111-2222-3333-4444-555555555555");
// This key holds no image id: a save for one image sets it, and an image with no usable opacity of
// its own reads it.
const QString lastOpacityKey = QStringLiteral("pro.korvinta.Quarvelline.ghost.lastOpacity");

// A 1280 x 1024 screen with a 30-point panel along its top.
GhostScreen panelledScreen(qreal ratio = 1)
{
    // The visible frame loses the panel's 30 points at the top only: 30 + 994 = 1024, so both
    // frames end at the same bottom edge. The expected places further down depend on these
    // numbers.
    return GhostScreen{QRectF(0, 0, 1280, 1024), QRectF(0, 30, 1280, 994), ratio};
}
} // namespace

// The pure rules of the ghost overlay: the per-image state in the user
// defaults, the ghost's size and place and its palette's place over screens
// made up by the test, and what each key does.
class TestGhostPlacement : public QObject {
    Q_OBJECT

    UserDefaults& defaults = UserDefaults::shared();

    // Builds the key through GhostStore itself, so the tests follow its key format instead of
    // repeating it.
    static QString field(const QString& name) { return GhostStore::key(id, name); }

private slots:
    // QTest calls this before each row of a table too, so entries written for one row are gone
    // before the next.
    void init() { defaults.resetForTesting(); }

    // Each row gives the entries to store and the state expected from them. Cells must follow the
    // order of the columns. Where nothing usable is stored, the state is opacity 0.5, scale 1,
    // unlocked and without an origin.
    void loadReadsStoredValues_data()
    {
        QTest::addColumn<Entries>("stored");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<Origin>("origin");

        QTest::newRow("fresh installation") << Entries{} << 0.5 << 1.0 << false << Origin{};
        // Values within range come back unchanged, and a negative coordinate is a valid place.
        QTest::newRow("as stored") << Entries{{field("opacity"), 0.3}, {field("scale"), 2.0},
                                              {field("locked"), true}, {field("x"), 40.5}, {field("y"), -7.0}}
                                   << 0.3 << 2.0 << true << Origin(QPointF(40.5, -7));
        // Opacity is held between 0.05 and 1, so a stored 0 still gives a faintly visible ghost.
        // The scale rows below show the same for 0.1 to 4.
        QTest::newRow("opacity 0 clamped") << Entries{{field("opacity"), 0.0}} << 0.05 << 1.0 << false << Origin{};
        QTest::newRow("opacity 7 clamped") << Entries{{field("opacity"), 7.0}} << 1.0 << 1.0 << false << Origin{};
        QTest::newRow("scale 10 clamped") << Entries{{field("scale"), 10.0}} << 0.5 << 4.0 << false << Origin{};
        QTest::newRow("scale 10000 clamped") << Entries{{field("scale"), 10000.0}} << 0.5 << 4.0 << false << Origin{};
        QTest::newRow("scale 0 clamped") << Entries{{field("scale"), 0.0}} << 0.5 << 0.1 << false << Origin{};
        QTest::newRow("whole numbers are numbers")
            << Entries{{field("opacity"), qint64(1)}, {field("scale"), qint64(2)}, {field("x"), qint64(3)},
                       {field("y"), qint64(4)}}
            << 1.0 << 2.0 << false << Origin(QPointF(3, 4));
        // The text is not parsed, although it looks like a number: 0.9 is ignored and the last
        // opacity, 0.7, is used before the default of 0.5.
        QTest::newRow("opacity text falls back to the last opacity")
            << Entries{{field("opacity"), QStringLiteral("0.9")}, {lastOpacityKey, 0.7}} << 0.7 << 1.0 << false
            << Origin{};
        // A flag is not taken for the number 1; if it were, this row would load an opacity of 1.0.
        QTest::newRow("opacity flag counts as absent") << Entries{{field("opacity"), true}} << 0.5 << 1.0 << false
                                                       << Origin{};
        QTest::newRow("scale text counts as absent") << Entries{{field("scale"), QStringLiteral("3")}} << 0.5 << 1.0
                                                     << false << Origin{};
        QTest::newRow("lock text counts as absent") << Entries{{field("locked"), QStringLiteral("true")}} << 0.5
                                                    << 1.0 << false << Origin{};
        // The conversion works in this direction only: a number can stand for a flag, while a flag
        // does not stand for a number and text stands for neither.
        QTest::newRow("lock as a number") << Entries{{field("locked"), qint64(1)}} << 0.5 << 1.0 << true << Origin{};
        // An origin needs both coordinates. One alone, or one beside a value of the wrong type,
        // gives no origin rather than a place with a zero filled in.
        QTest::newRow("x without y") << Entries{{field("x"), 10.0}} << 0.5 << 1.0 << false << Origin{};
        QTest::newRow("y of another type") << Entries{{field("x"), 10.0}, {field("y"), QStringLiteral("20")}} << 0.5
                                           << 1.0 << false << Origin{};
        // The fallback goes through the same limits as an image's own opacity: 0 becomes 0.05.
        QTest::newRow("last opacity clamped") << Entries{{lastOpacityKey, 0.0}} << 0.05 << 1.0 << false << Origin{};
        QTest::newRow("last opacity of another type") << Entries{{lastOpacityKey, QStringLiteral("0.2")}} << 0.5
                                                      << 1.0 << false << Origin{};
        // The other image's 0.2 must not act as a last opacity either; only the shared key does
        // that, so 0.5 is expected.
        QTest::newRow("another image's values") << Entries{{GhostStore::key(otherId, "opacity"), 0.2},
                                                           {GhostStore::key(otherId, "x"), 5.0},
                                                           {GhostStore::key(otherId, "y"), 5.0}}
                                                << 0.5 << 1.0 << false << Origin{};
    }

    // Writes the row's entries straight into the defaults, bypassing save(), so that load() also
    // meets types and ranges that a save would not produce.
    void loadReadsStoredValues()
    {
        // QFETCH looks a column up by the variable's name, so name and type must match the
        // addColumn call.
        QFETCH(Entries, stored);
        QFETCH(double, opacity);
        QFETCH(double, scale);
        QFETCH(bool, locked);
        QFETCH(Origin, origin);
        for (auto it = stored.begin(); it != stored.end(); ++it)
            defaults.set(it.key(), it.value());

        const GhostState state = GhostStore(defaults).load(id);
        QCOMPARE(state.opacity, opacity);
        QCOMPARE(state.scale, scale);
        QCOMPARE(state.locked, locked);
        // No column is needed for this: click-through is off after loading, whatever the row
        // stored.
        QCOMPARE(state.clickThrough, false);
        QCOMPARE(state.origin, origin);
    }

    void saveWritesTypedValuesButNeverClickThrough()
    {
        const GhostStore store(defaults);
        // The members are opacity, scale, locked, click-through and origin, in that order.
        // Click-through is on here so that the checks below can show it is dropped.
        store.save({0.3, 2.5, true, true, QPointF(12.5, 40)}, id);

        QCOMPARE(defaults.optionalDouble(field("opacity")), 0.3);
        QCOMPARE(defaults.optionalDouble(field("scale")), 2.5);
        QCOMPARE(defaults.optionalBool(field("locked")), true);
        QCOMPARE(defaults.optionalDouble(field("x")), 12.5);
        QCOMPARE(defaults.optionalDouble(field("y")), 40.0);
        // One save writes the opacity twice, under the image's key and under the shared one.
        QCOMPARE(defaults.optionalDouble(lastOpacityKey), 0.3);
        QVERIFY(!defaults.contains(field("clickThrough")));
        const GhostState loaded = store.load(id);
        QCOMPARE(loaded.clickThrough, false);
        QCOMPARE(loaded.origin, Origin(QPointF(12.5, 40)));
    }

    // A value already stored is left alone; one of another type is not.
    void saveReplacesValuesOfAnotherType()
    {
        // The stored values stand for the same numbers and flag as the saved ones, so only their
        // types can call for a write: text for the opacity, whole numbers for the scale, lock and
        // x. Only y already has its final type.
        defaults.set(field("opacity"), QStringLiteral("0.3"));
        defaults.set(field("scale"), qint64(2));
        defaults.set(field("locked"), qint64(0));
        defaults.set(field("x"), qint64(5));
        defaults.set(field("y"), 6.0);
        GhostStore(defaults).save({0.3, 2.0, false, false, QPointF(5, 6)}, id);

        QCOMPARE(defaults.optionalDouble(field("opacity")), 0.3);
        QCOMPARE(defaults.optionalDouble(field("scale")), 2.0);
        QCOMPARE(defaults.optionalBool(field("locked")), false);
        QCOMPARE(defaults.optionalDouble(field("x")), 5.0);
        QCOMPARE(defaults.optionalDouble(field("y")), 6.0);
    }

    // A missing origin in a save means "no change", not "erase": the second save updates the
    // opacity to 0.6 but keeps the place from the first.
    void absentOriginLeavesStoredPlace()
    {
        const GhostStore store(defaults);
        store.save({0.4, 1.0, false, false, QPointF(300, 200)}, id);
        store.save({0.6, 1.0, false, false, std::nullopt}, id);

        const GhostState loaded = store.load(id);
        QCOMPARE(loaded.opacity, 0.6);
        QCOMPARE(loaded.origin, Origin(QPointF(300, 200)));
    }

    void lastOpacityCarriesToAnImageWithoutOne()
    {
        const GhostStore store(defaults);
        store.save({0.3, 1.0, false, false, std::nullopt}, id);

        QCOMPARE(store.lastOpacity(), 0.3);
        // The second image has no entry of its own, so it starts with the opacity last saved for
        // the first.
        QCOMPARE(store.load(otherId).opacity, 0.3);
        QCOMPARE(store.load(otherId).scale, 1.0);
    }

    // What a restart reads: the stored file, each value with its type.
    void savedStateReachesTheFile()
    {
        GhostStore(defaults).save({0.25, 3.0, true, false, QPointF(-40, 15)}, id);

        // The file is read directly, right after the save and without going through the defaults,
        // so the values must be on disk by the time save() returns.
        QFile file(defaults.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
        // Each entry is an object with a "type" and a "value". A missing entry yields an empty
        // object, whose type reads as empty text, so the type checks fail instead of passing by
        // accident.
        const auto entry = [&](const QString& name) { return stored.value(field(name)).toObject(); };
        QCOMPARE(entry("opacity").value("type").toString(), QStringLiteral("double"));
        QCOMPARE(entry("opacity").value("value").toDouble(), 0.25);
        QCOMPARE(entry("scale").value("value").toDouble(), 3.0);
        QCOMPARE(entry("locked").value("type").toString(), QStringLiteral("bool"));
        QCOMPARE(entry("locked").value("value").toBool(), true);
        QCOMPARE(entry("x").value("value").toDouble(), -40.0);
        QCOMPARE(entry("y").value("value").toDouble(), 15.0);
        QCOMPARE(stored.value(lastOpacityKey).toObject().value("value").toDouble(), 0.25);
    }

    // A ghost saves at every step of a drag: values stored already do not
    // rewrite the settings file; a changed one writes everything again.
    void anUnchangedSaveLeavesTheFileAlone()
    {
        const GhostStore store(defaults);
        const GhostState state{0.4, 2.0, false, false, QPointF(10, 20)};
        store.save(state, id);
        // With the file deleted, any write shows up as the file existing again, which needs no
        // comparison of timestamps. The defaults still hold the values in memory, so the second
        // save finds nothing changed.
        QVERIFY(QFile::remove(defaults.filePath()));
        store.save(state, id);
        QVERIFY(!QFile::exists(defaults.filePath()));

        GhostState moved = state;
        // Only x differs, by one point. The unchanged opacity is checked in the new file as well,
        // since the rewrite must bring back the entries lost with the deleted file.
        moved.origin = QPointF(11, 20);
        store.save(moved, id);
        QFile file(defaults.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(stored.value(field("x")).toObject().value("value").toDouble(), 11.0);
        QCOMPARE(stored.value(field("opacity")).toObject().value("value").toDouble(), 0.4);
    }

    void scaleFactor_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<qreal>("factor");
        // Without a screen the factor is 2, not 1.
        QTest::newRow("no screen") << Screen{} << qreal(2);
        QTest::newRow("ratio 1") << Screen(panelledScreen(1)) << qreal(1);
        QTest::newRow("ratio 2") << Screen(panelledScreen(2)) << qreal(2);
        QTest::newRow("ratio 1.5") << Screen(panelledScreen(1.5)) << qreal(1.5);
        // A ratio of zero or less is replaced by 1. The factor divides the image's pixels, so zero
        // would give no usable size.
        QTest::newRow("ratio 0") << Screen(panelledScreen(0)) << qreal(1);
        QTest::newRow("negative ratio") << Screen(panelledScreen(-2)) << qreal(1);
    }

    void scaleFactor()
    {
        QFETCH(Screen, screen);
        QFETCH(qreal, factor);
        QCOMPARE(GhostGeometry::scaleFactor(screen), factor);
    }

    // The size is pixels times scale divided by the screen's factor: 400 x 300 at scale 1 on ratio
    // 2 gives 200 x 150, and at scale 4 on ratio 1 gives 1600 x 1200.
    void ghostSize_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("one image pixel per device pixel") << 1.0 << QSize(400, 300) << Screen(panelledScreen(2))
                                                          << QSizeF(200, 150);
        QTest::newRow("no screen counts as ratio 2") << 1.0 << QSize(400, 300) << Screen{} << QSizeF(200, 150);
        QTest::newRow("scale 4 on ratio 1") << 4.0 << QSize(400, 300) << Screen(panelledScreen(1))
                                            << QSizeF(1600, 1200);
        QTest::newRow("scale 0.1 on ratio 1") << 0.1 << QSize(400, 300) << Screen(panelledScreen(1))
                                              << QSizeF(40, 30);
    }

    void ghostSize()
    {
        QFETCH(double, scale);
        QFETCH(QSize, pixels);
        QFETCH(Screen, screen);
        QFETCH(QSizeF, size);
        QCOMPARE(GhostGeometry::ghostSize(scale, pixels, screen), size);
    }

    void ghostOrigin_data()
    {
        QTest::addColumn<Origin>("stored");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<Screens>("screens");
        QTest::addColumn<QPointF>("origin");
        // Adjoins the first screen's right edge, covers x from 1280 to 2080, and has no panel, so
        // its two frames are equal.
        const GhostScreen right{QRectF(1280, 0, 800, 600), QRectF(1280, 0, 800, 600), 1};

        QTest::newRow("no screen") << Origin{} << QSizeF(200, 150) << Screens{} << QPointF(120, 120);
        // With no screen to measure against, a stored place is returned as it is, however far out;
        // without a stored one the fixed place 120, 120 is used.
        QTest::newRow("no screen, stored") << Origin(QPointF(-5000, 9)) << QSizeF(200, 150) << Screens{}
                                           << QPointF(-5000, 9);
        // x = (1280 - 200) / 2 = 540 and y = 30 + (994 - 150) / 2 = 452. Centring in the full
        // frame would give y = 437 instead.
        QTest::newRow("centred in the visible frame") << Origin{} << QSizeF(200, 150) << Screens{panelledScreen()}
                                                      << QPointF(540, 452);
        // The first screen in the list counts, not the one at 0, 0: x = 1280 + (800 - 200) / 2 =
        // 1580, y = (600 - 150) / 2 = 225.
        QTest::newRow("centred on the first screen") << Origin{} << QSizeF(200, 150)
                                                     << Screens{right, panelledScreen()} << QPointF(1580, 225);
        QTest::newRow("stored on the second screen") << Origin(QPointF(1500, 400)) << QSizeF(200, 150)
                                                     << Screens{panelledScreen(), right} << QPointF(1500, 400);
        // The ghost still reaches 50 points into the screen from the left and ends at y = 50,
        // below the panel's 30, so part of it can be seen and the place is kept.
        QTest::newRow("stored partly off the screen") << Origin(QPointF(-150, -100)) << QSizeF(200, 150)
                                                      << Screens{panelledScreen()} << QPointF(-150, -100);
        // Once nothing of the ghost would show, it is brought fully inside the visible frame: x =
        // 1280 - 200 = 1080. The y of 500 already fits and stays.
        QTest::newRow("stored far off to the right") << Origin(QPointF(1e6, 500)) << QSizeF(200, 150)
                                                     << Screens{panelledScreen()} << QPointF(1080, 500);
        QTest::newRow("stored far off above") << Origin(QPointF(100, -1e6)) << QSizeF(200, 150)
                                              << Screens{panelledScreen()} << QPointF(100, 30);
        // The same rule after a screen is unplugged: x = 1500 lies past the remaining screen and
        // becomes 1080, while y = 700 fits, as 700 + 150 is less than 1024.
        QTest::newRow("stored where a removed screen was") << Origin(QPointF(1500, 700)) << QSizeF(200, 150)
                                                           << Screens{panelledScreen()} << QPointF(1080, 700);
    }

    void ghostOrigin()
    {
        QFETCH(Origin, stored);
        QFETCH(QSizeF, size);
        QFETCH(Screens, screens);
        QFETCH(QPointF, origin);
        QCOMPARE(GhostGeometry::ghostOrigin(stored, size, screens), origin);
    }

    void paletteOrigin_data()
    {
        QTest::addColumn<QRectF>("ghost");
        QTest::addColumn<Screens>("screens");
        QTest::addColumn<QPointF>("origin");
        const Screens screens{panelledScreen()};

        // For the 340 x 50 palette, x = 400 + 100 - 170 = 330 centres it on the ghost, and y = 300
        // - 6 - 50 = 244 leaves a gap of 6.
        QTest::newRow("6 above, centred") << QRectF(400, 300, 200, 150) << screens << QPointF(330, 244);
        // The limit case: 86 - 56 = 30 is exactly the top of the visible frame and still counts as
        // room.
        QTest::newRow("just room above") << QRectF(400, 86, 200, 150) << screens << QPointF(330, 30);
        // One point higher, 85 - 56 = 29 would lie under the panel, so the palette goes below the
        // ghost: 85 + 150 + 6 = 241.
        QTest::newRow("under the top panel goes below") << QRectF(400, 85, 200, 150) << screens
                                                        << QPointF(330, 241);
        QTest::newRow("top of the screen goes below") << QRectF(400, 0, 200, 150) << screens << QPointF(330, 156);
        // Below would be 1010 + 6 = 1016, which leaves no room for 50 points, so y stops at 1024 -
        // 50 = 974. The palette then overlaps the ghost but stays reachable.
        QTest::newRow("below, not under the frame") << QRectF(400, 0, 200, 1010) << screens << QPointF(330, 974);
        QTest::newRow("left edge") << QRectF(0, 300, 100, 100) << screens << QPointF(0, 244);
        // Centring gives 1200 + 40 - 170 = 1070, which is cut to 1280 - 340 = 940. At the left
        // edge, -120 becomes 0 in the same way.
        QTest::newRow("right edge") << QRectF(1200, 300, 80, 80) << screens << QPointF(940, 244);
        QTest::newRow("off the right edge") << QRectF(1500, 300, 80, 80) << screens << QPointF(940, 244);
        // The ghost lies on the second screen, yet the palette is kept within the first one in the
        // list.
        QTest::newRow("first screen's frame on two screens")
            << QRectF(1500, 300, 80, 80)
            << Screens{panelledScreen(), GhostScreen{QRectF(1280, 0, 800, 600), QRectF(1280, 0, 800, 600), 1}}
            << QPointF(940, 244);
        // Without a screen the ghost's own frame stands for the visible one.
        QTest::newRow("no screen") << QRectF(120, 120, 200, 150) << Screens{} << QPointF(-20, 220);
    }

    // In the row without a screen the frame is narrower than the palette, and the right limit wins
    // over the left: 320 - 340 = -20. Below would be 276, so y stops at 270 - 50 = 220.
    void paletteOrigin()
    {
        QFETCH(QRectF, ghost);
        QFETCH(Screens, screens);
        QFETCH(QPointF, origin);
        QCOMPARE(GhostGeometry::paletteOrigin(ghost, QSizeF(340, 50), screens), origin);
    }

    // An arrow moves by 1 point, by 0.5 with Alt and by 10 with Shift. Locking stops the arrows
    // only; Escape and Space keep working.
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<GhostKeyAction::Kind>("kind");
        QTest::addColumn<QPointF>("delta");
        const Qt::KeyboardModifiers none;
        // Cells must have exactly the column's type, so single modifiers are wrapped in
        // Qt::KeyboardModifiers and keys are cast to int in the rows below.
        const Qt::KeyboardModifiers shiftAlt = Qt::ShiftModifier | Qt::AltModifier;

        QTest::newRow("right") << int(Qt::Key_Right) << none << false << GhostKeyAction::move << QPointF(1, 0);
        QTest::newRow("right, alt") << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::AltModifier) << false
                                    << GhostKeyAction::move << QPointF(0.5, 0);
        QTest::newRow("right, shift") << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::ShiftModifier) << false
                                      << GhostKeyAction::move << QPointF(10, 0);
        // Shift wins over Alt: the step is 10, neither 0.5 nor a mix of the two.
        QTest::newRow("right, shift and alt") << int(Qt::Key_Right) << shiftAlt << false << GhostKeyAction::move
                                              << QPointF(10, 0);
        QTest::newRow("left") << int(Qt::Key_Left) << none << false << GhostKeyAction::move << QPointF(-1, 0);
        QTest::newRow("up goes up the screen") << int(Qt::Key_Up) << none << false << GhostKeyAction::move
                                               << QPointF(0, -1);
        QTest::newRow("down, shift") << int(Qt::Key_Down) << Qt::KeyboardModifiers(Qt::ShiftModifier) << false
                                     << GhostKeyAction::move << QPointF(0, 10);
        // Control neither changes the step nor makes the key pass on.
        QTest::newRow("control is no step") << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::ControlModifier)
                                            << false << GhostKeyAction::move << QPointF(-1, 0);
        // A locked ghost hands the arrow on instead of swallowing it, and the delta is zero.
        QTest::newRow("locked passes on") << int(Qt::Key_Right) << none << true << GhostKeyAction::passOn
                                          << QPointF();
        QTest::newRow("locked, shift passes on") << int(Qt::Key_Up) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                                 << true << GhostKeyAction::passOn << QPointF();
        QTest::newRow("escape") << int(Qt::Key_Escape) << none << false << GhostKeyAction::close << QPointF();
        QTest::newRow("escape, locked") << int(Qt::Key_Escape) << none << true << GhostKeyAction::close << QPointF();
        QTest::newRow("space") << int(Qt::Key_Space) << none << false << GhostKeyAction::blink << QPointF();
        QTest::newRow("space, locked") << int(Qt::Key_Space) << none << true << GhostKeyAction::blink << QPointF();
        QTest::newRow("a letter") << int(Qt::Key_A) << none << false << GhostKeyAction::passOn << QPointF();
        QTest::newRow("return") << int(Qt::Key_Return) << none << false << GhostKeyAction::passOn << QPointF();
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, locked);
        QFETCH(GhostKeyAction::Kind, kind);
        QFETCH(QPointF, delta);
        const GhostKeyAction action = GhostKeyAction::forKey(key, modifiers, locked);
        QCOMPARE(action.kind, kind);
        // The delta is compared for every kind, so an action that is not a move must carry a zero
        // delta.
        QCOMPARE(action.delta, delta);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this source
// file, and it has to come after the class.
ZX_TEST_MAIN(TestGhostPlacement)
#include "TestGhostPlacement.moc"
