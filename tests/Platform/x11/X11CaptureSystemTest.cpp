/*
 * Draws on an Xvfb screen through a separate client and checks the pictures, stamps and stop
 * errors that a capture stream of the screen's right half delivers. Two clocks of control meet
 * here: starting, stopping and display changes move forward only when the test runs the virtual
 * runtime, while pictures arrive in real time on the capture queue's thread. RecordingOutput joins
 * the two, storing what arrives under its mutex and waking the waiting test. Client coordinates
 * are those of the whole screen, so a drawing at x = 512 + n shows up at x = n in an unscaled
 * picture.
 */
#include "Platform/capture/X11CaptureSystem.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "tests/Platform/x11/CapturedPictures.hpp"
#include "tests/Platform/x11/XvfbFixture.hpp"

#include <array>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::rgbAt;
using orvane::testing::XvfbFixture;

// Bounds a wait for the server; it answers in milliseconds when all is well.
constexpr auto patience = 20s;

// Keeps all samples, not just the latest, so tests can count frames and look back at earlier ones.
// A kept sample also keeps its picture held, which matters when the stream has few surfaces.
class RecordingOutput final : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    void didOutputSample(const CaptureSample& sample, CaptureOutputType) override {
        std::lock_guard lock(mutex);
        samples.push_back(sample);
        changed.notify_all();
    }
    void didStopWithError(const CaptureStreamError& error) override {
        std::lock_guard lock(mutex);
        stops.push_back(error);
        changed.notify_all();
    }

    // Waits for a sample whose picture satisfies `test`; false when none came in time.
    template <class Test> bool waitForPicture(Test test) {
        // Looks through all samples kept so far, including those that came before the call. A test
        // waiting for a change must therefore ask for something no earlier picture shows. The
        // predicate runs with the mutex held, so it must not call count() or another wait.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] {
            for (const auto& sample : samples) {
                if (sample.imageBuffer && test(*sample.imageBuffer)) {
                    return true;
                }
            }
            return false;
        });
    }
    bool waitForStop() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return !stops.empty(); });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }

    // Guards samples and stops, which the capture thread appends to. It is public so that a test
    // can hold it across several reads or an erase.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CaptureSample> samples;
    std::vector<CaptureStreamError> stops;
};

// Within the error of bilinear scaling.
bool close(std::uint32_t rgb, std::uint32_t expected) {
    // Compares the three channels one by one with a tolerance of 8: against FF0000, F80000 is 7
    // off and passes, F60000 is 9 off and does not.
    for (int shift = 0; shift < 24; shift += 8) {
        const int got = static_cast<int>((rgb >> shift) & 0xFF);
        const int want = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(got - want) > 8) {
            return false;
        }
    }
    return true;
}

SimulatedDisplaySpec half(std::string name, std::int32_t x, bool main) {
    SimulatedDisplaySpec spec;
    spec.uuid = name;
    spec.name = name;
    // The full half-screen mode comes first and is the current one; the smaller one is there for
    // the test that changes mode while capturing.
    spec.modes = {{512, 768, 512, 768, 60, true, false}, {256, 384, 256, 384, 60, true, false}};
    spec.currentMode = 0;
    spec.x = x;
    spec.main = main;
    return spec;
}

// Full-strength colours only: rgbAt snaps channels near 0 or 255 back to the ends, so exact
// comparison works for the video format too.
constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t red = 0xFF0000;
constexpr std::uint32_t green = 0x00FF00;
constexpr std::uint32_t blue = 0x0000FF;

// The server's 1024×768 screen is laid out as two displays side by side; the streams capture
// the right one.
// Every case runs for both picture formats capture delivers.
class X11CaptureSystemTest
    : public XvfbFixture<1024, 768, ::testing::TestWithParam<std::uint32_t>> {
protected:
    void SetUp() override {
        XvfbFixture::SetUp();
        // A skip in the base SetUp returns here as usual, and without a server there is no client
        // to draw with.
        if (IsSkipped()) {
            return;
        }
        // Gives all tests a known background, and parks the pointer on the left display, outside
        // the captured area.
        client->fill(black, 0, 0, 1024, 768);
        client->warpPointer(5, 5);
        displays = std::make_unique<SimulatedDisplayServer>(
            runtime, std::vector{half("Left", 0, true), half("Right", 512, false)});
        std::array<DisplayID, 2> ids{};
        std::uint32_t count = 0;
        displays->activeDisplayList(2, ids.data(), &count);
        // The display server assigns the ids, so the right display is recognised by its origin.
        for (auto id : ids) {
            if (displays->bounds(id).x == 512) {
                right = id;
            }
        }
        capture = std::make_unique<X11CaptureSystem>(runtime, *displays, server->displayName());
    }

    void TearDown() override {
        // Stays null when the test was skipped or never started a stream. Running the runtime
        // after the stop lets it take effect before the members are destroyed.
        if (stream) {
            stream->stopCapture();
            runtime.runUntilIdle();
        }
    }

    StreamConfiguration withoutCursor(std::int64_t width, std::int64_t height) const {
        StreamConfiguration configuration{width, height, {1, 120}, GetParam()};
        // The output keeps its samples, so the pool needs room for several held frames; a stream
        // with two surfaces stalls at the third.
        configuration.queueDepth = 8;
        configuration.showsCursor = false;
        return configuration;
    }

    void start(StreamConfiguration configuration) {
        stream = capture->makeStream({{right, 512, 768}, {}}, configuration, output);
        // Attached before the start so that the first picture has somewhere to go. The same object
        // also serves as the stream's delegate and receives its stop error.
        stream->addStreamOutput(output, CaptureOutputType::screen, queue);
        auto started = stream->startCapture();
        runtime.runUntilIdle();
        ASSERT_TRUE(started.isResolved());
    }

    // Members are destroyed from the bottom up, so the stream goes before the capture system, and
    // that before the displays and the runtime it was built on.
    VirtualRuntime runtime;
    std::unique_ptr<SimulatedDisplayServer> displays;
    std::unique_ptr<X11CaptureSystem> capture;
    DisplayID right = 0;
    std::shared_ptr<SerialQueue> queue =
        makeThreadSerialQueue("com.orvane.mac.capture", QualityOfService::userInteractive, {});
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
    std::shared_ptr<CaptureStream> stream;
};

TEST_P(X11CaptureSystemTest, DeliversWhatAClientDrewInsideTheDisplayAndOnlyOnChange) {
    start(withoutCursor(512, 768));
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer& picture) {
        return picture.width() == 512 && picture.height() == 768 &&
               rgbAt(picture, 100, 100) == black;
    }));
    // A frame is stamped with the runtime's media clock as the grab began; the test's clock
    // stands still while the server is read.
    const auto stampOf = [](const CaptureSample& sample) {
        // Pairs the time in the attachments with the presentation time; both must equal the moment
        // the grab began.
        return std::pair{std::get<std::int64_t>(sample.attachments->front().at(displayTimeKey)),
                         sample.presentationTime.value};
    };
    std::int64_t grabbedAt = runtime.now(Clock::media).count();
    {
        std::lock_guard lock(output->mutex);
        EXPECT_EQ(stampOf(output->samples.front()), std::pair(grabbedAt, grabbedAt));
    }
    // Moves the media clock on, so the second frame cannot pass with the first one's stamp.
    runtime.advance(1500ms);
    grabbedAt = runtime.now(Clock::media).count();

    // Drawing on the other display and moving the pointer change nothing here; the drawing
    // after them does, and it is the only new frame.
    client->fill(red, 100, 100, 200, 200);
    // Lands inside the captured display, at (188, 300) of the picture, so the test would notice a
    // frame caused by pointer motion alone.
    client->warpPointer(700, 300);
    client->fill(green, 512 + 100, 100, 40, 40);
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 120, 120) == green; }));
    // The black picture from the start and the green one; the red drawing and the pointer added
    // none.
    EXPECT_EQ(output->count(), 2U);
    const auto& last = *output->samples.back().imageBuffer;
    EXPECT_EQ(last.pixelFormat(), GetParam());
    // The green square covers 100 to 139 both ways, so this pixel lies just outside its corner and
    // shows that the offset is exact.
    EXPECT_EQ(rgbAt(last, 99, 99), black);
    EXPECT_EQ(rgbAt(last, 0, 0), black);
    const auto& attachment = output->samples.back().attachments->front();
    EXPECT_EQ(std::get<std::int64_t>(attachment.at(frameStatusKey)),
              static_cast<std::int64_t>(FrameStatus::complete));
    EXPECT_EQ(stampOf(output->samples.back()), std::pair(grabbedAt, grabbedAt));
}

TEST_P(X11CaptureSystemTest, APausedStreamTakesNothingAndResumesWithTheScreenAsItIsThen) {
    start(withoutCursor(512, 768));
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 100, 100) == black; }));
    stream->setPaused(true);
    client->fill(red, 512, 0, 512, 768);
    // A running stream delivers a change within a frame or two.
    std::this_thread::sleep_for(300ms);
    // Only the picture from before the pause.
    EXPECT_EQ(output->count(), 1U);

    stream->setPaused(false);
    // No drawing follows the resume, so the red picture must come from the resume itself, which
    // catches up on what changed meanwhile.
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 100, 100) == red; }));
    EXPECT_EQ(output->count(), 2U);
    // Changes after the resume are seen again.
    client->fill(green, 512 + 100, 100, 40, 40);
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 120, 120) == green; }));
}

TEST_P(X11CaptureSystemTest, ScalesToTheConfiguredSize) {
    start(withoutCursor(256, 384));
    // At half size this square covers 100 to 149 across and 200 to 249 down. The pixel waited for
    // is its middle, and the two black ones lie 10 pixels or more outside, clear of edges that
    // scaling blends.
    client->fill(blue, 512 + 200, 400, 100, 100);
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer& picture) {
        return picture.width() == 256 && picture.height() == 384 &&
               rgbAt(picture, 125, 225) == blue;
    }));
    const auto& last = *output->samples.back().imageBuffer;
    EXPECT_EQ(rgbAt(last, 90, 190), black);
    EXPECT_EQ(rgbAt(last, 160, 260), black);
}

// Somewhere in the frame near (x, y), something other than black.
bool drawnNear(const PixelBuffer& picture, std::int32_t x, std::int32_t y) {
    // Searches a 40 × 40 area, because the cursor's shape and hot spot are not known here. The
    // bounds are clipped to the picture since rgbAt does not check them.
    for (std::int32_t row = std::max(0, y - 20); row < std::min(picture.height(), y + 20); ++row) {
        for (std::int32_t column = std::max(0, x - 20); column < std::min(picture.width(), x + 20);
             ++column) {
            if (rgbAt(picture, column, row) != black) {
                return true;
            }
        }
    }
    return false;
}

// The server writes frames straight into the pool's surfaces: never into one whose frame is
// still held. Two surfaces: with both held, the next change waits until one is let go.
TEST_P(X11CaptureSystemTest, NeverWritesOverAFrameStillHeld) {
    auto configuration = withoutCursor(512, 768);
    // One surface for black and one for red, which leaves none for green while the output keeps
    // both.
    configuration.queueDepth = 2;
    start(configuration);
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 50, 50) == black; }));
    client->fill(red, 512, 0, 512, 768);
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 50, 50) == red; }));
    client->fill(green, 512, 0, 512, 768);
    {
        std::lock_guard lock(output->mutex);
        ASSERT_EQ(output->samples.size(), 2U);
        // Still black after two fills of the whole display, so neither later grab reused this
        // surface.
        EXPECT_EQ(rgbAt(*output->samples.front().imageBuffer, 50, 50), black);
        // Dropping the sample lets go of its picture and frees a surface. The lock is needed
        // because the capture thread may append at any moment.
        output->samples.erase(output->samples.begin());
    }
    // Nothing is drawn after the release: the change that had to wait is delivered once a surface
    // is free.
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 50, 50) == green; }));
    std::lock_guard lock(output->mutex);
    // With black erased, red is now the first sample. Its last pixel is checked as well, so a
    // partial overwrite would show.
    const auto& held = *output->samples.front().imageBuffer;
    EXPECT_EQ(rgbAt(held, 50, 50), red);
    EXPECT_EQ(rgbAt(held, 511, 767), red);
}

TEST_P(X11CaptureSystemTest, DrawsTheCursorWhereThePointerIsOnlyWhenAsked) {
    auto configuration = withoutCursor(512, 768);
    configuration.showsCursor = true;
    start(configuration);
    client->warpPointer(512 + 300, 200);
    // Asks for the cursor at one place and its absence at the other, so the wait after the second
    // move cannot be met by an earlier picture, nor by one that leaves the old cursor behind. With
    // the cursor shown, pointer motion alone has to produce a frame.
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer& picture) {
        return drawnNear(picture, 300, 200) && !drawnNear(picture, 100, 500);
    }));
    client->warpPointer(512 + 100, 500);
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer& picture) {
        return drawnNear(picture, 100, 500) && !drawnNear(picture, 300, 200);
    }));
}

TEST_P(X11CaptureSystemTest, LeavesTheCursorOutWhenNotAsked) {
    client->warpPointer(512 + 300, 200);
    start(withoutCursor(512, 768));
    // Drawn far from the pointer, simply to have a picture to wait for that is certain to postdate
    // the move.
    client->fill(green, 512 + 10, 10, 10, 10);
    ASSERT_TRUE(output->waitForPicture(
        [](const PixelBuffer& picture) { return rgbAt(picture, 15, 15) == green; }));
    EXPECT_FALSE(drawnNear(*output->samples.back().imageBuffer, 300, 200));
}

TEST_P(X11CaptureSystemTest, FollowsTheDisplayAndStopsWhenItGoes) {
    start(withoutCursor(512, 768));
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer&) { return true; }));
    // A smaller mode: the stream captures the smaller rectangle, scaled to its size.
    ASSERT_TRUE(displays->setMode(right, 256, 384, 256, 384));
    runtime.runUntilIdle();
    // In the smaller mode the picture is twice the captured size, so this square lands at 256 to
    // 275 across and 384 to 403 down, with (266, 394) in its middle. Had the stream kept the old
    // rectangle, the square would sit at 128 and that pixel would be black.
    client->fill(red, 512 + 128, 192, 10, 10);
    ASSERT_TRUE(output->waitForPicture([](const PixelBuffer& picture) {
        return close(rgbAt(picture, 266, 394), red) && rgbAt(picture, 250, 380) == black;
    }));

    displays->unplug(right);
    runtime.runUntilIdle();
    // The loss of the display reaches the output through its delegate side, as an error and not as
    // a sample.
    ASSERT_TRUE(output->waitForStop());
    EXPECT_EQ(output->stops.front().code(), CaptureStreamError::noCaptureSource);
}

TEST_P(X11CaptureSystemTest, ListsTheDisplaysAndGrantsCaptureWhenTheServerAnswers) {
    EXPECT_TRUE(capture->preflightScreenCaptureAccess());
    auto content = capture->currentShareableContent();
    runtime.runUntilIdle();
    ASSERT_TRUE(content.isResolved());

    // Building a capture system for a server that does not exist succeeds; the failure shows in
    // the preflight and its reason, and later when a stream starts.
    X11CaptureSystem nowhere(runtime, *displays, ":4093");
    EXPECT_FALSE(nowhere.preflightScreenCaptureAccess());
    EXPECT_EQ(nowhere.refusalReason(),
              "Screen capture needs an X server: cannot open X display :4093.");
    auto refused = nowhere.makeStream({{right, 512, 768}, {}}, {}, output);
    auto started = refused->startCapture();
    // Stays empty if the start succeeds or never settles, so either of those fails the comparison
    // below.
    std::optional<std::int64_t> code;
    runtime.startTask([&code, started](CancellationToken) -> QCoro::Task<void> {
        try {
            // The refusal is thrown where the start is awaited, which is why a task on the runtime
            // is needed to read its code.
            co_await started;
        } catch (const CaptureStreamError& error) {
            code = error.code();
        }
    });
    runtime.runUntilIdle();
    EXPECT_EQ(code, CaptureStreamError::userDeclined);
}

INSTANTIATE_TEST_SUITE_P(Formats, X11CaptureSystemTest,
                         ::testing::Values(PixelBuffer::formatBgrx, PixelBuffer::format420v),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             // Becomes the suffix of the test names, so a failure shows which
                             // picture format it concerns.
                             return info.param == PixelBuffer::formatBgrx ? "bgrx" : "nv12";
                         });

} // namespace
} // namespace orvane::platform
