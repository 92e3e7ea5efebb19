// The encode controller over the simulated display, the simulated capture and the scripted
// compression sessions, on virtual time: generations started, wired to capture and the packet
// sink, torn down, refused, and their hangs and plan failures passed on.

#include "Orvane/pipeline/EncodeController.hpp"

#include "EncoderTestSupport.hpp"
#include "Orvane/pipeline/CaptureError.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"

#include <future>
#include <gmock/gmock.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CompressionCall;
using platform::CompressionPropertyKey;
using platform::CompressionPropertyValue;
using ::testing::Contains;

constexpr platform::Duration frameInterval = 16'666'667ns;

platform::SimulatedDisplaySpec displayWithMode(std::int64_t width, std::int64_t height) {
    platform::SimulatedDisplaySpec spec;
    spec.name = "Tablet";
    spec.modes = {{width, height, width, height, 60, true, false}};
    spec.currentMode = 0;
    spec.x = 1512;
    return spec;
}

VideoMode plan640() {
    VideoMode mode;
    mode.codec = VideoCodec::h264;
    mode.profile = 1;
    mode.level = 30;
    mode.ladderIndex = 7;
    mode.frameRate = 30;
    mode.averageBitrateCeiling = 4'000'000;
    mode.peakBitrateCeiling = 8'000'000;
    return mode;
}

EncodedPacket packetOf(std::uint64_t generation) {
    EncodedPacket packet;
    packet.data = SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
    packet.isKeyframe = true;
    packet.width = 1280;
    packet.height = 800;
    packet.codec = VideoCodec::h264;
    packet.encoderGeneration = generation;
    return packet;
}

const EncoderConfiguration legacyH264 = EncoderConfiguration::legacy(VideoCodec::h264);

class EncodeControllerTest : public ::testing::Test {
protected:
    EncodeControllerTest() {
        tablet = displays.plugIn(displayWithMode(1280, 800));
        controller->onEncoderHang = [this](std::uint64_t generation) {
            hangs.push_back(generation);
        };
        controller->onEncoderFailure = [this](std::uint64_t generation, const std::string& reason) {
            failures.emplace_back(generation, reason);
        };
    }

    EncodeControllerOptions options() {
        EncodeControllerOptions made;
        made.sessionFactory = CompressionSessionFactory::standard(creator);
        made.makePacerQueue = [this] { return pacer; };
        return made;
    }

    // Starts as the negotiation does, from a main-queue task; the slot holds the outcome once
    // the start has ended (an error, or none).
    std::shared_ptr<std::optional<std::optional<EncodeError>>>
    beginStart(EncoderConfiguration configuration = legacyH264,
               std::shared_ptr<EncodedPacketSink> to = nullptr,
               std::optional<platform::DisplayID> display = std::nullopt) {
        auto outcome = std::make_shared<std::optional<std::optional<EncodeError>>>();
        runtime.startTask(
            [this, outcome, configuration, to = to ? to : sink,
             id = display.value_or(tablet)](platform::CancellationToken) -> QCoro::Task<void> {
                try {
                    co_await controller->start(id, configuration, to);
                    *outcome = std::optional<EncodeError>{};
                } catch (const EncodeError& error) {
                    *outcome = std::optional<EncodeError>{error};
                }
            });
        return outcome;
    }

    std::optional<EncodeError> start(EncoderConfiguration configuration = legacyH264,
                                     std::shared_ptr<EncodedPacketSink> to = nullptr,
                                     std::optional<platform::DisplayID> display = std::nullopt) {
        auto outcome = beginStart(configuration, std::move(to), display);
        settle();
        EXPECT_TRUE(outcome->has_value()) << "the start did not end";
        return outcome->value_or(std::nullopt);
    }

    std::shared_ptr<bool> beginStop() {
        auto ended = std::make_shared<bool>(false);
        runtime.startTask([this, ended](platform::CancellationToken) -> QCoro::Task<void> {
            co_await controller->stop();
            *ended = true;
        });
        return ended;
    }

    void stop() {
        auto ended = beginStop();
        settle();
        EXPECT_TRUE(*ended);
    }

    // Runs what is due on the main queue and, with a thread pacer, what that queued there.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            runtime.runUntilIdle();
            if (pacer) {
                std::promise<void> done;
                auto reached = done.get_future();
                pacer->async([&done] { done.set_value(); });
                reached.wait();
            }
        }
        runtime.runUntilIdle();
    }

    void captureFrames(int count) {
        for (int k = 0; k < count; ++k) {
            runtime.advance(frameInterval);
        }
    }

    std::vector<platform::RecordedCompressionCall> callsOf(CompressionCall kind) const {
        std::vector<platform::RecordedCompressionCall> matching;
        for (const auto& call : creator->calls()) {
            if (call.call == kind) {
                matching.push_back(call);
            }
        }
        return matching;
    }

    std::optional<CompressionPropertyValue> lastValueOf(CompressionPropertyKey key) const {
        std::optional<CompressionPropertyValue> value;
        for (const auto& call : callsOf(CompressionCall::setProperty)) {
            if (call.key == key) {
                value = call.value;
            }
        }
        return value;
    }

    std::optional<EncoderTeardownOutcome> retiringOutcome() {
        auto outcome = std::make_shared<std::optional<EncoderTeardownOutcome>>();
        runtime.startTask([signal = *controller->retiring(),
                           outcome](platform::CancellationToken) -> QCoro::Task<void> {
            *outcome = co_await signal.value();
        });
        runtime.runUntilIdle();
        return *outcome;
    }

    platform::LogCapture log;
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer displays{
        runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    platform::SimulatedCaptureSystem capture{runtime, displays};
    bool granted = true;
    std::shared_ptr<CaptureController> captureController =
        CaptureController::make(runtime, displays, capture, {[this] { return granted; }, [] {}});
    std::shared_ptr<platform::ScriptedCompressionSessionCreator> creator =
        std::make_shared<platform::ScriptedCompressionSessionCreator>();
    // Set by the tests whose calls must hang: a real thread the test can leave stuck.
    std::shared_ptr<platform::SerialQueue> pacer;
    std::shared_ptr<EncodeController> controller =
        EncodeController::make(runtime, displays, captureController, options());
    std::shared_ptr<NetworkPacketSink> sink = NetworkPacketSink::make(runtime);
    std::shared_ptr<platform::MemoryConnection> connection =
        platform::MemoryConnection::make(runtime);
    platform::DisplayID tablet = 0;
    std::vector<std::uint64_t> hangs;
    std::vector<std::pair<std::uint64_t, std::string>> failures;
};

TEST_F(EncodeControllerTest, AStartedGenerationCapturesEncodesAndSendsToTheSink) {
    sink->attach(connection);
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_EQ(controller->running(),
              (RunningEncoder{
                  1, legacyH264, {VideoCodec::h264, EncoderSessionMode::lowLatency}, {1280, 800}}));
    EXPECT_EQ(controller->packetSink(), sink);
    EXPECT_TRUE(captureController->isCapturing());
    EXPECT_THAT(log.messages("EncodeController"),
                Contains("display 2 mode 1280×800 px; capture and encode at 1280×800 px"));

    captureFrames(3);
    connection->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_GE(connection->sendCount(), 2u);

    // A fresh attach asks for a keyframe, which the running generation makes next.
    sink->attach(connection);
    const auto before = callsOf(CompressionCall::encodeFrame).size();
    captureFrames(2);
    const auto encodes = callsOf(CompressionCall::encodeFrame);
    ASSERT_GT(encodes.size(), before);
    EXPECT_TRUE(encodes[before].options->forceKeyFrame);

    // The default tuning: adaptive sink at 12 Mbit/s, encoder following it, keyframes every 2 s
    // for a tablet that does not ask for them.
    EXPECT_TRUE(controller->encoder()->adaptiveEnabled());
    EXPECT_EQ(lastValueOf(CompressionPropertyKey::maxKeyFrameInterval),
              CompressionPropertyValue{std::int64_t{120}});

    // A second start while one runs changes nothing.
    EXPECT_EQ(start(EncoderConfiguration::planned(plan640())), std::nullopt);
    EXPECT_EQ(controller->running()->generation, 1u);
    EXPECT_EQ(controller->lastGeneration(), 1u);
    EXPECT_EQ(callsOf(CompressionCall::createSession).size(), 1u);
}

TEST_F(EncodeControllerTest, NothingIsCapturedOrEncodedWhileNoTabletTakesTheVideo) {
    const auto encodes = [this] { return callsOf(CompressionCall::encodeFrame); };
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_TRUE(captureController->isCapturing());
    EXPECT_TRUE(captureController->isPaused());
    captureFrames(30);
    EXPECT_TRUE(encodes().empty());
    EXPECT_EQ(capture.counts().complete, 0u);

    // Video opens: the first picture is a fresh capture, encoded as a keyframe.
    sink->attach(connection);
    EXPECT_FALSE(captureController->isPaused());
    captureFrames(3);
    auto made = encodes();
    ASSERT_FALSE(made.empty());
    ASSERT_TRUE(made.front().options);
    EXPECT_TRUE(made.front().options->forceKeyFrame);
    const auto captured = capture.counts().complete;
    EXPECT_GE(captured, 1u);

    // The tablet goes: a still screen is no longer repeated, a moving one no longer captured.
    sink->attach(nullptr);
    const auto before = encodes().size();
    captureFrames(30);
    EXPECT_EQ(encodes().size(), before);
    EXPECT_EQ(capture.counts().complete, captured);

    // The next one starts with a keyframe of the screen as it is then, even a still one.
    capture.setStill(true);
    captureFrames(30);
    sink->attach(connection);
    captureFrames(3);
    made = encodes();
    ASSERT_GT(made.size(), before);
    ASSERT_TRUE(made[before].options);
    EXPECT_TRUE(made[before].options->forceKeyFrame);
    EXPECT_EQ(capture.counts().complete, captured + 1);
}

TEST_F(EncodeControllerTest, StopEndsTheSinksGenerationAndWaitsForTheTeardown) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    stop();
    EXPECT_EQ(controller->running(), std::nullopt);
    EXPECT_EQ(controller->encoder(), nullptr);
    EXPECT_EQ(controller->packetSink(), nullptr);
    EXPECT_FALSE(captureController->isCapturing());
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);
    EXPECT_EQ(retiringOutcome(), EncoderTeardownOutcome::completed);

    // A packet of the stopped generation still on its way is not sent.
    const auto sent = connection->sendCount();
    sink->send(packetOf(1));
    runtime.runUntilIdle();
    EXPECT_EQ(connection->sendCount(), sent);

    // Stopping again does nothing; the next start takes the next number.
    stop();
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(controller->running()->generation, 2u);
}

TEST_F(EncodeControllerTest, TheDisplayMustHaveAModeOfAtLeast640By400Pixels) {
    struct Case {
        std::optional<PixelSize> mode; // none: a display that does not exist
        std::optional<EncodeError> error;
    };
    const auto notReady = [](std::int64_t width, std::int64_t height) {
        return EncodeError::captureFailed(
            CaptureError::displayNotReady({width, height}).description());
    };
    const Case cases[] = {
        {std::nullopt, EncodeError::noDisplayToCapture()},
        {PixelSize{639, 400}, notReady(639, 400)},
        {PixelSize{640, 399}, notReady(640, 399)},
        {PixelSize{640, 400}, std::nullopt},
    };
    for (const Case& c : cases) {
        const platform::DisplayID display =
            c.mode ? displays.plugIn(displayWithMode(c.mode->width, c.mode->height)) : 99;
        const auto generations = controller->lastGeneration();
        EXPECT_EQ(start(legacyH264, nullptr, display), c.error);
        // A display that is not ready uses up no generation number.
        EXPECT_EQ(controller->lastGeneration(), generations + (c.error ? 0 : 1));
        stop();
    }
    EXPECT_EQ(EncodeError::captureFailed(CaptureError::displayNotReady({639, 400}).description())
                  .description(),
              "Couldn’t start capture for encoding: The display isn’t ready to capture yet (it "
              "reports 639×400 pixels).");
}

TEST_F(EncodeControllerTest, MoreThanTwoAbandonedEncodersRequireARestartBeforeAnythingElse) {
    controller->hangBudget()->recordAbandoned();
    controller->hangBudget()->recordAbandoned();
    ASSERT_EQ(start(), std::nullopt);
    stop();
    controller->hangBudget()->recordAbandoned();
    EXPECT_EQ(start(legacyH264, nullptr, 99), EncodeError::restartRequired());
    EXPECT_EQ(controller->lastGeneration(), 1u);
    EXPECT_EQ(callsOf(CompressionCall::createSession).size(), 1u);
}

TEST_F(EncodeControllerTest, ACaptureFailureRetiresTheNewGenerationAndUsesUpItsNumber) {
    struct Case {
        std::function<void()> arrange;
        EncodeError error;
    };
    const Case cases[] = {
        {[this] { granted = false; },
         EncodeError::captureFailed(CaptureError::permissionDenied().description())},
        {[this] {
             granted = true;
             capture.hideFromShareableContent(tablet);
         },
         EncodeError::noDisplayToCapture()},
    };
    std::size_t attempt = 0;
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(start(), c.error);
        EXPECT_EQ(controller->lastGeneration(), attempt + 1);
        EXPECT_EQ(controller->running(), std::nullopt);
        EXPECT_EQ(controller->encoder(), nullptr);
        EXPECT_EQ(creator->callKinds(attempt).back(), CompressionCall::invalidate);
        EXPECT_EQ(retiringOutcome(), EncoderTeardownOutcome::completed);
        ++attempt;
    }
}

TEST_F(EncodeControllerTest, AnEncoderStartFailureIsPassedOnUnchanged) {
    creator->answer({CompressionCall::createSession, std::nullopt, std::nullopt, std::nullopt},
                    -12908);
    const auto error = start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EncodeError::Case::configurationFailed);
    EXPECT_THAT(error->reason(), ::testing::HasSubstr("h264 lowLatency: "));
    EXPECT_FALSE(captureController->isCapturing());
    EXPECT_EQ(controller->running(), std::nullopt);
    EXPECT_EQ(controller->lastGeneration(), 1u);
}

TEST_F(EncodeControllerTest, AHangOfTheRunningGenerationStopsItsVideoAndIsReportedOnce) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    connection->completeAllSends();
    controller->encoder()->abandonAfterHang(EncoderOperation::encode, 4'000'000);
    runtime.runUntilIdle();
    EXPECT_EQ(hangs, std::vector<std::uint64_t>{1});
    EXPECT_EQ(controller->hangBudget()->abandoned(), 1u);
    const auto sent = connection->sendCount();
    sink->send(packetOf(1));
    runtime.runUntilIdle();
    EXPECT_EQ(connection->sendCount(), sent);

    // Its teardown is abandoned: logged, and not counted a second time.
    stop();
    EXPECT_THAT(log.messages("EncodeController"),
                Contains("encoder 1 did not finish tearing down; abandoned"));
    EXPECT_EQ(controller->hangBudget()->abandoned(), 1u);
}

TEST_F(EncodeControllerTest, AHangOfAReplacedGenerationLeavesTheRunningOneAlone) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    const auto replaced = controller->encoder();
    stop();
    ASSERT_EQ(start(), std::nullopt);
    connection->completeAllSends();
    runtime.runUntilIdle();

    replaced->abandonAfterHang(EncoderOperation::encode, 4'000'000);
    runtime.runUntilIdle();
    EXPECT_TRUE(hangs.empty());
    const auto sent = connection->sendCount();
    sink->send(packetOf(2));
    runtime.runUntilIdle();
    EXPECT_EQ(connection->sendCount(), sent + 1);
}

TEST_F(EncodeControllerTest, APlannedModeResetsTheSinksControllersAndClampsTheEncoder) {
    ASSERT_EQ(start(EncoderConfiguration::planned(plan640())), std::nullopt);
    EXPECT_EQ(controller->running()->encodeSize, (PixelSize{640, 400}));
    EXPECT_EQ(sink->statsSnapshot().currentBitrate, 4'000'000);
    EXPECT_EQ(sink->statsSnapshot().currentFps, 30);

    controller->applyPlannedMode(std::nullopt);
    EXPECT_EQ(sink->statsSnapshot().currentBitrate, 12'000'000);
    EXPECT_EQ(sink->statsSnapshot().currentFps, 60);

    VideoMode lower = plan640();
    lower.averageBitrateCeiling = 2'000'000;
    controller->applyPlannedMode(lower);
    runtime.runUntilIdle();
    EXPECT_EQ(sink->statsSnapshot().currentBitrate, 2'000'000);
    EXPECT_EQ(lastValueOf(CompressionPropertyKey::averageBitRate),
              CompressionPropertyValue{std::int64_t{2'000'000}});
}

// A generation that replaces one on a link found slow (a recovery, a new encoder) starts at the
// rate the link carries, not at the usual 4.5 Mbit/s nor at the ceiling.
TEST_F(EncodeControllerTest, AGenerationStartedOnASlowLinkStartsAtWhatTheLinkCarries) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    // Every send takes 0.3 s: the sink steps down each time, to 3 Mbit/s.
    for (int send = 0; send < 6; ++send) {
        runtime.advance(300ms);
        ASSERT_TRUE(connection->completeNextSend());
        settle();
    }
    ASSERT_EQ(sink->currentTarget(), (AdaptationTarget{3'000'000, 60}));

    stop();
    const std::size_t firstAttempt = creator->calls().back().attempt + 1;
    ASSERT_EQ(start(), std::nullopt);
    std::optional<CompressionPropertyValue> startingRate;
    for (const auto& call : callsOf(CompressionCall::setProperty)) {
        if (call.attempt >= firstAttempt && call.key == CompressionPropertyKey::averageBitRate) {
            startingRate = call.value;
            break;
        }
    }
    EXPECT_EQ(startingRate, CompressionPropertyValue{std::int64_t{3'000'000}});
    EXPECT_EQ(sink->currentTarget(), (AdaptationTarget{3'000'000, 60}));
}

// A fast tablet that replaces a slow one: the running generation makes the new link's first
// keyframe at the new link's own rate, and marks it as a new link's, so that an encoder that
// paces its rate changes by the link's history starts it over.
TEST_F(EncodeControllerTest, ANewLinksFirstKeyframeIsMadeAtItsOwnRateNotTheLastLinks) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    for (int send = 0; send < 6; ++send) {
        runtime.advance(300ms);
        ASSERT_TRUE(connection->completeNextSend());
        settle();
    }
    ASSERT_EQ(sink->currentTarget(), (AdaptationTarget{3'000'000, 60}));
    ASSERT_EQ(lastValueOf(CompressionPropertyKey::averageBitRate),
              CompressionPropertyValue{std::int64_t{3'000'000}});

    sink->attach(nullptr);
    const auto fast = platform::MemoryConnection::make(runtime);
    sink->attach(fast);
    const auto before = creator->calls().size();
    captureFrames(2);
    const auto calls = creator->calls();
    std::optional<CompressionPropertyValue> rate;
    std::optional<platform::EncodeFrameOptions> options;
    for (std::size_t k = before; k < calls.size() && !options; ++k) {
        if (calls[k].key == CompressionPropertyKey::averageBitRate) {
            rate = calls[k].value;
        }
        if (calls[k].call == CompressionCall::encodeFrame) {
            options = calls[k].options;
        }
    }
    EXPECT_EQ(options, (platform::EncodeFrameOptions{true, true}));
    EXPECT_EQ(rate, CompressionPropertyValue{std::int64_t{12'000'000}});
}

TEST_F(EncodeControllerTest, APlanThatDoesNotHoldIsReportedWithItsGeneration) {
    sink->attach(connection);
    // The scripted sessions' placeholder parameter sets are not what the plan asks for.
    ASSERT_EQ(start(EncoderConfiguration::planned(plan640())), std::nullopt);
    captureFrames(3);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0].first, 1u);
    EXPECT_FALSE(failures[0].second.empty());
}

TEST_F(EncodeControllerTest, TheTuningFollowsTheTabletsKeyframeWish) {
    controller->currentClientProfile = TuningProfile::cable;
    controller->currentClientRequestsKeyframes = true;
    ASSERT_EQ(start(), std::nullopt);
    // On demand only, in the low-latency setup.
    EXPECT_EQ(lastValueOf(CompressionPropertyKey::maxKeyFrameInterval),
              CompressionPropertyValue{std::int64_t{0}});
}

TEST_F(EncodeControllerTest, AnotherSinkOnlyReceivesThePackets) {
    auto recording = std::make_shared<testing::RecordingSink>();
    ASSERT_EQ(start(legacyH264, recording), std::nullopt);
    EXPECT_EQ(controller->packetSink(), nullptr);
    captureFrames(2);
    EXPECT_FALSE(recording->packets().empty());
    EXPECT_EQ(recording->packets()[0].encoderGeneration, 1u);

    // The network sink was never given: its ceilings stay where they were.
    const auto untouched = sink->statsSnapshot();
    controller->applyPlannedMode(plan640());
    stop();
    EXPECT_EQ(sink->statsSnapshot(), untouched);
}

// The teardown runs on a real pacer thread here, so that an invalidation can stay stuck while
// the main queue and the watchdog run on virtual time.
class EncodeControllerTeardownTest : public EncodeControllerTest {
protected:
    EncodeControllerTeardownTest() {
        pacer = platform::makeThreadSerialQueue(
            "com.orvane.mac.encode.pacer", platform::QualityOfService::userInteractive,
            [](const std::string& failure) { ADD_FAILURE() << failure; });
    }
};

TEST_F(EncodeControllerTeardownTest, AStartAfterAStopWaitsForTheTeardownUnderWay) {
    ASSERT_EQ(start(), std::nullopt);
    auto block = creator->block({CompressionCall::invalidate, 0, std::nullopt, std::nullopt});
    // The pacer is stuck from here on: only the main queue is run until the release.
    auto stopped = beginStop();
    runtime.runUntilIdle();
    block->waitUntilEntered();
    auto started = beginStart();
    runtime.runUntilIdle();
    EXPECT_FALSE(*stopped);
    EXPECT_FALSE(started->has_value());
    EXPECT_EQ(callsOf(CompressionCall::createSession).size(), 1u);

    block->release();
    settle();
    EXPECT_TRUE(*stopped);
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ(**started, std::nullopt);
    const auto calls = creator->calls();
    const auto invalidated = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.call == CompressionCall::invalidate;
    });
    const auto created = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.call == CompressionCall::createSession && call.attempt == 1;
    });
    EXPECT_LT(invalidated, created);
}

TEST_F(EncodeControllerTeardownTest, AnInvalidationThatHangsEndsTheStopWithALogLine) {
    ASSERT_EQ(start(), std::nullopt);
    auto block = creator->block({CompressionCall::invalidate, 0, std::nullopt, std::nullopt});
    auto stopped = beginStop();
    runtime.runUntilIdle();
    block->waitUntilEntered();
    runtime.advance(3750ms);
    EXPECT_FALSE(*stopped);
    runtime.advance(500ms);
    EXPECT_TRUE(*stopped);
    EXPECT_THAT(log.messages("EncodeController"),
                Contains("encoder 1 did not finish tearing down; abandoned"));
    EXPECT_EQ(controller->hangBudget()->abandoned(), 1u);
    // Stopped already: the hang of the generation being torn down is no running hang.
    EXPECT_TRUE(hangs.empty());
    block->release();
    settle();
}

// A generation stuck in a call keeps itself alive past its controller; its watchdog reads the
// runtime, which ends after the controller: the controller's end stops it.
TEST_F(EncodeControllerTeardownTest, AGenerationThatOutlivesTheControllerStopsBeingWatched) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    auto block = creator->block({CompressionCall::encodeFrame, 0, std::nullopt, std::nullopt});
    captureFrames(3);
    block->waitUntilEntered();
    const auto budget = controller->hangBudget();
    std::weak_ptr<H264Encoder> generation = controller->encoder();
    controller.reset();
    EXPECT_FALSE(generation.expired());
    // Past the first frame's limit of 5 s.
    runtime.advance(6s);
    EXPECT_EQ(budget->abandoned(), 0u);
    block->release();
    settle();
}

TEST_F(EncodeControllerTeardownTest, AtExitNoGenerationIsWatchedAnyMore) {
    sink->attach(connection);
    ASSERT_EQ(start(), std::nullopt);
    auto block = creator->block({CompressionCall::encodeFrame, 0, std::nullopt, std::nullopt});
    captureFrames(3);
    block->waitUntilEntered();
    controller->stopWatchdogs();
    // Past the first frame's limit of 5 s.
    runtime.advance(6s);
    EXPECT_EQ(controller->hangBudget()->abandoned(), 0u);
    EXPECT_TRUE(hangs.empty());
    block->release();
    settle();
}

} // namespace
} // namespace orvane
