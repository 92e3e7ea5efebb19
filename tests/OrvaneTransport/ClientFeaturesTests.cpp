/*
 * Pins down how the ClientFeatures message, frame type 10, is read and written. Small builders put
 * flags, a decoder section and a display section together byte by byte, so a payload can
 * contradict itself, and matching helpers build the values expected from it. The decoding tests
 * show that a section which cannot be read is left out while the flags survive, and that a payload
 * too short for the flags is an error. The encoding test compares the codec's output with the same
 * hand-built bytes.
 */
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"
#include "WireTestSupport.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>

namespace orvane::transport {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::decodeError;
using testing::frame;

using Components = std::vector<DecoderComponentCapability>;

// Writes a decoder section as a tablet would, without any of the checks of our encoder, so
// that broken sections can be built.
Bytes decoderSection(const Components& components, std::uint8_t version = 1) {
    ByteBuilder bytes;
    // The head takes 1 + 4 + 4 + 1 = 10 bytes. A component adds 9 and a profile entry 4, so
    // `twoComponents` comes to 10 + 18 + 12 = 40 bytes. No total length is written, which matters
    // for whatever follows the section.
    bytes.u8(version).u32(4021).u32(0xA5A5A5A5).u8(static_cast<std::uint8_t>(components.size()));
    for (const auto& c : components) {
        bytes.u8(c.index).u8(c.codec).u8(c.decoderClass).u8(c.flags).u32(c.maxBitrateBps);
        bytes.u8(static_cast<std::uint8_t>(c.profiles.size()));
        for (const auto& p : c.profiles) {
            bytes.u8(p.profile).u8(p.maxLevel).u16(p.pointMask);
        }
    }
    return bytes.build();
}

// `length` counts the bytes after itself: 8 for the four sizes, 1 for the count and 2 for a mask,
// so three masks make 15. Length, count and the number of masks written are separate arguments so
// that they can disagree.
Bytes displaySection(std::uint8_t length, std::uint8_t count, std::size_t maskCount) {
    ByteBuilder bytes;
    bytes.u8(length).u16(2560).u16(1600).u16(2630).u16(1644).u8(count);
    for (std::size_t i = 0; i < maskCount; ++i) {
        // Runs from 0x0101 at i = 0 to 0x8080 at i = 7 and then starts again, which keeps the
        // value within 16 bits. The helper `display` must use the same formula, or the expected
        // masks will not match.
        bytes.u16(static_cast<std::uint16_t>(0x0101 << (i % 8)));
    }
    return bytes.build();
}

// The sections are appended whatever the flags say, so flags can announce a section that is
// missing.
Bytes payload(std::uint32_t flags, std::initializer_list<Bytes> sections) {
    ByteBuilder bytes;
    bytes.u32(flags);
    for (const auto& section : sections) {
        bytes.raw(section);
    }
    return bytes.build();
}

// Two components with 1 and 2 profile entries: three entries in all.
const Components twoComponents = {
    {0, 2, 1, 0x01, 50'000'000, {{1, 153, 0x00FF}}},
    {1, 1, 1, 0x00, 40'000'000, {{100, 51, 0x0F0F}, {77, 41, 0x0003}}},
};

DecoderCapabilities capabilities(const Components& components) {
    return DecoderCapabilities{4021, 0xA5A5A5A5, components};
}

DisplaySection display(std::size_t maskCount) {
    DisplaySection section{2560, 1600, 2630, 1644, {}};
    for (std::size_t i = 0; i < maskCount; ++i) {
        section.tallPointMasks.push_back(static_cast<std::uint16_t>(0x0101 << (i % 8)));
    }
    return section;
}

// In `expected`, an empty second or third field means that the decoder section or the display
// section was dropped.
struct SectionCase {
    std::string name;
    Bytes payload;
    ClientFeatures expected;
};

ClientFeatures decodeFeatures(const Bytes& payloadBytes) {
    // std::get throws if the frame decodes to another kind of message.
    return std::get<ClientFeatures>(testing::decodeOnly(frame(10, payloadBytes)));
}

TEST(ClientFeaturesDecode, SectionsThatCannotBeReadAreAbsentNeverAnError) {
    // The largest set accepted: 16 components of 4 entries, 64 entries in all. Its display section
    // needs 9 + 2 * 64 = 137 bytes.
    Components sixteenByFour;
    for (std::uint8_t i = 0; i < 16; ++i) {
        sixteenByFour.push_back({i, 1, 1, 0, 1000, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}});
    }
    Components seventeen = sixteenByFour;
    // The extra component has no entries, so the total stays at 64 and the number of components
    // alone goes over the limit.
    seventeen.push_back({16, 1, 1, 0, 1000, {}});
    Components fiveEntries = {
        {0, 1, 1, 0, 1, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}}};
    // The codecs differ, 1 and 2, so it is the repeated index alone that makes the section
    // unreadable.
    Components repeatedIndex = {{3, 1, 1, 0, 1, {{1, 1, 1}}}, {3, 2, 1, 0, 1, {{1, 1, 1}}}};
    Components repeatedProfile = {{0, 1, 1, 0, 1, {{1, 1, 1}, {1, 2, 2}}}};
    Bytes cutEntry = decoderSection(twoComponents);
    // Takes away half of the last 16-bit point mask.
    cutEntry.pop_back();
    Bytes versionOnly = decoderSection({});
    versionOnly.resize(8); // version and 7 of the 8 bytes that must follow

    constexpr std::uint32_t decoders = WireFormat::featureDecoderCapabilities;
    constexpr std::uint32_t both = decoders | WireFormat::featureDisplaySection;
    constexpr std::uint32_t displayOnly = WireFormat::featureDisplaySection;

    // A display section is kept if its mask count equals the number of profile entries, 3 for
    // `twoComponents` and 0 without decoders. Its length may exceed its fields: 12 with no masks
    // leaves 3 bytes to skip after the 9, and the 0x77 lies outside the section. An unreadable
    // decoder section takes the display section with it, because the decoder section states no
    // length and the start of the next one cannot be found. The flags come through unchanged in
    // each case.
    const std::vector<SectionCase> cases = {
        {"no flags, no sections", {0, 0, 0, 0}, {}},
        {"unknown flag bits are kept", payload(0xFFFF'FFE0, {}), {0xFFFF'FFE0, {}, {}}},
        {"flags 0x1B with two components",
         payload(0x1B, {decoderSection(twoComponents)}),
         {0x1B, capabilities(twoComponents), {}}},
        {"display with one mask per entry",
         payload(0x1F, {decoderSection(twoComponents), displaySection(15, 3, 3)}),
         {0x1F, capabilities(twoComponents), display(3)}},
        {"display mask count differs from the entries",
         payload(0x1F, {decoderSection(twoComponents), displaySection(13, 2, 2)}),
         {0x1F, capabilities(twoComponents), {}}},
        {"display length too short for its masks",
         payload(0x1F, {decoderSection(twoComponents), displaySection(14, 3, 3)}),
         {0x1F, capabilities(twoComponents), {}}},
        {"display without decoders, no masks",
         payload(displayOnly, {displaySection(9, 0, 0)}),
         {displayOnly, {}, display(0)}},
        {"display without decoders, one mask",
         payload(displayOnly, {displaySection(11, 1, 1)}),
         {displayOnly, {}, {}}},
        {"display longer than its fields: the rest is skipped",
         payload(displayOnly, {displaySection(12, 0, 0), {0xEE, 0xEE, 0xEE}, {0x77}}),
         {displayOnly, {}, display(0)}},
        {"display length beyond the payload",
         payload(displayOnly, {displaySection(20, 0, 0)}),
         {displayOnly, {}, {}}},
        {"display cut inside its fields",
         payload(displayOnly, {Bytes{5, 0x0A, 0x00, 0x06, 0x40, 0x0A}}),
         {displayOnly, {}, {}}},
        {"decoder section version 2 hides the display too",
         payload(both, {decoderSection(twoComponents, 2), displaySection(15, 3, 3)}),
         {both, {}, {}}},
        {"display right behind an unreadable decoder section is not read",
         payload(both, {Bytes{2}, displaySection(9, 0, 0)}),
         {both, {}, {}}},
        {"16 components of 4 entries is the limit",
         payload(both, {decoderSection(sixteenByFour), displaySection(137, 64, 64)}),
         {both, capabilities(sixteenByFour), display(64)}},
        {"17 components",
         payload(both, {decoderSection(seventeen), displaySection(9, 0, 0)}),
         {both, {}, {}}},
        {"a component with 5 entries",
         payload(decoders, {decoderSection(fiveEntries)}),
         {decoders, {}, {}}},
        {"two components with index 3",
         payload(0x1B, {decoderSection(repeatedIndex)}),
         {0x1B, {}, {}}},
        {"two entries of profile 1",
         payload(decoders, {decoderSection(repeatedProfile)}),
         {decoders, {}, {}}},
        {"last entry cut short", payload(decoders, {cutEntry}), {decoders, {}, {}}},
        {"announced but missing", payload(both, {}), {both, {}, {}}},
        {"version without its two numbers", payload(decoders, {versionOnly}), {decoders, {}, {}}},
        {"bytes after the sections are ignored",
         payload(decoders, {decoderSection(twoComponents), {1, 2, 3}}),
         {decoders, capabilities(twoComponents), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = FrameCodec::decode(frame(10, c.payload), 0);
        EXPECT_EQ(std::get<ClientFeatures>(decoded.message), c.expected);
        // The 5 bytes are the frame's own header. The whole payload counts as consumed even where
        // a section was dropped, so the next frame is read from the right place.
        EXPECT_EQ(decoded.bytesConsumed, static_cast<std::int64_t>(c.payload.size() + 5));
    }
}

TEST(ClientFeaturesDecode, OnlyAPayloadUnderFourBytesIsAnError) {
    EXPECT_EQ(decodeError(frame(10, {0, 0, 0})), WireError::malformedPayload());
    EXPECT_EQ(decodeError(frame(10, {})), WireError::malformedPayload());
    // Four zero bytes are the shortest valid payload: flags and no sections.
    EXPECT_EQ(decodeError(frame(10, {0, 0, 0, 0})), std::nullopt);
}

TEST(ClientFeaturesDecode, FlagReaders) {
    const ClientFeatures announced = decodeFeatures(payload(0x1B, {decoderSection(twoComponents)}));
    EXPECT_TRUE(announced.requestsKeyframes());
    EXPECT_TRUE(announced.understandsSessionEnd());
    EXPECT_TRUE(announced.understandsGoingToSleep());
    ASSERT_TRUE(announced.decoderCapabilities);
    EXPECT_EQ(announced.decoderCapabilities->components.size(), 2u);

    // 0x06 sets bits 0x02 and 0x04, so neither of them may switch on any of the three readers. Of
    // the bits in 0x1B, that leaves 0x01, 0x08 and 0x10 to account for them.
    const ClientFeatures bare = decodeFeatures(payload(0x06, {}));
    EXPECT_FALSE(bare.requestsKeyframes());
    EXPECT_FALSE(bare.understandsSessionEnd());
    EXPECT_FALSE(bare.understandsGoingToSleep());
}

TEST(ClientFeaturesEncode, WritesTheLayoutATabletWrites) {
    const ClientFeatures features{0x1F, capabilities(twoComponents), display(3)};
    // Built without the codec, so an encoder and a decoder that are wrong in the same way cannot
    // hide each other's mistake.
    const Bytes expected =
        frame(10, payload(0x1F, {decoderSection(twoComponents), displaySection(15, 3, 3)}));
    EXPECT_EQ(FrameCodec::encode(features), expected);
}

} // namespace
} // namespace orvane::transport
