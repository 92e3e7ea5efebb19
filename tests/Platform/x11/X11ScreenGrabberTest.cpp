#include "Platform/capture/X11ScreenGrabber.hpp"

#include "Platform/capture/SurfacePool.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "tests/Platform/x11/XvfbFixture.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using orvane::testing::XvfbFixture;

constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;

std::uint32_t rgbAt(const PixelBuffer& buffer, std::int32_t x, std::int32_t y) {
    const auto* p =
        buffer.baseAddress() + static_cast<std::ptrdiff_t>(y) * buffer.bytesPerRow() + x * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// A 640×480 screen: green, with a red square at (200, 100)–(300, 200) and a blue one at
// (400, 300)–(500, 400).
class X11ScreenGrabberTest : public XvfbFixture<640, 480> {
protected:
    void SetUp() override {
        XvfbFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        client->fill(green, 0, 0, 640, 480);
        client->fill(red, 200, 100, 100, 100);
        client->fill(blue, 400, 300, 100, 100);
        grabber = std::make_unique<X11ScreenGrabber>(client->connection());
        ASSERT_TRUE(grabber->usesSharedMemory());
    }

    // A pool of the grabber's surfaces in the server's row layout, as capture makes it.
    std::shared_ptr<SurfacePool> serverPool(std::int32_t width, std::int32_t height) {
        return std::make_shared<SurfacePool>(
            2, width, height, width * 4,
            [this](std::size_t bytes) { return grabber->makeSurface(bytes); });
    }

    std::unique_ptr<X11ScreenGrabber> grabber;
};

// Whatever the surface, it receives the rectangle's picture at its own size; only a surface of
// the grabber's at the rectangle's size and layout is written by the server without the grab
// buffer.
TEST_F(X11ScreenGrabberTest, GrabsIntoEveryKindOfSurface) {
    const GrabRect rect{150, 50, 400, 300};
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        bool serverLayout;
        bool direct;
    };
    for (const auto& c : {
             Case{"the grabber's surface", 400, 300, true, true},
             Case{"padded rows", 400, 300, false, false},
             Case{"scaled to half", 200, 150, true, false},
         }) {
        SCOPED_TRACE(c.name);
        grabber = std::make_unique<X11ScreenGrabber>(client->connection());
        auto pool = c.serverLayout ? serverPool(c.width, c.height)
                                   : std::make_shared<SurfacePool>(2, c.width, c.height);
        auto surface = pool->acquire();
        ASSERT_TRUE(surface);
        ASSERT_TRUE(grabber->grabInto(rect, *surface));
        EXPECT_EQ(grabber->pixels() == nullptr, c.direct);
        const auto at = [&](std::int32_t x, std::int32_t y) {
            return rgbAt(*surface, (x - rect.x) * c.width / rect.width,
                         (y - rect.y) * c.height / rect.height);
        };
        EXPECT_EQ(at(160, 60), green);
        EXPECT_EQ(at(250, 150), red);
        EXPECT_EQ(at(450, 320), blue);
        EXPECT_EQ(at(540, 340), green);
        EXPECT_EQ(at(350, 250), green);
    }
}

// Rows of `plane` of `picture` that differ from `expected`'s, as "plane:row" (empty when equal).
std::vector<std::string> differingRows(const PixelBuffer& picture, const PixelBuffer& expected) {
    std::vector<std::string> rows;
    for (int plane = 0; plane < 2; ++plane) {
        const auto bytes =
            static_cast<std::size_t>(plane == 0 ? picture.width() : (picture.width() + 1) / 2 * 2);
        for (std::int32_t row = 0; row < picture.heightOfPlane(plane); ++row) {
            if (std::memcmp(
                    picture.baseAddressOfPlane(plane) +
                        static_cast<std::ptrdiff_t>(row) * picture.bytesPerRowOfPlane(plane),
                    expected.baseAddressOfPlane(plane) +
                        static_cast<std::ptrdiff_t>(row) * expected.bytesPerRowOfPlane(plane),
                    bytes) != 0) {
                rows.push_back(std::to_string(plane) + ":" + std::to_string(row));
            }
        }
    }
    return rows;
}

// A '420v' surface holds what a B,G,R,X grab of the same rectangle converted as a whole gives,
// to the byte: bands of any height (the last one short, an odd total), a picture scaled to the
// surface, and what is drawn over it (a block standing over a band edge, as the cursor may).
TEST_F(X11ScreenGrabberTest, FillsA420vSurfaceAsAWholeGrabConvertedGives) {
    // Single-row stripes make any band or chroma row out of place show.
    for (std::int16_t row = 0; row < 40; row += 3) {
        client->fill(0x102030U * static_cast<std::uint32_t>(row % 7 + 1), 0,
                     static_cast<std::int16_t>(101 + row), 640, 1);
    }
    client->sync();
    const auto block = [](const BgrxBand& band) {
        // White over picture rows 13..20 and columns 5..14.
        for (std::int32_t row = std::max(13, band.firstRow);
             row < std::min(21, band.firstRow + band.rows); ++row) {
            std::memset(band.pixels +
                            static_cast<std::ptrdiff_t>(row - band.firstRow) * band.bytesPerRow +
                            5 * 4,
                        0xFF, 10 * 4);
        }
    };
    struct Case {
        const char* name;
        GrabRect rect;
        std::int32_t width;
        std::int32_t height;
        std::int32_t bandRows;
        bool paints;
    };
    for (const auto& c : {
             Case{"even bands", {150, 90, 400, 64}, 400, 64, 16, false},
             Case{"odd height, short last band", {149, 99, 401, 101}, 401, 101, 16, false},
             Case{"two-row bands", {150, 95, 64, 33}, 64, 33, 2, false},
             Case{"one band taller than the picture", {0, 0, 640, 480}, 640, 480, 1024, false},
             Case{"drawn over a band edge", {150, 90, 400, 64}, 400, 64, 16, true},
             Case{"drawn over, odd height", {149, 99, 401, 101}, 401, 101, 14, true},
             Case{"scaled to half", {150, 50, 400, 300}, 200, 150, 16, true},
             Case{"scaled to odd sides", {150, 50, 400, 300}, 333, 211, 16, false},
         }) {
        SCOPED_TRACE(c.name);
        grabber->setBandRows(c.bandRows);
        auto planar =
            std::make_shared<SurfacePool>(1, c.width, c.height, PixelBuffer::format420v)->acquire();
        ASSERT_TRUE(planar);
        ASSERT_TRUE(grabber->grabInto(c.rect, *planar,
                                      c.paints ? X11ScreenGrabber::BandPainter(block) : nullptr));

        auto whole = std::make_shared<SurfacePool>(1, c.width, c.height)->acquire();
        ASSERT_TRUE(whole);
        ASSERT_TRUE(grabber->grabInto(c.rect, *whole,
                                      c.paints ? X11ScreenGrabber::BandPainter(block) : nullptr));
        const auto expected = PixelBuffer::allocate(c.width, c.height, PixelBuffer::format420v);
        ASSERT_TRUE(convertBgrxToNv12(
            *whole, {expected.mutableBaseAddressOfPlane(0), expected.bytesPerRowOfPlane(0)},
            {expected.mutableBaseAddressOfPlane(1), expected.bytesPerRowOfPlane(1)}));
        EXPECT_EQ(differingRows(*planar, expected), std::vector<std::string>{});
        if (c.paints) {
            EXPECT_EQ(rgbAt(*whole, 5, 13), 0xFFFFFFU);
            EXPECT_EQ(rgbAt(*whole, 14, 20), 0xFFFFFFU);
        }
    }
}

TEST_F(X11ScreenGrabberTest, RefusesA420vRectangleOutsideTheScreen) {
    grabber->setBandRows(16);
    auto surface = std::make_shared<SurfacePool>(1, 100, 100, PixelBuffer::format420v)->acquire();
    ASSERT_TRUE(surface);
    // The first bands lie on the screen, the last ones below it.
    EXPECT_FALSE(grabber->grabInto({0, 420, 100, 100}, *surface));
    EXPECT_FALSE(grabber->grabInto({600, 400, 100, 100}, *surface));
    // The connection stays usable.
    EXPECT_TRUE(grabber->grabInto({200, 100, 100, 100}, *surface));
}

TEST_F(X11ScreenGrabberTest, ASurfaceKeepsItsPictureAfterTheGrabberGoes) {
    auto pool = serverPool(100, 100);
    auto surface = pool->acquire();
    ASSERT_TRUE(surface);
    ASSERT_TRUE(grabber->grabInto({200, 100, 100, 100}, *surface));
    grabber.reset();
    pool.reset();
    EXPECT_EQ(rgbAt(*surface, 0, 0), red);
    EXPECT_EQ(rgbAt(*surface, 99, 99), red);
}

TEST_F(X11ScreenGrabberTest, RefusesARectangleOutsideTheScreen) {
    auto direct = serverPool(200, 200);
    auto padded = std::make_shared<SurfacePool>(1, 100, 100);
    for (const auto& surface : {direct->acquire(), padded->acquire()}) {
        ASSERT_TRUE(surface);
        EXPECT_FALSE(grabber->grabInto({600, 400, surface->width(), surface->height()}, *surface));
    }
    EXPECT_FALSE(grabber->grabInto({0, 0, 0, 10}, *direct->acquire()));
}

} // namespace
} // namespace orvane::platform
