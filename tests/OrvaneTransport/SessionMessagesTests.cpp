/*
 * Feeds hand-built payloads to the decoder and settles, message by message, which contents are
 * refused and which are tolerated. A payload is assembled as raw bytes, wrapped in a frame with
 * its tag and length, and then either decoded or checked for its error, so values that the typed
 * messages could not express can be tested too. Strictness differs by message: fixed layouts must
 * match in size, while identity and session-end payloads may carry extra bytes. The closing test
 * covers the raw-value conversions of the wire enums.
 */
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"
#include "WireTestSupport.hpp"

#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace orvane::transport {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::decodeError;
using testing::decodeOnly;
using testing::frame;

// Builds the full 46-byte payload and varies just the three fields with rules on their values. The
// codec and keyframe are raw bytes so that callers can pass invalid ones. The last three fields
// hold 1, 2 and 3, which lets a test tell them apart after decoding.
Bytes videoHeaderPayload(std::uint8_t codec, std::uint8_t keyframe, std::uint32_t payloadLength) {
    return ByteBuilder()
        .u8(codec)
        .u16(1920)
        .u16(1200)
        .u64(1000)
        .u32(7)
        .u8(keyframe)
        .u32(payloadLength)
        .u64(1)
        .u64(2)
        .u64(3)
        .build();
}

// Holds a complete frame, so that the expected error comes from the payload's content and not from
// missing bytes.
struct ErrorCase {
    std::string name;
    Bytes bytes;
    WireError expected;
};

TEST(SessionMessagesDecode, RejectsWhatBreaksTheMessageRules) {
    // All values in this one are valid, so its extra 47th byte is the sole reason to refuse it.
    Bytes longVideo = videoHeaderPayload(1, 0, 0);
    longVideo.push_back(0);
    // Codec 3 and keyframe 2 are both invalid here, yet the missing byte must win, because the
    // size is checked before any field is interpreted.
    Bytes shortVideo = videoHeaderPayload(3, 2, 0);
    shortVideo.pop_back();
    // Invalid values do not share one error: a bad codec reports its number, a keyframe byte other
    // than 0 or 1 counts as reserved flags, and an unknown recovery reason is a malformed payload.
    // The size rows sit one byte beside the required length, such as 23 and 25 around the 24 of an
    // input event.
    const std::vector<ErrorCase> cases = {
        {"video codec 3", frame(2, videoHeaderPayload(3, 0, 0)), WireError::unknownCodec(3)},
        {"video codec 0", frame(2, videoHeaderPayload(0, 0, 0)), WireError::unknownCodec(0)},
        {"video keyframe byte 2", frame(2, videoHeaderPayload(1, 2, 0)),
         WireError::reservedFlagsSet()},
        {"video payload over 16 MiB", frame(2, videoHeaderPayload(2, 1, 16'777'217)),
         WireError::oversized()},
        {"video of 47 bytes", frame(2, longVideo), WireError::malformedPayload()},
        {"video of 45 bytes, bad codec and keyframe", frame(2, shortVideo),
         WireError::malformedPayload()},
        {"clock request of 9 bytes", frame(3, Bytes(9, 0)), WireError::malformedPayload()},
        {"clock response of 23 bytes", frame(4, Bytes(23, 0)), WireError::malformedPayload()},
        {"recovery reason 2", frame(5, {0, 0, 0, 9, 2}), WireError::malformedPayload()},
        {"recovery of 4 bytes", frame(5, {0, 0, 0, 9}), WireError::malformedPayload()},
        {"input of 23 bytes", frame(8, Bytes(23, 0)), WireError::malformedPayload()},
        {"input of 25 bytes", frame(8, Bytes(25, 0)), WireError::malformedPayload()},
        {"session end empty", frame(13, {}), WireError::malformedPayload()},
        {"hello of 5 bytes", frame(1, {0, 3, 0, 0, 3}), WireError::malformedPayload()},
        {"hello version 4", frame(1, {0, 4, 0, 0, 0, 0}), WireError::versionMismatch(3, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.bytes), c.expected);
    }
}

// The limit is inclusive: 16,777,216 passes, and one more is refused in the test above. No picture
// needs to be present, since the field merely announces it.
TEST(SessionMessagesDecode, VideoPayloadLengthOfExactly16MiBIsAccepted) {
    const auto header =
        std::get<VideoFrameHeader>(decodeOnly(frame(2, videoHeaderPayload(2, 1, 16'777'216))));
    EXPECT_EQ(header.payloadLength, 16'777'216u);
    EXPECT_EQ(header.codec, CodecId::hevc);
    EXPECT_TRUE(header.keyframe);
    EXPECT_EQ(header.wireOutWallClockMicros, 3u);
}

// Capability bits are passed on uninterpreted, so a peer that sets bits unknown to this side can
// still say hello. The version, by contrast, must be 3.
TEST(SessionMessagesDecode, HelloTakesAnyCapabilities) {
    const auto hello = std::get<Hello>(decodeOnly(frame(1, {0, 3, 0xFF, 0xFF, 0xFF, 0xFF})));
    EXPECT_EQ(hello, (Hello{3, 0xFFFFFFFF}));
}

// The kind stays a raw byte in the event. Values 0 and 11, which inputKindFromRaw turns down,
// therefore survive decoding, and it is left to the consumer to deal with them.
TEST(SessionMessagesDecode, InputEventKeepsUnknownKindsAndSignedFields) {
    for (const std::uint8_t kind : {0, 11, 255}) {
        // Negative values are written as raw two's complement pairs: 0xFDA8 is 64936, and 64936 -
        // 65536 = -600. The extremes would come out positive if the decoder forgot the sign.
        const Bytes payload = ByteBuilder()
                                  .u8(kind)
                                  .u16(1)
                                  .u16(2)
                                  .u16(3)
                                  .raw({0xFD, 0xA8}) // -600
                                  .u16(600)
                                  .raw({0x80, 0x00}) // -32768
                                  .raw({0xFF, 0xFF}) // -1
                                  .u8(9)
                                  .u64(12345)
                                  .build();
        const auto event = std::get<InputEvent>(decodeOnly(frame(8, payload)));
        EXPECT_EQ(event, (InputEvent{kind, 1, 2, 3, -600, 600, -32768, -1, 9, 12345}));
    }
}

// The payload is kept without its frame so that the test can work out the expected consumed size
// from it.
struct IdentityCase {
    std::string name;
    Bytes payload;
    ClientIdentity expected;
};

// A payload that ends after the name means no certificate, whereas a count of 0 means an empty
// one; the optional field keeps the two distinct.
TEST(ClientIdentityDecode, CertificatePresenceAndTrailingBytes) {
    const std::vector<IdentityCase> cases = {
        {"strings fill the payload", ByteBuilder().text("id").text("Tab").build(),
         ClientIdentity{"id", "Tab", std::nullopt}},
        {"certificate count 0", ByteBuilder().text("id").text("Tab").u16(0).build(),
         ClientIdentity{"id", "Tab", Bytes{}}},
        {"5 bytes after a 3-byte certificate",
         ByteBuilder().text("id").text("Tab").u16(3).raw({1, 2, 3}).raw({9, 9, 9, 9, 9}).build(),
         ClientIdentity{"id", "Tab", Bytes{1, 2, 3}}},
        {"empty strings", ByteBuilder().text("").text("").build(), ClientIdentity{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = FrameCodec::decode(frame(7, c.payload), 0);
        EXPECT_EQ(std::get<ClientIdentity>(decoded.message), c.expected);
        // Bytes behind the certificate are ignored but still consumed, otherwise the next frame
        // would be read from the wrong place. The row with five extra bytes has a 19-byte payload
        // and consumes 24.
        EXPECT_EQ(decoded.bytesConsumed, static_cast<std::int64_t>(c.payload.size() + 5));
    }
}

TEST(ClientIdentityDecode, CountsMustStayInsideThePayloadEvenWhenMoreFramesFollow) {
    // A second frame sits behind the bad one, so there are bytes to overrun into. A reader that
    // checked counts against the buffer and not the payload would take the following tag as the
    // missing fourth letter of the name and accept it.
    const Bytes following = FrameCodec::encode(Hello{3, 0x3FF});
    // One byte after the name is neither an absent certificate nor a whole two-byte count, so it
    // is refused. Longer leftovers are tolerated only behind a complete certificate.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"name one byte past the end",
         ByteBuilder().text("id").u16(4).raw({'T', 'a', 'b'}).build()},
        {"id past the end", ByteBuilder().u16(10).raw({'a'}).build()},
        {"certificate past the end", ByteBuilder().text("id").text("Tab").u16(2).u8(1).build()},
        {"one stray byte after the name", ByteBuilder().text("id").text("Tab").u8(0).build()},
        {"no bytes at all", {}},
        {"half a count", {0}},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        Bytes bytes = frame(7, payload);
        bytes.insert(bytes.end(), following.begin(), following.end());
        EXPECT_EQ(decodeError(bytes), WireError::malformedPayload());
    }
}

TEST(ClientIdentityDecode, NamesMustBeValidUtf8) {
    // C3 announces a two-byte character, but 28 is not a continuation byte. The next check puts an
    // encoded surrogate, U+D800, in the id, so both text fields are shown to be validated.
    EXPECT_EQ(decodeError(frame(7, ByteBuilder().text("id").text("\xC3\x28").build())),
              WireError::malformedPayload());
    EXPECT_EQ(decodeError(frame(7, ByteBuilder().text("\xED\xA0\x80").text("Tab").build())),
              WireError::malformedPayload());
    // The certificate is raw bytes, never checked as text.
    const auto identity = std::get<ClientIdentity>(decodeOnly(
        frame(7, ByteBuilder().text("id").text("Tab").u16(2).raw({0xC3, 0x28}).build())));
    EXPECT_EQ(identity.clientCert, (Bytes{0xC3, 0x28}));
}

// A session end is honoured even when its details are unfamiliar. Reasons other than 2 become
// sharingStopped and lose their side; with reason 2, a side that is missing or above 4 becomes
// unknown, and bytes after the side are ignored. An empty payload is still malformed, as the
// rejection table shows.
TEST(SessionEndDecode, ToleratesUnknownReasonsAndSides) {
    const std::vector<std::pair<Bytes, SessionEnd>> cases = {
        {{2}, {SessionEndReason::goingToSleep, HostSide::unknown}},
        {{2, 7}, {SessionEndReason::goingToSleep, HostSide::unknown}},
        {{2, 5}, {SessionEndReason::goingToSleep, HostSide::unknown}},
        {{2, 4}, {SessionEndReason::goingToSleep, HostSide::bottom}},
        {{2, 1, 0xEE}, {SessionEndReason::goingToSleep, HostSide::left}},
        {{1, 3}, {SessionEndReason::sharingStopped, HostSide::unknown}},
        {{0}, {SessionEndReason::sharingStopped, HostSide::unknown}},
        {{9}, {SessionEndReason::sharingStopped, HostSide::unknown}},
        {{255, 2}, {SessionEndReason::sharingStopped, HostSide::unknown}},
    };
    for (const auto& [payload, expected] : cases) {
        // The leading colons are needed because plain testing finds orvane::transport::testing
        // from inside this namespace, not GoogleTest's.
        SCOPED_TRACE(::testing::PrintToString(payload));
        EXPECT_EQ(std::get<SessionEnd>(decodeOnly(frame(13, payload))), expected);
    }
}

// The payload length follows the reason: two bytes, reason and side, when going to sleep, and one
// byte otherwise.
TEST(SessionEndEncode, SideTravelsOnlyWhenGoingToSleep) {
    EXPECT_EQ(FrameCodec::encode(SessionEnd{SessionEndReason::goingToSleep, HostSide::right}),
              (Bytes{13, 0, 0, 0, 2, 2, 2}));
    EXPECT_EQ(FrameCodec::encode(SessionEnd{SessionEndReason::sharingStopped, HostSide::top}),
              (Bytes{13, 0, 0, 0, 1, 1}));
}

TEST(WireEnums, RawValuesAndConstructionFromRaw) {
    // The loop proves that the conversions agree with each other, but not which numbers they use;
    // the first and last values below fix the range at 1 to 10.
    for (const auto kind : allInputKinds) {
        EXPECT_EQ(inputKindFromRaw(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(allInputKinds.front()), 1);
    EXPECT_EQ(rawValue(allInputKinds.back()), 10);
    EXPECT_EQ(inputKindFromRaw(0), std::nullopt);
    EXPECT_EQ(inputKindFromRaw(11), std::nullopt);

    // These arrays must stay in the order of their raw values, because the index itself serves as
    // the expected number. The value tested after each loop lies just past the range.
    for (std::size_t i = 0; i < allScrollPhases.size(); ++i) {
        EXPECT_EQ(rawValue(allScrollPhases[i]), i);
        EXPECT_EQ(scrollPhaseFromRaw(static_cast<std::uint8_t>(i)), allScrollPhases[i]);
    }
    EXPECT_EQ(scrollPhaseFromRaw(6), std::nullopt);

    for (std::size_t i = 0; i < allHostSides.size(); ++i) {
        EXPECT_EQ(hostSideFromRaw(static_cast<std::uint8_t>(i)), allHostSides[i]);
    }
    EXPECT_EQ(hostSideFromRaw(5), std::nullopt);

    for (std::size_t i = 0; i < allWireRotations.size(); ++i) {
        EXPECT_EQ(wireRotationFromRaw(static_cast<std::uint8_t>(i)), allWireRotations[i]);
    }
    EXPECT_EQ(wireRotationFromRaw(4), std::nullopt);

    // Codec ids start at 1, so a zeroed byte is not mistaken for a codec, while recovery reasons
    // start at 0.
    EXPECT_EQ(codecIdFromRaw(1), CodecId::h264);
    EXPECT_EQ(codecIdFromRaw(2), CodecId::hevc);
    EXPECT_EQ(codecIdFromRaw(0), std::nullopt);
    EXPECT_EQ(codecIdFromRaw(3), std::nullopt);
    EXPECT_EQ(recoveryReasonFromRaw(0), RecoveryReason::sequenceGap);
    EXPECT_EQ(recoveryReasonFromRaw(1), RecoveryReason::decoderError);
    EXPECT_EQ(recoveryReasonFromRaw(2), std::nullopt);
    EXPECT_EQ(sessionEndReasonFromRaw(1), SessionEndReason::sharingStopped);
    EXPECT_EQ(sessionEndReasonFromRaw(2), SessionEndReason::goingToSleep);
    // This conversion is strict, unlike the decoder, which turns the same unknown reasons 0 and 3
    // upwards into sharingStopped.
    EXPECT_EQ(sessionEndReasonFromRaw(0), std::nullopt);
    EXPECT_EQ(sessionEndReasonFromRaw(3), std::nullopt);
}

} // namespace
} // namespace orvane::transport
