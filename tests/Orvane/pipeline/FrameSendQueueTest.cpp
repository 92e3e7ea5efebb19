/*
 * Drives a FrameSendQueue directly, with no thread or clock, and checks both its answers and its
 * public state. Enqueueing sends a packet at once, queues it, drops it while a keyframe is
 * awaited, or reports an overflow; takeNext hands out the oldest waiting packet, or ends the
 * sending state when none is left. Sequence numbers are given as packets leave for sending, so the
 * tests compare them to show that dropped packets use none.
 */
#include "Orvane/pipeline/FrameSendQueue.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Queue = FrameSendQueue;

// The id is the last byte, behind a four-byte start code, so ids can tell which packets survived.
EncodedPacket packet(std::uint8_t id, bool keyframe = false, bool disposable = false) {
    EncodedPacket p;
    p.data = SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, id});
    p.isKeyframe = keyframe;
    p.isDisposable = disposable;
    return p;
}

std::vector<std::uint8_t> ids(const std::vector<EncodedPacket>& packets) {
    std::vector<std::uint8_t> out;
    for (const auto& p : packets) {
        out.push_back(p.data.bytes().back());
    }
    return out;
}

// A queue that has sent a keyframe and has it in flight.
Queue sendingQueue() {
    // Leaves an empty backlog, sending set and nextSequence at 1, since the keyframe went straight
    // out as sequence 0.
    Queue queue;
    EXPECT_TRUE(std::holds_alternative<Queue::SendNow>(queue.enqueue(packet(0, true))));
    return queue;
}

TEST(FrameSendQueue, WaitsForAKeyframeAndSendsItAtOnceAsSequenceZero) {
    Queue queue;
    EXPECT_EQ(queue.enqueue(packet(1)), Queue::EnqueueResult{Queue::DroppedAwaitingKeyframe{}});
    // Being disposable makes no difference here: without a keyframe neither kind gets in.
    EXPECT_EQ(queue.enqueue(packet(2, false, true)),
              Queue::EnqueueResult{Queue::DroppedAwaitingKeyframe{}});
    const auto result = queue.enqueue(packet(3, true));
    ASSERT_TRUE(std::holds_alternative<Queue::SendNow>(result));
    EXPECT_EQ(std::get<Queue::SendNow>(result).outgoing.sequence, 0u);
    EXPECT_TRUE(queue.sending);
    EXPECT_FALSE(queue.awaitingKeyframe);
    EXPECT_EQ(queue.nextSequence, 1u);
}

TEST(FrameSendQueue, QueuesWhileSendingAndHandsOutOldestFirst) {
    Queue queue = sendingQueue();
    EXPECT_EQ(queue.enqueue(packet(1)), Queue::EnqueueResult{Queue::Queued{}});
    EXPECT_EQ(queue.enqueue(packet(2)), Queue::EnqueueResult{Queue::Queued{}});
    auto next = queue.takeNext();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.data.bytes().back(), 1);
    EXPECT_EQ(next->sequence, 1u);
    EXPECT_EQ(queue.takeNext()->sequence, 2u);
    EXPECT_TRUE(queue.sending);
    // Taking packet 2 left sending set because that packet is then in flight; only a take that
    // finds nothing clears it.
    EXPECT_FALSE(queue.takeNext());
    EXPECT_FALSE(queue.sending);
}

TEST(FrameSendQueue, NinthWaitingPacketTrimsDisposablesFirstOrOverflows) {
    struct Case {
        std::string name;
        std::vector<bool> disposable; // of the nine packets offered while sending
        bool overflows;
        std::vector<std::uint8_t> kept;
    };
    // Eight packets may wait. Ids are the index plus one, so the first case marks 2 and 4 as
    // disposable: the ninth packet pushes out 2 alone, and 4 stays because one removal is enough.
    const std::vector<Case> cases = {
        {"oldest disposable goes",
         {false, true, false, true, false, false, false, false, false},
         false,
         {1, 3, 4, 5, 6, 7, 8, 9}},
        {"the new packet itself may go",
         {false, false, false, false, false, false, false, false, true},
         false,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"none disposable: everything goes", std::vector<bool>(9, false), true, {}},
    };
    for (const auto& c : cases) {
        Queue queue = sendingQueue();
        Queue::EnqueueResult last;
        for (std::uint8_t i = 0; i < 9; ++i) {
            // The first eight fit in the backlog, so only the ninth answer is kept for the checks.
            last = queue.enqueue(packet(i + 1, false, c.disposable[i]));
        }
        EXPECT_EQ(std::holds_alternative<Queue::Overflowed>(last), c.overflows) << c.name;
        EXPECT_EQ(ids(queue.backlog), c.kept) << c.name;
        EXPECT_EQ(queue.awaitingKeyframe, c.overflows) << c.name;
        EXPECT_TRUE(queue.sending) << c.name << ": the frame in flight is still in flight";
        EXPECT_EQ(queue.nextSequence, 1u) << c.name << ": dropped packets use no sequence";
    }
}

TEST(FrameSendQueue, AfterAnOverflowOnlyAKeyframeIsQueued) {
    Queue queue = sendingQueue();
    for (std::uint8_t i = 0; i < 9; ++i) {
        queue.enqueue(packet(i + 1));
    }
    EXPECT_EQ(queue.enqueue(packet(20)), Queue::EnqueueResult{Queue::DroppedAwaitingKeyframe{}});
    // Queued rather than sent at once, because the overflow emptied the backlog but the first
    // keyframe is still in flight. It later gets sequence 1, as the nine lost packets took no
    // number.
    EXPECT_EQ(queue.enqueue(packet(21, true)), Queue::EnqueueResult{Queue::Queued{}});
    EXPECT_EQ(queue.takeNext()->sequence, 1u);
}

TEST(FrameSendQueue, SequenceWrapsToZero) {
    Queue queue;
    // Set directly to reach the wrap without billions of sends: 4,294,967,295 is used once, then
    // the unsigned counter goes on at 0 and 1.
    queue.nextSequence = std::numeric_limits<std::uint32_t>::max();
    const auto first = queue.enqueue(packet(1, true));
    EXPECT_EQ(std::get<Queue::SendNow>(first).outgoing.sequence, 4'294'967'295u);
    queue.enqueue(packet(2));
    EXPECT_EQ(queue.takeNext()->sequence, 0u);
    EXPECT_EQ(queue.nextSequence, 1u);
}

} // namespace
} // namespace orvane
