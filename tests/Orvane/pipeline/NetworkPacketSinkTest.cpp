/*
 * Drives a packet sink against an in-memory connection on a virtual clock and checks what reaches
 * the link, which keyframes are asked for, which targets are told and what is logged. A packet
 * handed to the sink goes out at once or waits; the test then moves the clock, completes or fails
 * the oldest send and runs the queued work, in which the sink measures the send and starts the
 * next one. The fixture's callbacks collect keyframe requests and targets, and are shared by the
 * extra sinks that some tests wire up. A sink must have a generation accepted and a connection
 * attached, and then gets a keyframe first, before other pictures pass.
 */
#include "Orvane/pipeline/NetworkPacketSink.hpp"

#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::MemoryConnection;
using platform::NetworkError;

// The tests compare whole log messages, so the wording, the numbers and the arrow must match what
// the sink writes to the character.
const std::string overflowLine = "send backlog overflowed \u2192 forcing keyframe";
const std::string failureLine = "send failed: Connection reset by peer \u2192 dropping backlog";
// The first completion's, quick, with nothing waiting.
const std::string firstTargetLine =
    "adapting to the link \u2192 12000000 bit/s at 60 fps (send latency 1 ms, 0 waiting)";

// The last byte of the picture is the id, by which the tests recognise a frame after it has gone
// through the header coding; the four bytes before it are a start code. So a default packet is 5
// bytes long. The default generation 1 is the one that wire() makes the sink accept.
EncodedPacket packet(std::uint8_t id, bool keyframe = false, bool disposable = false,
                     std::uint64_t generation = 1) {
    EncodedPacket p;
    p.data = SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, id});
    p.presentationTime = MediaTime::make(id, 60);
    p.decodeTime = p.presentationTime;
    p.isKeyframe = keyframe;
    p.isDisposable = disposable;
    p.width = 1920;
    p.height = 1200;
    p.codec = VideoCodec::hevc;
    p.encoderGeneration = generation;
    return p;
}
EncodedPacket keyframe(std::uint8_t id) {
    return packet(id, true);
}

// The id is the last byte of the picture, so a packet filled with 0x5A has the id 0x5A. It needs a
// picture of at least one byte.
struct SentFrame {
    transport::VideoFrameHeader header;
    std::vector<std::uint8_t> picture;
    std::uint8_t id() const { return picture.back(); }
};

// The decoder reports how many bytes the header took, and what follows them is the picture.
// std::get throws if the message is not a video frame header, which fails the test.
SentFrame decodeFrame(const MemoryConnection::Send& send) {
    const auto decoded = transport::FrameCodec::decode(send.bytes, 0);
    SentFrame frame{std::get<transport::VideoFrameHeader>(decoded.message), {}};
    frame.picture.assign(send.bytes.begin() + decoded.bytesConsumed, send.bytes.end());
    EXPECT_EQ(frame.picture.size(), frame.header.payloadLength);
    return frame;
}

std::vector<SentFrame> framesOf(const MemoryConnection& connection) {
    std::vector<SentFrame> frames;
    for (const auto& send : connection.sends()) {
        frames.push_back(decodeFrame(send));
    }
    return frames;
}

// (sequence, picture id) of every frame sent, in order.
std::vector<std::pair<std::uint32_t, std::uint8_t>> sequenceOf(const MemoryConnection& c) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
    for (const auto& frame : framesOf(c)) {
        out.emplace_back(frame.header.sequenceNumber, frame.id());
    }
    return out;
}

// Goes by the count stored with each send rather than the present state, so an overlap is still
// found after both frames have completed.
bool neverTwoInFlight(const MemoryConnection& connection) {
    for (const auto& send : connection.sends()) {
        if (send.outstandingBefore != 0) {
            return false;
        }
    }
    return true;
}

class NetworkPacketSinkTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers below, so the sink already exists here.
    NetworkPacketSinkTest() { wire(*sink); }

    // The callbacks write to the fixture's own counter and list whichever sink calls them. A test
    // that wires several sinks in turn therefore clears what it checks before each one.
    void wire(NetworkPacketSink& s) {
        s.setForceKeyframe([this] { ++keyframeRequests; });
        s.setOnAdaptation([this](AdaptationTarget t) { targets.push_back(t); });
        s.acceptGeneration(1);
    }

    // The link takes `latency` to carry the oldest outstanding frame; then the completion and
    // what it starts run.
    void completeAfter(MemoryConnection& c, platform::Duration latency = 1ms) {
        // The clock moves before the completion, so that the latency is part of the measured send
        // time. The completion handler only runs in runUntilIdle, and the next waiting frame is
        // sent from there. A failed ASSERT_TRUE leaves this helper, not the test that called it.
        runtime.advance(latency);
        ASSERT_TRUE(c.completeNextSend());
        runtime.runUntilIdle();
    }
    void completeAfter(platform::Duration latency = 1ms) { completeAfter(*connection, latency); }

    std::vector<std::string> logLines() const { return capture.messages("NetworkPacketSink"); }

    // Members are destroyed in reverse order, so the log capture and the runtime outlive the sink
    // and the connection, which were made with that runtime.
    platform::LogCapture capture;
    platform::VirtualRuntime runtime;
    std::shared_ptr<NetworkPacketSink> sink = NetworkPacketSink::make(runtime);
    std::shared_ptr<MemoryConnection> connection = MemoryConnection::make(runtime);
    int keyframeRequests = 0;
    std::vector<AdaptationTarget> targets;
};

TEST_F(NetworkPacketSinkTest, FramesThePictureBehindTheHeaderWithTheSendTimeStamped) {
    sink->attach(connection);
    EncodedPacket p;
    p.data = SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x26});
    p.presentationTime = MediaTime::make(1001, 60'000); // 16,683.33 µs
    p.isKeyframe = true;
    p.width = 2560;
    p.height = 1600;
    p.codec = VideoCodec::hevc;
    p.captureWallClockMicros = 3'599'990'000;
    p.encodeDoneWallClockMicros = 3'599'995'000;
    p.encoderGeneration = 1;
    sink->send(p); // the virtual media clock reads 3600 s

    // Numbers are big-endian: 0x0A00 is 2560 and 0x412B is 16,683. The 46 in the prefix counts the
    // header only (1 + 2 + 2 + 8 + 4 + 1 + 4 + 8 + 8 + 8), while the picture has its own length
    // field. With the 5 prefix bytes, 51 bytes stand before each picture, a figure that later
    // tests use.
    const std::vector<std::uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00, 0x2E,                   // video frame header, 46 bytes
        0x02,                                           // hevc
        0x0A, 0x00, 0x06, 0x40,                         // 2560 × 1600
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x2B, // presentation 16,683 µs
        0x00, 0x00, 0x00, 0x00,                         // sequence 0
        0x01,                                           // keyframe
        0x00, 0x00, 0x00, 0x05,                         // payload length
        0x00, 0x00, 0x00, 0x00, 0xD6, 0x93, 0x7C, 0xF0, // captured
        0x00, 0x00, 0x00, 0x00, 0xD6, 0x93, 0x90, 0x78, // encoded
        0x00, 0x00, 0x00, 0x00, 0xD6, 0x93, 0xA4, 0x00, // sent: 3,600,000,000 µs
        0x00, 0x00, 0x00, 0x01, 0x26,                   // the picture
    };
    ASSERT_EQ(connection->sendCount(), 1u);
    const auto sent = connection->sends()[0];
    EXPECT_EQ(sent.bytes, expected);
    EXPECT_FALSE(sent.isFinal);
    // The picture goes to the connection as the encoder made it, not copied.
    EXPECT_EQ(sent.body, p.data.storage());
}

TEST_F(NetworkPacketSinkTest, HeaderFollowsEachPacketAndTheClockAtSending) {
    struct Case {
        VideoCodec codec;
        MediaTime presentation;
        std::uint64_t expectedMicros;
    };
    // 1/30 s is 33,333.3 µs and rounds down. Times the unsigned field cannot express, which are
    // the negative, the invalid and the indefinite one, are sent as 0.
    const std::vector<Case> cases = {
        {VideoCodec::h264, MediaTime::make(1, 30), 33'333},
        {VideoCodec::hevc, MediaTime::make(1, 2'000'000), 1}, // half a microsecond rounds up
        {VideoCodec::h264, MediaTime::make(0, 600), 0},
        {VideoCodec::h264, MediaTime::make(-600, 600), 0},
        {VideoCodec::h264, MediaTime::invalid(), 0},
        {VideoCodec::h264, MediaTime{5, 1, MediaTime::Kind::indefinite}, 0},
    };
    sink->attach(connection);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EncodedPacket p = keyframe(static_cast<std::uint8_t>(i));
        p.codec = cases[i].codec;
        p.presentationTime = cases[i].presentation;
        // Even cases are keyframes, so the first packet is one and opens the stream; the odd ones
        // then show the flag turned off.
        p.isKeyframe = i % 2 == 0;
        p.width = 1280 + static_cast<std::int32_t>(i);
        p.captureWallClockMicros = 100 + i;
        p.encodeDoneWallClockMicros = 200 + i;
        // Each packet gets its own clock reading, width and wall-clock times, so a header that
        // kept a value from the packet before would differ.
        runtime.advance(7ms);
        // The virtual clock stands still between this reading and the send, so the stamp in the
        // header must equal it exactly.
        const std::uint64_t sentAt = runtime.mediaMicros();
        sink->send(p);
        ASSERT_EQ(connection->sendCount(), i + 1);
        const auto frame = decodeFrame(connection->sends()[i]);
        const transport::VideoFrameHeader expected{
            cases[i].codec == VideoCodec::hevc ? transport::CodecId::hevc
                                               : transport::CodecId::h264,
            static_cast<std::uint16_t>(p.width),
            1200,
            cases[i].expectedMicros,
            static_cast<std::uint32_t>(i),
            p.isKeyframe,
            5,
            100 + i,
            200 + i,
            sentAt,
        };
        EXPECT_EQ(frame.header, expected) << "case " << i;
        EXPECT_EQ(frame.picture,
                  (std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(i)}));
        // Frees the link for the next case. Otherwise the next packet would wait in the backlog
        // and the send count checked above would not grow.
        completeAfter();
    }
}

TEST_F(NetworkPacketSinkTest, AfterAttachOnlyAKeyframeStartsTheStream) {
    sink->attach(connection);
    EXPECT_EQ(keyframeRequests, 1);
    // Neither a normal nor a disposable picture can open the stream. They are dropped before they
    // get a number, so the keyframe still becomes sequence 0.
    sink->send(packet(1));
    sink->send(packet(2, false, true));
    EXPECT_EQ(connection->sendCount(), 0u);
    sink->send(keyframe(3));
    sink->send(packet(4));
    // Packet 4 is missing because it waits behind the keyframe. The extra parentheses keep the
    // preprocessor from splitting the braced list into macro arguments at its commas.
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 3}}));
}

TEST_F(NetworkPacketSinkTest, OneFrameInFlightTheOthersFollowEachCompletionInOrder) {
    sink->attach(connection);
    sink->send(keyframe(1));
    sink->send(packet(2));
    sink->send(packet(3));
    EXPECT_EQ(connection->sendCount(), 1u);
    // Each completion lets one waiting frame go: this one starts 2, the next starts 3, and the
    // third leaves the link idle, so that packet 4 goes out at once with the next number.
    completeAfter();
    EXPECT_EQ(connection->sendCount(), 2u);
    completeAfter();
    completeAfter();
    sink->send(packet(4));
    EXPECT_EQ(sequenceOf(*connection),
              (decltype(sequenceOf(*connection)){{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    EXPECT_TRUE(neverTwoInFlight(*connection));
}

// The keyframe that an overflow asks for is forced once the frame in flight has been carried:
// sent at once, it would wait behind that frame while the pictures after it overflow again.
TEST_F(NetworkPacketSinkTest, BacklogOverflowDropsTheBacklogCountsItAndForcesAKeyframe) {
    sink->attach(connection);
    sink->send(keyframe(1));
    // The keyframe occupies the link, so these nine packets all have to wait, which is enough for
    // exactly one overflow.
    for (std::uint8_t i = 2; i <= 10; ++i) {
        sink->send(packet(i));
    }
    EXPECT_EQ(sink->statsSnapshot().dropOverflowCount, 1);
    EXPECT_EQ(keyframeRequests, 1) << "only the attach's, while the keyframe is in flight";
    // The overflow line is written when the keyframe is forced, not when the backlog is dropped,
    // so it can only follow the completion below. There it comes after the line for the first
    // target.
    EXPECT_TRUE(logLines().empty());

    sink->send(packet(11)); // waits for the keyframe
    completeAfter();
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_EQ(logLines(), (std::vector<std::string>{firstTargetLine, overflowLine}));
    // Nothing is in flight now, so this goes out at once. It gets sequence 1 although ten packets
    // were dropped before it: numbers are given to frames sent, and the receiver sees no gap.
    sink->send(keyframe(12));
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 1}, {1, 12}}));

    // A keyframe that came meanwhile (the tablet asked for one) makes another unneeded.
    for (std::uint8_t i = 13; i <= 21; ++i) {
        sink->send(packet(i));
    }
    EXPECT_EQ(sink->statsSnapshot().dropOverflowCount, 2);
    // Queued behind keyframe 12, after the second overflow and before its completion. The
    // completion then finds a fresh start for the stream waiting and sends it, so the request
    // count stays at 2.
    sink->send(keyframe(22));
    completeAfter();
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_EQ(sequenceOf(*connection),
              (decltype(sequenceOf(*connection)){{0, 1}, {1, 12}, {2, 22}}));
}

// A link that stalls completes nothing. The frame in flight counts as pressure while it waits,
// so the target falls to the floor within about a second; the one overflow's keyframe waits
// for the link instead of one every few pictures; once the link carries again, the keyframe
// follows the frame that was stuck, and the target climbs step by step.
TEST_F(NetworkPacketSinkTest, AStalledLinkBringsTheTargetToTheFloorAndOneKeyframeAfterIt) {
    sink->attach(connection);
    sink->send(keyframe(1));
    // Besides freeing the link, this first completion reports a target. Without it targets would
    // be empty and the targets.back() calls in the loop below would be undefined.
    completeAfter(1ms);
    EncodedPacket stuck = packet(2);
    // 30,000 bytes are 240,000 bits. After 0.3 s in flight that shows the link to carry 0.8 Mbit/s
    // at most, less than the lowest bit rate of 3 Mbit/s, so the bit rate and the frame rate can
    // both go to their floors.
    stuck.data = SharedBytes(std::vector<std::uint8_t>(30'000, 0x5A));
    sink->send(stuck);
    // Twelve seconds of pictures at 30 a second into the stall.
    std::vector<std::pair<int, AdaptationTarget>> changes;
    for (int i = 0; i < 360; ++i) {
        runtime.advance(33ms);
        // The ids run from 3 to 202, so they fit in a byte and never equal the 250 and 251 used
        // after the stall.
        sink->send(packet(static_cast<std::uint8_t>(3 + i % 200)));
        if (targets.back() != (changes.empty() ? AdaptationTarget{} : changes.back().second)) {
            changes.emplace_back((i + 1) * 33, targets.back());
        }
    }
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(targets.back(), (AdaptationTarget{3'000'000, 20}));
    EXPECT_LE(changes.back().first, 1'000) << "at the floor " << changes.back().first << " ms in";
    EXPECT_EQ(keyframeRequests, 1) << "none while the frame in flight waits";
    // One overflow in 360 pictures: once the backlog has been dropped, later pictures are dropped
    // too until a keyframe comes, instead of filling it again.
    EXPECT_EQ(sink->statsSnapshot().dropOverflowCount, 1);
    EXPECT_EQ(connection->sendCount(), 2u);

    // The link comes back: the stuck frame arrives, and the keyframe is asked for and sent.
    completeAfter(1ms);
    EXPECT_EQ(keyframeRequests, 2);
    // Still refers to pictures that were dropped, so it is discarded and the keyframe after it
    // takes sequence 2.
    sink->send(packet(250));
    sink->send(keyframe(251));
    EXPECT_EQ(sequenceOf(*connection),
              (decltype(sequenceOf(*connection)){{0, 1}, {1, 0x5A}, {2, 251}}));
    targets.clear();
    // Each round is 33 ms with a send of 1 ms, which counts as clear. 45 rounds last 1.485 s: long
    // enough for the rise after one second, from 20 to 30 fps, and too short for a second one.
    for (int i = 0; i < 45; ++i) {
        completeAfter(1ms);
        runtime.advance(32ms);
        sink->send(packet(static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{3'000'000, 30}})) << "one step up";
}

// Sends that take long: each is pressure while it waits, so the target falls a step every
// 0.3 s however far apart the completions come; and once a send has waited 0.3 s it shows how
// slow the link is at most, and the target falls that far at once.
TEST_F(NetworkPacketSinkTest, ALongSendStepsTheTargetDownWhileItWaits) {
    struct Case {
        std::string name;
        std::size_t bytes;
        platform::Duration carried; // when the link has carried it
        // The latest target told at three moments: 360 ms into the send, 660 ms into it, and when
        // it completes.
        std::vector<AdaptationTarget> after360ms660msAndCompletion;
    };
    // The bits of the send divided by the time it has waited limit what the link can carry. 1 MB
    // is 8,000,000 bits: 22 Mbit/s after 0.36 s and 12 after 0.66 s, so it is single steps to 10
    // and then 8. 0.2 MB is 1,600,000 bits: 4.4 Mbit/s after 0.36 s gives 4 at once, and 2.4 after
    // 0.66 s is under the lowest bit rate, so the frame rate goes to its floor too.
    const std::vector<Case> cases = {
        {"1 MB on a 9 Mbit/s link", 1'000'000, 900ms,
         {{10'000'000, 60}, {8'000'000, 60}, {8'000'000, 60}}},
        {"0.2 MB on a 2 Mbit/s link", 200'000, 800ms,
         {{4'000'000, 60}, {3'000'000, 20}, {3'000'000, 20}}},
    };
    for (const auto& c : cases) {
        auto s = NetworkPacketSink::make(runtime);
        auto link = MemoryConnection::make(runtime);
        targets.clear();
        wire(*s);
        s->attach(link);
        s->send(keyframe(1));
        // Gets the first report out of the way, so that targets has an entry and what follows
        // comes from the large send.
        completeAfter(*link, 1ms);
        EncodedPacket large = keyframe(2);
        large.data = SharedBytes(std::vector<std::uint8_t>(c.bytes, 0x5A));
        s->send(large);
        std::vector<AdaptationTarget> seen;
        // Nothing is sent or completed during these two waits. The target moves only because time
        // passes while the frame is in flight.
        runtime.advance(360ms);
        seen.push_back(targets.back());
        runtime.advance(300ms);
        seen.push_back(targets.back());
        // 660 ms have already gone by, so only the rest of the carrying time is added: 240 ms in
        // the first case and 140 ms in the second.
        completeAfter(*link, c.carried - 660ms);
        seen.push_back(targets.back());
        EXPECT_EQ(seen, c.after360ms660msAndCompletion) << c.name;
        s->send(keyframe(3));
        completeAfter(*link, 1ms);
        EXPECT_EQ(targets.back(), seen.back()) << c.name << ": a quick one is not judged";
    }
}

TEST_F(NetworkPacketSinkTest, OverflowWithoutAKeyframeCallbackIsCountedButNotLogged) {
    // Not passed through wire(), so it has no keyframe callback. The generation must therefore be
    // accepted here, or each packet would be dropped before it could reach the backlog.
    auto quiet = NetworkPacketSink::make(runtime);
    quiet->acceptGeneration(1);
    quiet->attach(connection);
    for (std::uint8_t i = 1; i <= 10; ++i) {
        quiet->send(packet(i, i == 1));
    }
    EXPECT_EQ(quiet->statsSnapshot().dropOverflowCount, 1);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(NetworkPacketSinkTest, PacketsNobodyAcceptsAreDroppedSilently) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> accepted;
        std::uint64_t generation;
        bool attached;
    };
    const std::vector<Case> cases = {
        {"no accepted generation", std::nullopt, 1, true},
        {"another generation", 2, 1, true},
        {"an older generation", 1, 0, true},
        {"no connection", 1, 1, false},
    };
    for (const auto& c : cases) {
        auto s = NetworkPacketSink::make(runtime);
        auto link = MemoryConnection::make(runtime);
        wire(*s);
        // Replaces the generation 1 that wire() has just accepted; an empty value means that no
        // generation is accepted.
        s->acceptGeneration(c.accepted);
        if (c.attached) {
            s->attach(link);
        }
        // A keyframe, so that the rule about starting with one cannot be what drops it.
        s->send(packet(1, true, false, c.generation));
        EXPECT_EQ(link->sendCount(), 0u) << c.name;
        EXPECT_EQ(s->statsSnapshot().dropOverflowCount, 0) << c.name;
    }
    EXPECT_TRUE(logLines().empty());

    // The accepted generation follows the encoder without an attach in between.
    sink->attach(connection);
    // The change takes effect in the middle of an attachment: the old encoder's keyframe is
    // dropped without using a number, and the new encoder's is sequence 0.
    sink->acceptGeneration(2);
    sink->send(packet(1, true, false, 1));
    sink->send(packet(2, true, false, 2));
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 2}}));
}

TEST_F(NetworkPacketSinkTest, RecoveryRequestsForceAtMostOneKeyframePerTenthOfASecond) {
    struct Case {
        platform::Duration gap;
        int forced;
    };
    // A second request is swallowed up to 99 ms after the first and honoured from exactly 100 ms
    // on. Each case has its own sink, so no earlier request counts against it.
    const std::vector<Case> cases = {{50ms, 1}, {99ms, 1}, {100ms, 2}, {300ms, 2}};
    for (const auto& c : cases) {
        auto s = NetworkPacketSink::make(runtime);
        int forced = 0;
        s->setForceKeyframe([&] { ++forced; });
        s->requestRecovery(transport::RecoveryReason::sequenceGap);
        runtime.advance(c.gap);
        s->requestRecovery(transport::RecoveryReason::decoderError);
        EXPECT_EQ(forced, c.forced) << c.gap.count();
        EXPECT_EQ(s->statsSnapshot().recoveryTriggerCount, c.forced) << c.gap.count();
    }
    const auto lines = logLines();
    // One line for each keyframe forced: 1 + 1 + 2 + 2. Index 3 is thus the second request of the
    // 100 ms case, the first one with decoderError that gets through.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "recovery requested (sequenceGap) \u2192 forcing keyframe");
    EXPECT_EQ(lines[3], "recovery requested (decoderError) \u2192 forcing keyframe");

    // With no callback there is nothing to force, and such a request is not counted either.
    auto noEncoder = NetworkPacketSink::make(runtime);
    noEncoder->requestRecovery(transport::RecoveryReason::decoderError);
    EXPECT_EQ(noEncoder->statsSnapshot().recoveryTriggerCount, 0);
}

TEST_F(NetworkPacketSinkTest, AttachRestartsTheRecoveryDebounceAndCount) {
    sink->attach(connection);
    sink->requestRecovery(transport::RecoveryReason::sequenceGap);
    EXPECT_EQ(sink->statsSnapshot().recoveryTriggerCount, 1);
    // No time passes between the two requests, so the second gets through only because this attach
    // clears the debounce along with the count.
    sink->attach(connection);
    EXPECT_EQ(sink->statsSnapshot().recoveryTriggerCount, 0);
    sink->requestRecovery(transport::RecoveryReason::sequenceGap);
    EXPECT_EQ(sink->statsSnapshot().recoveryTriggerCount, 1);
    EXPECT_EQ(keyframeRequests, 4); // two attaches, two recoveries
}

TEST_F(NetworkPacketSinkTest, ACompletionOfAReplacedConnectionChangesNothing) {
    auto tablet = MemoryConnection::make(runtime);
    sink->attach(connection);
    sink->send(keyframe(1));
    sink->send(packet(2));
    // Packet 2 is still waiting for the first connection. The attach discards it: it reaches
    // neither the old link when that completes nor the new one.
    sink->attach(tablet);
    completeAfter(*connection);
    EXPECT_TRUE(targets.empty()) << "not measured";
    EXPECT_EQ(connection->sendCount(), 1u);
    EXPECT_EQ(tablet->sendCount(), 0u);
    EXPECT_EQ(sink->statsSnapshot().bytesSent, 0);

    // The old completion has not disturbed the new stream, which still waits for a keyframe and
    // starts at sequence 0.
    sink->send(keyframe(3));
    EXPECT_EQ(sequenceOf(*tablet), (decltype(sequenceOf(*tablet)){{0, 3}}));
}

// Re-attaching a connection (video reopened for a new mode) restarts the stream at sequence 0,
// but the frame still on that connection from before must finish first: the connection never
// carries two frames at once, and its completion is not measured.
TEST_F(NetworkPacketSinkTest, ReattachedConnectionStillCarriesOneFrameAtATime) {
    struct Case {
        std::string name;
        bool detachFirst;
        bool viaOtherConnection;
    };
    const std::vector<Case> cases = {
        {"attached again", false, false},
        {"after a detach", true, false},
        {"after another connection", false, true},
    };
    for (const auto& c : cases) {
        auto s = NetworkPacketSink::make(runtime);
        auto link = MemoryConnection::make(runtime);
        // The list is shared by the sinks of all cases, and the checks below compare it as a
        // whole.
        targets.clear();
        wire(*s);
        s->attach(link);
        s->send(keyframe(1));
        s->send(packet(2));
        if (c.detachFirst) {
            s->attach(nullptr);
        }
        if (c.viaOtherConnection) {
            s->attach(MemoryConnection::make(runtime));
        }
        s->attach(link);
        s->send(keyframe(3));
        s->send(packet(4));
        EXPECT_EQ(link->sendCount(), 1u) << c.name << ": the new stream waits";

        // At 50 ms this send would count as slow if it were measured. Its completion still has a
        // use: it frees the link, and keyframe 3 of the new stream goes out.
        completeAfter(*link, 50ms); // the frame from before the re-attach
        EXPECT_TRUE(targets.empty()) << c.name << ": an old completion is not measured";
        EXPECT_EQ(s->statsSnapshot().bytesSent, 0) << c.name;
        EXPECT_EQ(link->sendCount(), 2u) << c.name;

        completeAfter(*link, 1ms);
        EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{12'000'000, 60}})) << c.name;
        completeAfter(*link, 1ms);
        // Sequence 0 appears twice because the attach restarts the numbering. Packet 2 never shows
        // up, since it was waiting when the stream was replaced.
        EXPECT_EQ(sequenceOf(*link), (decltype(sequenceOf(*link)){{0, 1}, {0, 3}, {1, 4}}))
            << c.name;
        EXPECT_TRUE(neverTwoInFlight(*link)) << c.name;
        EXPECT_EQ(link->outstandingSendCount(), 0u) << c.name;
    }
}

// The counterpart of the test above: once the earlier frame has completed, nothing is left to wait
// for, and the restarted stream sends without a completion in between.
TEST_F(NetworkPacketSinkTest, ReattachWithNothingInFlightSendsTheFirstKeyframeAtOnce) {
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter();
    sink->attach(connection);
    sink->send(keyframe(2));
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 1}, {0, 2}}));
}

TEST_F(NetworkPacketSinkTest, SendErrorDropsTheBacklogAndRestartsAtAForcedKeyframe) {
    sink->attach(connection);
    sink->send(keyframe(1));
    sink->send(packet(2));
    sink->send(packet(3));
    runtime.advance(1ms);
    connection->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_EQ(connection->sendCount(), 1u) << "the backlog is gone, the failed frame not retried";
    // One request from the attach and one from the failure. The failed send is not measured, so no
    // target has been reported either.
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_EQ(logLines(), std::vector<std::string>{failureLine});
    EXPECT_TRUE(targets.empty());

    sink->send(packet(4)); // refers to lost pictures
    EXPECT_EQ(connection->sendCount(), 1u);
    // The failed frame keeps the sequence 0 it was sent with, so the restart goes on at 1. Only an
    // attach sets the numbering back.
    sink->send(keyframe(5));
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 1}, {1, 5}}));

    connection->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_EQ(logLines().size(), 1u) << "logged once per attach";
    // The second failure is kept out of the log but still asks for its keyframe, without which the
    // stream could not go on.
    EXPECT_EQ(keyframeRequests, 3);

    sink->attach(connection);
    sink->send(keyframe(6));
    connection->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(NetworkPacketSinkTest, FailureOfAFrameFromBeforeTheReattachFailsTheAttachedStream) {
    sink->attach(connection);
    sink->send(keyframe(1));
    sink->attach(connection);
    sink->send(keyframe(2));
    // The send that fails is keyframe 1, from before the second attach, while keyframe 2 is still
    // waiting. A late completion of such a frame is ignored by the measurements, but a failure
    // concerns the connection that is attached now, so the waiting keyframe is dropped and a new
    // one is needed.
    connection->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_EQ(connection->sendCount(), 1u);
    EXPECT_EQ(logLines(), std::vector<std::string>{failureLine});
    sink->send(keyframe(3));
    // Keyframe 2 was never sent and used no number, so keyframe 3 is the first frame of the
    // restarted stream.
    EXPECT_EQ(sequenceOf(*connection), (decltype(sequenceOf(*connection)){{0, 1}, {0, 3}}));
}

TEST_F(NetworkPacketSinkTest, AFailureOnAConnectionNoLongerAttachedChangesNothing) {
    auto tablet = MemoryConnection::make(runtime);
    sink->attach(connection);
    sink->send(keyframe(1));
    sink->attach(tablet);
    sink->send(keyframe(2));
    sink->send(packet(3));
    // The failing link has been replaced, so packet 3, waiting for the tablet, must survive. The
    // tablet's own completion below then sends it as sequence 1.
    connection->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_TRUE(logLines().empty());
    completeAfter(*tablet);
    EXPECT_EQ(sequenceOf(*tablet), (decltype(sequenceOf(*tablet)){{0, 2}, {1, 3}}));
}

TEST_F(NetworkPacketSinkTest, PacketsTheTabletCannotTakeAreDroppedAndAKeyframeForced) {
    struct Case {
        std::string name;
        std::size_t bytes;
        std::int32_t width;
        std::string line;
    };
    // Each case goes just over one limit: 16 MiB is 16,777,216 bytes, and the width has a 16-bit
    // field in the header, which holds at most 65,535.
    const std::vector<Case> cases = {
        {"over 16 MiB", 16'777'217, 1920,
         "packet too large to send (16777217 bytes, 1920\u00D71200) \u2192 dropping it, "
         "forcing keyframe"},
        {"wider than a header can say", 100, 65'536,
         "packet too large to send (100 bytes, 65536\u00D71200) \u2192 dropping it, "
         "forcing keyframe"},
    };
    for (const auto& c : cases) {
        // The log is compared as a whole for each case, so the lines of the case before must go.
        capture.clear();
        auto s = NetworkPacketSink::make(runtime);
        auto link = MemoryConnection::make(runtime);
        keyframeRequests = 0;
        wire(*s);
        s->attach(link);
        s->send(keyframe(1));
        EncodedPacket big = packet(2);
        big.data = SharedBytes(std::vector<std::uint8_t>(c.bytes, 0x5A));
        big.width = c.width;
        s->send(big);
        s->send(packet(3)); // depends on the dropped one
        completeAfter(*link);
        // The refusal is logged when the packet is handed over, so it stands before the first
        // target's line, which needs a completion.
        EXPECT_EQ(logLines(), (std::vector<std::string>{c.line, firstTargetLine})) << c.name;
        EXPECT_EQ(keyframeRequests, 2) << c.name;
        s->send(keyframe(4));
        // Neither the refused packet nor the one that depends on it uses a sequence number.
        EXPECT_EQ(sequenceOf(*link), (decltype(sequenceOf(*link)){{0, 1}, {1, 4}})) << c.name;
    }
}

TEST_F(NetworkPacketSinkTest, APacketOfExactly16MiBIsSent) {
    sink->attach(connection);
    EncodedPacket largest = keyframe(1);
    largest.data = SharedBytes(std::vector<std::uint8_t>(16'777'216, 0x5A));
    sink->send(largest);
    ASSERT_EQ(connection->sendCount(), 1u);
    // The limit itself is allowed, and it applies to the picture alone: the 51 bytes of prefix and
    // header come on top of it.
    EXPECT_EQ(connection->sends()[0].bytes.size(), 51u + 16'777'216u);
}

TEST_F(NetworkPacketSinkTest, FirstCompletionAfterAttachReportsTheTargetEvenUnchanged) {
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter();
    sink->send(keyframe(2));
    completeAfter();
    // Two completions but one report: the second found the same target. The attach below makes the
    // next completion report again although the target has not changed.
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{12'000'000, 60}}));
    sink->attach(connection);
    sink->send(keyframe(3));
    completeAfter();
    EXPECT_EQ(targets.size(), 2u);
}

TEST_F(NetworkPacketSinkTest, OverflowsOfAnEarlierConnectionCountAsPressureOnTheNextOne) {
    sink->attach(connection);
    sink->send(keyframe(1));
    for (std::uint8_t i = 2; i <= 10; ++i) {
        sink->send(packet(i));
    }
    auto tablet = MemoryConnection::make(runtime);
    sink->attach(tablet);
    EXPECT_EQ(sink->statsSnapshot().dropOverflowCount, 1) << "survives attach";

    sink->send(keyframe(11));
    // The new link's controller starts from an overflow count of 0 and is shown 1, so this 1 ms
    // send begins a pressure run. The completion 300 ms later is pressure too and makes the run
    // long enough for one step.
    completeAfter(*tablet, 1ms); // quick, but the overflow count grew since the fresh start
    sink->send(keyframe(12));
    completeAfter(*tablet, 300ms); // a slow send 0.3 s into the pressure run steps down
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{12'000'000, 60}, {10'000'000, 60}}));
}

TEST_F(NetworkPacketSinkTest, SnapshotShowsTheFiguresAndThePressureLevel) {
    EXPECT_EQ(sink->statsSnapshot(),
              (SendStatsSnapshot{.currentBitrate = 12'000'000, .currentFps = 60}));
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter(20ms);
    sink->send(keyframe(2));
    completeAfter(10ms);
    sink->send(keyframe(3));
    completeAfter(3ms);
    const auto snapshot = sink->statsSnapshot();
    EXPECT_TRUE(snapshot.connected);
    EXPECT_EQ(snapshot.bytesSent, 3 * (51 + 5));
    // The three sends took 20, 10 and 3 ms, which gives a mean of 33 / 3 = 11 ms.
    EXPECT_EQ(snapshot.latencyCurrentMicros, 3'000);
    EXPECT_EQ(snapshot.latencyMeanMicros, 11'000);
    EXPECT_EQ(snapshot.latencyMaxMicros, 20'000);
    // The completions come at 20, 30 and 33 ms: two intervals over 13 ms, about 154 frames a
    // second. The time before the first completion does not count.
    EXPECT_NEAR(snapshot.sendFramesPerSecond, 2 / 0.013, 1e-6);
    EXPECT_EQ(snapshot.pressureLevel, 0);

    struct Case {
        std::string name;
        EncodeMode mode;
        std::int64_t pinned;
        std::uint8_t level;
    };
    // The level is 0 at the ceiling, 1 below it and 2 at the lowest bit rate. In the last row the
    // pinned 3 Mbit/s has no effect, because the adaptive mode goes by its own controller, which
    // is still at its ceiling.
    const std::vector<Case> cases = {
        {"pinned at the ceiling", EncodeMode::pinnedBitrateAdaptiveFps, 12'000'000, 0},
        {"pinned above 3 Mbit/s", EncodeMode::pinnedBitrateAdaptiveFps, 8'000'000, 1},
        {"pinned at 3 Mbit/s", EncodeMode::pinnedBitrateAdaptiveFps, 3'000'000, 2},
        {"adaptive at the ceiling", EncodeMode::adaptive, 3'000'000, 0},
    };
    for (const auto& c : cases) {
        sink->setEncodeMode(c.mode, c.pinned);
        EXPECT_EQ(sink->statsSnapshot().pressureLevel, c.level) << c.name;
    }

    // Slow sends step the adaptive controller down: held back above 3 Mbit/s.
    sink->send(keyframe(4));
    // Both 50 ms sends count as slow, and the 250 ms pause puts their completions 300 ms apart,
    // which is enough for one step.
    completeAfter(50ms);
    runtime.advance(250ms);
    sink->send(keyframe(5));
    completeAfter(50ms);
    EXPECT_EQ(sink->statsSnapshot().currentBitrate, 10'000'000);
    EXPECT_EQ(sink->statsSnapshot().pressureLevel, 1);
    sink->attach(nullptr);
    EXPECT_FALSE(sink->statsSnapshot().connected);
    EXPECT_EQ(sink->statsSnapshot().currentBitrate, 12'000'000) << "attach restarts the controller";
}

// A user's log shows the target in effect each time it changes, at most once a second; every
// change still goes to the encoder at once.
TEST_F(NetworkPacketSinkTest, TheTargetInEffectIsLoggedWhenItChangesAtMostOnceASecond) {
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter(1ms);
    // Slow sends: steps down 0.3, 0.6 and 0.9 s later; the last is logged, a second after the
    // first line.
    for (std::uint8_t i = 2; i <= 11; ++i) {
        sink->send(packet(i));
        completeAfter(100ms);
    }
    // Sends neither slow nor quick: no step, nothing more in the log.
    for (std::uint8_t i = 12; i <= 72; ++i) {
        sink->send(packet(i));
        completeAfter(20ms);
    }
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{
                           {12'000'000, 60}, {10'000'000, 60}, {8'000'000, 60}, {6'000'000, 60}}));
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "adapting to the link \u2192 12000000 bit/s at 60 fps (send latency 1 ms, 0 "
                  "waiting)",
                  "adapting to the link \u2192 6000000 bit/s at 60 fps (send latency 100 ms, 0 "
                  "waiting)"}));
}

// Video reopened on the same connection (a new mode, a new encoder) goes on at what the link
// was found to carry; a new link, or none, starts at the ceilings.
TEST_F(NetworkPacketSinkTest, ALinkHeldBelowItsCeilingKeepsItsTargetAcrossReopenedVideo) {
    // The two completions are 300 ms apart and both slow, which gives one step from 12 to 10
    // Mbit/s. It relies on the ceiling being 12 Mbit/s when it is called. The failed assertion
    // would leave only this lambda.
    const auto slowDown = [this] {
        sink->attach(connection);
        sink->send(keyframe(1));
        completeAfter(100ms);
        sink->send(keyframe(2));
        completeAfter(300ms); // 0.3 s of slow sends: one step down
        ASSERT_EQ(sink->statsSnapshot().currentBitrate, 10'000'000);
    };
    const auto target = [this] {
        const auto snapshot = sink->statsSnapshot();
        return AdaptationTarget{snapshot.currentBitrate, snapshot.currentFps};
    };

    slowDown();
    sink->resetAdaptation(20'000'000, 30); // the encode controller's new generation
    // The bit rate was held below its ceiling, so it stays at 10 although 20 is now allowed. The
    // frame rate is cut to the new ceiling of 30.
    EXPECT_EQ(target(), (AdaptationTarget{10'000'000, 30}));
    EXPECT_EQ(sink->currentTarget(), target());
    sink->attach(connection); // video opened again for it
    EXPECT_EQ(target(), (AdaptationTarget{10'000'000, 30}));
    targets.clear();
    sink->send(keyframe(3));
    completeAfter(1ms);
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{10'000'000, 30}})) << "told again";

    // What the old link carried says nothing about another one, so the target jumps to both
    // ceilings that were set above.
    sink->attach(MemoryConnection::make(runtime));
    EXPECT_EQ(target(), (AdaptationTarget{20'000'000, 30})) << "another link";

    // The target is at its ceilings here, so it simply takes the new ones. That restores the 12
    // Mbit/s that slowDown() counts on.
    sink->resetAdaptation(12'000'000, 60);
    slowDown();
    sink->attach(nullptr);
    EXPECT_EQ(target(), (AdaptationTarget{12'000'000, 60})) << "no link";
    sink->resetAdaptation(8'000'000, 60);
    EXPECT_EQ(target(), (AdaptationTarget{8'000'000, 60}));

    // At the ceiling on an attached link: the new ceiling.
    sink->attach(connection);
    sink->resetAdaptation(20'000'000, 60);
    EXPECT_EQ(target(), (AdaptationTarget{20'000'000, 60}));
}

// Another link starts at its own target, not at what the last one carried: the encoder is told
// it before the keyframe that the attach asks for, so that the keyframe is made at it. Video
// reopened on the same link tells nothing new.
TEST_F(NetworkPacketSinkTest, ANewLinkIsToldItsTargetBeforeItsKeyframe) {
    // One list for both callbacks, so that their order shows. Setting the keyframe callback here
    // replaces the one from wire(), and keyframeRequests does not count in this test.
    std::vector<std::string> events;
    sink->setForceKeyframe([&] { events.push_back("keyframe"); });
    sink->setOnNewLink([&](AdaptationTarget target) {
        events.push_back("new link at " + std::to_string(target.bitrate) + " bit/s, " +
                         std::to_string(target.framesPerSecond) + " fps");
    });
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter(100ms);
    sink->send(keyframe(2));
    completeAfter(300ms); // 0.3 s of slow sends: one step down
    ASSERT_EQ(sink->currentTarget(), (AdaptationTarget{10'000'000, 60}));
    EXPECT_EQ(events, (std::vector<std::string>{"new link at 12000000 bit/s, 60 fps", "keyframe"}));

    events.clear();
    sink->attach(connection);
    EXPECT_EQ(events, (std::vector<std::string>{"keyframe"})) << "the same link";

    events.clear();
    sink->attach(MemoryConnection::make(runtime));
    // Detaching reports nothing, nor does the reset without a link. The detach also makes the sink
    // forget the link: the same connection attached again counts as new and is told the ceilings
    // set meanwhile.
    sink->attach(nullptr);
    sink->resetAdaptation(8'000'000, 30);
    sink->attach(connection);
    EXPECT_EQ(events, (std::vector<std::string>{"new link at 12000000 bit/s, 60 fps", "keyframe",
                                                "new link at 8000000 bit/s, 30 fps", "keyframe"}));
}

TEST_F(NetworkPacketSinkTest, EncodeModeAndResetDecideWhatIsReported) {
    sink->attach(connection);
    sink->send(keyframe(1));
    completeAfter();
    sink->setEncodeMode(EncodeMode::adaptive, 0); // nothing differs
    sink->send(keyframe(2));
    completeAfter();
    EXPECT_EQ(targets.size(), 1u);

    // From here on each change of mode or ceiling is followed by one send and its completion, on
    // which the new target is reported.
    sink->setEncodeMode(EncodeMode::pinnedBitrateAdaptiveFps, 8'000'000);
    sink->send(keyframe(3));
    completeAfter();
    sink->setEncodeMode(EncodeMode::pinnedBitrateAdaptiveFps, 6'000'000); // bit rate only
    sink->send(keyframe(4));
    completeAfter();
    // While pinned, the reset moves only the frame rate in effect, to 30; the bit rate stays at
    // the pinned 6 Mbit/s. The new bit rate ceiling shows once the mode is adaptive again, and the
    // 6 Mbit/s passed along with that mode is not used.
    sink->resetAdaptation(20'000'000, 30);
    sink->send(keyframe(5));
    completeAfter();
    sink->setEncodeMode(EncodeMode::adaptive, 6'000'000);
    sink->send(keyframe(6));
    completeAfter();
    EXPECT_EQ(targets, (std::vector<AdaptationTarget>{{12'000'000, 60},
                                                      {8'000'000, 60},
                                                      {6'000'000, 60},
                                                      {6'000'000, 30},
                                                      {20'000'000, 30}}));
}

// The encoder's output thread sends while the main queue runs completions: the connection
// still sees one frame at a time, in sequence order.
TEST_F(NetworkPacketSinkTest, SendsFromTheEncoderThreadKeepOneInFlightAndTheOrder) {
    sink->attach(connection);
    constexpr int count = 400;
    std::atomic<bool> done{false};
    std::thread encoder([&] {
        for (int i = 0; i < count; ++i) {
            // Every packet is a keyframe, so after an overflow the very next packet can carry the
            // stream on. The id wraps after 256 packets, so the capture time holds the true index
            // for the check of the order.
            EncodedPacket p = keyframe(static_cast<std::uint8_t>(i));
            p.captureWallClockMicros = static_cast<std::uint64_t>(i);
            sink->send(std::move(p));
            if (i % 16 == 0) {
                // Gives the main thread a chance to run completions between bursts, so that direct
                // sends and sends from a completion both occur.
                std::this_thread::yield();
            }
        }
        done = true;
    });
    // Completing must go on while the encoder is still sending, hence the loop before the join.
    // completeNextSend may find nothing to complete, which is fine here. After the encoder is
    // done, each round lets the next waiting frame out, so the loop ends with the backlog empty.
    while (!done || connection->outstandingSendCount() > 0) {
        connection->completeNextSend();
        runtime.runUntilIdle();
    }
    encoder.join();
    runtime.runUntilIdle();

    // Read only after the join, when no other thread can still send.
    const auto frames = framesOf(*connection);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(neverTwoInFlight(*connection));
    // The number of frames is not fixed, since packets are dropped whenever the encoder outruns
    // the completions. What must hold is that the numbers have no gap and the capture times
    // strictly rise, so nothing is repeated or overtaken.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].header.sequenceNumber, i);
        if (i > 0) {
            EXPECT_GT(frames[i].header.captureWallClockMicros,
                      frames[i - 1].header.captureWallClockMicros);
        }
    }
}

} // namespace
} // namespace orvane
