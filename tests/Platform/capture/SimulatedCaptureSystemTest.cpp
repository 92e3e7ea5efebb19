/*
 * Drives a simulated screen-capture system on a virtual clock and checks the samples, completions
 * and errors that come out of it. The fixture places a tablet display beside a built-in screen,
 * and its start() helper captures the tablet. Virtual time moves when a test advances the runtime,
 * so assertions can name an exact number of refreshes. The recording output receives the samples
 * and is also the stream's delegate, and by default it lets go of older pictures. That matters
 * because a stream paints into a limited set of surfaces and skips a picture while they are all
 * held.
 */
#include "Platform/capture/SimulatedCaptureSystem.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/video/BgrxConversion.hpp"

#include <array>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// One refresh at 60 Hz, cut to whole nanoseconds. Sixty of them make 999,999,960 ns, just inside
// the full second that some tests advance by.
constexpr Duration frame = 16'666'666ns;

// Tests hand the same object to makeStream as the delegate and to addStreamOutput as the receiver,
// so samples and stops are recorded side by side.
class RecordingOutput final : public CaptureStreamOutput, public CaptureStreamDelegate {
public:
    // Keeps every sample's picture only when asked to; otherwise only the latest one, as the
    // encoder does, so that the stream's surfaces come back.
    void didOutputSample(const CaptureSample& sample, CaptureOutputType) override {
        // The two callbacks take the mutex, while complete() and clear() do not. Tests call those
        // between steps of the runtime.
        std::lock_guard lock(mutex);
        samples.push_back(sample);
        if (!keepPictures) {
            // Stops before the last element: with three samples, 0 and 1 lose their pictures and 2
            // keeps its own. An idle sample counts as the latest too, so it releases the picture
            // of the complete frame before it. Read a picture before further samples arrive, or
            // set keepPictures.
            for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
                samples[i].imageBuffer.reset();
            }
        }
    }
    void didStopWithError(const CaptureStreamError& error) override {
        std::lock_guard lock(mutex);
        stops.push_back(error);
    }

    // Needs a sample with at least one attachment that holds the status as a 64-bit integer; a
    // missing key or another type throws and fails the test.
    static std::int64_t status(const CaptureSample& sample) {
        return std::get<std::int64_t>(sample.attachments->front().at(frameStatusKey));
    }
    // Returns copies in arrival order. A copy refers to the same picture as the recorded sample,
    // so holding the result keeps surfaces in use even after clear(). Samples whose picture was
    // already released are still counted, with an empty imageBuffer.
    std::vector<CaptureSample> complete() const {
        std::vector<CaptureSample> result;
        for (const auto& sample : samples) {
            if (status(sample) == static_cast<std::int64_t>(FrameStatus::complete)) {
                result.push_back(sample);
            }
        }
        return result;
    }
    void clear() { samples.clear(); }

    // Set this before the frames arrive, since pictures already let go do not come back.
    bool keepPictures = false;
    std::mutex mutex;
    std::vector<CaptureSample> samples;
    std::vector<CaptureStreamError> stops;
};

// Both modes have two backing pixels per point, so a mode change alters the size but not the
// scale. The x of 1512 is the width of the built-in screen, which puts the tablet flush to its
// right.
SimulatedDisplaySpec tabletDisplay() {
    SimulatedDisplaySpec spec;
    spec.uuid = "TABLET";
    spec.name = "Tablet";
    spec.modes = {{1280, 800, 2560, 1600, 60, true, false},
                  {960, 600, 1920, 1200, 60, true, false}};
    spec.currentMode = 0;
    spec.x = 1512;
    return spec;
}

// Returns blue, green and red and leaves out the fourth byte. The row offset uses bytesPerRow and
// not width times 4, because rows may be padded. Pixel (100, 200) starts 200 rows plus 400 bytes
// into the buffer.
std::array<std::uint8_t, 3> pixelAt(const PixelBuffer& buffer, std::int32_t x, std::int32_t y) {
    const auto* p =
        buffer.baseAddress() + static_cast<std::ptrdiff_t>(y) * buffer.bytesPerRow() + x * 4;
    return {p[0], p[1], p[2]};
}

class SimulatedCaptureSystemTest : public ::testing::Test {
protected:
    // The order of the list decides the ids: the built-in screen becomes 1 and the tablet 2.
    SimulatedCaptureSystemTest()
        : displays(runtime, {SimulatedDisplayServer::defaultBuiltinScreen(), tabletDisplay()})
        , capture(runtime, displays)
        , queue(runtime.makeSerialQueue("com.orvane.mac.capture",
                                        QualityOfService::userInteractive)) {}

    // The default interval of 1/120 s is shorter than the tablet's 60 Hz refresh, so the refresh
    // alone sets the pace. The caller keeps the returned stream for as long as it wants samples.
    std::shared_ptr<CaptureStream> start(StreamConfiguration configuration = {
                                             1280, 800, {1, 120}}) {
        auto stream = capture.makeStream({{tablet, 1280, 800}, {}}, configuration, output);
        stream->addStreamOutput(output, CaptureOutputType::screen, queue);
        auto started = stream->startCapture();
        // The start resolves through posted work, so the runtime has to run before the completion
        // is checked.
        runtime.runUntilIdle();
        EXPECT_TRUE(started.isResolved());
        return stream;
    }

    // Awaits the completion; its error, none when it succeeded.
    template <class T> std::optional<CaptureStreamError> failureOf(Completion<T> completion) {
        std::optional<CaptureStreamError> failure;
        // The task writes to a local by reference, so it has to finish before this function
        // returns; running the runtime until idle gives it that chance. The completion is captured
        // by value and stays with the task. An empty result means that no CaptureStreamError had
        // been caught by then.
        runtime.startTask([&failure, completion](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await completion;
            } catch (const CaptureStreamError& error) {
                failure = error;
            }
        });
        runtime.runUntilIdle();
        return failure;
    }

    // Declaration order is construction order: the display server needs the runtime, and the
    // capture system needs both. Destruction runs the other way round, so the runtime goes last of
    // these three.
    VirtualRuntime runtime;
    SimulatedDisplayServer displays;
    SimulatedCaptureSystem capture;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
    const DisplayID tablet = 2;
};

TEST_F(SimulatedCaptureSystemTest, ShareableContentListsTheActiveDisplaysInPoints) {
    // With the built-in screen hidden, only the tablet is left. Its size is expected as 1280×800
    // points, not the 2560×1600 backing pixels.
    capture.hideFromShareableContent(1);
    std::optional<ShareableContent> read;
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        read = co_await capture.currentShareableContent();
    });
    runtime.runUntilIdle();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->displays, (std::vector<ShareableDisplay>{{tablet, 1280, 800}}));
}

TEST_F(SimulatedCaptureSystemTest, FramesAreTheDisplayScaledToTheConfiguredSizeWithThePointer) {
    // Pointer positions are global, so 1512 is added to reach the point (100, 200) on the tablet.
    displays.movePointer({1512 + 100, 200});
    auto stream = start();
    runtime.advance(frame);
    const auto frames = output->complete();
    ASSERT_EQ(frames.size(), 1u);
    const auto& picture = *frames[0].imageBuffer;
    EXPECT_EQ(picture.width(), 1280);
    EXPECT_EQ(picture.height(), 800);
    EXPECT_EQ(picture.pixelFormat(), PixelBuffer::formatBgrx);
    // The pointer's tip, at backing (200, 400), lands at half that in the picture.
    EXPECT_EQ(pixelAt(picture, 100, 200), (std::array<std::uint8_t, 3>{255, 255, 255}));
    // Ten rows above the tip is not white, which shows that the white pixel belongs to the pointer
    // and not to the background.
    EXPECT_NE(pixelAt(picture, 100, 190), (std::array<std::uint8_t, 3>{255, 255, 255}));
    // Presentation and display times are the media clock at the frame.
    const auto now = runtime.now(Clock::media).count();
    // The timescale of 1,000,000,000 makes the value a count of nanoseconds, directly comparable
    // with the media clock.
    EXPECT_EQ(frames[0].presentationTime, (CaptureTimestamp{now, 1'000'000'000}));
    EXPECT_EQ(std::get<std::int64_t>(frames[0].attachments->front().at(displayTimeKey)), now);
}

// Asked for '420v', the stream paints the same moving picture and delivers it converted.
TEST_F(SimulatedCaptureSystemTest, A420vStreamDeliversTheSamePictureConverted) {
    displays.movePointer({1512 + 100, 200});
    // Both at an odd size, scaled.
    auto bgrx = start({1279, 799, {1, 120}});
    auto planarOutput = std::make_shared<RecordingOutput>();
    auto planar = capture.makeStream({{tablet, 1280, 800}, {}},
                                     {1279, 799, {1, 120}, PixelBuffer::format420v}, planarOutput);
    planar->addStreamOutput(planarOutput, CaptureOutputType::screen, queue);
    // The completion is not awaited; advancing the clock on the next line runs the start as well
    // as the first refresh.
    planar->startCapture();
    runtime.advance(frame);

    const auto planarFrames = planarOutput->complete();
    const auto bgrxFrames = output->complete();
    ASSERT_FALSE(planarFrames.empty());
    ASSERT_FALSE(bgrxFrames.empty());
    const auto& picture = *planarFrames.back().imageBuffer;
    // The newest frame of each stream is compared, as older ones have lost their pictures. Equal
    // presentation times below prove that both show the same moment of the moving picture.
    const auto& painted = *bgrxFrames.back().imageBuffer;
    EXPECT_EQ(picture.pixelFormat(), PixelBuffer::format420v);
    EXPECT_EQ(planarFrames.back().presentationTime, bgrxFrames.back().presentationTime);
    // The expected bytes come from converting the BGRX picture with the same function a caller
    // would use, so the test needs no tolerance for rounding.
    const auto expected = PixelBuffer::allocate(1279, 799, PixelBuffer::format420v);
    ASSERT_TRUE(convertBgrxToNv12(
        painted, {expected.mutableBaseAddressOfPlane(0), expected.bytesPerRowOfPlane(0)},
        {expected.mutableBaseAddressOfPlane(1), expected.bytesPerRowOfPlane(1)}));
    for (int plane = 0; plane < 2; ++plane) {
        for (std::int32_t row = 0; row < picture.heightOfPlane(plane); ++row) {
            // Rows are compared one by one because the two buffers may have different strides, and
            // padding is left out. Luma has one byte for each of the 1279 pixels. Chroma has one
            // pair for every two pixels, rounded up to 640 pairs, so 1280 bytes.
            ASSERT_EQ(
                std::memcmp(
                    picture.baseAddressOfPlane(plane) + row * picture.bytesPerRowOfPlane(plane),
                    expected.baseAddressOfPlane(plane) + row * expected.bytesPerRowOfPlane(plane),
                    plane == 0 ? 1279 : 1280),
                0)
                << "plane " << plane << " row " << row;
        }
    }
    planar->stopCapture();
    runtime.runUntilIdle();
}

TEST_F(SimulatedCaptureSystemTest, AMovingScreenGivesAFramePerRefreshAndAStillOneOnlyIdleSamples) {
    auto stream = start();
    runtime.advance(1s);
    EXPECT_EQ(output->complete().size(), 60u);

    capture.setStill(true);
    runtime.advance(frame); // the last change before the screen stood still
    // Drops the moving frames, so that the counts below cover the still period alone.
    output->clear();
    runtime.advance(10 * frame);
    EXPECT_EQ(output->samples.size(), 10u);
    EXPECT_TRUE(output->complete().empty());
    for (const auto& sample : output->samples) {
        EXPECT_FALSE(sample.imageBuffer);
    }

    // Only the pointer moves: one new picture, then idle again.
    displays.movePointer({1512 + 50, 50});
    // Three refreshes pass, but the pointer moved once, so one sample is complete. The samples
    // kept from the still period are idle and do not add to the count.
    runtime.advance(3 * frame);
    EXPECT_EQ(output->complete().size(), 1u);
}

TEST_F(SimulatedCaptureSystemTest, TheMovingPartsChangeThePicture) {
    // Without this, the second sample would release the first picture and there would be nothing
    // to compare.
    output->keepPictures = true;
    auto stream = start();
    runtime.advance(frame);
    runtime.advance(frame);
    const auto frames = output->complete();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(frames[0].imageBuffer && frames[1].imageBuffer);
    const auto& a = *frames[0].imageBuffer;
    const auto& b = *frames[1].imageBuffer;
    // Checked first, because two samples sharing one surface would compare equal whatever was
    // painted.
    EXPECT_FALSE(a.sharesPixelsWith(b));
    EXPECT_NE(std::memcmp(a.baseAddress(), b.baseAddress(),
                          static_cast<std::size_t>(a.bytesPerRow()) * 800),
              0);
}

TEST_F(SimulatedCaptureSystemTest, AMinimumIntervalLongerThanTheRefreshSlowsTheStream) {
    // At 60 Hz an interval of 1/30 s lets every second refresh through, which gives 30 frames in
    // the second.
    auto stream = start({1280, 800, {1, 30}});
    runtime.advance(1s);
    EXPECT_EQ(output->complete().size(), 30u);
}

TEST_F(SimulatedCaptureSystemTest, HeldFramesAreNeverPaintedOverAndTheStreamSkipsWhenAllAreHeld) {
    output->keepPictures = true;
    // The last value is the number of surfaces the stream may have in use, so eight held frames
    // exhaust it.
    auto stream = start({1280, 800, {1, 120}, PixelBuffer::formatBgrx, 8});
    runtime.advance(8 * frame);
    auto held = output->complete();
    ASSERT_EQ(held.size(), 8u);
    std::vector<std::vector<std::uint8_t>> copies;
    for (const auto& sample : held) {
        const auto& p = *sample.imageBuffer;
        // A copy of the bytes, not another reference, so that painting over a held surface would
        // show up as a difference.
        copies.emplace_back(p.baseAddress(), p.baseAddress() + p.bytesPerRow() * p.height());
    }
    // The output lets go of its samples, but held still refers to the eight pictures, so no
    // surface comes free.
    output->clear();
    runtime.advance(5 * frame);
    EXPECT_TRUE(output->complete().empty());
    EXPECT_EQ(capture.counts().skippedNoSurface, 5u);
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& p = *held[i].imageBuffer;
        EXPECT_EQ(std::memcmp(p.baseAddress(), copies[i].data(), copies[i].size()), 0) << i;
    }

    // Letting go of one frame frees its surface for the next picture.
    held.erase(held.begin());
    output->keepPictures = false;
    // Seven pictures are still held, so the one freed surface is enough for exactly one new frame.
    runtime.advance(frame);
    const auto frames = output->complete();
    ASSERT_EQ(frames.size(), 1u);
    for (const auto& kept : held) {
        EXPECT_FALSE(frames[0].imageBuffer->sharesPixelsWith(*kept.imageBuffer));
    }
}

TEST_F(SimulatedCaptureSystemTest, ANewModeShowsInTheNextFrameAtTheSameOutputSize) {
    displays.movePointer({1512 + 100, 200});
    auto stream = start();
    runtime.advance(frame);
    // The tablet keeps its place at x 1512, so the pointer stays at point (100, 200) on it while
    // the backing shrinks to 1920×1200.
    ASSERT_TRUE(displays.setMode(tablet, 960, 600, 1920, 1200));
    runtime.advance(frame);
    const auto frames = output->complete();
    ASSERT_EQ(frames.size(), 2u);
    // Only the newest frame still has its picture. In it the tip falls at 200 × 1280 / 1920 =
    // 133.3 across and 400 × 800 / 1200 = 266.7 down, both cut to whole pixels.
    const auto& picture = *frames[1].imageBuffer;
    EXPECT_EQ(picture.width(), 1280);
    // The pointer at point (100, 200) is backing (200, 400) of 1920×1200, (133, 266) here.
    EXPECT_EQ(pixelAt(picture, 133, 266), (std::array<std::uint8_t, 3>{255, 255, 255}));
}

TEST_F(SimulatedCaptureSystemTest, StoppingEndsTheSamplesBeforeItCompletes) {
    auto stream = start();
    runtime.advance(frame);
    auto stopped = stream->stopCapture();
    // Stopping does not resolve inline; the completion needs the runtime to run.
    EXPECT_FALSE(stopped.isResolved());
    runtime.runUntilIdle();
    EXPECT_TRUE(stopped.isResolved());
    const auto count = output->samples.size();
    runtime.advance(1s);
    EXPECT_EQ(output->samples.size(), count);
    EXPECT_EQ(capture.runningStreamCount(), 0u);
}

TEST_F(SimulatedCaptureSystemTest, EachStepCanBeMadeToFail) {
    const auto failure = SimulatedCaptureSystem::error(CaptureStreamError::failedToStart, "no");
    capture.failNext(SimulatedCaptureSystem::Step::shareableContent, failure);
    EXPECT_EQ(failureOf(capture.currentShareableContent()), failure);
    // An injected failure is used up by one call, so the same request succeeds the second time.
    EXPECT_EQ(failureOf(capture.currentShareableContent()), std::nullopt);

    auto stream = capture.makeStream({{tablet, 1280, 800}, {}}, {}, output);
    capture.failNext(SimulatedCaptureSystem::Step::addStreamOutput, failure);
    // This step reports its failure by throwing at once, unlike starting and stopping, which
    // report through their completion. The retry after it shows that the stream is still usable.
    EXPECT_THROW(stream->addStreamOutput(output, CaptureOutputType::screen, queue),
                 CaptureStreamError);
    stream->addStreamOutput(output, CaptureOutputType::screen, queue);

    capture.failNext(SimulatedCaptureSystem::Step::startCapture, failure);
    EXPECT_EQ(failureOf(stream->startCapture()), failure);
    EXPECT_EQ(capture.runningStreamCount(), 0u);

    // A failed start leaves the stream stopped but not spoiled, so it can be started again.
    EXPECT_EQ(failureOf(stream->startCapture()), std::nullopt);
    capture.failNext(SimulatedCaptureSystem::Step::stopCapture, failure);
    EXPECT_EQ(failureOf(stream->stopCapture()), failure);
}

TEST_F(SimulatedCaptureSystemTest, ADisplayThatGoesAwayStopsTheStreamAndTellsTheDelegate) {
    auto stream = start();
    runtime.advance(frame);
    ASSERT_TRUE(displays.unplug(tablet));
    // The loss is looked for after the next refresh, and exactly one stop reaches the delegate.
    runtime.advance(frame);
    ASSERT_EQ(output->stops.size(), 1u);
    EXPECT_EQ(output->stops[0].code(), CaptureStreamError::noCaptureSource);
    const auto count = output->samples.size();
    runtime.advance(1s);
    EXPECT_EQ(output->samples.size(), count);
}

TEST_F(SimulatedCaptureSystemTest, TheSystemCanStopRunningStreams) {
    auto stream = start();
    const auto failure =
        SimulatedCaptureSystem::error(CaptureStreamError::systemStoppedStream, "stopped");
    capture.stopRunningStreams(failure);
    runtime.runUntilIdle();
    // The delegate receives the very error passed in, once for the one running stream.
    EXPECT_EQ(output->stops, std::vector{failure});
    EXPECT_EQ(capture.runningStreamCount(), 0u);
}

TEST_F(SimulatedCaptureSystemTest, ADisplayWithoutAModeCannotBeCaptured) {
    ASSERT_TRUE(displays.clearMode(tablet));
    auto stream = capture.makeStream({{tablet, 1280, 800}, {}}, {}, output);
    // Making the stream succeeds; the missing mode shows up as the error of the start.
    const auto failure = failureOf(stream->startCapture());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), CaptureStreamError::noCaptureSource);
}

TEST_F(SimulatedCaptureSystemTest, ThePermissionIsGrantedUntilATestRefusesIt) {
    EXPECT_TRUE(capture.preflightScreenCaptureAccess());
    capture.setScreenCaptureGranted(false);
    EXPECT_FALSE(capture.preflightScreenCaptureAccess());
    capture.requestScreenCaptureAccess();
    EXPECT_EQ(capture.accessRequests(), 1);
}

} // namespace
} // namespace orvane::platform
