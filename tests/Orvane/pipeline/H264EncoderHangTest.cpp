// Hangs of an encoder generation. The pacer queue is a real thread here, so that a scripted
// call can stay stuck in it while the watchdog, the clocks and the main queue run on virtual
// time; the tests wait for the pacer by queueing behind it, never for a time.

#include "EncoderTestSupport.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"

#include <future>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CompressionCall;

class H264EncoderHangTest : public testing::EncoderFixture {
protected:
    std::shared_ptr<platform::SerialQueue> pacer = platform::makeThreadSerialQueue(
        "com.orvane.mac.encode.pacer", platform::QualityOfService::userInteractive,
        [](const std::string& failure) { ADD_FAILURE() << failure; });

    // Returns once everything queued on the pacer so far has run.
    void drainPacer() {
        std::promise<void> done;
        auto reached = done.get_future();
        pacer->async([&done] { done.set_value(); });
        reached.wait();
    }

    std::shared_ptr<H264Encoder> started(std::optional<VideoMode> plan = std::nullopt) {
        auto encoder = make(plan, VideoCodec::h264, {640, 400}, pacer);
        auto result = beginStart(encoder);
        runtime.runUntilIdle();
        drainPacer();
        runtime.runUntilIdle();
        EXPECT_TRUE(*result && std::holds_alternative<PixelSize>(**result));
        return encoder;
    }
};

TEST_F(H264EncoderHangTest, ACreateThatHangsFailsTheStartAndItsLateSessionIsDropped) {
    auto block = creator->block({CompressionCall::createSession, 0, std::nullopt, std::nullopt});
    auto encoder = make(std::nullopt, VideoCodec::h264, {640, 400}, pacer);
    auto result = beginStart(encoder);
    runtime.runUntilIdle();
    block->waitUntilEntered();

    runtime.advance(4750ms);
    EXPECT_FALSE(*result);
    runtime.advance(250ms);
    ASSERT_TRUE(*result);
    EXPECT_EQ(std::get<EncodeError>(**result), EncodeError::encoderHung());
    EXPECT_EQ(budget->abandoned(), 1u);
    // The start's caller heard of it; the owner's hang callback is not for this case.
    EXPECT_TRUE(hangs.empty());
    EXPECT_TRUE(logged("encoder 5 hung in create for 5000 ms; abandoning it"));

    block->release();
    drainPacer();
    EXPECT_TRUE(logged("encoder 5 create returned after 5000 ms, after it was abandoned"));
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);
    EXPECT_EQ(creator->calls().back().attempt, 0u);
    EXPECT_FALSE(encoder->setup());
}

TEST_F(H264EncoderHangTest, AnEncodeThatHangsAbandonsTheRunningGeneration) {
    // The first submission has the first-call limit, later ones the call limit.
    struct Case {
        std::size_t occurrence;
        EncoderOperation operation;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {{0, EncoderOperation::firstFrame, 5000ms},
                          {1, EncoderOperation::encode, 4000ms}};
    for (std::size_t attempt = 0; attempt < std::size(cases); ++attempt) {
        const Case& tried = cases[attempt];
        SCOPED_TRACE(encoderOperationName(tried.operation));
        hangs.clear();
        auto block =
            creator->block({CompressionCall::encodeFrame, attempt, tried.occurrence, std::nullopt});
        auto encoder = started();
        for (std::size_t k = 0; k < tried.occurrence; ++k) {
            encoder->submit(frame(runtime.mediaMicros()));
            drainPacer();
            runtime.advance(16667us);
        }
        const auto sent = sink->packets().size();
        encoder->submit(frame(runtime.mediaMicros()));
        block->waitUntilEntered();

        // Reported at the first tick (every 250 ms) at or past the deadline.
        runtime.advance(tried.limit - 250ms);
        EXPECT_TRUE(hangs.empty());
        runtime.advance(500ms);
        ASSERT_EQ(hangs.size(), 1u);
        EXPECT_EQ(hangs[0].operation, tried.operation);
        const auto limitMicros = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(tried.limit).count());
        EXPECT_GE(hangs[0].elapsedMicros, limitMicros);
        EXPECT_LT(hangs[0].elapsedMicros, limitMicros + 250'000);
        EXPECT_TRUE(encoder->abandoned());
        EXPECT_EQ(budget->abandoned(), attempt + 1);

        // Retired at once; the invalidation waits behind the hung call.
        auto outcome = awaitOutcome(encoder->retire());
        runtime.runUntilIdle();
        EXPECT_EQ(*outcome, EncoderTeardownOutcome::abandoned);
        EXPECT_NE(creator->callKinds(attempt).back(), CompressionCall::invalidate);

        block->release();
        drainPacer();
        EXPECT_EQ(creator->callKinds(attempt).back(), CompressionCall::invalidate);
        // Its late output is not sent, and nothing is encoded any more.
        encoder->submit(frame(runtime.mediaMicros()));
        drainPacer();
        EXPECT_EQ(sink->packets().size(), sent);
        EXPECT_EQ(hangs.size(), 1u);
    }
    EXPECT_EQ(callsOf(CompressionCall::encodeFrame).size(), 3u);
}

TEST_F(H264EncoderHangTest, AnInvalidationThatHangsEndsTheTeardownAbandoned) {
    auto block = creator->block({CompressionCall::invalidate, 0, std::nullopt, std::nullopt});
    auto encoder = started();
    auto outcome = awaitOutcome(encoder->retire());
    block->waitUntilEntered();
    runtime.advance(3750ms);
    EXPECT_FALSE(*outcome);
    runtime.advance(250ms);
    EXPECT_EQ(*outcome, EncoderTeardownOutcome::abandoned);
    EXPECT_EQ(hangs, (std::vector<EncoderHangReport>{{EncoderOperation::invalidate, 4'000'000}}));

    // Its late return does not turn the outcome into completed.
    block->release();
    drainPacer();
    runtime.runUntilIdle();
    EXPECT_FALSE(encoder->retire().resolve(EncoderTeardownOutcome::completed));
    EXPECT_EQ(*outcome, EncoderTeardownOutcome::abandoned);
}

TEST_F(H264EncoderHangTest, ARetireWhileStartingEndsTheStartWithAFailure) {
    auto block = creator->block({CompressionCall::createSession, 0, std::nullopt, std::nullopt});
    auto encoder = make(std::nullopt, VideoCodec::h264, {640, 400}, pacer);
    auto result = beginStart(encoder);
    runtime.runUntilIdle();
    block->waitUntilEntered();

    // No session yet: the teardown completes at once and the watchdog stops.
    auto outcome = awaitOutcome(encoder->retire());
    runtime.runUntilIdle();
    EXPECT_EQ(*outcome, EncoderTeardownOutcome::completed);

    block->release();
    drainPacer();
    runtime.runUntilIdle();
    ASSERT_TRUE(*result);
    EXPECT_EQ(std::get<EncodeError>(**result),
              EncodeError::encodeFailed("the encoder was retired while it was starting"));
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);
    runtime.advance(10s);
    EXPECT_TRUE(hangs.empty());
    EXPECT_EQ(budget->abandoned(), 0u);
}

} // namespace
} // namespace orvane
