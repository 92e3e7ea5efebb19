/*
 * Checks the small value types that encoded video is described with: codec and mode texts, media
 * times and shared byte buffers. Texts must convert both ways without loss, times must convert to
 * another timescale exactly or give no value, and buffers must be cheap to copy yet compare by
 * content. The tests share no state.
 */
#include "Orvane/shared/EncodeMode.hpp"
#include "Orvane/shared/EncodedPacket.hpp"
#include "Orvane/shared/MediaTime.hpp"
#include "Orvane/shared/SharedBytes.hpp"
#include "Orvane/shared/VideoCodec.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(VideoCodecText, AcceptsExactlyTheTwoTexts) {
    const std::vector<std::pair<std::string, std::optional<VideoCodec>>> cases = {
        {"h264", VideoCodec::h264}, {"hevc", VideoCodec::hevc}, {"H264", std::nullopt},
        {"HEVC", std::nullopt},     {"h265", std::nullopt},     {"", std::nullopt},
        {"h264 ", std::nullopt},
    };
    for (const auto& [text, codec] : cases) {
        EXPECT_EQ(videoCodecFromText(text), codec) << text;
    }
    // Going through the list of codecs means that one added there is checked for a text that reads
    // back.
    for (VideoCodec codec : allVideoCodecs) {
        EXPECT_EQ(videoCodecFromText(videoCodecText(codec)), codec);
    }
    EXPECT_EQ(wireCodecId(VideoCodec::h264), transport::CodecId::h264);
    EXPECT_EQ(wireCodecId(VideoCodec::hevc), transport::CodecId::hevc);
}

TEST(EncodeModeText, AcceptsExactlyTheTwoTexts) {
    EXPECT_EQ(encodeModeText(EncodeMode::adaptive), "adaptive");
    EXPECT_EQ(encodeModeText(EncodeMode::pinnedBitrateAdaptiveFps), "pinnedBitrateAdaptiveFps");
    for (EncodeMode mode : allEncodeModes) {
        EXPECT_EQ(encodeModeFromText(encodeModeText(mode)), mode);
    }
    EXPECT_EQ(encodeModeFromText("Adaptive"), std::nullopt);
    EXPECT_EQ(encodeModeFromText("pinned"), std::nullopt);
}

TEST(MediaTimeScale, ConvertsExactlyAndRoundsHalvesAwayFromZero) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        MediaTime time;
        std::int32_t timescale;
        std::optional<std::int64_t> expected;
    };
    // The result is value times the new timescale divided by the old one: 1/60 at 1,000,000 gives
    // 16,666.67 and so 16,667. In the row that expects max, the result fits although the product
    // before the division does not fit in 64 bits, so a plain 64-bit multiplication would
    // overflow.
    const std::vector<Case> cases = {
        {MediaTime::make(1, 30), 1'000'000, 33'333},
        {MediaTime::make(1, 60), 1'000'000, 16'667},
        {MediaTime::make(1, 2'000'000), 1'000'000, 1},   // 0.5 µs
        {MediaTime::make(-1, 2'000'000), 1'000'000, -1}, // −0.5 µs
        {MediaTime::make(3, 2'000'000), 1'000'000, 2},   // 1.5 µs
        {MediaTime::make(2, 3'000'000), 1'000'000, 1},   // 0.67 µs
        {MediaTime::make(-7, 3), 1, -2},                 // −2.33
        {MediaTime::make(std::int64_t{90'000} * 86'400 * 365, 90'000), 1'000'000,
         std::int64_t{86'400} * 365 * 1'000'000},
        {MediaTime::make(max, 1'000'000), 1'000'000, max},
        {MediaTime::make(max, 1), 1'000'000, std::nullopt}, // does not fit
        {MediaTime::make(5, 0), 1'000'000, std::nullopt},   // no timescale: invalid
        {MediaTime::invalid(), 1'000'000, std::nullopt},
        {MediaTime{1, 1, MediaTime::Kind::positiveInfinity}, 1'000'000, std::nullopt},
        {MediaTime::make(1, 1), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.time.valueInTimescale(c.timescale), c.expected)
            << c.time.value << "/" << c.time.timescale << " → 1/" << c.timescale;
    }
    // make accepts a zero timescale without failing, and the result is an invalid time that
    // callers can test for.
    EXPECT_FALSE(MediaTime::make(5, 0).isValid());
    EXPECT_TRUE(MediaTime::make(5, 600).isNumeric());
}

TEST(SharedBytes, CopiesShareOneBufferAndCompareByContent) {
    const SharedBytes bytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
    const SharedBytes copy = bytes;
    // Equal pointers prove that the copy shares the buffer. The next comparison uses a separately
    // built buffer, so there equality has to come from the bytes.
    EXPECT_EQ(copy.data(), bytes.data());
    EXPECT_EQ(SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}), bytes);
    EXPECT_NE(SharedBytes(std::vector<std::uint8_t>{0, 0, 1, 0x65}), bytes);
    // A default object and one made from an empty vector are equal, so there is a single notion of
    // empty.
    EXPECT_EQ(SharedBytes(), SharedBytes(std::vector<std::uint8_t>{}));
    EXPECT_TRUE(SharedBytes().empty());

    EncodedPacket packet;
    packet.data = bytes;
    EncodedPacket other = packet;
    // A buffer of its own replaces the shared one, so the packets are equal by content and not
    // because they point to the same bytes.
    other.data = SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
    EXPECT_EQ(packet, other);
    EXPECT_FALSE(packet.parameterSets);
}

} // namespace
} // namespace orvane
