// The display-settings window's widgets offscreen over the real controller on virtual time: the
// glyphs and drawn elements by pixel probes, drags and keys through QTest, accessibility through
// QAccessible, and the rows' edits read back from the stored choices.

#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/InfoChip.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-kit/SwitchToggle.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/DisplaySettingsView.hpp"
#include "Orvane/ui-settings/MenuPicker.hpp"
#include "Orvane/ui-settings/RotationGlyph.hpp"
#include "Orvane/ui-settings/ScreenArrangementView.hpp"
#include "Orvane/ui-settings/SettingsRows.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/shell/RecordingDesktopLook.hpp"
#include "SettingsFakes.hpp"
#include "tests/support/MainWindowRig.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace orvane {
namespace {

using testsupport::sameColor;
using transport::WireRotation;

// Display ID of the tablet's own virtual screen. It keys the tablet in reader->states and in
// reader->all, apart from IDs 1 and 2 of the computer's screens below.
constexpr std::uint32_t tabletDisplay = 50;
// Screen keys are what positions and screen moves name a screen by, while display IDs address
// pictures and elements on the canvas; the tests check both against each other.
const std::string mainKey = "6A1D4C2E-0000-4000-8000-000000000001";
const std::string sideKey = "6A1D4C2E-0000-4000-8000-000000000002";
const std::string tabletKey = "6A1D4C2E-0000-4000-8000-000000000050";

// The main screen sits at the global origin and carries a fixed reason, so it is the one the
// others are arranged around. Its width of 1512 is the x at which the side screen starts.
const MacScreen mainScreen{
    1, mainKey, "Built-in", Rect{0, 0, 1512, 982}, true, ScreenFixedReason::main, {}};
// Touches the main screen's right edge and ends at x 1512 + 1920 = 3432. Tests that expect a
// contact at 3432 depend on these bounds.
const MacScreen sideScreen{2, sideKey, "Desk", Rect{1512, 0, 1920, 1080}, false, {}, {}};

// The offset runs down the side screen's right edge from its top. That top is at global y 0, so
// here an offset equals the tablet's global y: offset 100 is the fixture's starting place at
// (3432, 100).
TabletPosition rightOfSide(std::int64_t offset) {
    return AnchoredPosition{sideKey, ScreenEdge::right, offset};
}

// Coordinates are truncated to the pixel that holds them, so a probe at y 3.75 reads row 3. The
// result runs from 0 for transparent to 1 for opaque. The caller keeps the point inside the image.
double alphaAt(const QImage& image, double x, double y) {
    return QColor::fromRgba(image.pixel(static_cast<int>(x), static_cast<int>(y))).alphaF();
}

// ---- Glyph and drawn elements -------------------------------------------------------------------

class DrawnTest : public ::testing::Test {
protected:
    // Qt aborts when a QWidget is constructed without a QApplication, and one test here builds a
    // bare window, so the application is set up before each body runs.
    void SetUp() override { testsupport::widgetApplication(); }
};

// Probes one opaque and one empty point for each rotation, then the outline and the bar. A probe
// in design units is multiplied by 1.5 to reach its pixel: the standard dot at (12, 5) is read at
// pixel (18, 7).
TEST_F(DrawnTest, GlyphImagesPutTheCameraDotOnTheRotationsEdge) {
    // 18 points at scale 2: a design unit is 1.5 pixels.
    struct Case {
        WireRotation rotation;
        QPointF dot;   // design units
        QPointF empty; // inside the outline, away from bar and dot
    };
    // Each quarter turn carries the dot clockwise: top, right, bottom, left. The empty points stay
    // off the dot and the bar, so a glyph filled solid would fail too.
    const Case cases[] = {
        {WireRotation::standard, {12, 5}, {12, 15}},
        {WireRotation::rotated90, {19, 12}, {12, 18}},
        {WireRotation::rotated180, {12, 19}, {12, 15}},
        {WireRotation::rotated270, {5, 12}, {12, 18}},
    };
    for (const Case& c : cases) {
        const QImage& image = RotationGlyph::image(c.rotation);
        // Asserted before any probe, because the pixel positions below are only meaningful in a 36
        // by 36 image. With the pixel ratio of 2 it covers 18 points.
        ASSERT_EQ(image.size(), QSize(36, 36));
        EXPECT_DOUBLE_EQ(image.devicePixelRatio(), 2.0);
        const QColor dot = QColor::fromRgba(image.pixel(QPoint(c.dot.x() * 1.5, c.dot.y() * 1.5)));
        EXPECT_GT(dot.alphaF(), 0.9) << static_cast<int>(c.rotation);
        // The mask drops the alpha byte and leaves red, green and blue, so the check is on colour
        // alone; opacity is checked one line earlier.
        EXPECT_EQ(dot.rgb() & 0xFFFFFF, 0u) << "a template draws black";
        EXPECT_LT(alphaAt(image, c.empty.x() * 1.5, c.empty.y() * 1.5), 0.1);
    }
    // Standard: the outline spans x 2…22 (3 to 33 pixels), y 5…19; the bar is 14 units wide,
    // the portrait one 8.
    const QImage& standard = RotationGlyph::image(WireRotation::standard);
    // The outline's left side at 2 units lies at pixel 3, and column 0 is outside it. The pair of
    // probes pins the side's place and not just that something is drawn.
    EXPECT_GT(alphaAt(standard, 3, 18), 0.5);
    EXPECT_LT(alphaAt(standard, 0, 18), 0.1);
    // Comes to pixel (22, 13), about 14.7 units across and 8.7 down, which lies in the landscape
    // bar.
    EXPECT_GT(alphaAt(standard, 18 * 1.5 / 1.0 - 5, 8.9 * 1.5), 0.5);
    const QImage& upright = RotationGlyph::image(WireRotation::rotated90);
    // Column 5 is about 3.3 units across. The upright outline has its long sides at 5 and 19
    // units, where the sideways camera dots sit, so this pixel must stay empty.
    EXPECT_LT(alphaAt(upright, 5, 8.9 * 1.5), 0.1);
    // The upright glyph's bar is higher up than the landscape one: this probe is at 5.9 units,
    // where the standard glyph was read at 8.9.
    EXPECT_GT(alphaAt(upright, 12 * 1.5, 5.9 * 1.5), 0.5);
}

TEST_F(DrawnTest, AGlyphInANonSquareRectIsScaledByTheShorterSideAndCentred) {
    // The image keeps a pixel ratio of 1, so points in the target rectangle are pixels here. It is
    // cleared first because a new QImage holds uninitialised data.
    QImage image(30, 18, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    RotationGlyph::draw(painter, WireRotation::standard, QRectF(0, 0, 30, 18));
    // Painting has to be finished before the pixels are read; the other drawing tests end their
    // painters for the same reason.
    painter.end();
    // Scale 0.75, the 18-point box centred: it starts at x 6; the dot is at (6 + 9, 3.75).
    EXPECT_GT(alphaAt(image, 15, 3.75), 0.9);
    // At scale 0.75 the outline runs from 6 + 1.5 = 7.5 to 6 + 16.5 = 22.5, so columns 5 and 25
    // are the margins left and right of it. A glyph stretched to the full width would run from 2.5
    // to 27.5 and reach into both.
    EXPECT_LT(alphaAt(image, 5, 9), 0.05);
    EXPECT_LT(alphaAt(image, 25, 9), 0.05);
}

// Checks the stand's geometry by numbers first and then by pixels, in both appearances and with
// fading on and off. The pixel probes are derived from the monitor's rectangle computed in the
// first half.
TEST_F(DrawnTest, StandsHaveTheirSizesAndFade) {
    DrawnScreen monitor{1, "M", Rect{20, 10, 100, 60}, DrawnScreenKind::monitor, false};
    const QRectF stand = ArrangementDrawing::standRect(monitor);
    // For a monitor at (20, 10) of 100 by 60, the stand is centred below it: left is 20 + (100 −
    // 34) / 2 = 53 and top is 10 + 60 = 70. The height of 12.4 is the neck's 8.4 and the foot's 4.
    EXPECT_DOUBLE_EQ(stand.width(), 34);
    EXPECT_NEAR(stand.height(), 12.4, 1e-9);
    EXPECT_DOUBLE_EQ(stand.left(), 53);
    EXPECT_DOUBLE_EQ(stand.top(), 70);
    // The two laptop heights are chosen at the extremes: a picture 10 high still gets a base of 4,
    // and one 200 high gets no more than 10. The base is wider than the screen, 55 for a width of
    // 50.
    DrawnScreen laptop{2, "L", Rect{0, 0, 50, 10}, DrawnScreenKind::laptop, false};
    EXPECT_DOUBLE_EQ(ArrangementDrawing::standRect(laptop).height(), 4);
    laptop.frame.height = 200;
    EXPECT_DOUBLE_EQ(ArrangementDrawing::standRect(laptop).height(), 10);
    EXPECT_DOUBLE_EQ(ArrangementDrawing::standRect(laptop).width(), 55);

    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        for (const bool fades : {false, true}) {
            monitor.standFades = fades;
            QImage image(160, 100, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            ArrangementDrawing::drawStand(painter, monitor, appearance);
            painter.end();
            // The neck (8 wide, 8.4 high, centred on x 70) in the border colour.
            const QColor neck = QColor::fromRgba(image.pixel(70, 74));
            // A fading stand is drawn at 30% opacity, a plain one fully opaque. The same value
            // serves the neck and the foot, which must fade together.
            const double expectedAlpha = fades ? 0.3 : 1.0;
            EXPECT_NEAR(neck.alphaF(), expectedAlpha, 0.02);
            QColor border = BrandPalette::border.resolve(appearance);
            // The colour is compared only at full opacity. The image is premultiplied, so at alpha
            // 0.3 the stored channels are scaled down and would not match the palette's border
            // colour.
            if (!fades) {
                EXPECT_TRUE(sameColor(neck, border)) << neck.name().toStdString();
            }
            // Beside the neck, above the foot: nothing.
            EXPECT_LT(alphaAt(image, 58, 74), 0.02);
            // The foot spans the stand's width in its bottom 4 points.
            EXPECT_GT(alphaAt(image, 55, 80.5), expectedAlpha - 0.1);
        }
    }
}

// The first half follows the camera dot around the four rotations, the second the border's width
// with and without a drag. Both probe the same frame, which runs from (40, 40) to (160, 120) with
// its centre at (100, 80).
TEST_F(DrawnTest, TheTabletsCameraDotAndBorderFollowItsState) {
    const QRectF frame(40, 40, 120, 80);
    struct Case {
        WireRotation rotation;
        QPointF dot;
    };
    // Each dot is centred on one side and 1.5 points inside it: 40 + 1.5 = 41.5 at the top and
    // left, 160 − 1.5 = 158.5 at the right, 120 − 1.5 = 118.5 at the bottom.
    const Case cases[] = {{WireRotation::standard, {100, 41.5}},
                          {WireRotation::rotated90, {158.5, 80}},
                          {WireRotation::rotated180, {100, 118.5}},
                          {WireRotation::rotated270, {41.5, 80}}};
    for (const Case& c : cases) {
        // The computed rectangle is checked exactly; the pixels after it show that drawTablet()
        // really paints the dot there.
        EXPECT_EQ(ArrangementDrawing::cameraDot(frame, c.rotation).center(), c.dot);
        QImage image(200, 160, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        ArrangementDrawing::drawTablet(painter, frame, c.rotation, std::nullopt, false,
                                       Appearance::dark);
        painter.end();
        // toPoint() rounds to the nearest whole point, so 41.5 is read at row 42, still within the
        // dot.
        const QColor dot = QColor::fromRgba(image.pixel(c.dot.toPoint()));
        // Antialiased over the bezel: near the secondary text colour, unlike the opposite side.
        const QColor secondary = BrandPalette::textSecondary.resolve(Appearance::dark);
        EXPECT_TRUE(sameColor(dot, secondary, 40)) << dot.name().toStdString();
        // Mirrors the dot through the frame's centre: (200, 160) − (100, 41.5) = (100, 118.5), the
        // place it would have when turned by 180 degrees. Finding no dot there rules out one drawn
        // on both sides.
        const QPointF opposite = frame.center() * 2 - c.dot;
        EXPECT_FALSE(sameColor(QColor::fromRgba(image.pixel(opposite.toPoint())), secondary, 40));
    }
    // The 1-point border idle, 2 points while dragged (the accent at the inner point).
    for (const bool dragging : {false, true}) {
        QImage image(200, 160, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        ArrangementDrawing::drawTablet(painter, frame, WireRotation::standard, std::nullopt,
                                       dragging, Appearance::light);
        painter.end();
        // The frame's left side is at x 40, so column 41 is the second one in. A border of one
        // point leaves it alone and one of two points covers it. Row 80 is half-way down, away
        // from the camera dot at the top.
        const QColor second = QColor::fromRgba(image.pixel(41, 80));
        const QColor accent = BrandPalette::accent.resolve(Appearance::light);
        // One comparison for both directions: the accent must be there while dragging and must be
        // absent when idle.
        EXPECT_EQ(sameColor(second, accent, 40), dragging) << second.name().toStdString();
    }
}

TEST_F(DrawnTest, HitFramesAndReach) {
    // A small picture gets a pointer target of at least 44 by 44 around its own centre: the centre
    // (110, 56) gives a left of 110 − 22 = 88 and a top of 56 − 22 = 34.
    EXPECT_EQ(ArrangementDrawing::hitFrame(QRectF(100, 50, 20, 12)), QRectF(88, 34, 44, 44));
    // Each axis is widened on its own. The width of 60 is enough and stays, while the height of 12
    // grows to 44, which moves the top to 6 − 22 = −16.
    EXPECT_EQ(ArrangementDrawing::hitFrame(QRectF(0, 0, 60, 12)), QRectF(0, -16, 60, 44));
    // The reach grows as the drawing shrinks, from 6 at half size to 16 at a tenth. A scale of
    // zero, as an empty layout may have, gives no reach.
    EXPECT_DOUBLE_EQ(ArrangementDrawing::reach(0.1), 16);
    EXPECT_DOUBLE_EQ(ArrangementDrawing::reach(0.5), 6);
    EXPECT_DOUBLE_EQ(ArrangementDrawing::reach(0), 0);
}

// Items append to ran, so the result shows both which actions ran and in what order.
TEST_F(DrawnTest, SideChoiceMenuRunsTheFirstItemWithTheId) {
    std::vector<int> ran;
    const std::vector<SideMenuItem> items{{1, "a", [&] { ran.push_back(10); }},
                                          {1, "b", [&] { ran.push_back(11); }},
                                          {2, "c", [&] { ran.push_back(20); }}};
    // Two items share ID 1 and only the first may run, so 11 never appears in the result. ID 7
    // belongs to no item and runs nothing.
    SideChoiceMenu::choose(items, 1);
    SideChoiceMenu::choose(items, 7);
    SideChoiceMenu::choose(items, 2);
    EXPECT_EQ(ran, (std::vector<int>{10, 20}));
    QWidget window;
    // An empty list of items opens no menu at all; callers get null and must check for it.
    EXPECT_EQ(SideChoiceMenu::popUp({}, "Move to side", &window, QPoint(1, 1)), nullptr);
}

// ---- Over the controller ------------------------------------------------------------------------

class WindowTest : public ::testing::Test, public testing::ControllerRig {
protected:
    // Sets up the situation that most tests start from: two computer screens and a connected
    // tablet standing at the side screen's right edge, 100 points down. The fakes are filled
    // before reload(), which makes the controller read them.
    void SetUp() override {
        testsupport::widgetApplication();
        reader->all = {
            mainScreen, sideScreen,
            MacScreen{
                tabletDisplay, tabletKey, "Tablet", Rect{3432, 100, 1280, 800}, false, {}, {}}};
        // The display's state has to agree with the bounds given for it above: 1280 by 800 points
        // at (3432, 100), shown with 2560 by 1600 pixels, two pixels per point.
        reader->states[tabletDisplay] =
            DisplayState{RealMode{{1280, 800}, {2560, 1600}}, Point{3432, 100}, 0};
        // Connects the tablet in the fake host. Tests that want none reset this and reload the
        // controller.
        host->tablet = tablet(WireRotation::standard);
        controller->reload();
    }

    void TearDown() override {
        // Lets a reshape's wait for the tablet run out, so that no task is left holding the
        // controller.
        runtime.advance(std::chrono::seconds(30));
    }

    // A connected tablet whose applied choices match the display in reader->states. Only the
    // rotation varies.
    static ConnectedTabletDisplay tablet(WireRotation rotation) {
        ConnectedTabletDisplay tablet;
        // The stored choices are filed under this ID; stored() and storeChoices() use the same
        // one.
        tablet.deviceId = "tab-1";
        tablet.name = "Tab S9";
        tablet.ticket = AdmissionTicket{1};
        tablet.rotationChannel = RotationChannel::open();
        tablet.applied.rotation = rotation;
        tablet.applied.picture = {2560, 1600};
        tablet.applied.mode = RealMode{{1280, 800}, {2560, 1600}};
        // Three offered sizes. With the automatic entry ahead of them the resolution menu has four
        // entries, and the menu tests count on that.
        tablet.applied.offeredLadderIndices = {0, 1, 2};
        return tablet;
    }

    // Reads the store and not the controller, so it shows what was really kept. A tablet without
    // stored choices reads as the defaults; a test that must tell the two apart asks the store
    // directly.
    TabletDisplayChoices stored() {
        return file.store->choices("tab-1").value_or(TabletDisplayChoices{});
    }

    // Writes the tablet's stored choices as an earlier session left them.
    void storeChoices(const TabletChoicesUpdating::Change& change) {
        // The change is made on the loaded document and then written back, past the controller's
        // own apply path, so it counts as no edit. The reload at the end lets the controller see
        // it.
        nlohmann::json root = file.store->loadRoot();
        file.store->update(root, "tab-1", change);
        file.store->persist(root);
        controller->reload();
    }

    // The widgets get a callback that reads this member, so a test can switch the language
    // half-way without building them again.
    std::string languageCode = "en";
};

class CanvasTest : public WindowTest {
protected:
    // The base fixture goes first, since the canvas is built over a controller that already knows
    // its screens.
    void SetUp() override {
        WindowTest::SetUp();
        canvas =
            std::make_unique<ScreenArrangementView>(controller, [this] { return languageCode; });
        // The size is fixed before the canvas is shown because the drawing's scale depends on the
        // room it has. The pending events are then handled, so that the elements are in place
        // before a test touches them.
        canvas->resize(452, ScreenArrangementView::canvasHeight);
        canvas->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // The canvas uses the controller and goes before the base fixture winds the runtime down.
        canvas.reset();
        WindowTest::TearDown();
    }

    // In the element's own coordinates, as QTest's mouse functions expect.
    QPoint centreOf(QWidget* element) { return element->rect().center(); }

    std::unique_ptr<ScreenArrangementView> canvas;
};

// Covers both sides of the drag threshold, then compares the drop with the landing that the
// controller itself computes for the same point. The expected place is therefore asked for and not
// written out.
TEST_F(CanvasTest, ATabletDragBelowTwoPointsIsNoDragAndADropIsMappedToGlobalPoints) {
    ArrangementElement* element = canvas->tabletElement();
    ASSERT_NE(element, nullptr);
    const QPoint start = centreOf(element);
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    // One point each way is about 1.4 points of travel, below the two that start a drag.
    QTest::mouseMove(element, start + QPoint(1, 1));
    EXPECT_FALSE(canvas->isDragging());
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(1, 1));
    // Edits are carried out as tasks on the virtual-time runtime. Without running them, an empty
    // list of moves would prove nothing.
    runtime.runUntilIdle();
    EXPECT_TRUE(host->moves.empty());

    // Down by 30 drawn points: the tablet follows the pointer or jumps to the aligned landing.
    const QRectF drawn = *canvas->tabletPicture();
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + QPoint(0, 15));
    QTest::mouseMove(element, start + QPoint(0, 30));
    EXPECT_TRUE(canvas->isDragging());
    const auto preview = canvas->tabletPreview();
    ASSERT_TRUE(preview);
    // The tablet on the side screen's right edge touches it with its left side.
    EXPECT_EQ(preview->contactStart.x, 3432);
    EXPECT_EQ(preview->contactEnd.x, 3432);
    const DisplayLayout& layout = canvas->layout();
    // The dragged point is the picture's old top-left corner moved by the pointer's 30 points,
    // turned into global points. The reach depends on the scale, so both come from the same
    // layout.
    const Point dragged = layout.toGlobal(Point{drawn.x(), drawn.y() + 30});
    // Asked before the release: the drop changes the tablet's position, and a landing computed
    // afterwards would start from other facts.
    const auto landing = controller->landing(dragged, ArrangementDrawing::reach(layout.scale));
    ASSERT_TRUE(landing);
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(0, 30));
    EXPECT_FALSE(canvas->isDragging());
    runtime.runUntilIdle();
    // One drop is one move. The position reaches the host and the store alike, so that the tablet
    // returns to it later.
    ASSERT_EQ(host->moves.size(), 1u);
    EXPECT_EQ(host->moves[0], landing->place.position);
    EXPECT_EQ(stored().position, landing->place.position);
    const auto* anchored = std::get_if<AnchoredPosition>(&host->moves[0]);
    ASSERT_NE(anchored, nullptr);
    EXPECT_EQ(anchored->edge, ScreenEdge::right);
    // The tablet began at offset 100 and was dragged down, so it must have ended further along the
    // same edge.
    EXPECT_GT(anchored->offset, 100);
}

// A 2560 × 1600 main screen with a 1920 × 1200 screen at its right; the tablet is dragged from
// below the main screen to below the second one, level with where it was. The canvas previews,
// draws at the drop and draws after the move the place the host applies: on the second screen's
// bottom edge, touching it along half the tablet's width at least (it used to go to the main
// screen's right edge at offset 1599, one point of contact, drawn under the second screen with a
// gap).
TEST_F(CanvasTest, ATabletDroppedBelowTheSecondScreenIsDrawnWhereItIsApplied) {
    // The second screen's bottom at y 1200 is 400 points above the main screen's at 1600. The
    // tablet, level with 1600, therefore hangs below the second screen with a gap that the landing
    // has to close.
    const MacScreen wide{1, mainKey, "Main", Rect{0, 0, 2560, 1600}, false, ScreenFixedReason::main,
                         {}};
    const MacScreen second{2, sideKey, "Second", Rect{2560, 0, 1920, 1200}, false, {}, {}};
    reader->all = {
        wide, second,
        MacScreen{tabletDisplay, tabletKey, "Tablet", Rect{640, 1600, 1280, 800}, false, {}, {}}};
    reader->states[tabletDisplay] =
        DisplayState{RealMode{{1280, 800}, {2560, 1600}}, Point{640, 1600}, 0};
    // The host applies a position as the display settings admission does.
    std::vector<Point> applied;
    // Turns the fake host into one that resolves the anchored position into an origin and writes
    // it into the fake reader. The next reload then draws the display where it was really placed,
    // not where the drag left it.
    host->moveResult = [&](const TabletPosition& position) -> std::optional<TabletPosition> {
        const std::vector<AnchorScreen> screens{{mainKey, wide.bounds, 1},
                                                {sideKey, second.bounds, 2}};
        const auto origin = resolveOrigin(position, 1280, 800, screens);
        // A position that resolves to no origin is refused, which the controller sees as an empty
        // answer.
        if (!origin) {
            return std::nullopt;
        }
        applied.push_back(origin->origin);
        // The state and the bounds describe the same display and must move together. Index 2 is
        // the tablet's place in the list filled above.
        reader->states[tabletDisplay].origin = origin->origin;
        reader->all[2].bounds = Rect{origin->origin.x, origin->origin.y, 1280, 800};
        return position;
    };
    controller->reload();
    QApplication::processEvents();

    ArrangementElement* element = canvas->tabletElement();
    ASSERT_NE(element, nullptr);
    // A copy, unlike the reference in the test above: the canvas lays itself out anew after the
    // move, while the expectations are stated in the scale of the drag.
    const DisplayLayout before = canvas->layout();
    const QRectF drawn = *canvas->tabletPicture();
    const QPoint start = centreOf(element);
    // 2240 global points take the tablet from x 640 to 2880, where its 1280 points lie wholly
    // below the second screen, which spans 2560 to 4480. The distance is rounded to whole drawn
    // points, as a pointer moves.
    const QPoint by(static_cast<int>(std::lround(2240 * before.scale)), 0);
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + by / 2);
    QTest::mouseMove(element, start + by);
    // Only x changes, so the tablet stays level with where it began, at global y 1600.
    const Point dragged = before.toGlobal(Point{drawn.x() + by.x(), drawn.y()});
    const auto landing = controller->landing(dragged, ArrangementDrawing::reach(before.scale));
    ASSERT_TRUE(landing);
    const auto* anchored = std::get_if<AnchoredPosition>(&landing->place.position);
    ASSERT_NE(anchored, nullptr);
    EXPECT_EQ(anchored->screen, sideKey);
    EXPECT_EQ(anchored->edge, ScreenEdge::bottom);
    const Point lands = landing->place.origin;
    // The dragged top was at 1600; the landing pulls it up to the second screen's bottom edge.
    EXPECT_EQ(lands.y, 1200);
    // Rounding the pointer's path to drawn points shifts the result by a fraction of 1 / scale
    // global points, so the tolerance is given in that unit too.
    EXPECT_NEAR(lands.x, 2880, 2 / before.scale);
    // The preview's contact runs along the tablet's top, on the second screen's bottom edge.
    const auto preview = canvas->tabletPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->origin, lands);
    EXPECT_EQ(preview->contactStart, lands);
    // The contact is as long as the tablet is wide, since all of it lies under the screen.
    EXPECT_EQ(preview->contactEnd, (Point{lands.x + 1280, 1200}));

    QTest::mouseRelease(element, Qt::LeftButton, {}, start + by);
    // Read before the runtime runs: right after the release the canvas already shows the landing
    // and does not flash back to the old place while the move is pending.
    const QRectF atDrop = *canvas->tabletPicture();
    // Uses the canvas's layout at the time of the call. It serves both before and after the move,
    // when the scale and the offset may differ.
    const auto drawnAt = [this](Point global) {
        const Point p = canvas->layout().toDrawn(global);
        return QPointF(p.x, p.y);
    };
    EXPECT_EQ(atDrop.topLeft(), drawnAt(lands));
    runtime.runUntilIdle();
    QApplication::processEvents();
    ASSERT_EQ(host->moves, std::vector<TabletPosition>{landing->place.position});
    // The origin the host resolved equals the one that the preview promised.
    ASSERT_EQ(applied, std::vector<Point>{lands});
    EXPECT_EQ(stored().position, landing->place.position);

    // After the move the canvas draws the applied display, against the second screen's picture.
    const QRectF after = *canvas->tabletPicture();
    EXPECT_EQ(after.topLeft(), drawnAt(applied.front()));
    // Pictures are asked for by display ID, not by their place in the list.
    const QRectF secondDrawn = *canvas->screenPicture(2);
    EXPECT_NEAR(after.top(), secondDrawn.bottom(), 1e-9);
    // The length of the edge that both pictures share, as the overlap of their horizontal spans.
    // It would be negative if they did not overlap.
    const double shared =
        std::min(after.right(), secondDrawn.right()) - std::max(after.left(), secondDrawn.left());
    EXPECT_GE(shared, after.width() / 2 - 1e-9);
    // Nothing of it lies against the main screen.
    const QRectF mainDrawn = *canvas->screenPicture(1);
    // The tablet starts near x 2880 and the main screen ends at 2560, so a gap must be visible
    // between them.
    EXPECT_GT(after.left(), mainDrawn.right());
}

TEST_F(CanvasTest, AScreenDropGoesToThePanelAndAFocusLossCancelsADrag) {
    // Sets the fake host's answer before the drop, so that the move counts as done.
    host->screenResult = ArrangementResult::moved(ArrangementUndo{});
    ArrangementElement* element = canvas->screenElement(2);
    ASSERT_NE(element, nullptr);
    ASSERT_TRUE(element->isMovable());
    // The picture before the drag; the expected origin is this corner moved by the pointer's 20
    // points.
    const QRectF frame = *canvas->screenPicture(2);
    const QPoint start = centreOf(element);
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + QPoint(0, 10));
    QTest::mouseMove(element, start + QPoint(0, 20));
    EXPECT_EQ(canvas->draggedScreen(), 2u);
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(0, 20));
    EXPECT_EQ(canvas->draggedScreen(), std::nullopt);
    runtime.runUntilIdle();
    ASSERT_EQ(host->screenMoves.size(), 1u);
    // Nothing here changes the bounds in the fake reader, so the layout after the drop is still
    // the one the screen was dragged over.
    const DisplayLayout& layout = canvas->layout();
    const Point expected = layout.toGlobal(Point{frame.x(), frame.y() + 20});
    EXPECT_EQ(host->screenMoves[0].screenKey, sideKey);
    EXPECT_NEAR(host->screenMoves[0].origin.x, expected.x, 1e-6);
    EXPECT_NEAR(host->screenMoves[0].origin.y, expected.y, 1e-6);
    // The reach travels with the drop because only the canvas knows the scale of the drawing.
    EXPECT_DOUBLE_EQ(host->screenMoves[0].reach, ArrangementDrawing::reach(layout.scale));

    // A drag cut short by a focus loss drops nothing and springs back.
    element = canvas->screenElement(2);
    element->setFocus();
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + QPoint(0, 20));
    EXPECT_EQ(canvas->draggedScreen(), 2u);
    // Sent directly and handled at once, as when another window becomes active in the middle of a
    // drag.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(element, &focusOut);
    EXPECT_EQ(canvas->draggedScreen(), std::nullopt);
    // The picture is compared with the layout's own frame for the screen, so no part of the drag's
    // shift may be left in it. Index 1 is the side screen, second in the reader's list.
    EXPECT_EQ(*canvas->screenPicture(2),
              QRectF(canvas->layout().screens[1].frame.x, canvas->layout().screens[1].frame.y,
                     canvas->layout().screens[1].frame.width,
                     canvas->layout().screens[1].frame.height));
    // The button still comes up after the cancelled drag. That release must not be taken for a
    // drop, so the count stays at the one move from before.
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(0, 20));
    runtime.runUntilIdle();
    EXPECT_EQ(host->screenMoves.size(), 1u);
}

// Nudges gather in controller->nudged() while the key is down and reach the host as one move on
// the real release. Applying each repeat would send a move for every step.
TEST_F(CanvasTest, AHeldArrowKeyMovesEachRepeatAndAppliesOnceOnRelease) {
    ArrangementElement* element = canvas->tabletElement();
    element->setFocus();
    // Builds the key events by hand, because the auto-repeat flag is what separates a held key
    // from one pressed again and again.
    const auto send = [&](QEvent::Type type, int key, bool repeat,
                          Qt::KeyboardModifiers modifiers = {}) {
        QKeyEvent event(type, key, modifiers, QString(), repeat);
        QApplication::sendEvent(element, &event);
    };
    // Left along a right edge does nothing.
    send(QEvent::KeyPress, Qt::Key_Left, false);
    send(QEvent::KeyRelease, Qt::Key_Left, false);
    runtime.runUntilIdle();
    EXPECT_TRUE(host->moves.empty());

    send(QEvent::KeyPress, Qt::Key_Down, false);
    for (int i = 0; i < 5; ++i) {
        // X11 sends each repeat as a release and a press, both marked auto-repeat.
        send(QEvent::KeyRelease, Qt::Key_Down, true);
        send(QEvent::KeyPress, Qt::Key_Down, true);
    }
    // One press and five repeats are six steps of 10 points: 100 + 60 = 160. The repeats' releases
    // must neither apply the move nor start it over.
    EXPECT_EQ(controller->nudged(), rightOfSide(160));
    runtime.runUntilIdle();
    EXPECT_TRUE(host->moves.empty());
    send(QEvent::KeyRelease, Qt::Key_Down, false);
    runtime.runUntilIdle();
    // Six steps and exactly one move, holding the final position.
    EXPECT_EQ(host->moves, std::vector<TabletPosition>{rightOfSide(160)});
    EXPECT_EQ(stored().position, rightOfSide(160));

    // Option (Alt) steps by one point.
    const auto before = std::get<AnchoredPosition>(*controller->currentPosition());
    send(QEvent::KeyPress, Qt::Key_Up, false, Qt::AltModifier);
    ASSERT_TRUE(controller->nudged());
    // Measured from the place the move above left, so the step is checked without counting on a
    // particular offset.
    EXPECT_EQ(std::get<AnchoredPosition>(*controller->nudged()).offset, before.offset - 1);
    send(QEvent::KeyRelease, Qt::Key_Up, false, Qt::AltModifier);
    // The release ends the nudge at once, before any task has run.
    EXPECT_EQ(controller->nudged(), std::nullopt);
}

// Reads the elements as a screen reader does. The values are worded from the same geometry that is
// drawn, and the actions go the same way as keys and menus.
TEST_F(CanvasTest, AccessibilityGivesNamesValuesAndActions) {
    QAccessibleInterface* tablet = QAccessible::queryAccessibleInterface(canvas->tabletElement());
    ASSERT_NE(tablet, nullptr);
    EXPECT_EQ(tablet->text(QAccessible::Name), "Tablet");
    // The tablet's top is 100 points down an edge of 1080, which is 9.26% and reads as 9%.
    EXPECT_EQ(tablet->text(QAccessible::Value), "Right of Desk, 9% down");
    QAccessibleActionInterface* actions = tablet->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), (QStringList{QAccessibleActionInterface::increaseAction(),
                                                   QAccessibleActionInterface::decreaseAction()}));
    // Increase moves one step of 10 points along the edge, from 100 to 110, and is applied at
    // once, since there is no key release to wait for.
    actions->doAction(QAccessibleActionInterface::increaseAction());
    runtime.runUntilIdle();
    EXPECT_EQ(host->moves, std::vector<TabletPosition>{rightOfSide(110)});

    QAccessibleInterface* desk = QAccessible::queryAccessibleInterface(canvas->screenElement(2));
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->text(QAccessible::Name), "Desk");
    EXPECT_EQ(desk->text(QAccessible::Value), "Right of Built-in, 0% down");
    // A screen offers the four sides of the other computer screens beside the two steps. The
    // tablet is no neighbour to choose, so only the built-in screen's sides are listed.
    EXPECT_EQ(desk->actionInterface()->actionNames(),
              (QStringList{QAccessibleActionInterface::increaseAction(),
                           QAccessibleActionInterface::decreaseAction(), "Above Built-in",
                           "Below Built-in", "Left of Built-in", "Right of Built-in"}));
    // The side actions are called by their shown text, which is why the test runs in English.
    desk->actionInterface()->doAction("Below Built-in");
    runtime.runUntilIdle();
    ASSERT_EQ(host->screenMoves.size(), 1u);
    EXPECT_EQ(host->screenMoves[0].screenKey, sideKey);

    QAccessibleInterface* builtIn = QAccessible::queryAccessibleInterface(canvas->screenElement(1));
    // The main screen reads as what it is instead of as a place beside another.
    EXPECT_EQ(builtIn->text(QAccessible::Value), "Main screen");
}

TEST_F(CanvasTest, AMirroredScreenReadsButTakesNoInput) {
    // A fixed reason makes the screen immovable. The element stays, so that the screen is still
    // drawn and read out.
    reader->all[1].fixedReason = ScreenFixedReason::mirrored;
    reader->all[1].mirrorGroup = 1;
    controller->reload();
    ArrangementElement* element = canvas->screenElement(2);
    ASSERT_NE(element, nullptr);
    EXPECT_FALSE(element->isMovable());
    // Without a focus policy, Tab skips the element and no arrow key can reach it.
    EXPECT_EQ(element->focusPolicy(), Qt::NoFocus);
    QAccessibleInterface* desk = QAccessible::queryAccessibleInterface(element);
    EXPECT_EQ(desk->text(QAccessible::Name), "Desk");
    EXPECT_EQ(desk->text(QAccessible::Value), "Mirrored");
    EXPECT_TRUE(desk->actionInterface()->actionNames().isEmpty());
    const QPoint start = centreOf(element);
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + QPoint(0, 20));
    // Checked between the move and the release, while a drag would still be under way.
    EXPECT_EQ(canvas->draggedScreen(), std::nullopt);
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(0, 20));
}

// The keyboard's place is ringed in the accent, as the platform draws focus: around the picture of
// the element that Tab moved to, never after a click, and not once the focus has gone.
TEST_F(CanvasTest, TheElementTheKeyboardMovedToIsRinged) {
    // Qt gives a widget the keyboard focus only in the active window, so hasFocus() below depends
    // on this.
    QApplication::setActiveWindow(canvas.get());
    ArrangementElement* tablet = canvas->tabletElement();
    ASSERT_NE(tablet, nullptr);
    QTest::mouseClick(tablet, Qt::LeftButton, {}, centreOf(tablet));
    ASSERT_TRUE(tablet->hasFocus());
    // The click has given the focus but shows no ring, so the ring has to follow how the focus
    // came and not just where it is.
    EXPECT_FALSE(canvas->focusRing());
    // The picture without a ring, compared later at the same pixels.
    const QImage unringed = testsupport::renderWidget(*canvas);

    // The spread between the strongest and the weakest channel: 0 for any grey, large for the
    // accent. It tells the ring from a neutral background without naming a colour.
    const auto saturation = [](QRgb colour) {
        return std::max({qRed(colour), qGreen(colour), qBlue(colour)}) -
               std::min({qRed(colour), qGreen(colour), qBlue(colour)});
    };
    std::vector<std::uint32_t> ringed;
    for (int tab = 0; tab < 2; ++tab) {
        // Sent to whichever element has the focus, so the second Tab goes on from where the first
        // one led.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* focused = dynamic_cast<ArrangementElement*>(QApplication::focusWidget());
        ASSERT_NE(focused, nullptr);
        // The tablet's picture and the screens' come from different calls, so the element's kind
        // decides which to ask for.
        const std::optional<QRectF> picture = focused->kind() == ArrangementElement::Kind::tablet
                                                  ? canvas->tabletPicture()
                                                  : canvas->screenPicture(focused->displayID());
        ASSERT_TRUE(picture);
        const auto ring = canvas->focusRing();
        ASSERT_TRUE(ring);
        EXPECT_TRUE(ring->rect.contains(*picture));
        // The ring must enclose the picture yet stay close: its top may lie above the picture's by
        // no more than its own width and one point.
        EXPECT_LE(picture->top() - ring->rect.top(), ScreenArrangementView::focusRingWidth + 1);
        ringed.push_back(focused->displayID());
        if (focused->kind() == ArrangementElement::Kind::screen) {
            // Just above the screen's middle, where nothing else is drawn: the accent shows
            // only with the ring.
            const QImage image = testsupport::renderWidget(*canvas);
            const QPointF area = canvas->areaOrigin();
            const int x = static_cast<int>(area.x() + picture->center().x());
            // Ring and picture are measured from the drawing area, the rendered image from the
            // canvas's corner, so the area's origin is added. The row is the last whole one above
            // the ring's top edge when that is whole: a top of 50 gives row 49, one of 50.3 row
            // 50.
            const int y = static_cast<int>(std::ceil(area.y() + ring->rect.top() - 1));
            EXPECT_GE(saturation(image.pixel(x, y)), 50) << x << "," << y;
            EXPECT_LT(saturation(unringed.pixel(x, y)), 20) << x << "," << y;
        }
    }
    // Each Tab ringed another element.
    EXPECT_NE(ringed[0], ringed[1]);

    // With the focus gone no element may keep its ring.
    QApplication::focusWidget()->clearFocus();
    EXPECT_FALSE(canvas->focusRing());
}

TEST_F(CanvasTest, ReturnOnAScreenPopsTheSideMenuInOrderAtItsBottomLeftCorner) {
    // A third computer screen left of the main one, inserted before the tablet. Index 1 stays the
    // side screen, and the menu gets a second group of sides.
    reader->all.insert(reader->all.begin() + 2,
                       MacScreen{3, "K3", "Studio", Rect{-1920, 0, 1920, 1080}, false, {}, {}});
    controller->reload();
    ArrangementElement* element = canvas->screenElement(2);
    element->setFocus();
    QTest::keyClick(element, Qt::Key_Return);
    QMenu* menu = canvas->sideMenu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* action : menu->actions()) {
        titles.push_back(action->text());
        EXPECT_TRUE(action->isEnabled());
    }
    // Four sides for each other screen, in the order the reader lists them. The moved screen
    // itself and the tablet are left out.
    EXPECT_EQ(titles, (QStringList{"Above Built-in", "Below Built-in", "Left of Built-in",
                                   "Right of Built-in", "Above Studio", "Below Studio",
                                   "Left of Studio", "Right of Studio"}));
    EXPECT_EQ(menu->title(), "Move to side");
    // The layout's frame is offset by the canvas's margin of 16 points to get the corner in the
    // widget, and from there to the desktop.
    const Rect frame = canvas->layout().screens[1].frame;
    const QPoint corner =
        canvas->mapToGlobal(QPoint(static_cast<int>(std::lround(16 + frame.minX())),
                                   static_cast<int>(std::lround(16 + frame.maxY()))));
    // Allows one pixel in all, for the rounding of the corner to whole points.
    EXPECT_LE((menu->pos() - corner).manhattanLength(), 1);
    // Index 7 is "Right of Studio", the last of two groups of four. Choosing it must lead to one
    // screen move.
    menu->actions()[7]->trigger();
    runtime.runUntilIdle();
    ASSERT_EQ(host->screenMoves.size(), 1u);
    menu->close();

    // In German.
    languageCode = "de";
    // The new language shows without rebuilding the canvas, because the titles are made when the
    // items are asked for.
    const auto items = canvas->sideMenuItems(2);
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].title, "Über Built-in");
}

// Return opens the sides directly; a right click wraps them in a submenu named after the action.
// The choices behind both are the same.
TEST_F(CanvasTest, ARightClickOnAScreenOffersTheSameChoicesUnderMoveToSide) {
    ArrangementElement* element = canvas->screenElement(2);
    const QPoint inside = centreOf(element);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, element->mapToGlobal(inside));
    QApplication::sendEvent(element, &event);
    QMenu* menu = canvas->sideMenu();
    ASSERT_NE(menu, nullptr);
    // Asserted before the only entry is taken, which would otherwise index an empty list.
    ASSERT_EQ(menu->actions().size(), 1);
    QMenu* submenu = menu->actions()[0]->menu();
    ASSERT_NE(submenu, nullptr);
    EXPECT_EQ(submenu->title(), "Move to side");
    QStringList titles;
    for (QAction* action : submenu->actions()) {
        titles.push_back(action->text());
    }
    EXPECT_EQ(titles, (QStringList{"Above Built-in", "Below Built-in", "Left of Built-in",
                                   "Right of Built-in"}));
    // "Right of Built-in" is where the screen already is. The choice is still passed on as a move.
    submenu->actions()[3]->trigger();
    runtime.runUntilIdle();
    EXPECT_EQ(host->screenMoves.size(), 1u);
    menu->close();

    // The tablet has no such menu.
    QContextMenuEvent onTablet(QContextMenuEvent::Mouse, QPoint(1, 1),
                               canvas->tabletElement()->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(canvas->tabletElement(), &onTablet);
    // A right click on the tablet leaves sideMenu() at the menu opened before, so no new one was
    // made.
    EXPECT_EQ(canvas->sideMenu(), menu);
}

// ---- Rows ---------------------------------------------------------------------------------------

TEST_F(WindowTest, RowsHandTheirExactChangesToTheController) {
    PanelStateModel state =
        PanelStateModel::derive(controller->screens.get(), controller->tablet.get(),
                                controller->connection.get(), false, std::nullopt);
    const PanelTablet& shown = *connectedTabletOf(controller->connection.get());

    RotationRow rotation(controller, [this] { return languageCode; });
    rotation.update(state);
    ASSERT_EQ(rotation.picker()->count(), 4);
    EXPECT_EQ(rotation.picker()->currentIndex(), 0);
    EXPECT_TRUE(rotation.picker()->isEnabled());
    // A programmatic selection applies nothing.
    rotation.picker()->setCurrentIndex(2);
    // Asks the store itself, since stored() would turn a missing entry into defaults and hide the
    // difference.
    EXPECT_EQ(file.store->choices("tab-1"), std::nullopt);
    // QComboBox emits activated only when the user picks an entry, not for setCurrentIndex().
    // Emitting it here stands for a pick.
    emit rotation.picker()->activated(1);
    EXPECT_EQ(stored().rotation, WireRotation::rotated90);

    TextSizeRow textSize(controller, [this] { return languageCode; });
    textSize.update(TextSizeSliderModel::make(AutomaticTextSize{}, shown.applied));
    // With the automatic size the slider has nothing to set: it is disabled and drawn at half
    // opacity.
    EXPECT_TRUE(textSize.automaticSwitch()->isChecked());
    EXPECT_FALSE(textSize.slider()->isEnabled());
    EXPECT_DOUBLE_EQ(textSize.sliderOpacity(), 0.5);
    // Off keeps the look in use: 2560 pixels over 1280 points.
    textSize.automaticSwitch()->click();
    EXPECT_EQ(stored().textSize, TextSizeChoice{ScaledTextSize{200}});

    textSize.update(TextSizeSliderModel::make(ScaledTextSize{150}, shown.applied));
    // 150% is stop 2 for this tablet, and 125% is stop 4 further down: a higher stop means a
    // smaller text.
    EXPECT_EQ(textSize.slider()->value(), 2);
    EXPECT_TRUE(textSize.slider()->isEnabled());
    // While the knob is held, value changes only move the controller's sliderStop. The store keeps
    // 200 until the knob is let go, and then takes the last stop and none in between.
    textSize.slider()->setSliderDown(true);
    textSize.slider()->setValue(3);
    textSize.slider()->setValue(4);
    EXPECT_EQ(controller->sliderStop.get(), 4);
    EXPECT_EQ(stored().textSize, TextSizeChoice{ScaledTextSize{200}});
    textSize.slider()->setSliderDown(false);
    EXPECT_EQ(stored().textSize, TextSizeChoice{ScaledTextSize{125}});
    // The held stop is cleared with the release, so the slider follows the stored choice again.
    EXPECT_EQ(controller->sliderStop.get(), std::nullopt);

    // A picture smaller than its points warns.
    AppliedChoices small = shown.applied;
    // 2048 pixels spread over 2560 points are 0.8 pixels per point, the 80% passed below, so the
    // text loses detail.
    small.picture = {2048, 1280};
    small.mode = RealMode{{2560, 1600}, {2560, 1600}};
    textSize.update(TextSizeSliderModel::make(ScaledTextSize{80}, small));
    // isHidden() tells the row's own decision. isVisible() would be false in any case, as the row
    // was never shown.
    EXPECT_FALSE(textSize.hardToRead()->isHidden());
    EXPECT_EQ(textSize.hardToRead()->text(), "Text may be hard to read at this size.");

    ResolutionRow resolution(controller);
    // Before its first update the row has no menu to offer, so it shows the automatic entry and
    // takes no input.
    EXPECT_FALSE(resolution.picker()->isEnabled());
    EXPECT_EQ(resolution.picker()->currentText(), "Automatic");
    TabletDisplayChoices pinned;
    // The menu is made from a pinned size that is never stored, to see what a pick does with it.
    pinned.textSize = PinnedTextSize{RealMode{{1280, 800}, {2560, 1600}}};
    const ResolutionMenuModel menu = ResolutionMenuModel::make(pinned, shown.applied);
    resolution.update(menu);
    ASSERT_EQ(resolution.picker()->count(), static_cast<int>(menu.items.size()));
    EXPECT_EQ(resolution.picker()->itemText(0).toStdString(), menu.rowText);
    // Entry 0 carries the row's own text; the offered sizes follow from 1 on.
    const int ladderEntry = 1;
    const auto* ladder = std::get_if<LadderMenuItem>(&menu.items[ladderEntry]);
    ASSERT_NE(ladder, nullptr);
    EXPECT_EQ(resolution.picker()->itemText(ladderEntry),
              QString("%1 × %2").arg(ladder->size.width).arg(ladder->size.height));
    emit resolution.picker()->activated(ladderEntry);
    // The stored value is the ladder's own index taken from the item, not the entry's row in the
    // menu.
    EXPECT_EQ(stored().resolution, ResolutionChoice{LadderResolution{ladder->index}});
    // Never a pinned size with a new resolution.
    EXPECT_EQ(stored().textSize, TextSizeChoice{ScaledTextSize{200}});
}

// ---- The view -----------------------------------------------------------------------------------

class ViewTest : public WindowTest {
protected:
    // Called by each test and not by SetUp(), so that a test can change the tablet, the stored
    // choices or the entry first. No host state is given, so there is no link to show.
    void makeView() {
        view = std::make_unique<DisplaySettingsView>(DisplaySettingsView::Collaborators{
            .controller = controller,
            .hostState = nullptr,
            .entry = entry,
            .openWindows = windows,
            .look = look,
            .language = [this] { return languageCode; },
        });
    }
    void TearDown() override {
        // The view goes while the controller, the windows and the look it was given still exist.
        view.reset();
        WindowTest::TearDown();
    }

    platform::RecordingApplicationShell shell;
    // Declared after the shell it refers to, as members are built in order of declaration.
    OpenAppWindows windows{shell};
    platform::RecordingDesktopLook look;
    DisplaySettingsEntry entry;
    std::unique_ptr<DisplaySettingsView> view;
};

TEST_F(ViewTest, WithoutATabletTheRowsAreDimmedAndTheNoteShows) {
    host->tablet.reset();
    controller->reload();
    makeView();
    // The view is never shown in this test, so it is given its size by hand before the pixels are
    // read.
    view->adjustSize();
    EXPECT_EQ(view->headerTitle()->text(), "No tablet connected");
    EXPECT_EQ(view->headerTitle()->colour().light, BrandPalette::textSecondary.light);
    EXPECT_TRUE(view->rememberedLabel()->isHidden());
    EXPECT_FALSE(view->noTabletNote()->isHidden());
    EXPECT_DOUBLE_EQ(view->rowsOpacity(), 0.4);
    EXPECT_FALSE(view->rowsPanel()->isEnabled());
    // Compared through the same lookup that the view uses, so a change of wording does not break
    // the test.
    EXPECT_EQ(view->hintText().toStdString(),
              localized(DisplaySettingsGuidance::noTabletDrawing, "en"));
    EXPECT_EQ(view->textSizeRow()->slider()->value(), 3);
    // The slider keeps full opacity because the whole panel is already at 0.4; dimming it once
    // more would leave it at 0.2.
    EXPECT_DOUBLE_EQ(view->textSizeRow()->sliderOpacity(), 1.0);
    // The light background is plain white.
    const QImage image = testsupport::renderWidget(*view);
    EXPECT_TRUE(sameColor(QColor::fromRgba(image.pixel(4, 4)), QColor(Qt::white)));
}

TEST_F(ViewTest, AppearingRegistersTheWindowAndReloads) {
    makeView();
    EXPECT_EQ(view->headerTitle()->text(), "Tab S9");
    EXPECT_FALSE(view->rememberedLabel()->isHidden());
    EXPECT_TRUE(view->noTabletNote()->isHidden());
    EXPECT_DOUBLE_EQ(view->rowsOpacity(), 1.0);
    view->show();
    EXPECT_TRUE(windows.contains(AppWindow::displaySettings));
    // The application counts as a regular one while a window is open and goes back to an accessory
    // when the last one closes.
    EXPECT_EQ(shell.policy, platform::ActivationPolicy::regular);
    view->hide();
    EXPECT_FALSE(windows.contains(AppWindow::displaySettings));
    EXPECT_EQ(shell.policy, platform::ActivationPolicy::accessory);

    // The window follows the desktop's appearance.
    look.setAppearance(Appearance::dark);
    EXPECT_EQ(appearanceOf(view.get()), Appearance::dark);
}

TEST_F(ViewTest, AMovedLineReplacesTheHintAndOffersUndo) {
    host->screenResult = ArrangementResult::moved(ArrangementUndo{});
    makeView();
    // Goes straight to the arrangement part, as a drop on the canvas would, with a reach of 0 and
    // nothing to do afterwards.
    controller->arrangement().dropScreen(ScreenDrop{sideKey, Point{1512, 40}, 0},
                                         controller->arrangementSituation(), [] {});
    runtime.runUntilIdle();
    ASSERT_TRUE(controller->arrangement().line.get());
    EXPECT_EQ(view->hintText(), "Moved Desk.");
    ASSERT_FALSE(view->undoButton()->isHidden());
    EXPECT_EQ(view->undoButton()->text(), "Undo");
    view->undoButton()->click();
    runtime.runUntilIdle();
    // The press is carried out as a task, so the runtime runs before the fake's list of undos is
    // read.
    EXPECT_EQ(host->undos.size(), 1u);

    // The system-settings row opens the desktop's Displays settings.
    std::vector<std::string> opened;
    bool settingsOpen = true;
    // The answer is read from settingsOpen at every call, which lets the test switch between a
    // desktop that opens the settings and one that does not.
    entry.openURL = [&](std::string_view url) {
        opened.emplace_back(url);
        return settingsOpen;
    };
    // The view is made again so that it is built with the entry as it is now.
    view.reset();
    makeView();
    view->show();
    QApplication::processEvents();
    view->systemSettingsButton()->click();
    EXPECT_EQ(opened,
              std::vector<std::string>{std::string(DisplaySettingsEntry::displaysSettingsURL)});
    EXPECT_FALSE(view->noSystemSettingsLine()->isVisible());

    // Nothing on this desktop opens them: the window says so under the row, taller by the line,
    // until it closes or a press opens them after all.
    const int height = view->height();
    settingsOpen = false;
    view->systemSettingsButton()->click();
    ASSERT_TRUE(view->noSystemSettingsLine()->isVisible());
    EXPECT_EQ(view->noSystemSettingsLine()->text(),
              "No display settings program found on this desktop.");
    EXPECT_GT(view->height(), height);
    // Growing is not enough: the line must also lie inside the window and not be cut off below.
    EXPECT_LE(view->noSystemSettingsLine()->geometry().bottom(), view->height());
    settingsOpen = true;
    view->systemSettingsButton()->click();
    EXPECT_FALSE(view->noSystemSettingsLine()->isVisible());
    // A press that succeeds takes the line away along with the room it needed.
    EXPECT_EQ(view->height(), height);
    settingsOpen = false;
    view->systemSettingsButton()->click();
    // Closing clears the message, so an old failure does not greet the next opening.
    view->hide();
    view->show();
    EXPECT_FALSE(view->noSystemSettingsLine()->isVisible());
}

// The header's row: the tile, the name, the link's chip, free room, "Remembered for this
// tablet". The name shows whole wherever the row leaves it the room, with or without a chip, and
// is cut in its middle only when it does not fit; the chip and the caption keep their sizes and
// a name never widens the window. The link comes from a host state over a tablet that really
// connects.
TEST_F(ViewTest, TheHeaderCutsANameOnlyWhereItsRowLeavesItNoRoom) {
    // The host rig keeps its data on disk, in a folder that is removed with the test.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    testsupport::MainWindowRig hostRig({testsupport::pairedTablet("tab-1", "Tab S9", 10)},
                                       folder.path().toStdString());
    // A combining accent takes no width of its own, so 2000 of them on one letter measure about as
    // one letter. The name is long by count and still has to fit.
    std::string marks = "A";
    for (int i = 0; i < 2000; ++i) {
        marks += "\u0301";
    }
    // Laid on one row, the 200 extra words are far wider than the window, so this name is cut. It
    // may not make the row taller or the window wider.
    std::string lines = "Tab";
    for (int i = 0; i < 200; ++i) {
        lines += "\nline";
    }
    struct Case {
        const char* label;
        std::string name;
        bool fits;
    };
    const Case names[] = {
        {"short", "Tab", true},
        {"the reference tablet", "Reference Tablet", true},
        {"long", "Galaxy Tab S9 Ultra of the Reference Design Laboratory, Unit 7", false},
        {"2000 marks on one letter", marks, true},
        {"200 line breaks", lines, false},
        {"a right-to-left override", "\u202Egnp.exe", true},
    };
    // Without a link first, then Wi-Fi and USB, so the chip has to appear and then change its text
    // in the same view.
    const std::optional<Transport> links[] = {std::nullopt, Transport::wifi, Transport::usb};
    // Built here and not by makeView(), because this one needs a host state to take the link from.
    view = std::make_unique<DisplaySettingsView>(DisplaySettingsView::Collaborators{
        .controller = controller,
        .hostState = hostRig.model,
        .entry = entry,
        .openWindows = windows,
        .look = look,
        .language = [this] { return languageCode; },
    });
    view->show();
    for (const auto& link : links) {
        if (link) {
            hostRig.connect("tab-1", *link);
        } else {
            hostRig.disconnect();
        }
        // The name comes from the display controller and the link from the host model. The link is
        // asserted on its own, so that a failed connection is not mistaken for a layout error.
        ASSERT_EQ(hostRig.model->connectedTransport(), link);
        for (const Case& c : names) {
            // The USB chip is as wide as the Wi-Fi one, give or take: two names suffice.
            if (link == Transport::usb && !c.name.starts_with("Reference") &&
                !c.name.starts_with("Galaxy")) {
                continue;
            }
            // Names the case in every failure inside the loops, since the lines are the same for
            // all of them.
            SCOPED_TRACE(
                std::string(c.label) +
                (link ? link == Transport::usb ? " over USB" : " over Wi-Fi" : " without a link"));
            host->tablet->name = c.name;
            controller->reload();
            QApplication::processEvents();
            // The first rule: whatever the name, the window keeps its width.
            EXPECT_EQ(view->width(), DisplaySettingsView::fixedWidth);

            NameLabel* name = view->headerTitle();
            const QString whole = name->name();
            // Measured on the name the label holds and in its own font. The width is rounded up
            // because widgets have whole widths, and a name of 80.2 points needs 81.
            const int needed =
                static_cast<int>(std::ceil(QFontMetricsF(name->font()).horizontalAdvance(whole)));
            InfoChip* chip = view->linkChip();
            EXPECT_EQ(chip != nullptr, link.has_value());
            if (chip) {
                EXPECT_EQ(chip->text(), link == Transport::usb ? "USB" : "Wi-Fi");
                // The chip and the caption must have exactly the width they ask for. A smaller one
                // would mean that the name had squeezed them.
                EXPECT_EQ(chip->width(), chip->sizeHint().width());
                EXPECT_GE(chip->x(), name->geometry().right());
            }
            TokenLabel* remembered = view->rememberedLabel();
            EXPECT_EQ(remembered->width(), remembered->sizeHint().width());
            EXPECT_LE(remembered->geometry().right(), remembered->parentWidget()->width());
            if (c.fits) {
                EXPECT_GE(name->contentsRect().width(), needed)
                    << name->contentsRect().width() << " for " << needed;
            } else {
                // Cut, with the rest of the row taken: the chip (if any) right after it and the
                // caption right after that.
                EXPECT_LT(name->contentsRect().width(), needed);
                const int next = chip ? chip->x() : remembered->x();
                // QRect::right() is the last column inside, one less than the edge, hence the −1
                // to get the true gap. More than 16 points would be free room that the cut name
                // could have used.
                EXPECT_LE(next - name->geometry().right() - 1, 8 + 8);
                if (chip) {
                    EXPECT_LE(remembered->x() - chip->geometry().right() - 1, 8 + 8);
                }
            }
        }
    }
    // The view observes the rig's model. The rig is local and ends with this body, before
    // TearDown(), so the view has to go first.
    view.reset();
    hostRig.disconnect();
}

// The hint while dragging is shorter than the one it replaces: once the drop has brought the long
// one back, the window is tall enough for it again and the canvas keeps its height.
TEST_F(ViewTest, AfterADragTheWindowFitsTheHintAgain) {
    makeView();
    view->show();
    QApplication::processEvents();
    // Taken with the long idle hint in place; the window must come back to this height after the
    // drag.
    const int idleHeight = view->height();
    ScreenArrangementView* canvas = view->canvas();
    ASSERT_EQ(canvas->height(), ScreenArrangementView::canvasHeight);

    ArrangementElement* element = canvas->tabletElement();
    ASSERT_NE(element, nullptr);
    const QPoint start = element->rect().center();
    QTest::mousePress(element, Qt::LeftButton, {}, start);
    QTest::mouseMove(element, start + QPoint(0, 15));
    ASSERT_TRUE(canvas->isDragging());
    // Lets the window fit itself to the short hint while the drag is still on. Without this the
    // layout would never have shrunk, and the test would pass for nothing.
    QApplication::processEvents();
    QTest::mouseRelease(element, Qt::LeftButton, {}, start + QPoint(0, 15));
    ASSERT_FALSE(canvas->isDragging());
    QApplication::processEvents();
    EXPECT_EQ(view->height(), idleHeight);
    // A window left too short would take the missing room from the canvas, so its height is
    // checked as well.
    EXPECT_EQ(canvas->height(), ScreenArrangementView::canvasHeight);
}

// The entries as shown, in order, for comparing a menu with its state before a reload.
QStringList entryTexts(const QComboBox& picker) {
    QStringList texts;
    for (int i = 0; i < picker.count(); ++i) {
        texts.push_back(picker.itemText(i));
    }
    return texts;
}

// Every edit but a move costs the tablet a reconnect: a wheel step over a control, a knob let go
// where it started and a pick of the entry in effect change nothing.
TEST_F(ViewTest, WheelStepsAndTheEntryInEffectApplyNothing) {
    // Stored before the view is made. A fixed size enables the slider; with the automatic one it
    // would be disabled and the wheel and the drag would prove nothing.
    storeChoices([](TabletDisplayChoices& choices) { choices.textSize = ScaledTextSize{150}; });
    makeView();
    view->show();
    QApplication::processEvents();
    MenuPicker* rotation = view->rotationRow()->picker();
    MenuPicker* resolution = view->resolutionRow()->picker();
    QSlider* slider = view->textSizeRow()->slider();
    ASSERT_TRUE(slider->isEnabled());
    ASSERT_EQ(slider->value(), 2);
    const TabletDisplayChoices before = stored();

    // The pickers and the slider have different types, so the list names their common base.
    for (QWidget* control : std::initializer_list<QWidget*>{rotation, resolution, slider}) {
        // One notch each way. Both pickers stand on their first entry, where a step up could
        // change nothing, so only the other direction can reveal a reaction.
        for (const int delta : {-120, 120}) {
            const QPointF centre = QRectF(control->rect()).center();
            QWheelEvent wheel(centre, control->mapToGlobal(centre), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(control, &wheel);
        }
    }
    runtime.runUntilIdle();
    EXPECT_EQ(rotation->currentIndex(), 0);
    EXPECT_EQ(resolution->currentIndex(), 0);
    EXPECT_EQ(slider->value(), 2);

    // The entries in effect, picked again from the open menus.
    for (MenuPicker* picker : {rotation, resolution}) {
        picker->showPopup();
        ASSERT_TRUE(picker->isMenuOpen());
        // The open menu has the entry in effect as its current one, so Return picks it again.
        QTest::keyClick(picker->view(), Qt::Key_Return);
        EXPECT_FALSE(picker->isMenuOpen());
    }
    // An arrow key opens the closed menu instead of choosing the next entry.
    rotation->setFocus();
    QTest::keyClick(rotation, Qt::Key_Down);
    EXPECT_TRUE(rotation->isMenuOpen());
    EXPECT_EQ(rotation->currentIndex(), 0);
    rotation->hidePopup();

    // The knob dragged away and back, then let go where it started.
    slider->setSliderDown(true);
    slider->setValue(3);
    slider->setValue(2);
    slider->setSliderDown(false);
    EXPECT_EQ(controller->sliderStop.get(), std::nullopt);
    EXPECT_EQ(slider->value(), 2);

    runtime.runUntilIdle();
    // The whole record is compared, so no other choice may have been written either. Each edit but
    // a move would show as a disconnect, a move in host->moves.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(host->disconnects, 0);
    EXPECT_TRUE(host->moves.empty());

    // Another entry applies.
    rotation->showPopup();
    // One entry down from the current one, so that this pick differs from the one in effect. It
    // shows that the pickers do apply a change, with one reconnect.
    QTest::keyClick(rotation->view(), Qt::Key_Down);
    QTest::keyClick(rotation->view(), Qt::Key_Return);
    EXPECT_EQ(stored().rotation, WireRotation::rotated90);
    runtime.runUntilIdle();
    EXPECT_EQ(host->disconnects, 1);
}

// The rotation in effect differs from the stored one that could not be applied: picking the one
// shown keeps it.
TEST_F(ViewTest, PickingTheRotationInUseReplacesAStoredOneThatCouldNotBeApplied) {
    // The fake tablet still reports the standard rotation as applied, so the stored one and the
    // one in use disagree.
    storeChoices(
        [](TabletDisplayChoices& choices) { choices.rotation = WireRotation::rotated180; });
    makeView();
    MenuPicker* rotation = view->rotationRow()->picker();
    // The picker shows what is in use. The pick below is thus of its current entry, and it must
    // still be applied, because it is compared with the stored choice.
    ASSERT_EQ(rotation->currentIndex(), 0);
    rotation->showPopup();
    QTest::keyClick(rotation->view(), Qt::Key_Return);
    EXPECT_EQ(stored().rotation, WireRotation::standard);
}

// The pickers show their longest entry whole, on a field in the window's colours.
TEST_F(ViewTest, PickersFitTheirLongestEntryInTheWindowsColours) {
    makeView();
    view->show();
    QApplication::processEvents();
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        // The appearance is changed on the open view before it is rendered, so the pickers have to
        // follow without being made again.
        look.setAppearance(appearance);
        const QImage image = testsupport::renderWidget(*view);
        for (MenuPicker* picker :
             {view->rotationRow()->picker(), view->resolutionRow()->picker()}) {
            const QFontMetricsF metrics(picker->font());
            double longest = 0;
            for (const QString& text : entryTexts(*picker)) {
                longest = std::max(longest, metrics.horizontalAdvance(text));
            }
            const double icon = picker == view->rotationRow()->picker() ? MenuPicker::iconSide : 0;
            // The field needs its longest entry, the icon where there is one, and 16 points for
            // the space around them. Only the rotation picker has icons.
            EXPECT_GE(picker->width(), longest + icon + 16)
                << picker->accessibleName().toStdString();
            // Inside the field, left of the text.
            const QPoint inside = picker->mapTo(view.get(), QPoint(5, picker->height() / 2));
            const QColor field = QColor::fromRgba(
                image.pixel(static_cast<int>(inside.x() * image.devicePixelRatio()),
                            static_cast<int>(inside.y() * image.devicePixelRatio())));
            if (appearance == Appearance::dark) {
                EXPECT_LT(field.lightnessF(), 0.3) << field.name().toStdString();
            } else {
                EXPECT_TRUE(sameColor(field, QColor(Qt::white))) << field.name().toStdString();
            }
        }
    }
}

TEST_F(ViewTest, TheResolutionMenuIsLaidInOnlyWhenItChangesAndNeverUnderTheOpenMenu) {
    makeView();
    view->show();
    QApplication::processEvents();
    MenuPicker* picker = view->resolutionRow()->picker();
    const QStringList shown = entryTexts(*picker);
    // The automatic entry and the three sizes that the fixture's tablet offers.
    ASSERT_EQ(shown.size(), 4);
    int removals = 0;
    // Laying in a new menu removes the old rows first, so the count of removals shows whether it
    // happened, even if the entries come out the same.
    QObject::connect(picker->model(), &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
    view->refresh();
    controller->reload();
    EXPECT_EQ(removals, 0);

    // The tablet's offered sizes change under the open menu: it keeps its entries, and a pick
    // is of the entry it shows.
    picker->showPopup();
    host->tablet->applied.offeredLadderIndices = {0, 1};
    controller->reload();
    EXPECT_EQ(entryTexts(*picker), shown);
    EXPECT_EQ(removals, 0);
    // Entry 3 is the third size, ladder index 2, which the tablet has just stopped offering. The
    // pick still means the entry that was on show, not whatever a new menu would have in its
    // place.
    picker->view()->setCurrentIndex(picker->model()->index(3, 0));
    QTest::keyClick(picker->view(), Qt::Key_Return);
    EXPECT_EQ(stored().resolution, ResolutionChoice{LadderResolution{2}});
    // The new entries are laid in once the menu has closed and the events are handled: the
    // automatic one and two sizes make three.
    QApplication::processEvents();
    EXPECT_EQ(picker->count(), 3);

    // Entries given while the menu is open are laid in once it has closed.
    picker->showPopup();
    host->tablet->applied.offeredLadderIndices = {0};
    controller->reload();
    EXPECT_EQ(picker->count(), 3);
    // Closed without a pick this time. The waiting entries must be laid in all the same: the
    // automatic one and a single size.
    picker->hidePopup();
    QApplication::processEvents();
    EXPECT_EQ(picker->count(), 2);
}

// The controller's busy state is observed: the Undo link follows a tablet edit that starts and
// ends without any other change the view would see.
TEST_F(ViewTest, UndoIsDisabledWhileATabletEditIsBeingApplied) {
    ArrangementUndo undo;
    undo.movedKey = sideKey;
    undo.tabletScreenKey = tabletKey;
    // The arrangement after the move, with the same bounds that the fake reader reports for all
    // three displays.
    undo.after = {{mainKey, mainScreen.bounds},
                  {sideKey, sideScreen.bounds},
                  {tabletKey, Rect{3432, 100, 1280, 800}}};
    host->screenResult = ArrangementResult::moved(undo);
    makeView();
    // Reloads once the drop is through, so the Undo link is judged on fresh screens.
    controller->arrangement().dropScreen(ScreenDrop{sideKey, Point{1512, 0}, 0},
                                         controller->arrangementSituation(),
                                         [this] { controller->reload(); });
    runtime.runUntilIdle();
    ASSERT_FALSE(view->undoButton()->isHidden());
    EXPECT_TRUE(view->undoButton()->isEnabled());

    // From here the host keeps a move open until it is released, which makes the time between
    // start and end of the edit observable.
    host->hold = true;
    controller->apply(PositionChange{rightOfSide(50)});
    // Already disabled before any task has run, so a quick second press cannot reach the host
    // alongside the edit.
    EXPECT_FALSE(view->undoButton()->isEnabled());
    runtime.runUntilIdle();
    EXPECT_FALSE(view->undoButton()->isEnabled());
    // The move has arrived and is waiting, which shows that the check above was made in the middle
    // of the edit and not after it.
    ASSERT_EQ(host->held.size(), 1u);
    host->release(0);
    runtime.runUntilIdle();
    ASSERT_FALSE(view->undoButton()->isHidden());
    EXPECT_TRUE(view->undoButton()->isEnabled());
}

TEST_F(ViewTest, TheWindowIsEmptyWithoutAController) {
    // Without collaborators there is nothing to build a view on. The window still exists and has
    // its title, but view() is null and has to be checked.
    DisplaySettingsWindowContent empty(std::nullopt);
    EXPECT_EQ(empty.view(), nullptr);
    EXPECT_EQ(empty.windowTitle(), "Display Settings");
    // The second window gets all it needs except a language callback, which it must cope with
    // while being built.
    DisplaySettingsWindowContent window(DisplaySettingsView::Collaborators{
        .controller = controller,
        .hostState = nullptr,
        .entry = entry,
        .openWindows = windows,
        .look = look,
        .language = {},
    });
    ASSERT_NE(window.view(), nullptr);
    EXPECT_EQ(window.view()->width(), DisplaySettingsView::fixedWidth);
}

TEST(DisplaySettingsHint, TextsByCase) {
    // The number is the count of computer screens. It picks the wording of the second sentence:
    // three are "all your", two are "both".
    EXPECT_EQ(displaySettingsHintText(HintTwoMacScreens{}, 3, "en"),
              "Drag the tablet next to any of your screens. Drawn smaller to fit all your computer "
              "screens.");
    EXPECT_EQ(displaySettingsHintText(HintTwoMacScreens{}, 2, "en"),
              "Drag the tablet next to any of your screens. Drawn smaller to fit both computer "
              "screens.");
    // The hint is put together from two texts with a space between them, each looked up in the
    // language asked for.
    EXPECT_EQ(displaySettingsHintText(HintDragTabletOrScreen{true}, 2, "de"),
              localized(DisplaySettingsArrangement::dragTabletOrScreen, "de") + " " +
                  localized(DisplaySettingsArrangement::drawnSmaller, "de"));
    // German is asked for, but this text is expected in English. With one screen no sentence about
    // the smaller drawing follows.
    EXPECT_EQ(displaySettingsHintText(HintDragging{}, 1, "de"),
              "Dragging: the tablet snaps to an edge and can stop anywhere along it.");
}

} // namespace
} // namespace orvane
