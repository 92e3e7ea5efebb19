// The scripted compression sessions that the encoder's tests run on.

#include "Platform/video/ScriptedCompressionSession.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace orvane::platform {
namespace {

using Key = CompressionPropertyKey;

// Exercises a scripted creator of compression sessions, whose answers, delays and outputs a test
// sets in advance. The creator numbers its sessions by attempt and keeps one record of calls for
// all of them. Scripts pick a call by its kind and, where given, by attempt, position or property
// key. Encoded pictures reach the handler passed with each encode, inside the call by default or
// through a serial queue when the creator was given one. The tests collect those outputs and
// compare them with the script and the record.
struct Received {
    CompressionStatus status;
    std::shared_ptr<const SampleBuffer> sample;
};

// The handler refers to the caller's vector, which must outlive every pending delivery. It appends
// without a lock, so deliveries must not overlap one another or a read of the vector.
CompressionOutputHandler collectInto(std::vector<Received>& received) {
    return [&received](CompressionStatus status, std::shared_ptr<const SampleBuffer> sample) {
        received.push_back({status, std::move(sample)});
    };
}

const CompressionSessionRequest request{640, 400, VideoCodecType::h264, std::nullopt};
// Each frame number gets its own time, frame 2 being 2000 on a scale of 1,000,000, so a sample or
// a recorded call can be matched to its picture.
SampleTime at(int frame) {
    return SampleTime::make(frame * 1000, 1'000'000);
}

// A missing flag counts as a keyframe; only an explicit notSync makes it a dependent picture. The
// sample must have at least one attachment, since the first is read unchecked.
bool keyframe(const SampleBuffer& sample) {
    return !sample.attachments->front().notSync.value_or(false);
}

TEST(ScriptedCompressionSession, RecordsEveryCallInOrderAndMakesKeyframesWhereAsked) {
    ScriptedCompressionSessionCreator creator;
    auto session = creator.createSession(request).session;
    ASSERT_TRUE(session);
    auto picture = PixelBuffer::allocate(640, 400);
    std::vector<Received> received;
    EXPECT_EQ(session->setProperty(Key::averageBitRate, std::int64_t{4'500'000}),
              compressionSuccess);
    EXPECT_EQ(session->prepareToEncodeFrames(), compressionSuccess);
    for (int frame = 0; frame < 3; ++frame) {
        std::optional<EncodeFrameOptions> options;
        // Only the third picture asks for a keyframe. The first is one without asking, so the
        // expected pattern is keyframe, dependent picture, keyframe.
        if (frame == 2) {
            options = EncodeFrameOptions{true};
        }
        EXPECT_EQ(session->encodeFrame(picture, at(frame), SampleTime::make(1, 60), options,
                                       collectInto(received)),
                  compressionSuccess);
    }
    session->invalidate();

    // The record does not keep the picture: its pool gets it back once the caller lets go.
    std::vector<std::uint8_t> memory(640 * 400 * 4);
    int released = 0;
    auto other = creator.createSession(request).session;
    // The temporary is the only handle and ends with this statement, so a count of 1 right after
    // it shows that nothing kept a copy. An encode without a handler is accepted.
    other->encodeFrame(PixelBuffer::adopt(640, 400, 2560, memory.data(), [&] { ++released; }),
                       at(0), {}, std::nullopt, nullptr);
    EXPECT_EQ(released, 1);

    auto calls = creator.calls();
    // Seven calls belong to the first session, and the creation and single encode of the second
    // make nine. Asking for the kinds of attempt 0 leaves the last two out.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(
        creator.callKinds(0),
        (std::vector<CompressionCall>{CompressionCall::createSession, CompressionCall::setProperty,
                                      CompressionCall::prepareToEncodeFrames,
                                      CompressionCall::encodeFrame, CompressionCall::encodeFrame,
                                      CompressionCall::encodeFrame, CompressionCall::invalidate}));
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[1].key, Key::averageBitRate);
    EXPECT_EQ(calls[1].value, CompressionPropertyValue(std::int64_t{4'500'000}));
    // Creation, property and preparation take places 0 to 2, so place 5 is the third encode, the
    // one with options.
    EXPECT_EQ(calls[5].options, EncodeFrameOptions{true});
    // The record holds the address and not the buffer, which is enough to tell which picture was
    // passed.
    EXPECT_EQ(calls[5].pictureAddress, picture.baseAddress());

    // Inline delivery: the handlers ran inside the calls.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(keyframe(*received[0].sample));
    EXPECT_FALSE(keyframe(*received[1].sample));
    EXPECT_TRUE(keyframe(*received[2].sample));
    EXPECT_EQ(received[1].sample->presentationTime, at(1));
    EXPECT_EQ(received[0].sample->formatDescription->parameterSets.size(), 2u);
    EXPECT_EQ(received[0].sample->formatDescription->width, 640);
}

TEST(ScriptedCompressionSession, AnswersScriptedStatusesPerAttemptAndCall) {
    ScriptedCompressionSessionCreator creator;
    // Attempts and calls count from 0, and an empty field matches anything. A failed creation uses
    // up a number too, so the sessions named second and third below are attempts 1 and 2.
    creator.answer({CompressionCall::createSession, 0, std::nullopt, std::nullopt}, -1);
    creator.answer({CompressionCall::setProperty, 1, std::nullopt, Key::profileLevel}, -2);
    creator.answer({CompressionCall::prepareToEncodeFrames, 2, std::nullopt, std::nullopt}, -3);
    creator.answer({CompressionCall::encodeFrame, std::nullopt, 1, std::nullopt}, -4);

    auto first = creator.createSession(request);
    EXPECT_EQ(first.status, -1);
    EXPECT_FALSE(first.session);

    auto second = creator.createSession(request).session;
    // Same attempt and same kind of call, but another key, so the scripted -2 does not apply.
    EXPECT_EQ(second->setProperty(Key::realTime, true), compressionSuccess);
    EXPECT_EQ(second->setProperty(Key::profileLevel, ProfileLevel{}), -2);
    EXPECT_EQ(second->prepareToEncodeFrames(), compressionSuccess);

    auto third = creator.createSession(request).session;
    // The profile level rule names attempt 1 only, so attempt 2 gets through.
    EXPECT_EQ(third->setProperty(Key::profileLevel, ProfileLevel{}), compressionSuccess);
    EXPECT_EQ(third->prepareToEncodeFrames(), -3);

    // The second encode of every attempt fails, and its handler is never called.
    std::vector<Received> received;
    auto picture = PixelBuffer::allocate(640, 400);
    for (int frame = 0; frame < 3; ++frame) {
        auto status =
            second->encodeFrame(picture, at(frame), {}, std::nullopt, collectInto(received));
        EXPECT_EQ(status, frame == 1 ? -4 : compressionSuccess);
    }
    EXPECT_EQ(received.size(), 2u);
    second->invalidate();
    // Once invalidated, a session refuses further work with its own status, even where no rule was
    // scripted.
    EXPECT_EQ(second->prepareToEncodeFrames(), compressionInvalidSession);
}

TEST(ScriptedCompressionSession, HoldsABlockedCallUntilReleased) {
    ScriptedCompressionSessionCreator creator;
    auto session = creator.createSession(request).session;
    // The block is set after the session exists and still takes effect. It names the second encode
    // of attempt 0, so the first one passes without entering it.
    auto block = creator.block({CompressionCall::encodeFrame, 0, 1, std::nullopt});
    auto picture = PixelBuffer::allocate(640, 400);
    std::vector<Received> received;
    EXPECT_EQ(session->encodeFrame(picture, at(0), {}, std::nullopt, collectInto(received)),
              compressionSuccess);
    EXPECT_FALSE(block->entered());

    std::atomic<bool> returned{false};
    std::thread caller([&] {
        // No handler is passed, which keeps the received vector off this second thread.
        session->encodeFrame(picture, at(1), {}, std::nullopt, nullptr);
        returned = true;
    });
    // Without this wait the checks below could run before the thread has made its call, and the
    // last record would still be the first picture.
    block->waitUntilEntered();
    // The held call is already on record.
    EXPECT_EQ(creator.calls().back().presentationTime, at(1));
    EXPECT_FALSE(returned);
    block->release();
    // The thread uses locals by reference, so it has to finish before they go away.
    caller.join();
    EXPECT_TRUE(returned);

    // On a single thread the test acts from inside the held call, then lets it return.
    auto onThisThread =
        creator.block({CompressionCall::setProperty, 0, std::nullopt, Key::averageBitRate});
    std::vector<std::size_t> seenWhileHeld;
    // The callback runs on the calling thread, inside the held call. It has to release the block
    // itself, since no other thread is there to do it.
    onThisThread->whileHeld([&] {
        seenWhileHeld.push_back(creator.calls().size());
        onThisThread->release();
    });
    EXPECT_EQ(session->setProperty(Key::averageBitRate, std::int64_t{1}), compressionSuccess);
    // Creation, two encodes and the held property call itself, which is recorded before it waits.
    EXPECT_EQ(seenWhileHeld, std::vector<std::size_t>{4});

    // A block left unreleased is let go when the creator goes, so no thread stays stuck.
    std::thread stuck;
    {
        ScriptedCompressionSessionCreator other;
        auto hang =
            other.block({CompressionCall::invalidate, std::nullopt, std::nullopt, std::nullopt});
        auto abandoned = other.createSession(request).session;
        // The thread captures its own copy of the session handle, because the one in this scope
        // goes away while the call is still held.
        stuck = std::thread([abandoned] { abandoned->invalidate(); });
        // Makes sure the thread is inside the held call before the creator is destroyed at the end
        // of this scope.
        hang->waitUntilEntered();
    }
    // This returns only if destroying the creator let the call go; otherwise the test would hang
    // here.
    stuck.join();
}

TEST(ScriptedCompressionSession, MakesTheScriptedBadOutputs) {
    ScriptedCompressionSessionCreator creator;
    ScriptedEncoderBehaviour behaviour;
    // The keys are picture numbers counted from 0. Pictures 0 and 9 are not listed and come out
    // normally.
    behaviour.outputs = {{1, ScriptedOutput::droppedPicture},
                         {2, ScriptedOutput::failedStatus},
                         {3, ScriptedOutput::dataNotReady},
                         {4, ScriptedOutput::noDataBuffer},
                         {5, ScriptedOutput::emptyData},
                         {6, ScriptedOutput::noFormatDescription},
                         {7, ScriptedOutput::unreadableParameterSets},
                         {8, ScriptedOutput::nothing}};
    behaviour.ignoreKeyframeRequests = true;
    behaviour.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
    // The behaviour belongs to attempt 0, the session created next.
    creator.behave(0, behaviour);
    auto session = creator.createSession(request).session;
    auto picture = PixelBuffer::allocate(640, 400);
    std::vector<Received> received;
    for (int frame = 0; frame < 10; ++frame) {
        session->encodeFrame(picture, at(frame), {}, EncodeFrameOptions{true},
                             collectInto(received));
    }
    // Since only picture 8 is missing, places 0 to 7 match the picture numbers and place 8 holds
    // picture 9.
    ASSERT_EQ(received.size(), 9u); // picture 8 never called back
    EXPECT_EQ(received[0].sample->formatDescription->parameterSets, behaviour.parameterSets);
    EXPECT_TRUE(keyframe(*received[0].sample));
    // A dropped picture reports success but brings no sample, so a handler cannot go by the status
    // alone.
    EXPECT_EQ(received[1].status, compressionSuccess);
    EXPECT_FALSE(received[1].sample);
    EXPECT_EQ(received[2].status, behaviour.outputFailureStatus);
    EXPECT_FALSE(received[2].sample);
    EXPECT_FALSE(received[3].sample->dataReady);
    EXPECT_FALSE(received[4].sample->dataBuffer);
    // Unlike the sample before it, this one has a data buffer, but with no bytes in it.
    EXPECT_EQ(received[5].sample->dataBuffer->dataLength(), 0u);
    EXPECT_FALSE(received[6].sample->formatDescription);
    // The format description is there, and the failure shows only when a parameter set is read
    // from it.
    EXPECT_NE(received[7].sample->formatDescription->parameterSetAtIndex(0).status,
              compressionSuccess);
    // Forced, but the script ignores keyframe requests.
    EXPECT_FALSE(keyframe(*received[8].sample));
}

TEST(ScriptedCompressionSession, DeliversOnItsQueueOrWhenReleasedAndNeverAfterInvalidation) {
    // Queued work runs only when the test calls runUntilIdle, so the checks before and after a
    // delivery do not depend on timing.
    VirtualRuntime runtime;
    auto queue =
        runtime.makeSerialQueue("com.orvane.mac.encode.output", QualityOfService::userInteractive);
    ScriptedCompressionSessionCreator creator(queue);
    auto session = creator.createSession(request).session;
    auto picture = PixelBuffer::allocate(640, 400);
    std::vector<Received> received;
    session->encodeFrame(picture, at(0), {}, std::nullopt, collectInto(received));
    EXPECT_TRUE(received.empty());
    runtime.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);

    creator.holdOutputs(true);
    session->encodeFrame(picture, at(1), {}, std::nullopt, collectInto(received));
    // Running the queue dry shows that the output is being held and is not merely late.
    runtime.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    creator.holdOutputs(false);
    creator.deliverHeldOutputs();
    // The held output has arrived without another run of the queue.
    EXPECT_EQ(received.size(), 2u);

    session->encodeFrame(picture, at(2), {}, std::nullopt, collectInto(received));
    // Picture 2 has been encoded but not yet delivered. Invalidating first must cancel that
    // delivery, so the count stays at two after the queue has run.
    session->invalidate();
    runtime.runUntilIdle();
    EXPECT_EQ(received.size(), 2u);
}

} // namespace
} // namespace orvane::platform
