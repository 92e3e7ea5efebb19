// The palette, the backgrounds, panels, buttons and chips offscreen, asserted with pixel probes.

#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/InfoChip.hpp"
#include "Orvane/ui-main/HeroPillButton.hpp"
#include "Orvane/ui-main/PopoverRowButton.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using testsupport::blend;
using testsupport::renderWidget;
using testsupport::sameColor;

// Coordinates are cut to whole pixels, so a middle of 35.5 reads column 35. fromRgba keeps the
// alpha channel, which the checks for clear and half-clear pixels depend on.
QColor pixel(const QImage& image, double x, double y) {
    return QColor::fromRgba(image.pixel(static_cast<int>(x), static_cast<int>(y)));
}

// Takes 0xRRGGBB and gives an opaque colour: 0x2BD4DB becomes 43, 212, 219 with alpha 255.
QColor rgb(std::uint32_t value) {
    return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

QColor withAlpha(QColor colour, double alpha) {
    // The alpha is rounded to the 8-bit step an image pixel can hold: 0.85 gives 216.75 and so
    // 217, 0.4 gives 102.
    colour.setAlpha(static_cast<int>(std::lround(alpha * 255)));
    return colour;
}

class StylesTest : public testing::Test {
protected:
    // Qt cannot build a widget before the application object exists, so this runs ahead of each
    // test body.
    void SetUp() override { testsupport::widgetApplication(); }
};

// Paints one token over its whole area.
class Swatch : public QWidget {
public:
    explicit Swatch(ColorToken token)
        : token_(token) {
        resize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The appearance is looked up at each paint and not stored, so a change at the root shows
        // in the next rendering without telling the swatch.
        QPainter(this).fillRect(rect(), token_.resolve(appearanceOf(this)));
    }

private:
    ColorToken token_;
};

// Checks the token table first as plain values, then through a painted widget, so that a wrong
// colour can be told apart from a wrong appearance.
TEST_F(StylesTest, TokensResolveInTheAppearanceTheyAreDrawnIn) {
    struct Row {
        ColorToken token;
        std::uint32_t dark;
        std::uint32_t light;
    };
    namespace P = BrandPalette;
    const std::vector<Row> rows = {
        {P::accent, 0x2BD4DB, 0x0E8E92},      {P::onAccent, 0x04363A, 0xFFFFFF},
        {P::background, 0x0B1113, 0xFFFFFF},  {P::surface, 0x141C1F, 0xF4F7F8},
        {P::textPrimary, 0xE6EDEF, 0x0E1416}, {P::textSecondary, 0x9FB0B4, 0x566569},
        {P::border, 0x2A3539, 0xD3DBDD},      {P::danger, 0xF26D6D, 0xC73B3B},
        {P::warning, 0xF0A028, 0xB26A00},     {P::secondaryAccent, 0x4C5EFF, 0x4C5EFF},
        {P::glow, 0xB8FFF9, 0xB8FFF9},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.token.resolve(Appearance::dark), rgb(row.dark));
        EXPECT_EQ(row.token.resolve(Appearance::light), rgb(row.light));
        // Equality with rgb() already covers alpha for both appearances; this states outright that
        // a token without an opacity argument is opaque.
        EXPECT_EQ(row.token.resolve(Appearance::dark).alpha(), 255);
    }
    // The tolerance leaves room for integer alpha: even 64/255 = 0.25098 lies within 0.001 of
    // 0.25.
    EXPECT_NEAR(P::accent.resolve(Appearance::dark, 0.25).alphaF(), 0.25, 0.001);

    // A widget inherits the appearance of its root, is light when none is set, and a change of
    // the root recolours it at the next drawing.
    QWidget root;
    root.resize(10, 10);
    // Created without a parent and then handed to the root, which deletes it. It sits at the
    // root's origin at the same 10 by 10 size, so pixel (5, 5) of the root is the swatch's.
    auto* swatch = new Swatch(P::accent);
    swatch->setParent(&root);
    EXPECT_EQ(appearanceOf(swatch), Appearance::light);
    setAppearance(&root, Appearance::dark);
    EXPECT_EQ(appearanceOf(swatch), Appearance::dark);
    EXPECT_TRUE(sameColor(pixel(renderWidget(root), 5, 5), rgb(0x2BD4DB), 0));
    setAppearance(&root, Appearance::light);
    EXPECT_TRUE(sameColor(pixel(renderWidget(root), 5, 5), rgb(0x0E8E92), 0));
    // The window's own setting wins over its parent's.
    setAppearance(swatch, Appearance::dark);
    EXPECT_EQ(appearanceOf(swatch), Appearance::dark);

    EXPECT_EQ(P::titleFont.font().pixelSize(), 18);
    EXPECT_EQ(P::titleFont.font().weight(), QFont::DemiBold);
    EXPECT_EQ(P::bodyFont.font().pixelSize(), 16);
    EXPECT_EQ(P::labelFont.font().weight(), QFont::Medium);
    EXPECT_EQ(P::captionFont.font().pixelSize(), 12);
}

// The expected colours are computed here from the glow geometry and compared at the corners, the
// edges and the glow centres.
TEST_F(StylesTest, TheAuroraReachesEveryEdgeWithItsTwoGlows) {
    AuroraBackground background;
    setAppearance(&background, Appearance::dark);
    // The size fixes the glow centres used below: 0.92 × 800 = 736 and 0.05 × 520 = 26 for blue,
    // and (280, 405.6) for teal.
    background.resize(800, 520);
    const QImage image = renderWidget(background);
    const QColor base = rgb(0x0B1113);
    // Far from both glows: the plain background, opaque.
    EXPECT_TRUE(sameColor(pixel(image, 0, 0), base, 1));
    // The blue glow at 92 % by 5 %, radius 460, opacity 0.24 at its centre.
    auto blue = [&](double x, double y) {
        // Opacity falls in a straight line from the centre to zero at the radius: 230 pixels out,
        // half of 460, it is 0.12. The max keeps it from going negative further out.
        const double d = std::hypot(x - 736, y - 26);
        return blend(base, rgb(0x4C5EFF), 0.24 * std::max(0.0, 1 - d / 460));
    };
    // Takes the colour below as an argument because the teal glow lies over the blue one; where
    // both reach, swapping the order would give another blend.
    auto teal = [&](const QColor& under, double x, double y) {
        const double d = std::hypot(x - 280, y - 405.6);
        return blend(under, rgb(0x2BD4DB), 0.22 * std::max(0.0, 1 - d / 420));
    };
    // The points cover different mixtures: (799, 0) lies about 68 pixels from the blue centre, (0,
    // 519) gets teal only, and (799, 519) is beyond both radii and must be plain background.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{
             {799, 0}, {736, 26}, {0, 519}, {280, 405}, {799, 519}, {400, 0}}) {
        // Half a pixel is added because a pixel shows the gradient at its centre, not at its top
        // left corner.
        const QColor expected = teal(blue(x + 0.5, y + 0.5), x + 0.5, y + 0.5);
        EXPECT_TRUE(sameColor(pixel(image, x, y), expected, 3))
            << x << "," << y << " " << pixel(image, x, y).name().toStdString() << " vs "
            << expected.name().toStdString();
    }
}

TEST_F(StylesTest, AGlassPanelTakesItsContentsSizeWithItsFillAndInnerBorder) {
    auto* content = new QWidget;
    // With a fixed content size adjustSize has a single right answer, and an exact match shows
    // that the panel adds no margin of its own.
    content->setFixedSize(180, 60);
    GlassPanel panel(content);
    setAppearance(&panel, Appearance::dark);
    panel.adjustSize();
    EXPECT_EQ(panel.size(), QSize(180, 60));
    const QImage image = renderWidget(panel);
    // The panel is rendered over nothing, so its translucent fill appears as alpha 217 and is not
    // mixed with a backdrop.
    EXPECT_TRUE(sameColor(pixel(image, 90, 30), withAlpha(rgb(0x141C1F), 0.85), 2));
    // The border lies inside the outline: the edge pixels are the border colour.
    EXPECT_TRUE(sameColor(pixel(image, 0, 30), rgb(0x2A3539), 2));
    // Column 179 and row 59 are the last ones inside the panel. A border centred on the outline
    // would lose its outer half there and miss the full colour.
    EXPECT_TRUE(sameColor(pixel(image, 179, 30), rgb(0x2A3539), 2));
    EXPECT_TRUE(sameColor(pixel(image, 90, 59), rgb(0x2A3539), 2));
    // Corner radius 12: the very corner stays clear.
    EXPECT_EQ(pixel(image, 0, 0).alpha(), 0);
}

TEST_F(StylesTest, AGlassButtonIsDrawnAt70PercentPressedAnd40PercentDisabled) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* button = new GlassButton(QStringLiteral("Check now"), BrandPalette::textPrimary, &root);
    button->adjustSize();
    root.resize(button->size());
    const QFontMetricsF metrics(BrandPalette::labelFont.font());
    // The width is the text advance plus 24, rounded up so that a fractional advance never cuts
    // the last letter.
    EXPECT_EQ(button->width(),
              static_cast<int>(std::ceil(metrics.horizontalAdvance("Check now") + 24)));
    EXPECT_EQ(button->height(), static_cast<int>(std::ceil(metrics.height() + 12)));

    const double top = 0;
    const double middle = button->width() / 2.0;
    struct Case {
        bool enabled;
        bool down;
        double opacity;
    };
    // The last case sets both states: disabled wins with 0.4, and the two factors are not
    // multiplied to 0.28.
    for (const auto& c : std::vector<Case>{
             {true, false, 1.0}, {true, true, 0.7}, {false, false, 0.4}, {false, true, 0.4}}) {
        button->setEnabled(c.enabled);
        // setDown sets the pressed look directly. A mouse press would not reach the disabled
        // button, so that case could not be built with one.
        button->setDown(c.down);
        EXPECT_DOUBLE_EQ(button->drawnOpacity(), c.opacity);
        // The outline at the top middle is the border colour at the button's opacity.
        const QColor outline = pixel(renderWidget(*button), middle, top);
        EXPECT_TRUE(sameColor(outline, withAlpha(rgb(0x2A3539), c.opacity), 3))
            << c.opacity << " " << outline.name(QColor::HexArgb).toStdString();
    }
}

TEST_F(StylesTest, TheFilledHeroPillGlowsOnlyWhileEnabled) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* button = new HeroPillButton(QStringLiteral("Start"), true, &root);
    root.resize(button->size());
    // The capsule starts 24 pixels inside the widget. A widget cannot paint outside its own area,
    // so this margin is where the glow has to fit.
    EXPECT_EQ(button->pillRect(), QRectF(24, 24, 200, 46));
    const QPointF centre(24 + 100, 24 + 23);
    const QPointF beside(24 + 100, 24 - 4); // just above the capsule

    QImage image = renderWidget(*button);
    // Probed at y = 26, two pixels below the capsule's top edge, to stay clear of the label around
    // the centre.
    EXPECT_TRUE(sameColor(pixel(image, centre.x(), 26), rgb(0x2BD4DB), 2));
    const QColor glow = pixel(image, beside.x(), beside.y());
    EXPECT_GT(glow.alpha(), 40) << "the glow spreads beyond the capsule";
    // The accent has far more green (212) than red (43), so this tells a tinted glow from a grey
    // shadow.
    EXPECT_GT(glow.green(), glow.red());

    button->setEnabled(false);
    EXPECT_FALSE(button->glows());
    image = renderWidget(*button);
    EXPECT_EQ(pixel(image, beside.x(), beside.y()).alpha(), 0) << "no glow when disabled";
    EXPECT_TRUE(sameColor(pixel(image, centre.x(), 26), withAlpha(rgb(0x2BD4DB), 0.4), 3));

    button->setEnabled(true);
    EXPECT_GT(pixel(renderWidget(*button), beside.x(), beside.y()).alpha(), 40);
    button->setDown(true);
    EXPECT_DOUBLE_EQ(button->drawnOpacity(), 0.85);
    // Raised again because the outlined probes below expect full opacity, not 0.85 of it.
    button->setDown(false);

    // Outlined: no glow, the border inside the capsule, the background at 0.85.
    button->setFilled(false);
    image = renderWidget(*button);
    EXPECT_EQ(pixel(image, beside.x(), beside.y()).alpha(), 0);
    // Row 24 is the capsule's first row, so the border colour there shows that it is drawn inward.
    EXPECT_TRUE(sameColor(pixel(image, centre.x(), 24), rgb(0x2A3539), 3));
    // Moving 60 pixels left to (64, 30) avoids the label while staying on the straight part of the
    // capsule, clear of its rounded end.
    EXPECT_TRUE(sameColor(pixel(image, centre.x() - 60, 30), withAlpha(rgb(0x0B1113), 0.85), 3));

    // Only the capsule takes clicks.
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
    // This point is inside pillRect but outside its rounded corner: with radius 23 the corner's
    // centre is (47, 47), about 29.7 pixels away. Hit testing by the bare rectangle would count it
    // as a click.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(26, 26));
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(button, Qt::LeftButton, {}, centre.toPoint());
    EXPECT_EQ(clicks.count(), 1);
}

TEST_F(StylesTest, AnInfoChipWithoutSymbolHasNoGapBeforeItsText) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* plain = new InfoChip(QStringLiteral("USB"), "", false, &root);
    auto* withSymbol = new InfoChip(QStringLiteral("USB"), "cable.connector", false, &root);
    auto* prominent = new InfoChip(QStringLiteral("USB"), "", true, &root);
    const QFontMetricsF metrics(BrandPalette::makeFont(11, FontWeight::semibold));
    // The whole width is the text advance plus 16, so any gap reserved for a symbol would show up
    // as extra pixels.
    EXPECT_EQ(plain->sizeHint().width(),
              static_cast<int>(std::ceil(metrics.horizontalAdvance("USB") + 16)));
    EXPECT_GT(withSymbol->sizeHint().width(), plain->sizeHint().width() + 3);
    EXPECT_EQ(plain->sizeHint().height(), static_cast<int>(std::ceil(metrics.height() + 4)));

    // No layout sizes these chips, so each takes its size hint by hand; otherwise the probes at
    // the left and top would not meet the capsule's edges.
    plain->resize(plain->sizeHint());
    prominent->resize(prominent->sizeHint());
    const QImage quiet = renderWidget(*plain);
    const QImage loud = renderWidget(*prominent);
    const double midY = plain->height() / 2.0;
    // Left inside the capsule, before the text: the faint accent, or the solid one.
    EXPECT_TRUE(sameColor(pixel(quiet, 5, midY), withAlpha(rgb(0x2BD4DB), 0.14), 3));
    EXPECT_TRUE(sameColor(pixel(loud, 5, midY), rgb(0x2BD4DB), 2));
    // The outline at the top: accent at 0.4 (blended over the fill) for the quiet chip only.
    const QColor outline = pixel(quiet, plain->width() / 2.0, 0);
    // The stroke alone would give alpha 102. Over the 0.14 fill it is 0.4 + 0.6 × 0.14 = 0.484,
    // about 123, so more than 110 needs both layers.
    EXPECT_GT(outline.alpha(), 110);
    EXPECT_TRUE(sameColor(pixel(loud, prominent->width() / 2.0, 0), rgb(0x2BD4DB), 2));
}

TEST_F(StylesTest, APopoverRowHighlightsOnHoverAndAtOnceWhenPressed) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    root.resize(300, 40);
    auto* row = new PopoverRowButton(&root);
    row->setGeometry(0, 0, 300, 30);
    root.show();
    EXPECT_EQ(row->highlightOpacity(), 0);
    // An idle row paints no background at all, so whatever lies behind it shows through.
    EXPECT_EQ(pixel(renderWidget(*row), 150, 15).alpha(), 0);

    // The enter event is sent by hand, so the result does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->isHovering());
    // Read straight after the event, before the event loop has run, so the fade cannot have
    // finished yet.
    EXPECT_LT(row->highlightOpacity(), 0.12) << "the hover fades in";
    // Waits for the full value before the pixel is probed. At alpha 31 one step of a premultiplied
    // channel is worth about 8 steps of colour, hence the wide tolerance below.
    EXPECT_TRUE(testsupport::runUntil([&] { return row->highlightOpacity() >= 0.12; }));
    // At so low an alpha the stored colour channels lose precision.
    EXPECT_TRUE(sameColor(pixel(renderWidget(*row), 150, 15), withAlpha(rgb(0x2BD4DB), 0.12), 8));

    QTest::mousePress(row, Qt::LeftButton, {}, QPoint(150, 15));
    // Nothing waits between the press and this check, so a press that faded in like the hover
    // would fail here.
    EXPECT_DOUBLE_EQ(row->highlightOpacity(), 0.22);
    EXPECT_TRUE(sameColor(pixel(renderWidget(*row), 150, 15), withAlpha(rgb(0x2BD4DB), 0.22), 3));
    // Released outside the row: no click, and once the pointer has left, no highlight.
    QSignalSpy clicks(row, &QAbstractButton::clicked);
    // y = 80 is below the 30-pixel row, and a Qt button emits clicked only when the release lands
    // on it.
    QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(150, 80));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_TRUE(testsupport::runUntil([&] { return row->highlightOpacity() == 0; }));

    // A click anywhere on the row, beside its content, counts.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(290, 15));
    // The spy has been counting since before the outside release, so exactly 1 also confirms that
    // the release added nothing.
    EXPECT_EQ(clicks.count(), 1);
}

} // namespace
} // namespace orvane
