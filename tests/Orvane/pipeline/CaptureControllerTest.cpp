/*
 * Drives the capture controller against simulated displays and a simulated capture system, and
 * checks the errors, log lines and frames that come out. It all runs on a virtual runtime: tasks
 * proceed when a test drains it, and frames arrive when a test advances its clock. A start needs a
 * display mode, a usable size, the permission and a place among the shareable displays before its
 * stream can run, and the tests take these away one at a time. The last tests leave the controller
 * out and hand samples straight to the stream output, which filters them and sets their times
 * before the sink gets them.
 */
#include "Orvane/pipeline/CaptureController.hpp"

#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CaptureOutputType;
using platform::CaptureSample;
using platform::CaptureStreamError;
using platform::FrameStatus;
using platform::SimulatedCaptureSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One period at 60 Hz, cut to whole nanoseconds. Advancing by it once after a start gives exactly
// one frame, which the counts of 1 below rely on.
constexpr platform::Duration frameInterval = 16'666'666ns;
const std::string domain = CaptureStreamError::captureDomain;

// Keeps the latest frame, as the encoder does, and counts the rest.
class RecordingSink final : public FrameSink {
public:
    explicit RecordingSink(platform::Runtime& runtime)
        : runtime_(runtime) {}
    // A running capture delivers frames off the main thread, so the fields are written under the
    // mutex. offMain drops to false at the first frame that arrives on the main thread and can't
    // return to true, so one check at the end covers all frames.
    void submit(CapturedFrame frame) override {
        std::lock_guard lock(mutex);
        ++count;
        offMain = offMain && !runtime_.isMainThread();
        latest = std::move(frame);
    }
    // Public so that a test can hold it while it reads the fields.
    std::mutex mutex;
    int count = 0;
    bool offMain = true;
    std::optional<CapturedFrame> latest;

private:
    platform::Runtime& runtime_;
};

// The only mode is also the current one and has the same numbers in both of its size pairs, so the
// size is all that a test varies.
platform::SimulatedDisplaySpec displayWithMode(std::int64_t pixelWidth, std::int64_t pixelHeight) {
    platform::SimulatedDisplaySpec spec;
    spec.name = "Tablet";
    spec.modes = {{pixelWidth, pixelHeight, pixelWidth, pixelHeight, 60, true, false}};
    spec.currentMode = 0;
    spec.x = 1512;
    return spec;
}

class CaptureControllerTest : public ::testing::Test {
protected:
    // The callbacks go through this, so a test can change granted after the controller has been
    // made. The built-in screen is there before the tablet is plugged in, and the expected log
    // lines know the tablet as display 2.
    CaptureControllerTest()
        : displays(runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()})
        , capture(runtime, displays)
        , controller(CaptureController::make(runtime, displays, capture,
                                             {[this] {
                                                  ++preflights;
                                                  return granted;
                                              },
                                              [this] { ++accessRequests; }})) {
        tablet = displays.plugIn(displayWithMode(2560, 1600));
    }

    // Runs a start to its end; its error, none when it succeeded.
    std::optional<CaptureError> start(platform::DisplayID display, std::int64_t width = 1280,
                                      std::int64_t height = 800,
                                      std::shared_ptr<FrameSink> to = nullptr) {
        std::optional<CaptureError> failure;
        bool ended = false;
        // The locals are captured by reference, which holds because runUntilIdle lets the task
        // finish before this function returns. The ended flag turns a start that hangs into a test
        // failure. Without a sink argument the capture picks the fixture's own sink. Only
        // CaptureError is turned into a result.
        runtime.startTask(
            [&, to = to ? to : sink](platform::CancellationToken) -> QCoro::Task<void> {
                try {
                    co_await controller->start(display, width, height, to);
                } catch (const CaptureError& error) {
                    failure = error;
                }
                ended = true;
            });
        runtime.runUntilIdle();
        EXPECT_TRUE(ended);
        return failure;
    }

    void stop() {
        bool ended = false;
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await controller->stop();
            ended = true;
        });
        runtime.runUntilIdle();
        EXPECT_TRUE(ended);
    }

    std::vector<std::string> lines() const { return log.messages("Capture"); }

    // Members are built from top to bottom and destroyed in reverse. The runtime has to come
    // before the displays and the capture system made from it, and the controller after everything
    // that it and its callbacks use.
    platform::LogCapture log;
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer displays;
    SimulatedCaptureSystem capture;
    bool granted = true;
    int preflights = 0;
    int accessRequests = 0;
    std::shared_ptr<CaptureController> controller;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(runtime);
    platform::DisplayID tablet = 0;
};

TEST_F(CaptureControllerTest, CapturesTheDisplayAtTheEncoderSizeIntoTheSink) {
    EXPECT_EQ(start(tablet), std::nullopt);
    EXPECT_TRUE(controller->isCapturing());
    EXPECT_THAT(lines(),
                ElementsAre("capturing display 2 (mode 2560\u00D71600 px) at 1280\u00D7800 px"));
    EXPECT_EQ(capture.lastConfiguration(),
              (platform::StreamConfiguration{
                  1280, 800, {1, 120}, platform::PixelBuffer::format420v, 8, true}));

    runtime.advance(frameInterval);
    // The virtual clock stands still after the advance, so the frame's times can be compared
    // exactly. The reading is in nanoseconds, hence the timescale of 1,000,000,000, and dividing
    // by 1000 cuts it to whole microseconds.
    const auto now = runtime.now(platform::Clock::media).count();
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->count, 1);
    EXPECT_TRUE(sink->offMain);
    const auto& frame = *sink->latest;
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 800);
    EXPECT_EQ(frame.pixelFormat, platform::PixelBuffer::format420v);
    EXPECT_EQ(frame.pixelBuffer.width(), 1280);
    EXPECT_EQ(frame.presentationTime, MediaTime::make(now, 1'000'000'000));
    EXPECT_EQ(frame.captureWallClockMicros, runtime.mediaMicros());
    EXPECT_EQ(frame.displayWallClockMicros, static_cast<std::uint64_t>(now / 1000));
}

TEST_F(CaptureControllerTest, APlaceholderModeIsNotReadyAndNamesItsSize) {
    struct Case {
        std::int64_t width;
        std::int64_t height;
        bool ready;
    };
    // The smallest usable mode is 640 × 400, and each side is tried one pixel short of it. Every
    // round plugs in another display, so the expected log line is built from the returned id. The
    // log is cleared because ElementsAre compares the whole list.
    for (const auto& c :
         {Case{1, 1, false}, Case{639, 400, false}, Case{640, 399, false}, Case{640, 400, true}}) {
        log.clear();
        const auto display = displays.plugIn(displayWithMode(c.width, c.height));
        const auto failure = start(display, 640, 400);
        const std::string size = std::to_string(c.width) + "\u00D7" + std::to_string(c.height);
        if (c.ready) {
            EXPECT_EQ(failure, std::nullopt) << size;
            // A start while a stream is running succeeds without changing anything, so a case
            // added after this one would test nothing if the stream were left on.
            stop();
            continue;
        }
        ASSERT_TRUE(failure) << size;
        EXPECT_EQ(*failure, CaptureError::displayNotReady({c.width, c.height}));
        EXPECT_EQ(failure->description(),
                  "The display isn\u2019t ready to capture yet (it reports " + size + " pixels).");
        EXPECT_THAT(lines(),
                    ElementsAre("not starting capture: display " + std::to_string(display) +
                                " reports a placeholder " + size + " mode"));
        EXPECT_FALSE(controller->isCapturing());
    }
}

TEST_F(CaptureControllerTest, ADisplayWithoutAModeFailsBeforeThePermissionIsAsked) {
    // The permission is off as well, so the error tells which check came first; permissionDenied
    // would mean that the order had changed. The unknown id 77 is treated like a display without a
    // mode.
    granted = false;
    ASSERT_TRUE(displays.clearMode(tablet));
    EXPECT_EQ(start(tablet), CaptureError::noDisplayToCapture());
    EXPECT_EQ(start(77), CaptureError::noDisplayToCapture());
    EXPECT_EQ(preflights, 0);
    EXPECT_THAT(lines(), ElementsAre("display 2 has no mode to capture",
                                     "display 77 has no mode to capture"));
}

TEST_F(CaptureControllerTest, WithoutScreenRecordingItRefusesAndNeverAsksForIt) {
    granted = false;
    const auto failure = start(tablet);
    EXPECT_EQ(failure, CaptureError::permissionDenied());
    EXPECT_EQ(failure->description(),
              "Screen capture is required to capture the display. Run Orvane on an X server that "
              "offers the DAMAGE and XFIXES extensions.");
    EXPECT_THAT(lines(), ElementsAre("not starting capture: Screen Recording is not granted"));
    // One counter belongs to the callback given to the controller, the other to the capture
    // system, so a request by either route would show. The empty configuration proves that no
    // stream was set up.
    EXPECT_EQ(accessRequests, 0);
    EXPECT_EQ(capture.accessRequests(), 0);
    EXPECT_EQ(capture.lastConfiguration(), std::nullopt);
}

TEST_F(CaptureControllerTest, ADisplayMissingFromTheShareableContentIsNoDisplayToCapture) {
    // The mode and the permission are both in place, so only the lookup among the shareable
    // displays can fail.
    capture.hideFromShareableContent(tablet);
    EXPECT_EQ(start(tablet), CaptureError::noDisplayToCapture());
    EXPECT_THAT(lines(), ElementsAre("display 2 is not among the shareable displays"));
    EXPECT_EQ(CaptureError::noDisplayToCapture().description(),
              "There\u2019s no virtual display to capture \u2014 create one first.");
}

TEST_F(CaptureControllerTest, PlatformFailuresAreLoggedAndReportedAsStreamFailures) {
    using Step = SimulatedCaptureSystem::Step;
    struct Case {
        Step step;
        std::optional<std::string> reason;
        std::string line;
    };
    // Adding the output and starting the stream share one log line, while fetching the shareable
    // content has its own.
    const std::vector<Case> cases{
        {Step::shareableContent, "the server is busy",
         "SCShareableContent.current failed with " + domain +
             " -3802: refused (the server is busy)"},
        {Step::addStreamOutput, std::nullopt,
         "startCapture failed with " + domain + " -3802: refused (no failure reason)"},
        {Step::startCapture, std::nullopt,
         "startCapture failed with " + domain + " -3802: refused (no failure reason)"},
    };
    for (const auto& c : cases) {
        log.clear();
        // Arms a failure for the next use of this step only, which is why the start after the loop
        // succeeds. The failure reason goes to the log alone; the error keeps the domain, the code
        // and the message, so it is the same in all three cases.
        capture.failNext(c.step, CaptureStreamError(domain, CaptureStreamError::failedToStart,
                                                    "refused", c.reason));
        const auto failure = start(tablet);
        EXPECT_EQ(failure, CaptureError::streamFailed(domain, -3802, "refused")) << c.line;
        EXPECT_EQ(failure->description(), "Screen capture failed (" + domain + " -3802): refused");
        EXPECT_THAT(lines(), ElementsAre(c.line));
        EXPECT_FALSE(controller->isCapturing());
    }
    // Nothing was kept: the next start captures.
    EXPECT_EQ(start(tablet), std::nullopt);
}

TEST_F(CaptureControllerTest, ASecondStartKeepsTheRunningStream) {
    ASSERT_EQ(start(tablet), std::nullopt);
    auto other = std::make_shared<RecordingSink>(runtime);
    // The second call reports success although its size and its sink are ignored. To change
    // either, the caller has to stop first.
    EXPECT_EQ(start(tablet, 960, 600, other), std::nullopt);
    EXPECT_EQ(capture.lastConfiguration()->width, 1280);
    runtime.advance(frameInterval);
    EXPECT_EQ(other->count, 0);
    EXPECT_EQ(sink->count, 1);
    EXPECT_EQ(capture.runningStreamCount(), 1u);
}

TEST_F(CaptureControllerTest, StopEndsTheFramesAndStoppingWhenIdleDoesNothing) {
    stop();
    ASSERT_EQ(start(tablet), std::nullopt);
    runtime.advance(frameInterval);
    stop();
    EXPECT_FALSE(controller->isCapturing());
    // About sixty frame intervals, so a stream left running would push the count far past 1.
    runtime.advance(1s);
    EXPECT_EQ(sink->count, 1);
    EXPECT_EQ(capture.runningStreamCount(), 0u);
}

TEST_F(CaptureControllerTest, AStreamTheSystemStopsIsForgottenAndTheNextStartBuildsANewOne) {
    ASSERT_EQ(start(tablet), std::nullopt);
    // The controller learns of the stop only when the runtime is drained, so its state may be
    // checked only after that.
    capture.stopRunningStreams(CaptureStreamError(domain, CaptureStreamError::systemStoppedStream,
                                                  "stopped by the system"));
    runtime.runUntilIdle();
    EXPECT_FALSE(controller->isCapturing());
    EXPECT_EQ(lines().back(), "capture stopped with " + domain + " -3821: stopped by the system");

    ASSERT_EQ(start(tablet), std::nullopt);
    // No time passed while the first stream was up, so this one frame comes from the second.
    runtime.advance(frameInterval);
    EXPECT_EQ(sink->count, 1);
}

TEST_F(CaptureControllerTest, ALateStopReportOfAnEarlierStreamLeavesTheRunningOneAlone) {
    ASSERT_EQ(start(tablet), std::nullopt);
    capture.stopRunningStreams(
        CaptureStreamError(domain, CaptureStreamError::systemStoppedStream, "stopped"));
    // The report is still on its way while the stream is stopped and started again.
    runtime.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
        // Stop has to cope with a stream that the system has already ended. The controller must
        // also match a stop report to its stream: if any report cleared its state, isCapturing
        // would be false below while the new stream went on running.
        co_await controller->stop();
        co_await controller->start(tablet, 1280, 800, sink);
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(controller->isCapturing());
    runtime.advance(frameInterval);
    EXPECT_EQ(sink->count, 1);
    stop();
    EXPECT_EQ(capture.runningStreamCount(), 0u);
}

// ---- The stream output's choice of samples.

class StreamOutputTest : public ::testing::Test {
protected:
    // With status complete this sample passes every check, and tests then break one thing in it.
    // An argument left out leaves its key out of the attachment. The time {600, 60} is 10 seconds.
    static CaptureSample
    sample(std::optional<platform::AttachmentValue> status,
           std::optional<platform::AttachmentValue> displayTime = std::nullopt) {
        CaptureSample s;
        platform::CaptureAttachment attachment;
        if (status) {
            attachment[platform::frameStatusKey] = *status;
        }
        if (displayTime) {
            attachment[platform::displayTimeKey] = *displayTime;
        }
        s.attachments = std::vector{attachment};
        s.imageBuffer = platform::PixelBuffer::allocate(64, 40);
        s.presentationTime = {600, 60};
        return s;
    }
    // Wrapped as a 64-bit integer, the form in which the output accepts a status.
    static platform::AttachmentValue code(FrameStatus status) {
        return static_cast<std::int64_t>(status);
    }

    platform::VirtualRuntime runtime;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(runtime);
    StreamOutput output{runtime, sink, nullptr};
};

TEST_F(StreamOutputTest, OnlyValidCompleteScreenFramesWithAPictureReachTheSink) {
    std::vector<std::pair<std::string, CaptureSample>> dropped;
    for (const auto status : {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended,
                              FrameStatus::started, FrameStatus::stopped}) {
        dropped.emplace_back("status " + std::to_string(static_cast<int>(status)),
                             sample(code(status)));
    }
    dropped.emplace_back("no status", sample(std::nullopt));
    // A status held as a double is refused, not converted.
    dropped.emplace_back("status not an integer", sample(platform::AttachmentValue{0.0}));
    // A missing list and an empty one are separate cases: the output has to check that there is a
    // list, and then that it has a first entry to read.
    auto noAttachments = sample(code(FrameStatus::complete));
    noAttachments.attachments.reset();
    dropped.emplace_back("no attachments", noAttachments);
    auto emptyAttachments = sample(code(FrameStatus::complete));
    emptyAttachments.attachments->clear();
    dropped.emplace_back("empty attachments", emptyAttachments);
    auto invalid = sample(code(FrameStatus::complete));
    invalid.valid = false;
    dropped.emplace_back("invalid", invalid);
    auto noPicture = sample(code(FrameStatus::complete));
    noPicture.imageBuffer.reset();
    dropped.emplace_back("no picture", noPicture);

    for (const auto& [name, s] : dropped) {
        output.didOutputSample(s, CaptureOutputType::screen);
        // The count is never reset, so a sample wrongly let through fails its own row and all the
        // rows after it.
        EXPECT_EQ(sink->count, 0) << name;
    }
    output.didOutputSample(sample(code(FrameStatus::complete)), CaptureOutputType::audio);
    EXPECT_EQ(sink->count, 0);

    // The unbroken sample gets through, which shows that each drop above was due to its one
    // change.
    output.didOutputSample(sample(code(FrameStatus::complete)), CaptureOutputType::screen);
    ASSERT_EQ(sink->count, 1);
    EXPECT_EQ(sink->latest->width, 64);
    EXPECT_EQ(sink->latest->height, 40);
    EXPECT_EQ(sink->latest->presentationTime, MediaTime::make(600, 60));
}

TEST_F(StreamOutputTest, TheDisplayTimeIsHostTicksInMicrosecondsOrZero) {
    struct Case {
        std::optional<platform::AttachmentValue> displayTime;
        std::uint64_t micros;
    };
    // Ticks are nanoseconds here and are cut, not rounded: 5,000,123,999 gives 5,000,123. An
    // integer and a double both count, while text gives 0 even when it spells a number. A negative
    // time gives 0 too and mustn't wrap into a huge unsigned value.
    for (const auto& c : {Case{std::nullopt, 0}, Case{std::int64_t{5'000'123'999}, 5'000'123},
                          Case{5'000'123'999.0, 5'000'123}, Case{std::string("5000123999"), 0},
                          Case{std::int64_t{-5}, 0}}) {
        output.didOutputSample(sample(code(FrameStatus::complete), c.displayTime),
                               CaptureOutputType::screen);
        EXPECT_EQ(sink->latest->displayWallClockMicros, c.micros);
    }
}

TEST_F(StreamOutputTest, TheCaptureTimeIsWhenCaptureReadThePixels) {
    // The grab began 3 ms before the sample reached the output (scaling, conversion, the queue).
    runtime.advance(10s);
    // The clock was moved on by 10 s first so that this time stays above zero. 3,000,000 ns before
    // now should come out as exactly 3,000 µs before now.
    const std::int64_t read = runtime.now(platform::Clock::media).count() - 3'000'000;
    struct Case {
        std::string name;
        std::optional<platform::AttachmentValue> displayTime;
        std::uint64_t micros;
    };
    // One reading serves all the cases, because nothing below moves the clock.
    const std::uint64_t now = runtime.mediaMicros();
    // The display time is used only when it is above zero and not in the future. The third case
    // lies 9.997 s ahead (10 s less the 3 ms) and falls back to now. A missing time also gives
    // now, whereas displayWallClockMicros becomes 0 for it.
    for (const auto& c :
         {Case{"read earlier", read, now - 3'000}, Case{"no display time", std::nullopt, now},
          Case{"ahead of the clock", read + 10'000'000'000, now},
          Case{"zero", std::int64_t{0}, now}}) {
        output.didOutputSample(sample(code(FrameStatus::complete), c.displayTime),
                               CaptureOutputType::screen);
        EXPECT_EQ(sink->latest->captureWallClockMicros, c.micros) << c.name;
    }
}

} // namespace
} // namespace orvane
