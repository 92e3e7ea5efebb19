// The brand mark's geometry and pictures, the tray's template image, and the QR code decoded
// back with zbar.

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Orvane/ui-main/TabletAppLink.hpp"
#include "Platform/system/Log.hpp"
#include "tests/support/QrDecode.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace orvane {
namespace {

using testsupport::decodeQr;
using testsupport::renderWidget;
using testsupport::sameColor;

// Qt cannot construct a QWidget before an application object exists, so SetUp asks for one ahead
// of each test body.
class MarkAndCodeTest : public testing::Test {
protected:
    void SetUp() override { testsupport::widgetApplication(); }
};

TEST_F(MarkAndCodeTest, TheFansNumbers) {
    // With a side of 100, lengths and widths read as percentages of the square, and the root at
    // (20, 86) means 20% across and 86% down.
    const double s = 100;
    const auto fan = OrvaneMark::strokes(s, 0.5, 1);
    ASSERT_EQ(fan.size(), 6u);
    // The angles are evenly spaced, -78 + 12.4 × i degrees, so i = 2 gives -53.2. Y grows
    // downwards in Qt, so negative angles point up.
    const double angles[] = {-78, -65.6, -53.2, -40.8, -28.4, -16};
    const double lengths[] = {0.821, 0.859, 0.839, 0.762, 0.643, 0.5};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(fan[i].angle, angles[i], 1e-9) << i;
        // The expected lengths are rounded to three decimals, which can be off by 0.0005; the
        // tolerance sits just above that.
        EXPECT_NEAR(fan[i].length / s, lengths[i], 0.0006) << i;
        EXPECT_EQ(fan[i].root, QPointF(20, 86));
        // Widths taper linearly from 0.055 of the side at the first stroke to 0.037 at the last.
        // Dividing by 5.0 rather than 5 keeps the fraction, which integer division would drop to 0
        // until i = 5.
        EXPECT_NEAR(fan[i].width / s, 0.055 - 0.018 * (i / 5.0), 1e-12);
        const double rad = fan[i].angle * M_PI / 180;
        EXPECT_NEAR(fan[i].end.x(), 20 + fan[i].length * std::cos(rad), 1e-9);
        EXPECT_NEAR(fan[i].end.y(), 86 + fan[i].length * std::sin(rad), 1e-9);
        // The control point bows to the upper left of the chord.
        const QPointF chord = fan[i].end - fan[i].root;
        // The bow is measured from the point 55% along the chord, not from its middle.
        const QPointF bow = fan[i].control - (fan[i].root + 0.55 * chord);
        // This is the cross product of chord and bow. With y downwards, a chord of (1, -1) and a
        // bow of (-1, -1) give 1 × -1 - (-1 × -1) = -2, so a negative sign means the curve leans
        // to the upper left.
        EXPECT_LT(chord.x() * bow.y() - chord.y() * bow.x(), 0) << i;
    }
    EXPECT_NEAR(fan.front().width, 5.5, 1e-9);
    EXPECT_NEAR(fan.back().width, 3.7, 1e-9);

    // Weight scales widths only; flap turns the first stroke by up to 10 degrees, the last not.
    const auto heavy = OrvaneMark::strokes(s, 0.5, 2);
    // A flap of 0.5 is the resting pose at -78 degrees for the first stroke; 1 lifts it to -88 and
    // 0 drops it to -68.
    const auto raised = OrvaneMark::strokes(s, 1, 1);
    const auto lowered = OrvaneMark::strokes(s, 0, 1);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(heavy[i].width, 2 * fan[i].width);
        EXPECT_EQ(heavy[i].end, fan[i].end);
    }
    EXPECT_NEAR(raised.front().angle, -88, 1e-9);
    EXPECT_NEAR(lowered.front().angle, -68, 1e-9);
    EXPECT_NEAR(raised.back().angle, -16, 1e-9);
    EXPECT_NEAR(lowered.back().angle, -16, 1e-9);
    // A side of zero or less gives no strokes at all, so callers must not take front() or back()
    // of the result unchecked.
    EXPECT_TRUE(OrvaneMark::strokes(0, 0.5, 1).empty());
    EXPECT_TRUE(OrvaneMark::strokes(-3, 0.5, 1).empty());
}

// Reports whether any pixel in the area is not fully transparent, whatever its colour. QRect's
// bottom() and right() are inclusive, hence the <= in both loops. The area must lie within the
// image, and an empty rectangle has no pixels to visit and gives false.
bool hasInk(const QImage& image, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(MarkAndCodeTest, TheMarkTakesTheSquareAtTheTopLeftAndNothingWhenEmpty) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    // The root owns the mark and deletes it when it leaves scope, so the raw pointer needs no
    // cleanup.
    auto* mark = new OrvaneMark(&root);
    mark->resize(40, 20);
    root.resize(40, 20);
    QImage image = renderWidget(*mark);
    EXPECT_TRUE(hasInk(image, QRect(0, 0, 20, 20)));
    // In a 40 by 20 widget the square fills columns 0 to 19. The check starts at column 21,
    // leaving column 20 free for a soft edge.
    EXPECT_FALSE(hasInk(image, QRect(21, 0, 19, 20)));

    mark->resize(40, 0);
    EXPECT_TRUE(renderWidget(*mark).isNull() || !hasInk(renderWidget(*mark), QRect()));
    mark->resize(0, 0);
    EXPECT_TRUE(renderWidget(*mark).isNull());

    // The root of the fan carries the accent; with glow, the halo shows beside a stroke.
    mark->resize(200, 200);
    image = renderWidget(*mark);
    // At side 200 the root lies at (40, 172); the sample is one pixel to the right and up, where
    // the strokes start.
    EXPECT_TRUE(sameColor(QColor::fromRgba(image.pixel(41, 171)), QColor(0x2B, 0xD4, 0xDB), 12));
    const auto fan = OrvaneMark::strokes(200, 0.5, 1);
    // Beside the last stroke's end, outside the stroke, inside its halo.
    const QPointF end = fan.back().end;
    // The last stroke is 7.4 wide here, so the sample lies 3.7 + 2 = 5.7 below its end, at about
    // (136, 150).
    const QPoint halo = (end + QPointF(0, fan.back().width * 0.5 + 2)).toPoint();
    // The pixel has to be empty before the glow is switched on; otherwise the alpha found
    // afterwards could come from the stroke itself.
    EXPECT_EQ(qAlpha(image.pixel(halo)), 0);
    mark->setGlow(true);
    image = renderWidget(*mark);
    const QColor haloColour = QColor::fromRgba(image.pixel(halo));
    EXPECT_NEAR(haloColour.alphaF(), 0.25, 0.05);
    // The colour is rebuilt from its three channels so that the halo's partial alpha plays no part
    // in the comparison.
    EXPECT_TRUE(sameColor(QColor(haloColour.red(), haloColour.green(), haloColour.blue()),
                          QColor(0x2B, 0xD4, 0xDB), 6));
}

TEST_F(MarkAndCodeTest, TheBeatingMarkSwingsOnceEvery5Point2SecondsAndTicksOnlyWhileShown) {
    // One swing takes 5.2 seconds and starts from the middle: a quarter in, at 1.3, the flap is at
    // its top, and three quarters in, at 3.9, at its bottom.
    EXPECT_NEAR(OrvanebeatMark::flapAt(0), 0.5, 1e-12);
    EXPECT_NEAR(OrvanebeatMark::flapAt(1.3), 1.0, 1e-12);
    EXPECT_NEAR(OrvanebeatMark::flapAt(3.9), 0.0, 1e-12);
    // A thousand whole periods later the phase must be the same. The tolerance is wider because
    // rounding error grows with the size of the time value.
    EXPECT_NEAR(OrvanebeatMark::flapAt(5.2 * 1000 + 1.3), 1.0, 1e-9);

    // The clock lambda holds this variable by reference, so assigning to it moves the mark's time.
    // It is declared before the root and therefore outlives the mark that reads it.
    double now = 1.3;
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* mark = new OrvanebeatMark(
        22, [&] { return now; }, &root);
    EXPECT_EQ(mark->size(), QSize(22, 22));
    EXPECT_DOUBLE_EQ(mark->flap(), 1.0);
    EXPECT_FALSE(mark->animating());
    // Showing the parent also shows a child that was added beforehand, and that is what starts the
    // animation.
    root.show();
    EXPECT_TRUE(mark->animating());
    now = 3.9;
    // No event loop runs between the assignment and this line, so flap() has to read the clock
    // when called instead of returning a value stored by the last tick.
    EXPECT_DOUBLE_EQ(mark->flap(), 0.0);
    root.hide();
    EXPECT_FALSE(mark->animating()) << "no timer while nothing is shown";
}

TEST_F(MarkAndCodeTest, TheTrayImageIsATemplateAtTwiceTheResolution) {
    const QImage image = OrvaneMark::menuBarTemplateImage(18);
    EXPECT_EQ(image.size(), QSize(36, 36));
    EXPECT_EQ(image.devicePixelRatio(), 2.0);
    EXPECT_EQ(image.deviceIndependentSize(), QSizeF(18, 18));
    const QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    int ink = 0;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) {
            const QRgb p = plain.pixel(x, y);
            // Fully transparent pixels are skipped, since their colour is never seen. Everything
            // drawn must be pure black, as a template image carries its shape in alpha alone.
            if (qAlpha(p) > 0) {
                ++ink;
                EXPECT_EQ(qRed(p) + qGreen(p) + qBlue(p), 0) << "black with alpha only";
            }
        }
    }
    EXPECT_GT(ink, 100);

    // Nothing to render: the fallback, logged once per request, still of the size asked.
    {
        platform::LogCapture capture;
        const QImage none = OrvaneMark::menuBarTemplateImage(0);
        EXPECT_EQ(none.size(), QSize(0, 0));
        EXPECT_EQ(capture.messages("Brand"),
                  std::vector<std::string>{"orvane glyph render returned nil; falling back to the "
                                           "system display symbol"});
    }

    const QIcon icon = OrvaneMark::trayIcon(Qt::white);
    QList<QSize> sizes = icon.availableSizes();
    for (const int side : {16, 20, 22, 24, 32, 36, 48, 64}) {
        EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    }
    const QImage small = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(small.size(), QSize(16, 16));
    EXPECT_TRUE(hasInk(small, small.rect()));
}

// Renders a widget as a screen with the given pixels per point would show it: 64 points at ratio 2
// become a 128 by 128 image. The ratio must be set before rendering so that the painter scales up,
// and goes back to 1 so that readers deal in plain pixels. The fill is needed because a new QImage
// starts with undefined contents.
QImage renderAt(QWidget& widget, double ratio) {
    QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.setDevicePixelRatio(1);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The windows' icon: the mark, glowing, on the dark tile, drawn for each size it is asked at.
TEST_F(MarkAndCodeTest, TheApplicationIconIsTheMarkOnADarkTileAtEverySize) {
    const QIcon icon = OrvaneMark::applicationIcon();
    for (const int pixels : {16, 32, 48, 256}) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(pixels, pixels))) << pixels;
    }
    const QImage image = OrvaneMark::applicationIconImage(64);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded corner";
    // The middle of the top edge, one row in, is clear of both the rounded corners and the
    // strokes, so it shows the bare tile.
    EXPECT_TRUE(
        sameColor(image.pixelColor(32, 1), BrandPalette::background.resolve(Appearance::dark)));
    int accentPixels = 0;
    const QColor accent = BrandPalette::accent.resolve(Appearance::dark);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The wide tolerance of 40 lets pixels blended slightly with the tile count as accent
            // too.
            accentPixels += sameColor(image.pixelColor(x, y), accent, 40) ? 1 : 0;
        }
    }
    EXPECT_GT(accentPixels, 40) << "the fan's strokes";
}

TEST_F(MarkAndCodeTest, TheCodeIsTheQrScanLinkWithAMarginOf3ModulesScaledBy8) {
    const auto& code = QRCodeView::image();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(&QRCodeView::image(), &code) << "made once";
    // (w + 6) × 8 on each side, a white margin of 24 pixels, then the finder pattern.
    ASSERT_EQ(code->width(), code->height());
    EXPECT_EQ(code->width() % 8, 0);
    // Undoes the scaling and the margins: a code of 21 modules is (21 + 6) × 8 = 216 pixels wide,
    // and 216 / 8 - 6 gives 21 again.
    const int modules = code->width() / 8 - 6;
    EXPECT_GE(modules, 21);
    EXPECT_EQ((modules - 17) % 4, 0) << "a QR code's side is 17 + 4 × version";
    for (int i = 0; i < code->width(); ++i) {
        // Pixels 0 and 23 are the outer and inner limits of the 24 pixel margin, and the other two
        // mirror them on the far side. Both rows and columns are walked.
        for (const int edge : {0, 23, code->width() - 24, code->width() - 1}) {
            EXPECT_EQ(code->pixel(i, edge), qRgb(255, 255, 255));
            EXPECT_EQ(code->pixel(edge, i), qRgb(255, 255, 255));
        }
    }
    EXPECT_EQ(code->pixel(24, 24), qRgb(0, 0, 0));
    // The finder pattern's top row is 7 dark modules, pixels 24 to 79; the light separator begins
    // at pixel 80.
    EXPECT_EQ(code->pixel(24 + 8 * 7 - 1, 24), qRgb(0, 0, 0));
    EXPECT_EQ(code->pixel(24 + 8 * 7, 24), qRgb(255, 255, 255));
    EXPECT_EQ(decodeQr(*code), TabletAppLink::url(TabletAppLink::Campaign::qrScan));
    // The line above would still pass if url() carried the wrong campaign, as both sides would
    // change together; this literal pins it.
    EXPECT_NE(decodeQr(*code).find("utm_campaign=host-qr"), std::string::npos);
}

TEST_F(MarkAndCodeTest, EachViewDecodesToTheLinkAndStaysDarkUnderALightAppearance) {
    const auto& link = TabletAppLink::url(TabletAppLink::Campaign::qrScan);
    struct Case {
        double side;
        double ratio;
    };
    // The popover's 64 is read from a screen of two pixels per point; 104 and 150 at one too.
    for (const auto& c : std::vector<Case>{{64, 2}, {104, 1}, {104, 2}, {150, 1}, {150, 2}}) {
        QWidget root;
        setAppearance(&root, Appearance::light);
        auto* view = new QRCodeView(c.side, &root);
        root.resize(view->size());
        EXPECT_EQ(view->size(), QSize(static_cast<int>(c.side), static_cast<int>(c.side)));
        const QImage picture = renderAt(*view, c.ratio);
        EXPECT_EQ(decodeQr(picture), link) << c.side << " @" << c.ratio;

        // Light panel (dark scheme's primary text) and dark modules, under a light desktop.
        const int pixels = static_cast<int>(c.side * c.ratio);
        const QColor panel = QColor::fromRgba(picture.pixel(pixels / 2, 1 * c.ratio));
        EXPECT_TRUE(sameColor(panel, QColor(0xE6, 0xED, 0xEF), 1)) << panel.name().toStdString();
        int dark = 0;
        int other = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QColor p = QColor::fromRgba(picture.pixel(x, y));
                // A tolerance of 0 counts exact matches, so a module colour that is slightly off
                // fails the count below.
                if (sameColor(p, QColor(0x0B, 0x11, 0x13), 0)) {
                    ++dark;
                } else if (!sameColor(p, QColor(0xE6, 0xED, 0xEF), 0) && p.alpha() == 255 &&
                           x > 8 * c.ratio && y > 8 * c.ratio && x < pixels - 8 * c.ratio &&
                           y < pixels - 8 * c.ratio) {
                    ++other;
                }
            }
        }
        EXPECT_GT(dark, pixels * pixels / 5);
        EXPECT_EQ(other, 0) << "modules are sharp: two colours only inside the corners";
    }
}

} // namespace
} // namespace orvane
