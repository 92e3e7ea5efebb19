#include "Platform/capture/X11ScreenGrabber.hpp"

#include "Platform/capture/SurfacePool.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/support/TestXServer.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using orvane::testing::TestXServer;
using orvane::testing::XClient;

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
class X11ScreenGrabberTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestXServer::Options options;
        options.width = 640;
        options.height = 480;
        server = TestXServer::start(TestXServer::Kind::xvfb, options);
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        if (!server) {
            GTEST_SKIP() << "no X server: " << TestXServer::lastFailure();
        }
        client = std::make_unique<XClient>(server->displayName());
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

    static std::unique_ptr<TestXServer> server;
    std::unique_ptr<XClient> client;
    std::unique_ptr<X11ScreenGrabber> grabber;
};

std::unique_ptr<TestXServer> X11ScreenGrabberTest::server;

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
