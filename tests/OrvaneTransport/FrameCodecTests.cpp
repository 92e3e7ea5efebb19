/*
 * Pins down how typed messages become tagged, length-prefixed frames and how those frames are read
 * back. Sample messages go through encode and then decode, which must return an equal message and
 * report the frame's full size as consumed; literal byte strings hold the layouts that such a
 * round trip could not prove on its own. Hand-built frames then fix which error wins when several
 * apply, and oversized fields show where the encoder refuses. The tests share no mutable state,
 * since each builds its own messages and buffers.
 */
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"
#include "WireTestSupport.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::transport {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::decodeError;
using testing::frame;

// Fills both optional sections and sets the two flag bits that announce them, since a reader goes
// by the flags. Tests that change the flags work on their own copy.
ClientFeatures fullClientFeatures() {
    ClientFeatures features;
    features.flags = WireFormat::featureDecoderCapabilities | WireFormat::featureDisplaySection;
    DecoderCapabilities decoders{.tabletVersionCode = 4021, .sessionToken = 77, .components = {}};
    // The two components differ in index, with a gap from 0 to 7, and in number of profiles, two
    // against one. A reader that assumed consecutive indexes or a fixed profile count would not
    // reproduce them.
    decoders.components.push_back({.index = 0,
                                   .codec = 2,
                                   .decoderClass = 1,
                                   .flags = 0x80,
                                   .maxBitrateBps = 80'000'000,
                                   .profiles = {{1, 153, 0xFFFF}, {2, 150, 0x00FF}}});
    decoders.components.push_back({.index = 7,
                                   .codec = 1,
                                   .decoderClass = 2,
                                   .flags = 0,
                                   .maxBitrateBps = 40'000'000,
                                   .profiles = {{100, 52, 0x3C3C}}});
    features.decoderCapabilities = decoders;
    features.display = DisplaySection{2560, 1600, 2630, 1644, {0x0101, 0x0202, 0x8000}};
    return features;
}

// Fills the history to its maximum length, so the round trip covers the longest list that the
// reader has to accept.
EffectiveMode sampleEffectiveMode() {
    EffectiveMode mode{.sessionToken = 0xDEADBEEF,
                       .episode = 3,
                       .attempt = 9,
                       .codec = 2,
                       .profile = 1,
                       .level = 153,
                       .ladderIndex = 2,
                       .frameRate = 60,
                       .componentIndex = 0,
                       .avgBitrateCeilingBps = 20'000'000,
                       .peakBitrateCeilingBps = 30'000'000,
                       .reason = 4,
                       .terminal = 0,
                       .remainingMs = 17'500,
                       .history = {},
                       .rotation = WireRotation::rotated270};
    // Entries carry the loop index in several fields, which makes a swapped, repeated or dropped
    // entry show up as an inequality. The cast is there because i + 1 is computed as int, and
    // brace initialisation rejects a narrowing conversion.
    for (std::uint8_t i = 0; i < WireFormat::maxModeHistory; ++i) {
        mode.history.push_back({1, 100, i, 30, i, static_cast<std::uint8_t>(i + 1)});
    }
    return mode;
}

// One or more messages of every case, each within the decoders' limits, so each reads back
// exactly as written.
std::vector<std::pair<std::string, Message>> sampleMessages() {
    // The largest 64-bit value sets all eight bytes, so a field cut to 32 bits or read as a
    // smaller type would not compare equal.
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    // An absent certificate and an empty one are separate samples because the wire tells them
    // apart. The sharing-stopped sample has to use HostSide::unknown: its side is not sent, so
    // another value would not read back as written.
    return {
        {"hello", Hello{3, 0x3FF}},
        {"videoFrameHeader",
         VideoFrameHeader{CodecId::hevc, 2560, 1600, 123'456'789, 0xFFFFFFFF, true,
                          WireFormat::maxPayloadLength, u64max, u64max - 1, 0x0102030405060708}},
        {"videoFrameHeaderDelta",
         VideoFrameHeader{CodecId::h264, 640, 400, 0, 1, false, 0, 10, 20, 0}},
        {"clockSyncRequest", ClockSyncRequest{u64max}},
        {"clockSyncResponse", ClockSyncResponse{1, 2, u64max}},
        {"recoveryRequestGap", RecoveryRequest{41, RecoveryReason::sequenceGap}},
        {"recoveryRequestDecoder", RecoveryRequest{0xFFFFFFFF, RecoveryReason::decoderError}},
        {"clientIdentityNoCert", ClientIdentity{"tab-1", "Galerie Tab \xE2\x80\x99S9", {}}},
        {"clientIdentityEmptyCert", ClientIdentity{"", "", Bytes{}}},
        {"clientIdentityCert", ClientIdentity{"id", "\xF0\x9F\x98\x80", Bytes{0x30, 0x82, 0x01}}},
        {"inputEvent", InputEvent{7, 65535, 0, 40000, -600, 600, -32768, 32767, 3, u64max}},
        {"clientFeaturesEmpty", ClientFeatures{}},
        {"clientFeaturesFull", fullClientFeatures()},
        {"clientFeaturesDisplayOnly",
         ClientFeatures{WireFormat::featureDisplaySection | WireFormat::featureRequestsKeyframes,
                        {},
                        DisplaySection{1920, 1200, 2170, 1360, {}}}},
        {"effectiveMode", sampleEffectiveMode()},
        {"effectiveModeTerminal",
         EffectiveMode{.sessionToken = 5, .attempt = 10, .reason = 1, .terminal = 3}},
        {"decoderReport", DecoderReport{0xDEADBEEF, 3, 9, 2, 255, 4, 0xBEEF, 1500, 0}},
        {"sessionEndSharing", SessionEnd{SessionEndReason::sharingStopped, HostSide::unknown}},
        {"sessionEndSleep", SessionEnd{SessionEndReason::goingToSleep, HostSide::bottom}},
    };
}

// Compares the header with the encoded size before decoding, so a wrong length field is reported
// as such and not just as a failed decode.
TEST(FrameCodecRoundTrip, EveryCaseReadsBackAsWrittenAndConsumesTheWholeFrame) {
    for (const auto& [name, message] : sampleMessages()) {
        SCOPED_TRACE(name);
        const Bytes bytes = FrameCodec::encode(message);
        // Stops the test here if the frame is shorter than a header, because the lines below index
        // its first five bytes.
        ASSERT_GE(bytes.size(), WireFormat::headerLength);
        EXPECT_EQ(bytes[0], messageTag(message));
        // Rebuilds the big-endian length by hand, independently of the decoder. Bytes are widened
        // to 32 unsigned bits before shifting; a plain byte would be promoted to int, where a high
        // bit shifted by 24 lands in the sign.
        const std::uint32_t length = (std::uint32_t{bytes[1]} << 24) |
                                     (std::uint32_t{bytes[2]} << 16) |
                                     (std::uint32_t{bytes[3]} << 8) | bytes[4];
        // The length field counts the payload alone. A clock sync request, for example, announces
        // 8 and occupies 13 bytes.
        EXPECT_EQ(length + WireFormat::headerLength, bytes.size());

        const auto decoded = FrameCodec::decode(bytes, 0);
        EXPECT_EQ(decoded.message, message);
        EXPECT_EQ(decoded.bytesConsumed, static_cast<std::int64_t>(bytes.size()));
    }
}

TEST(FrameCodecRoundTrip, NormalisesWhatTheWireCannotCarry) {
    // A sharing-stopped end is one byte: its side does not travel.
    const Message sharing = SessionEnd{SessionEndReason::sharingStopped, HostSide::left};
    // Tag 13, a four-byte length of 1, then reason 1. HostSide::left leaves no trace, which is why
    // the decoded side is unknown.
    EXPECT_EQ(FrameCodec::encode(sharing), (Bytes{13, 0, 0, 0, 1, 1}));
    EXPECT_EQ(testing::decodeOnly(FrameCodec::encode(sharing)),
              Message(SessionEnd{SessionEndReason::sharingStopped, HostSide::unknown}));

    // Sections are written by presence, flags as stored: without bit 1 the decoder section
    // written behind the flags is not read back.
    ClientFeatures disagreeing = fullClientFeatures();
    // Zero clears the display bit as well, so both sections are still in the payload but are
    // passed over as padding. What comes back equals a default ClientFeatures.
    disagreeing.flags = 0;
    const auto decoded =
        std::get<ClientFeatures>(testing::decodeOnly(FrameCodec::encode(disagreeing)));
    EXPECT_EQ(decoded, ClientFeatures{});
}

// The listed tags skip 6 and 9, so a tag cannot be derived from a message's position in the
// variant. Both messageTag and the first encoded byte are compared, which keeps the two from
// drifting apart.
TEST(FrameCodecRoundTrip, TagsFollowTheTableNotTheVariantOrder) {
    const std::vector<std::pair<Message, std::uint8_t>> cases = {
        {Hello{}, 1},
        {VideoFrameHeader{}, 2},
        {ClockSyncRequest{}, 3},
        {ClockSyncResponse{}, 4},
        {RecoveryRequest{}, 5},
        {ClientIdentity{}, 7},
        {InputEvent{}, 8},
        {ClientFeatures{}, 10},
        {DecoderReport{}, 11},
        {EffectiveMode{}, 12},
        {SessionEnd{}, 13},
    };
    for (const auto& [message, tag] : cases) {
        EXPECT_EQ(messageTag(message), tag);
        EXPECT_EQ(FrameCodec::encode(message).front(), tag);
    }
}

// The expected bytes are spelled out because an encoder and decoder with the same mistake would
// still pass a round trip. After tag 1 and length 6 come the version in two bytes and the
// capabilities in four, both with the high byte first.
TEST(FrameCodecEncode, HelloGoldenBytes) {
    EXPECT_EQ(FrameCodec::encode(Hello{3, 0x3FF}),
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x03, 0xFF}));
}

// Checks chosen positions in two fixed layouts. Values such as 0x0A00 and 0x1122334455667788 have
// distinct bytes, so a reversed byte order or a shifted field is visible.
TEST(FrameCodecEncode, FixedLayoutsPutFieldsWhereThePeerReadsThem) {
    const Bytes header = FrameCodec::encode(VideoFrameHeader{
        CodecId::hevc, 0x0A00, 0x0640, 0, 0, true, 0x1234, 0, 0, 0x1122334455667788});
    // The five header bytes plus a 46-byte payload. ASSERT is needed because the checks below
    // index into the frame.
    ASSERT_EQ(header.size(), 51u);
    EXPECT_EQ(header[5], 2);
    EXPECT_EQ(header[6], 0x0A);
    // The keyframe byte follows codec (1), width and height (2 each), an 8-byte and a 4-byte
    // field: payload offset 18 less one, 17, which is frame byte 22.
    EXPECT_EQ(header[22], 1);
    EXPECT_EQ(Bytes(header.begin() + 43, header.end()),
              (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));

    InputEvent event;
    event.tiltX = -600;
    const Bytes input = FrameCodec::encode(event);
    ASSERT_EQ(input.size(), 29u);
    // tiltX follows the kind byte and three 16-bit fields, hence payload offset 7. In two's
    // complement, -600 is 65536 - 600 = 64936, or 0xFDA8.
    EXPECT_EQ(input[5 + 7], 0xFD);
    EXPECT_EQ(input[5 + 8], 0xA8);
}

// The stamp is patched into an already encoded frame, so it must overwrite exactly its own eight
// bytes. Three bytes stand in for a picture behind the header, to show that a buffer longer than
// the frame is accepted and its tail is untouched.
TEST(FrameCodecEncode, SendStampLandsInFrameBytes43To50AndLeavesThePictureAlone) {
    Bytes bytes =
        FrameCodec::encode(VideoFrameHeader{CodecId::h264, 1920, 1200, 5, 6, false, 3, 7, 8, 0});
    bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
    FrameCodec::writeSendStamp(bytes, 0x0102030405060708);

    // The stamp is the last field of the payload: it starts at 5 + 38 = 43 and ends with the frame
    // at byte 50.
    EXPECT_EQ(Bytes(bytes.begin() + WireFormat::sendStampOffset, bytes.begin() + 51),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(bytes.begin() + 51, bytes.end()), (Bytes{0xAA, 0xBB, 0xCC}));
    const auto decoded = FrameCodec::decode(bytes, 0);
    EXPECT_EQ(std::get<VideoFrameHeader>(decoded.message).wireOutWallClockMicros,
              0x0102030405060708u);
}

// writeSendStamp checks both the kind of message and the available size; each half of this test
// breaks just one of them.
TEST(FrameCodecEncode, SendStampRefusesAnythingButAWholeVideoFrameHeader) {
    Bytes hello = FrameCodec::encode(Hello{3, 0x3FF});
    // Padding to 60 bytes makes the buffer longer than the 51 of a video header, so the refusal
    // can only come from the tag.
    hello.resize(60);
    EXPECT_THROW(FrameCodec::writeSendStamp(hello, 1), std::invalid_argument);

    // With 50 bytes left, the last byte of the stamp, at index 50, would fall outside the buffer.
    Bytes shortHeader = FrameCodec::encode(VideoFrameHeader{});
    shortHeader.pop_back();
    EXPECT_THROW(FrameCodec::writeSendStamp(shortHeader, 1), std::invalid_argument);
}

// The offset is signed so that a row can pass a negative one, which must come back as a truncated
// frame and not wrap to a huge index.
struct DecodeCheckCase {
    std::string name;
    Bytes bytes;
    std::int64_t offset;
    WireError expected;
};

// The checks run in a fixed order: offset and header, announced length, completeness, tag,
// then the payload. Each case sits where two checks would disagree.
TEST(FrameCodecDecode, ChecksRunInOrder) {
    // A valid frame of 13 bytes. Offset 14 is therefore past its end, and offset 9 leaves four
    // bytes, one fewer than a header.
    const Bytes clockSync = frame(WireFormat::clockSyncRequestTag, Bytes(8, 0x11));
    // Builds a header with no payload behind it. An oversized row thus also lacks its payload, and
    // still has to be reported as oversized and not truncated.
    const auto header = [](std::uint8_t tag, std::uint32_t length) {
        return ByteBuilder().u8(tag).u32(length).build();
    };
    // Rows come in pairs that show precedence. Tag 6 gives truncated while its payload is
    // incomplete and unknownType once it is there. 16,777,216 passes the size check and fails on
    // completeness, while one more is oversized even under an unknown tag. The 45-byte video
    // header has a bad codec too, but its size is judged first.
    const std::vector<DecodeCheckCase> cases = {
        {"empty buffer", {}, 0, WireError::truncated()},
        {"four bytes", {1, 0, 0, 0}, 0, WireError::truncated()},
        {"negative offset", clockSync, -1, WireError::truncated()},
        {"offset past the end", clockSync, 14, WireError::truncated()},
        {"fewer than five bytes after the offset", clockSync, 9, WireError::truncated()},
        {"over 16 MiB, tag 0", header(0, 16'777'217), 0, WireError::oversized()},
        {"over 16 MiB, tag 6", header(6, 16'777'217), 0, WireError::oversized()},
        {"over 16 MiB, known tag", header(1, 0xFFFFFFFF), 0, WireError::oversized()},
        {"exactly 16 MiB, incomplete", header(2, 16'777'216), 0, WireError::truncated()},
        {"clock sync cut at 10 of 13", Bytes(clockSync.begin(), clockSync.begin() + 10), 0,
         WireError::truncated()},
        {"tag 6 before its payload is complete", Bytes{6, 0, 0, 0, 4, 1, 2}, 0,
         WireError::truncated()},
        {"tag 6", frame(6, {1, 2, 3, 4}), 0, WireError::unknownType(6)},
        {"tag 0", frame(0, {}), 0, WireError::unknownType(0)},
        {"tag 14", frame(14, {0}), 0, WireError::unknownType(14)},
        {"tag 200", frame(200, {}), 0, WireError::unknownType(200)},
        {"hello of 7 bytes", frame(1, {0, 3, 0, 0, 3, 0xFF, 0}), 0, WireError::malformedPayload()},
        {"hello version 2", frame(1, {0, 2, 0, 0, 3, 0xFF}), 0, WireError::versionMismatch(3, 2)},
        {"video header of 45 bytes with a bad codec", frame(2, Bytes(45, 3)), 0,
         WireError::malformedPayload()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.bytes, c.offset), c.expected);
    }
}

// A frame that is still arriving must never look like bad input, whichever byte it stops at. Cuts
// below five bytes end at the header check and later ones at the completeness check; both have to
// give the same error.
TEST(FrameCodecDecode, EveryProperPrefixIsTruncatedAndTheWholeFrameThenDecodes) {
    for (const auto& [name, message] : sampleMessages()) {
        SCOPED_TRACE(name);
        const Bytes bytes = FrameCodec::encode(message);
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_EQ(decodeError(Bytes(bytes.begin(), bytes.begin() + cut)),
                      WireError::truncated())
                << "prefix of " << cut;
        }
        EXPECT_EQ(FrameCodec::decode(bytes, 0).message, message);
    }
}

// Walks a receive buffer the way a caller would, adding bytesConsumed to the offset after each
// frame.
TEST(FrameCodecDecode, ReadsInPlaceAtTheOffsetAndIgnoresTheBytesAround) {
    const Bytes first = FrameCodec::encode(ClockSyncRequest{42});
    const Bytes second = FrameCodec::encode(fullClientFeatures());
    Bytes buffer = {0xFF, 0x00, 0x07}; // left over from frames already handled
    buffer.insert(buffer.end(), first.begin(), first.end());
    buffer.insert(buffer.end(), second.begin(), second.end());
    buffer.insert(buffer.end(), {0x0C, 0x00}); // the start of a frame still arriving

    const auto one = FrameCodec::decode(buffer, 3);
    EXPECT_EQ(one.message, Message(ClockSyncRequest{42}));
    EXPECT_EQ(one.bytesConsumed, 13);
    // The first frame starts at 3 and takes 13 bytes, so the second is read from offset 16.
    const auto two = FrameCodec::decode(buffer, 3 + one.bytesConsumed);
    EXPECT_EQ(two.message, Message(fullClientFeatures()));
    EXPECT_EQ(two.bytesConsumed, static_cast<std::int64_t>(second.size()));
    // Two bytes remain after the second frame, too few for a header, so the result is truncated
    // and not an error about tag 12.
    EXPECT_EQ(decodeError(buffer, 3 + one.bytesConsumed + two.bytesConsumed),
              WireError::truncated());
}

// payloadLength describes the picture that follows the frame and is separate from the frame's own
// length field. The decoder reports 51 bytes consumed and leaves the four picture bytes to the
// caller, who finds them at index 51.
TEST(FrameCodecDecode, VideoFrameHeaderConsumesOnlyItsFrameNotThePictureBehindIt) {
    Bytes bytes =
        FrameCodec::encode(VideoFrameHeader{CodecId::h264, 640, 400, 0, 1, true, 4, 0, 0, 0});
    bytes.insert(bytes.end(), {0x00, 0x00, 0x00, 0x01});
    const auto decoded = FrameCodec::decode(bytes, 0);
    EXPECT_EQ(decoded.bytesConsumed, 51);
    EXPECT_EQ(std::get<VideoFrameHeader>(decoded.message).payloadLength, 4u);
}

TEST(FrameCodecDecode, AcceptsAPayloadOfExactly16MiB) {
    // Client features may be padded to any length; the padding is not read.
    Bytes bytes = ByteBuilder().u8(10).u32(WireFormat::maxPayloadLength).build();
    // The zero fill also makes the flags zero, so no section is announced and the rest counts as
    // padding. Padding is still consumed: 16,777,216 + 5 = 16,777,221.
    bytes.resize(bytes.size() + WireFormat::maxPayloadLength, 0);
    const auto decoded = FrameCodec::decode(bytes, 0);
    EXPECT_EQ(decoded.bytesConsumed, 16'777'221);
    EXPECT_EQ(decoded.message, Message(ClientFeatures{}));
}

// The texts are compared literally. Tags print as two uppercase hexadecimal digits, so 0 becomes
// 0x00 and 200 becomes 0xC8, while codec ids and versions print in decimal.
TEST(WireErrorDescription, TextsAndEquality) {
    const std::vector<std::pair<WireError, std::string>> cases = {
        {WireError::unknownType(6), "Unknown message type tag: 0x06"},
        {WireError::unknownType(200), "Unknown message type tag: 0xC8"},
        {WireError::unknownType(0), "Unknown message type tag: 0x00"},
        {WireError::unknownCodec(3), "Unknown codec id: 3"},
        {WireError::unknownCodec(255), "Unknown codec id: 255"},
        {WireError::versionMismatch(3, 2), "Protocol version mismatch: expected 3, got 2"},
        {WireError::versionMismatch(3, 65535), "Protocol version mismatch: expected 3, got 65535"},
        {WireError::truncated(), "Frame truncated: fewer bytes available than declared"},
        {WireError::oversized(), "Frame payload exceeds the 16 MiB maximum"},
        {WireError::reservedFlagsSet(), "Reserved flag bits must be zero"},
        {WireError::malformedPayload(), "Payload length does not match the message type"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // Equality takes in both the case and the values it carries: 6 and 7 differ within one case,
    // and the same 6 differs between unknownType and unknownCodec. The decode tests rely on this
    // when they compare whole errors.
    EXPECT_EQ(WireError::unknownType(6), WireError::unknownType(6));
    EXPECT_NE(WireError::unknownType(6), WireError::unknownType(7));
    EXPECT_NE(WireError::unknownType(6), WireError::unknownCodec(6));
    EXPECT_NE(WireError::versionMismatch(3, 2), WireError::versionMismatch(3, 4));
    EXPECT_EQ(WireError::unknownCodec(9).codec(), 9);
    EXPECT_EQ(WireError::unknownCodec(9).errorCase(), WireError::Case::unknownCodec);
    EXPECT_EQ(WireError::versionMismatch(3, 2).got(), 2);
}

// Ties a message with one field that is too large to the name the refusal must report.
struct LimitCase {
    std::string name;
    Message message;
    std::string field;
};

// The encoder's refusals are not wire errors: those are fixed by the protocol and mean bad input
// from the peer.
static_assert(std::is_base_of_v<std::length_error, FrameCodec::EncodeLimitError>);
// A handler for WireError must not catch an encoder refusal, or a local mistake would be treated
// as the peer's bad input.
static_assert(!std::is_base_of_v<WireError, FrameCodec::EncodeLimitError>);

TEST(FrameCodecEncodeLimits, RefusesWhatItsFieldCannotCarry) {
    // One more than a 16-bit count can express, since 65,535 is the largest. The 256 components
    // and 256 profiles below exceed a one-byte count in the same way.
    const std::string longText(65'536, 'a');
    const Bytes longBytes(65'536, 0x30);
    DecoderCapabilities manyComponents;
    manyComponents.components.resize(256);
    DecoderCapabilities manyProfiles;
    // A single component keeps the component count within its limit, so the refusal has to name
    // the profiles.
    manyProfiles.components.push_back({});
    manyProfiles.components[0].profiles.resize(256);
    EffectiveMode longHistory;
    longHistory.history.resize(9);

    // Each message breaks one limit, which leaves no doubt about the field that should be
    // reported. The 124 masks alone take 248 bytes, yet the section as a whole no longer fits its
    // one-byte length.
    const std::vector<LimitCase> cases = {
        {"device id", ClientIdentity{longText, "", {}}, "ClientIdentity.deviceId"},
        {"device name", ClientIdentity{"", longText, {}}, "ClientIdentity.deviceName"},
        {"certificate", ClientIdentity{"", "", longBytes}, "ClientIdentity.clientCert"},
        {"components", ClientFeatures{2, manyComponents, {}}, "DecoderCapabilities.components"},
        {"profiles", ClientFeatures{2, manyProfiles, {}}, "DecoderComponentCapability.profiles"},
        {"tall masks",
         ClientFeatures{4, {}, DisplaySection{0, 0, 0, 0, std::vector<std::uint16_t>(124)}},
         "DisplaySection.tallPointMasks"},
        {"history", longHistory, "EffectiveMode.history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written as try and catch because the test also reads the caught error. ADD_FAILURE
        // records a missing refusal without leaving the loop, so the remaining rows still run.
        try {
            FrameCodec::encode(c.message);
            ADD_FAILURE() << "encoded";
        } catch (const FrameCodec::EncodeLimitError& error) {
            EXPECT_EQ(error.field(), c.field);
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos);
        }
    }
}

// Counterpart of the refusals above: the largest accepted sizes must encode, which catches a limit
// that is off by one on the strict side.
TEST(FrameCodecEncodeLimits, EncodesRightUpToTheLimits) {
    const std::string longestText(65'535, 'a');
    const Message identity = ClientIdentity{longestText, longestText, Bytes(65'535, 0x30)};
    const Bytes bytes = FrameCodec::encode(identity);
    // Three fields, each with a two-byte count and 65,535 bytes, make 196,611 bytes of payload and
    // 196,616 with the header.
    EXPECT_EQ(bytes.size(), 5u + 3 * (2 + 65'535));
    EXPECT_EQ(FrameCodec::decode(bytes, 0).message, identity);

    // Counts beyond what a reader accepts still encode: the peer treats the section as absent.
    DecoderCapabilities wide;
    wide.components.resize(255);
    wide.components[0].profiles.resize(255);
    EXPECT_NO_THROW(FrameCodec::encode(ClientFeatures{2, wide, {}}));

    const Message display =
        ClientFeatures{4, {}, DisplaySection{1, 2, 3, 4, std::vector<std::uint16_t>(123, 7)}};
    // Index 9 follows the five header bytes and four flag bytes. The 123 masks take 246 bytes and
    // the rest of the section 9, together 255; one more mask would need 257.
    EXPECT_EQ(FrameCodec::encode(display)[9], 255); // the display section's length byte

    EffectiveMode fullHistory;
    fullHistory.history.resize(8);
    EXPECT_EQ(testing::decodeOnly(FrameCodec::encode(fullHistory)), Message(fullHistory));
}

} // namespace
} // namespace orvane::transport
