// A compression session's sample as the packet the sink sends: Annex B units with the
// parameter sets in front on keyframes only, flags from the first attachment dictionary, times.

#include "Orvane/pipeline/EncodedPacketMaking.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::SampleAttachment;
using platform::SampleTime;

// Both sets are four bytes long, so each takes eight bytes in a packet once its 4-byte start code
// is added. The size sums further down rely on this.
const Bytes sps{0x67, 0x42, 0xC0, 0x1E};
const Bytes pps{0x68, 0xCE, 0x3C, 0x80};

// Units behind 4-byte lengths, as the sessions write them.
Bytes lengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        const auto n = unit.size();
        // The length is written most significant byte first: a unit of 5 bytes gets the prefix 0,
        // 0, 0, 5.
        out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                               std::uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Builds a complete, readable sample; tests for bad input start from one and then spoil a single
// part of it.
platform::SampleBuffer sample(Bytes data, std::optional<std::vector<SampleAttachment>> attachments,
                              std::vector<Bytes> sets = {sps, pps}) {
    platform::SampleBuffer made;
    made.dataBuffer = platform::BlockBuffer(std::move(data));
    // The value is too large for a signed 32-bit integer, so a narrowing on the way to the
    // packet's time would show up.
    made.presentationTime = SampleTime::make(3'600'000'123, 1'000'000);
    // Left invalid on purpose, so that the packet has to fall back on the presentation time.
    made.decodeTime = SampleTime::invalid();
    auto format = std::make_shared<platform::FormatDescription>();
    format->parameterSets = std::move(sets);
    made.formatDescription = format;
    made.attachments = std::move(attachments);
    return made;
}

// The numbers all differ, so two fields swapped while being copied into the packet would fail a
// check.
const PacketStamp stamp{VideoCodec::h264, {640, 400}, 11, 22, 7};

Bytes bytesOf(const EncodedPacket& packet) {
    return {packet.data.begin(), packet.data.end()};
}

TEST(EncodedPacketMaking, AKeyframeCarriesItsParameterSetsFirst) {
    const Bytes unitA{0x65, 1, 2, 3, 4};
    const Bytes unitB{0x65, 5, 6};
    // The attachment's first field is false here, which makes the sample a keyframe.
    auto packet = makeEncodedPacket(
        sample(lengthPrefixed({unitA, unitB}), std::vector{SampleAttachment{false, {}, {}}}),
        stamp);
    ASSERT_TRUE(packet);
    // Each length prefix has turned into a start code of the same size. The total is 8 + 8 for the
    // sets, then 4 + 5 and 4 + 3 for the units, 32 bytes in all.
    const Bytes expected{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                         0, 0, 0, 1, 0x65, 1,    2,    3,    4, 0, 0, 0, 1,    0x65, 5,    6};
    EXPECT_EQ(bytesOf(*packet), expected);
    EXPECT_TRUE(packet->isKeyframe);
    EXPECT_FALSE(packet->isDisposable);
    ASSERT_TRUE(packet->parameterSets);
    // The sets are also handed over beside the data, not just within it.
    EXPECT_EQ(packet->parameterSets->size(), 2u);
    EXPECT_EQ(packet->presentationTime, MediaTime::make(3'600'000'123, 1'000'000));
    // No valid decode time: the presentation time stands in.
    EXPECT_EQ(packet->decodeTime, packet->presentationTime);
    EXPECT_EQ(packet->captureWallClockMicros, 11u);
    EXPECT_EQ(packet->encodeDoneWallClockMicros, 22u);
    EXPECT_EQ(packet->encoderGeneration, 7u);
    EXPECT_EQ(packet->width, 640);
    EXPECT_EQ(packet->height, 400);
}

TEST(EncodedPacketMaking, FlagsFollowTheFirstAttachmentDictionary) {
    struct Row {
        std::optional<std::vector<SampleAttachment>> attachments;
        bool keyframe;
        bool disposable;
    };
    // A true first field makes a delta picture; with no attachments, an empty list or a false
    // field the sample counts as a keyframe. The fourth to sixth rows differ in the third field
    // alone: an explicit false makes the picture disposable, while unset or true does not.
    const Row rows[] = {
        {std::nullopt, true, false},
        {std::vector<SampleAttachment>{}, true, false},
        {std::vector{SampleAttachment{false, {}, {}}}, true, false},
        {std::vector{SampleAttachment{true, true, {}}}, false, false},
        {std::vector{SampleAttachment{true, true, false}}, false, true},
        {std::vector{SampleAttachment{true, true, true}}, false, false},
        // Only the first dictionary counts.
        {std::vector{SampleAttachment{}, SampleAttachment{true, {}, false}}, true, false},
    };
    for (const auto& row : rows) {
        auto packet =
            makeEncodedPacket(sample(lengthPrefixed({{0x41, 9}}), row.attachments), stamp);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->isKeyframe, row.keyframe);
        EXPECT_EQ(packet->isDisposable, row.disposable);
        // A delta picture carries no parameter sets, in its bytes or beside them.
        EXPECT_EQ(packet->parameterSets.has_value(), row.keyframe);
        // The unit is two bytes behind a 4-byte start code, so 6. A keyframe adds 8 for each of
        // its two sets, which gives 22.
        EXPECT_EQ(packet->data.size(), row.keyframe ? 4u + 4 + 4 + 4 + 6 : 6u);
    }
}

TEST(EncodedPacketMaking, UnreadableInputGivesNoPacketOrNoSets) {
    // Unreadable sets: a keyframe without them, 4-byte lengths assumed.
    auto unreadable = sample(lengthPrefixed({{0x65, 1}}), std::nullopt);
    // The description is copied, changed and put back, which leaves the one the sample was built
    // with untouched.
    auto format = std::make_shared<platform::FormatDescription>(*unreadable.formatDescription);
    // The vector still holds both sets, so it is the failing status alone that must keep them out
    // of the packet.
    format->parameterSetStatus = -1;
    unreadable.formatDescription = format;
    auto packet = makeEncodedPacket(unreadable, stamp);
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->parameterSets);
    EXPECT_EQ(bytesOf(*packet), (Bytes{0, 0, 0, 1, 0x65, 1}));

    auto noFormat = sample(lengthPrefixed({{0x65, 1}}), std::nullopt);
    noFormat.formatDescription.reset();
    // With no format description at all the result is the same: the unit is still converted, with
    // nothing in front.
    EXPECT_EQ(bytesOf(*makeEncodedPacket(noFormat, stamp)), (Bytes{0, 0, 0, 1, 0x65, 1}));

    auto noData = sample({}, std::nullopt);
    noData.dataBuffer.reset();
    // A missing data buffer and, on the next line, an empty one both end in no packet, so callers
    // must test the result before using it.
    EXPECT_FALSE(makeEncodedPacket(noData, stamp));
    EXPECT_FALSE(makeEncodedPacket(sample({}, std::nullopt), stamp));
    // A length of 0 first: nothing survives, not even for a delta picture.
    EXPECT_FALSE(makeEncodedPacket(
        sample({0, 0, 0, 0, 1, 2}, std::vector{SampleAttachment{true, {}, {}}}), stamp));
}

TEST(EncodedPacketMaking, ABufferInSeveralRunsIsGatheredWhole) {
    // Marked as a delta picture so that no parameter sets precede the units and the bytes compare
    // directly.
    auto split = sample({}, std::vector{SampleAttachment{true, {}, {}}});
    const Bytes whole = lengthPrefixed({{0x41, 1, 2, 3}, {0x41, 4}});
    // The cut after byte 6 falls inside the first unit: the first run holds its length and two of
    // its four bytes. Reading each run on its own would find a unit longer than the data left.
    split.dataBuffer = platform::BlockBuffer(std::vector<Bytes>{
        Bytes(whole.begin(), whole.begin() + 6), Bytes(whole.begin() + 6, whole.end())});
    auto packet = makeEncodedPacket(split, stamp);
    ASSERT_TRUE(packet);
    // Both units come out whole, 14 bytes as on the way in.
    EXPECT_EQ(bytesOf(*packet), (Bytes{0, 0, 0, 1, 0x41, 1, 2, 3, 0, 0, 0, 1, 0x41, 4}));
}

} // namespace
} // namespace orvane
